// SPDX-License-Identifier: Apache-2.0
/* Numeric host addresses: the parsing and classification behind KOVANetIsSelfAddress,
 * shared by the stand-in (which compares with the interfaces of getifaddrs) and the fake
 * platform (which compares with its scripted interfaces), so both accept the same texts. */
#ifndef KOVA_PLATFORM_IMPL_NETADDR_H
#define KOVA_PLATFORM_IMPL_NETADDR_H

#include <cstdint>

namespace kova {
namespace plat {

/* A binary address; an IPv4-mapped IPv6 address (and an IPv4-compatible one, ::a.b.c.d) is
 * held as the IPv4 address it names. */
struct HostAddress {
    int family = 0; // AF_INET or AF_INET6
    uint8_t bytes[16] = {};
};

/* Parses `text` as a numeric host address in any spelling the system resolver takes for
 * one (getaddrinfo with AI_NUMERICHOST: the shorthand and hex IPv4 forms, IPv6 with a
 * scope), after dropping one pair of enclosing brackets. Names are never resolved. False
 * when the text is no address. */
bool parseHostAddress(const char *text, HostAddress &out);

/* The address of a socket address of family AF_INET or AF_INET6 (mapped form folded);
 * false for any other family. */
bool fromSockaddr(const void *sa, HostAddress &out);

/* True for a loopback address (127.0.0.0/8, ::1) or an unspecified one (0.0.0.0, ::). */
bool isLoopbackOrAny(const HostAddress &a);

/* True when both name the same address (scopes are not compared). */
bool sameAddress(const HostAddress &a, const HostAddress &b);

} // namespace plat
} // namespace kova

#endif
