// SPDX-License-Identifier: Apache-2.0
/* The password cipher: authenticated encryption under the appliance's key.
 *
 * The enciphered form is a printable text (a version tag and a base-85 encoding) of at most
 * 1024 characters for a plain text of at most 767; a changed or foreign text fails. */
#ifndef KOVA_PLATFORM_ZIRKC_CRYPT_H
#define KOVA_PLATFORM_ZIRKC_CRYPT_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enciphers `plain` into `out` (capacity `outSize`, terminated). Non-zero on success; 0 on
 * failure (0x0D00 bad arguments, 0x0100 too small, 0x1100 key or cipher failure). */
ZIRK_API int ZIRKCryptSzEncrypt(const char *plain, char *out, int outSize);
/* Deciphers `enc` into `out` (capacity `outSize`, terminated). Non-zero on success; 0 when
 * the text is malformed, changed, made under another key, or too long for `out`. */
ZIRK_API int ZIRKCryptSzDecrypt(const char *enc, char *out, int outSize);

#ifdef __cplusplus
}
#endif
#endif
