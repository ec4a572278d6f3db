// SPDX-License-Identifier: Apache-2.0
// Network interfaces, address parsing, name lookup and the host name.
#include "kova_net.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "impl/netaddr.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

extern "C" {

// Reads the host's interfaces, resolver and host name on demand, keeping no state between calls.
// Results go into buffers the caller owns, and the lists that getifaddrs and getaddrinfo allocate
// are freed here once their entries have been copied or compared. Bad arguments and system
// failures go through standin::fail, which records a code and returns -1, while the two address
// tests answer 0 for text that is no address. An interface with several addresses fills one record
// for each of them.
int ZIRKNetGetInterfaceInfo(ZIRK_NET_IF_INFO *pInfo, int capacity, int selector)
{
    if (!pInfo || capacity <= 0 || (selector != ZIRK_NET_IF_IPV4 && selector != ZIRK_NET_IF_ALL))
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return standin::fail(ZIRKC_ERR_IO);
    int filled = 0;
    for (struct ifaddrs *ifa = list; ifa && filled < capacity; ifa = ifa->ifa_next) {
        // ifa_addr is null for an interface without an address, so this test must come before the
        // family is read.
        if (!ifa->ifa_addr || !ifa->ifa_name)
            continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && (family != AF_INET6 || selector != ZIRK_NET_IF_ALL))
            continue;
        ZIRK_NET_IF_INFO &info = pInfo[filled];
        memset(&info, 0, sizeof info);
        const void *addr =
            family == AF_INET
                ? static_cast<const void *>(
                      &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr)
                : static_cast<const void *>(
                      &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr);
        if (!inet_ntop(family, addr, info.szIP, sizeof info.szIP))
            continue;
        if (!standin::copyText(info.szName, sizeof info.szName, ifa->ifa_name))
            continue;
        info.iFamily = family;
        // Counted only once both texts are in place, so the record of a skipped entry is cleared
        // and reused by the next one.
        ++filled;
    }
    freeifaddrs(list);
    return filled;
}

int cZIRKISepIP(const char *text, int ip[4])
{
    if (!text || !ip)
        return 0;
    // inet_pton accepts exactly four dotted decimal numbers 0..255 (no leading zeros,
    // signs, blanks, hex or short forms), unlike inet_aton.
    struct in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1)
        return 0;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    for (int i = 0; i < 4; ++i)
        ip[i] = b[i];
    return 4;
}

int KOVANetLookupIP(const char *host, char *buf, int maxAddr, int flags)
{
    (void)flags;
    if (!host || !*host || !buf || maxAddr <= 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo returns the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return standin::fail(ZIRKC_ERR_NOT_FOUND);
    std::vector<std::string> v4, v6;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void *addr = nullptr;
        if (ai->ai_family == AF_INET)
            addr = &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6)
            addr = &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
        if (!addr || !inet_ntop(ai->ai_family, addr, text, sizeof text))
            continue;
        // Texts are sorted by family and compared within it, so a repeated address takes one slot
        // and the resolver's order is kept.
        auto &dest = ai->ai_family == AF_INET ? v4 : v6;
        bool seen = false;
        for (const auto &s : dest)
            seen = seen || s == text;
        if (!seen)
            dest.emplace_back(text);
    }
    freeaddrinfo(res);
    memset(buf, 0, static_cast<size_t>(maxAddr) * KOVA_NET_ADDR_SLOT);
    int count = 0;
    // IPv4 goes first. With two addresses of each family and maxAddr 3, the slots at offsets 0, 52
    // and 104 hold both IPv4 texts and the first IPv6 one.
    for (const auto *group : {&v4, &v6})
        for (const auto &addr : *group)
            if (count < maxAddr)
                memcpy(buf + static_cast<size_t>(count++) * KOVA_NET_ADDR_SLOT, addr.c_str(),
                       addr.size() + 1);
    if (count == 0)
        return standin::fail(ZIRKC_ERR_NOT_FOUND);
    return count;
}

int KOVANetIsSelfAddress(const char *host)
{
    plat::HostAddress addr;
    if (!plat::parseHostAddress(host, addr))
        return 0;
    // Decided before the interfaces are read, so a loopback address is recognised even when
    // getifaddrs fails.
    if (plat::isLoopbackOrAny(addr))
        return 1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return standin::fail(ZIRKC_ERR_IO);
    int self = 0;
    for (struct ifaddrs *ifa = list; ifa && !self; ifa = ifa->ifa_next) {
        plat::HostAddress own;
        if (ifa->ifa_addr && plat::fromSockaddr(ifa->ifa_addr, own) && plat::sameAddress(addr, own))
            self = 1;
    }
    freeifaddrs(list);
    return self;
}

int KOVALnxGetHostname(char *buf, int size)
{
    if (!buf || size <= 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    char name[256] = {0};
    // The last byte is held back and stays zero, because gethostname may leave a truncated name
    // unterminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return standin::fail(ZIRKC_ERR_IO);
    if (!standin::copyText(buf, static_cast<size_t>(size), name))
        return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
    return 0;
}

} // extern "C"
