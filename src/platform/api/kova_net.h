// SPDX-License-Identifier: Apache-2.0
/* Network interfaces, address parsing, name lookup and the host name. */
#ifndef KOVA_PLATFORM_KOVA_NET_H
#define KOVA_PLATFORM_KOVA_NET_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one address slot in a KOVANetLookupIP buffer: 20 slots fill 1040 bytes. */
#define KOVA_NET_ADDR_SLOT 52

/* Selectors of ZIRKNetGetInterfaceInfo. */
#define ZIRK_NET_IF_IPV4 1
#define ZIRK_NET_IF_ALL 2

typedef struct ZIRK_NET_IF_INFO {
    char szName[64]; /* interface name */
    char szIP[64];   /* address as text (IPv4 dotted, IPv6 without scope) */
    int iFamily;     /* AF_INET or AF_INET6 */
} ZIRK_NET_IF_INFO;

/* Fills up to `capacity` records with the addresses of the appliance's interfaces (selector
 * 2: every address; 1: IPv4 only). The number filled, or < 0 on failure. */
ZIRK_API int ZIRKNetGetInterfaceInfo(ZIRK_NET_IF_INFO *pInfo, int capacity, int selector);
/* 4 when `text` is a dotted IPv4 address (four decimal numbers 0..255), with the numbers
 * stored in order in ip[0..3]; 0 otherwise (ip untouched). */
ZIRK_API int cZIRKISepIP(const char *text, int ip[4]);
/* Resolves `host` into up to `maxAddr` address texts of KOVA_NET_ADDR_SLOT bytes each in
 * `buf` (which holds maxAddr * KOVA_NET_ADDR_SLOT bytes), the first at the buffer start.
 * The number of addresses (>= 1), or < 0 (0x1300 unknown host). `flags` is 0. */
ZIRK_API int KOVANetLookupIP(const char *host, char *buf, int maxAddr, int flags);
/* 1 when `host` is an address, in any spelling the system's resolver accepts as one (the
 * shorthand IPv4 forms such as "127.2", "2130706434" or "0x7f.1", dotted IPv4, IPv6 with or
 * without brackets, IPv4-mapped IPv6), that is a loopback address (127.0.0.0/8, ::1, their
 * mapped forms, the unspecified address) or an address of one of the appliance's
 * interfaces; 0 when the text is no address or names another machine; < 0 when the
 * interfaces cannot be read. Names are not resolved. */
ZIRK_API int KOVANetIsSelfAddress(const char *host);
/* The appliance's host name into `buf` (capacity `size`, terminated). >= 0 or < 0. */
ZIRK_API int KOVALnxGetHostname(char *buf, int size);

#ifdef __cplusplus
}
#endif
#endif
