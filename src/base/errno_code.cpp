// SPDX-License-Identifier: Apache-2.0
#include "base/errno_code.h"

#include <cerrno>

namespace kova {

// Sorts an errno into one of four codes the caller supplies, read-only file systems counting as
// denied.
bool isPermissionErrno(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

int codeOfErrno(int err, const ErrnoCodes &codes)
{
    if (err == ENOENT)
        return codes.missing;
    if (isPermissionErrno(err))
        return codes.denied;
    if (err == ENOMEM)
        return codes.noMemory;
    // An err of 0 ends here too.
    return codes.other;
}

} // namespace kova
