// SPDX-License-Identifier: Apache-2.0
/* The one reading of a failed file call's errno as an error code. This floor knows no table
 * of codes: a caller gives its own codes for the kinds of failure, and the platform's
 * header (src/platform/api/zirkc_errno.h) gives the platform's. */
#ifndef KOVA_BASE_ERRNO_CODE_H
#define KOVA_BASE_ERRNO_CODE_H

namespace kova {

/* The code for each kind of failure that errno tells. */
struct ErrnoCodes {
    int missing;  /* ENOENT: nothing at the path */
    int denied;   /* EACCES, EPERM, EROFS: not allowed */
    int noMemory; /* ENOMEM */
    int other;    /* any other failure */
};

/* The code of `codes` that the failure `err` is. */
int codeOfErrno(int err, const ErrnoCodes &codes);

/* Whether `err` says that a call was not allowed (EACCES, EPERM, EROFS). */
bool isPermissionErrno(int err);

} // namespace kova

#endif
