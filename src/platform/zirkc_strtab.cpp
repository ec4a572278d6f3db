// SPDX-License-Identifier: Apache-2.0
#include "zirkc_strtab.h"

#include "impl/strtab.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

extern "C" {

ZIRKCSzHash *ZIRKCSzHashAlloc(int initSize)
{
    ZIRKCSzHash *hash = plat::hashAlloc(initSize);
    // A null pointer cannot carry a reason, so the code is recorded separately for ZIRKCErrGet.
    if (!hash)
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
    return hash;
}

int ZIRKCSzHashSetValue(ZIRKCSzHash **ppHash, const char *key, const char *value)
{
    const int rc = plat::hashSet(ppHash, key, value);
    // Failures arrive as negated codes: a null key's -0x0D00 is passed to fail as 0x0D00. Any
    // other result becomes 0.
    return rc < 0 ? standin::fail(-rc) : 0;
}

const char *ZIRKCSzHashGetValue(const ZIRKCSzHash *pHash, const char *key)
{
    // Null is an ordinary answer, so this wrapper records no code for it.
    return plat::hashGet(pHash, key);
}

int ZIRKCSzHashEnumKey(const ZIRKCSzHash *pHash, ZIRKCSzList **ppList)
{
    const int rc = plat::hashEnumKeys(pHash, ppList);
    // Here a non-negative result is the number of keys appended and passes through unchanged; 0
    // means an empty table.
    return rc < 0 ? standin::fail(-rc) : rc;
}

void ZIRKCSzHashFree(ZIRKCSzHash *pHash)
{
    plat::hashFree(pHash);
}

ZIRKCSzList *ZIRKCSzListAlloc(int initSize)
{
    ZIRKCSzList *list = plat::listAlloc(initSize);
    if (!list)
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
    return list;
}

int ZIRKCSzListAdd(ZIRKCSzList **ppList, const char *str)
{
    const int rc = plat::listAdd(ppList, str);
    // Success is a plain 0, not the new length, which callers read from iCount.
    return rc < 0 ? standin::fail(-rc) : 0;
}

const char *ZIRKCSzListGet(const ZIRKCSzList *pList, int index)
{
    return plat::listGet(pList, index);
}

void ZIRKCSzListFree(ZIRKCSzList *pList)
{
    plat::listFree(pList);
}

} // extern "C"
