// SPDX-License-Identifier: Apache-2.0
/* String tables and string lists.
 *
 * A table maps NUL-terminated keys to NUL-terminated values, keeps its own copies, holds at
 * most one value per key and enumerates its keys in the order in which they were first set.
 * A list is an ordered sequence of strings; its item count is readable directly.
 * Neither is synchronised: one thread at a time. */
#ifndef KOVA_PLATFORM_ZIRKC_STRTAB_H
#define KOVA_PLATFORM_ZIRKC_STRTAB_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZIRKCSzHash ZIRKCSzHash; /* opaque */

typedef struct ZIRKCSzList {
    int iCount;  /* number of items; never negative for a list made by ZIRKCSzListAlloc */
    void *pPriv; /* owned by the implementation */
} ZIRKCSzList;

/* A new empty table sized for about `initSize` keys; null on failure (code 0x0200). */
ZIRK_API ZIRKCSzHash *ZIRKCSzHashAlloc(int initSize);
/* Stores copies of key and value, replacing an equal key. The table may move: the handle
 * at *ppHash is updated. 0, or < 0 on failure (null arguments 0x0D00, memory 0x0200); a
 * failed call leaves the table as it was. */
ZIRK_API int ZIRKCSzHashSetValue(ZIRKCSzHash **ppHash, const char *key, const char *value);
/* The value of key, owned by the table and valid until the key is replaced or the table is
 * freed; null when absent (or for null arguments). */
ZIRK_API const char *ZIRKCSzHashGetValue(const ZIRKCSzHash *pHash, const char *key);
/* Appends every key of the table, in insertion order, to the list at *ppList. The number of
 * keys appended, or < 0 on failure. */
ZIRK_API int ZIRKCSzHashEnumKey(const ZIRKCSzHash *pHash, ZIRKCSzList **ppList);
/* Releases the table; null is accepted. */
ZIRK_API void ZIRKCSzHashFree(ZIRKCSzHash *pHash);

/* A new empty list sized for about `initSize` items; null on failure (code 0x0200). */
ZIRK_API ZIRKCSzList *ZIRKCSzListAlloc(int initSize);
/* Appends a copy of the string. 0, or < 0 on failure. */
ZIRK_API int ZIRKCSzListAdd(ZIRKCSzList **ppList, const char *str);
/* Item `index` (owned by the list), or null when out of range. */
ZIRK_API const char *ZIRKCSzListGet(const ZIRKCSzList *pList, int index);
/* Releases the list; null is accepted. */
ZIRK_API void ZIRKCSzListFree(ZIRKCSzList *pList);

#ifdef __cplusplus
}
#endif
#endif
