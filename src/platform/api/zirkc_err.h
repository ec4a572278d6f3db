// SPDX-License-Identifier: Apache-2.0
/* Thread-local error code of the platform services.
 *
 * Every platform call that fails records a code here; the library records its own codes
 * through the same call. Codes are 16-bit values printed as "[0x%04X]". */
#ifndef KOVA_PLATFORM_ZIRKC_ERR_H
#define KOVA_PLATFORM_ZIRKC_ERR_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table of codes keeps its columns. */
/* clang-format off */
#define ZIRKC_ERR_NONE            0x0000
#define ZIRKC_ERR_BUFFER_SMALL    0x0100 /* a result does not fit the caller's buffer */
#define ZIRKC_ERR_NOT_IN_HOME     0x0300 /* mount point outside the actor's home folder */
#define ZIRKC_ERR_OPEN            0x0900 /* file, folder or program cannot be opened; file missing */
#define ZIRKC_ERR_BAD_ARG         0x0D00 /* bad argument */
#define ZIRKC_ERR_BAD_SOURCE      0x0E00 /* malformed remote source */
#define ZIRKC_ERR_SELF_SOURCE     0x1000 /* the remote source is the appliance itself */
#define ZIRKC_ERR_NO_MOUNT_SHARE  0x1200 /* the shared folder does not accept mounts */
#define ZIRKC_ERR_NO_SHARE        0x1400 /* a needed share or home folder is missing */
#define ZIRKC_ERR_NOT_IMAGE       0x1500 /* the file is neither an ISO 9660 nor a UDF image */
#define ZIRKC_ERR_MOUNT_FAIL      0x1600 /* the mount program ran and refused the mount */
#define ZIRKC_ERR_BUSY_MOUNT      0x1700 /* the folder is busy: a process holds it */
#define ZIRKC_ERR_UMOUNT_FAIL     0x1800 /* the unmount failed or did not finish */
#define ZIRKC_ERR_UNREACHABLE     0x1900 /* the server does not answer or cannot be reached */
#define ZIRKC_ERR_LOGIN           0x1A00 /* the server refused the login */
#define ZIRKC_ERR_NO_USER         0x1D00 /* no such account */
#define ZIRKC_ERR_NFS_EXPORTED    0x5500 /* the shared folder is exported over NFS */
#define ZIRKC_ERR_VOLUME_DENIED   0x9A00 /* the volume may not hold mounts */
#define ZIRKC_ERR_NOT_IN_SHARE    0xBE00 /* not inside a shared folder, or below another mount */

/* Platform-internal failures that the library never tests for by value. */
#define ZIRKC_ERR_NO_MEMORY       0x0200 /* allocation failed */
#define ZIRKC_ERR_DENIED          0x0400 /* permission refused (EACCES, EPERM, EROFS) */
#define ZIRKC_ERR_NOT_FILE        0x0500 /* the path is not a regular file (a folder, a FIFO,
                                          * a device, a link to nothing) */
#define ZIRKC_ERR_IO              0x0A00 /* reading or writing a file failed */
#define ZIRKC_ERR_FORMAT          0x0B00 /* a sectioned file is malformed */
#define ZIRKC_ERR_BUSY            0x0C00 /* a lock could not be taken in time */
#define ZIRKC_ERR_EXEC            0x0F00 /* a child program could not run or did not finish */
#define ZIRKC_ERR_CRYPT           0x1100 /* enciphering or deciphering failed */
#define ZIRKC_ERR_NOT_FOUND       0x1300 /* a looked-up name or address does not exist */
/* clang-format on */

/* Records `code` as the calling thread's last error code. */
ZIRK_API void ZIRKCErrSet(int code);
/* The calling thread's last recorded code (0 when none was recorded). */
ZIRK_API int ZIRKCErrGet(void);

#ifdef __cplusplus
}
#endif
#endif
