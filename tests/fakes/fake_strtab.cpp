// SPDX-License-Identifier: Apache-2.0
// String tables, string lists and sectioned files of the fake platform: recorded and
// failure-checked, then answered by the stand-in's own portable internals, so what the
// library writes is what a real file holds.
#include "fake_state.h"

#include <new>

#include "impl/sectfile.h"
#include "impl/strtab.h"
#include "kova_platform.h"

using fake::detail::arg;
using fake::detail::enter;
using fake::detail::mapped;
using fake::detail::note;
using fake::detail::setError;

namespace {
std::string num(long long v)
{
    return std::to_string(v);
}
const char *handle(const void *p, const char *what)
{
    return p ? what : "(null)";
}

// The internals report failure as a negative code; the C interface records the code and
// returns -1.
int result(int rc)
{
    if (rc >= 0)
        return rc;
    setError(-rc);
    return -1;
}
} // namespace

extern "C" ZIRKCSzHash *ZIRKCSzHashAlloc(int initSize)
{
    if (enter("ZIRKCSzHashAlloc", {num(initSize)}))
        return nullptr;
    ZIRKCSzHash *h = kova::plat::hashAlloc(initSize);
    if (!h)
        setError(ZIRKC_ERR_NO_MEMORY);
    return h;
}

extern "C" int ZIRKCSzHashSetValue(ZIRKCSzHash **ppHash, const char *key, const char *value)
{
    if (enter("ZIRKCSzHashSetValue",
              {handle(ppHash && *ppHash ? *ppHash : nullptr, "table"), arg(key), arg(value)}))
        return -1;
    if (!ppHash || !*ppHash || !key || !value) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    int rc = kova::plat::hashSet(ppHash, key, value);
    if (rc < 0)
        return result(rc);
    // The contract lets a table move on every store. The fake always moves it, so a caller
    // that keeps using the old handle instead of the updated one is caught at once (the old
    // block is freed). The texts stay where they were: only the table header moves.
    ZIRKCSzHash *moved = new (std::nothrow) ZIRKCSzHash(std::move(**ppHash));
    if (moved) {
        kova::plat::hashFree(*ppHash);
        *ppHash = moved;
    }
    return 0;
}

extern "C" const char *ZIRKCSzHashGetValue(const ZIRKCSzHash *pHash, const char *key)
{
    if (enter("ZIRKCSzHashGetValue", {handle(pHash, "table"), arg(key)}))
        return nullptr;
    if (!pHash || !key)
        return nullptr;
    return kova::plat::hashGet(pHash, key);
}

extern "C" int ZIRKCSzHashEnumKey(const ZIRKCSzHash *pHash, ZIRKCSzList **ppList)
{
    if (enter("ZIRKCSzHashEnumKey",
              {handle(pHash, "table"), handle(ppList && *ppList ? *ppList : nullptr, "list")}))
        return -1;
    if (!pHash || !ppList) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return result(kova::plat::hashEnumKeys(pHash, ppList));
}

extern "C" void ZIRKCSzHashFree(ZIRKCSzHash *pHash)
{
    note("ZIRKCSzHashFree", {handle(pHash, "table")});
    kova::plat::hashFree(pHash);
}

extern "C" ZIRKCSzList *ZIRKCSzListAlloc(int initSize)
{
    if (enter("ZIRKCSzListAlloc", {num(initSize)}))
        return nullptr;
    ZIRKCSzList *l = kova::plat::listAlloc(initSize);
    if (!l)
        setError(ZIRKC_ERR_NO_MEMORY);
    return l;
}

extern "C" int ZIRKCSzListAdd(ZIRKCSzList **ppList, const char *str)
{
    if (enter("ZIRKCSzListAdd", {handle(ppList && *ppList ? *ppList : nullptr, "list"), arg(str)}))
        return -1;
    if (!ppList || !str) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return result(kova::plat::listAdd(ppList, str));
}

extern "C" const char *ZIRKCSzListGet(const ZIRKCSzList *pList, int index)
{
    if (enter("ZIRKCSzListGet", {handle(pList, "list"), num(index)}))
        return nullptr;
    if (!pList)
        return nullptr;
    return kova::plat::listGet(pList, index);
}

extern "C" void ZIRKCSzListFree(ZIRKCSzList *pList)
{
    note("ZIRKCSzListFree", {handle(pList, "list")});
    kova::plat::listFree(pList);
}

// ---- sectioned files ----------------------------------------------------------------------

// Defined only in the runs that offer the optional calls (bulk/fake_bulk_file.cpp).
extern "C" int ZIRKCFileGetAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx)
    __attribute__((weak));

bool fake::offersBulkFileCalls()
{
    return ZIRKCFileGetAllSections != nullptr;
}

const char *fake::sectionListCall()
{
    return offersBulkFileCalls() ? "ZIRKCFileGetAllSections" : "ZIRKCFileEnumSection";
}

const char *fake::sectionReadCall()
{
    return offersBulkFileCalls() ? "ZIRKCFileGetAllSections" : "ZIRKCFileGetSection";
}

const char *fake::sectionAppendCall()
{
    return offersBulkFileCalls() ? "ZIRKCFileAddSections" : "ZIRKCFileAddSection";
}

extern "C" int ZIRKCFileEnumSection(const char *path, ZIRKCSzList **ppList)
{
    if (enter("ZIRKCFileEnumSection", {arg(path)}))
        return -1;
    if (!path || !ppList) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return result(kova::plat::enumSections(mapped(path).c_str(), ppList));
}

extern "C" int ZIRKCFileGetSection(const char *path, const char *section, ZIRKCSzHash **ppHash)
{
    if (enter("ZIRKCFileGetSection", {arg(path), arg(section)}))
        return -1;
    if (!path || !section || !ppHash) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return result(kova::plat::getSection(mapped(path).c_str(), section, ppHash));
}

extern "C" int ZIRKCFileAddSection(const char *path, const char *section, const ZIRKCSzHash *pHash,
                                   int flags)
{
    if (enter("ZIRKCFileAddSection", {arg(path), arg(section), handle(pHash, "table"), num(flags)}))
        return -1;
    if (!path || !section || !pHash) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    int rc = kova::plat::addSection(mapped(path).c_str(), section, pHash);
    return rc < 0 ? result(rc) : 0;
}
