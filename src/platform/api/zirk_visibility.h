// SPDX-License-Identifier: Apache-2.0
/* Symbol visibility of the platform services: the shared object exports its C interface
 * and nothing else (it is built with hidden visibility by default). */
#ifndef KOVA_PLATFORM_ZIRK_VISIBILITY_H
#define KOVA_PLATFORM_ZIRK_VISIBILITY_H
#define ZIRK_API __attribute__((visibility("default")))
#endif
