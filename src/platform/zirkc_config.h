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

#ifdef __cplusplus
}
#endif
#endif
