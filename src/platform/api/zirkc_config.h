// SPDX-License-Identifier: Apache-2.0
/* Feature and limit queries, answered from the platform settings file. */
#ifndef KOVA_PLATFORM_ZIRKC_CONFIG_H
#define KOVA_PLATFORM_ZIRKC_CONFIG_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the feature named by `key` (for example "support_usb_volume") is supported. */
ZIRK_API int ZIRKCSupportGet(const char *key);
/* The limit of remote connections; 0 or less when none is set. */
ZIRK_API int ZIRKCMaxConnectionGet(void);
/* The number stored under `key` in the section "platform" of the settings (decimal, or hex
 * with 0x) into *out; `def` when the key or the whole file is absent, or when the value is
 * not a number (logged). 0, or < 0 when the settings file cannot be used (0x0B00 malformed)
 * or for null arguments (0x0D00); *out holds `def` then. Used by the tools (the watcher's
 * intervals) and, for "watch probe timeout" only, by the library (the limit of a check of a
 * folder on a remote file system). */
ZIRK_API int ZIRKCSettingNumberGet(const char *key, long def, long *out);

#ifdef __cplusplus
}
#endif
#endif
