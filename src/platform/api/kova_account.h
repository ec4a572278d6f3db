// SPDX-License-Identifier: Apache-2.0
/* Accounts and the administrators group. */
#ifndef KOVA_PLATFORM_KOVA_ACCOUNT_H
#define KOVA_PLATFORM_KOVA_ACCOUNT_H

#include <sys/types.h>
#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the common root that begins every home path of an account record. */
#define KOVA_HOME_ROOT_LEN 19

typedef struct KOVA_USER {
    char szName[256];
    uid_t uid;
    gid_t gid;
    /* The home folder: the 19-character home root, then the home folder's path below the
     * homes share's root folder, beginning with "/" (for the account alice, ".../alice"). */
    char szHome[4096];
} KOVA_USER;

/* 1 when the account is a member of the administrators group, 0 when it is not (also for
 * an account that does not exist), < 0 on error. `flags` is 0. */
ZIRK_API int ZIRKGroupIsAdminGroupMem(const char *account, int flags);
/* A new record of the account at *ppUser (the caller frees it with KOVAUserFree). >= 0, or
 * < 0 with 0x1D00 when the account does not exist, 0x0D00 for bad arguments. */
ZIRK_API int KOVAUserGet(const char *account, KOVA_USER **ppUser);
/* Releases an account record; null is accepted. */
ZIRK_API void KOVAUserFree(KOVA_USER *pUser);

/* Optional (the appliance's own library may lack it: a caller declares it weak and goes on
 * without it). While held on the calling thread (hold 1; calls nest, each ended by hold 0),
 * the name service's answers that this platform's calls on that thread obtain (an
 * account's record, a group's ID, an account's groups) are kept and given again instead of
 * being asked anew, so a walk that tests many entries of a few accounts asks once per
 * account. Every kept answer is dropped as soon as /etc/passwd, /etc/group or
 * /etc/nsswitch.conf changes (its device, inode, size, modification or change time), so a
 * change of the local accounts is seen by the next call, and while one of them changed
 * within about the last second (too recently for its times to show a further change)
 * nothing is kept at all. An answer of another source (a directory service) is kept until
 * the last hold ends. A missing account or group and a failed lookup are never kept. 0. */
ZIRK_API int KOVAUserLookupShare(int hold);

/* Opens `path` with the file rights of the account (its user ID, group ID and every group
 * it belongs to), never root's, as open(2) does with `flags` (O_CLOEXEC is always added):
 * a file the account may not read cannot be opened for reading, and O_NOFOLLOW keeps a
 * symbolic link from being followed; a file that O_CREAT makes gets mode 0600 (before the
 * umask). The caller's own credentials are never changed. The
 * new descriptor, or -1 with 0x1D00 (no such account), 0x0D00 (bad arguments) or 0x0900
 * (the account cannot open it; errno tells why). */
ZIRK_API int KOVAUserOpen(const char *account, const char *path, int flags);
/* 0 when the account may access the file or folder behind the open descriptor `fd` (an
 * O_PATH descriptor is accepted) with `mode` (R_OK, W_OK, X_OK or'ed together), judged
 * with the account's user ID, group ID and groups as the kernel judges an access; -1 with
 * 0x0900 (errno EACCES or the failure's own) when it may not, 0x1D00 or 0x0D00. */
ZIRK_API int KOVAUserAccessFd(const char *account, int fd, int mode);

#ifdef __cplusplus
}
#endif
#endif
