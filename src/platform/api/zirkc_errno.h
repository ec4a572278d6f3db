// SPDX-License-Identifier: Apache-2.0
/* The platform's codes for a failed file call, by its errno (not installed, not part of the
 * C interface): nothing at the path 0x0900, not allowed 0x0400, no memory 0x0200, any other
 * failure 0x0A00. For the library, the stand-in and the tool alike. */
#ifndef KOVA_PLATFORM_ZIRKC_ERRNO_H
#define KOVA_PLATFORM_ZIRKC_ERRNO_H

#include "base/errno_code.h"
#include "zirkc_err.h"

namespace kova {

constexpr ErrnoCodes kZirkcFileCodes = {ZIRKC_ERR_OPEN, ZIRKC_ERR_DENIED, ZIRKC_ERR_NO_MEMORY,
                                        ZIRKC_ERR_IO};

/* The ZIRKC_ERR_* code of the failure `err` of a file call. */
inline int zirkcCodeOfErrno(int err)
{
    return codeOfErrno(err, kZirkcFileCodes);
}

} // namespace kova

#endif
