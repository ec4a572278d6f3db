// SPDX-License-Identifier: Apache-2.0
#include "impl/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace kova {
namespace plat {

namespace {
// An IPv4-mapped IPv6 address starts with these 12 bytes; its last four bytes are the IPv4
// address.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
} // namespace

bool fromSockaddr(const void *sa, HostAddress &out)
{
    sa_family_t family;
    // The family is read first because it decides how many bytes sa must hold; memcpy makes no
    // demand on the alignment of sa.
    memcpy(&family, sa, sizeof family);
    // Resetting here leaves family 0 when false is returned, and zeros after the four bytes of an
    // IPv4 address.
    out = HostAddress();
    if (family == AF_INET) {
        struct sockaddr_in in;
        memcpy(&in, sa, sizeof in);
        out.family = AF_INET;
        memcpy(out.bytes, &in.sin_addr, 4);
        return true;
    }
    if (family == AF_INET6) {
        struct sockaddr_in6 in6;
        memcpy(&in6, sa, sizeof in6);
        const uint8_t *b = in6.sin6_addr.s6_addr;
        static const uint8_t zero[12] = {};
        // The mapped form (::ffff:a.b.c.d) and the old compatible form (::a.b.c.d, but not
        // :: and ::1 themselves) both name the IPv4 address.
        const bool compatible = memcmp(b, zero, sizeof zero) == 0 && (b[12] | b[13] | b[14]) != 0;
        if (memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0 || compatible) {
            out.family = AF_INET;
            memcpy(out.bytes, b + 12, 4);
        } else {
            out.family = AF_INET6;
            memcpy(out.bytes, b, 16);
        }
        return true;
    }
    return false;
}

bool parseHostAddress(const char *text, HostAddress &out)
{
    if (!text || !*text)
        return false;
    std::string host(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The text "[]" passes the first check and becomes empty only once its brackets are dropped.
    if (host.empty())
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM; // one answer per address, not one per socket type
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    // Only the first result is used, and it is copied into out before the list that owns it is
    // freed.
    const bool ok = res->ai_addr && fromSockaddr(res->ai_addr, out);
    freeaddrinfo(res);
    return ok;
}

bool isLoopbackOrAny(const HostAddress &a)
{
    static const uint8_t zero[16] = {};
    if (a.family == AF_INET)
        return a.bytes[0] == 127 || memcmp(a.bytes, zero, 4) == 0;
    // Fifteen zero bytes and a last byte of 0 or 1 match exactly :: and ::1.
    if (a.family == AF_INET6)
        return memcmp(a.bytes, zero, 15) == 0 && (a.bytes[15] == 0 || a.bytes[15] == 1);
    return false;
}

bool sameAddress(const HostAddress &a, const HostAddress &b)
{
    if (a.family != b.family)
        return false;
    // Two default-constructed addresses (family 0) compare equal, so callers need to check that
    // parsing succeeded first.
    return memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

} // namespace plat
} // namespace kova
