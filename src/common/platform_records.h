// SPDX-License-Identifier: Apache-2.0
/* Holders of the records the platform hands out: each releases its record with the
 * platform's own release function when it goes, on every road out of a function. The
 * library holds every such record in one of these; none is released by hand. */
#ifndef KOVAMOUNT_COMMON_PLATFORM_RECORDS_H
#define KOVAMOUNT_COMMON_PLATFORM_RECORDS_H

#include <memory>

#include "kova_platform.h"

namespace kova {

template <class T, void (*Release)(T *)> struct PlatformRelease {
    void operator()(T *record) const { Release(record); }
};

using UserRecord = std::unique_ptr<KOVA_USER, PlatformRelease<KOVA_USER, KOVAUserFree>>;
using ShareRecord = std::unique_ptr<KOVA_SHARE, PlatformRelease<KOVA_SHARE, KOVAShareFree>>;
using NfsRulesRecord =
    std::unique_ptr<KOVA_NFS_RULE, PlatformRelease<KOVA_NFS_RULE, KOVANFSRuleFree>>;
using ListRecord = std::unique_ptr<ZIRKCSzList, PlatformRelease<ZIRKCSzList, ZIRKCSzListFree>>;

/* Hands a held list to a platform call that may replace it (ZIRKCSzHashEnumKey,
 * ZIRKCFileEnumSection take a ZIRKCSzList ** and may reallocate) and takes back what the
 * call leaves, so the holder never frees a list that was moved. */
template <class Call> int withListHandle(ListRecord &list, Call call)
{
    ZIRKCSzList *handle = list.release();
    const int rc = call(&handle);
    list.reset(handle);
    return rc;
}

} // namespace kova

#endif
