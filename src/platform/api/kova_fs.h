// SPDX-License-Identifier: Apache-2.0
/* Volumes, mount-point and hidden-entry tests, and the file-index queue. */
#ifndef KOVA_PLATFORM_KOVA_FS_H
#define KOVA_PLATFORM_KOVA_FS_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Volume attribute bits. */
#define KOVA_VOLUME_ATTR_MOUNTABLE 0x1 /* an internal volume that may hold mounts */
#define KOVA_VOLUME_ATTR_USB 0x2       /* a USB volume */

typedef struct KOVA_VOLUME {
    char szPath[128];   /* the volume's path, such as "/volume1" */
    unsigned int uAttr; /* KOVA_VOLUME_ATTR_* */
} KOVA_VOLUME;

/* Size of the buffer of VolumePathParseEx. */
#define KOVA_VOLUME_PATH_EX_SIZE 132

/* The volume holding `path` (an absolute path whose first component is a volume listed in
 * the settings) into *pVolume. >= 0, or < 0 (0x0D00 bad argument, 0x1300 no such volume). */
ZIRK_API int VolumePathParse(const char *path, KOVA_VOLUME *pVolume);
/* As VolumePathParse, writing the volume path text at the start of the zeroed
 * KOVA_VOLUME_PATH_EX_SIZE-byte buffer `buf`. */
ZIRK_API int VolumePathParseEx(const char *path, char *buf);

/* 1 when `path` lies strictly below a mount point that was made inside a shared folder (the
 * kernel's mount table); 0 otherwise, also when the table cannot be read. */
ZIRK_API int KOVAFSPathIsUnderMntPoint(const char *path);

/* Optional (the appliance's own library may lack it: a caller declares it weak and goes on
 * without it). While held on the calling thread (hold 1; calls nest, each ended by hold 0),
 * this platform's own readings of the kernel's mount table on that thread share one copy,
 * read again only when the kernel reports a change of the table, so a walk that asks about
 * many paths pays one reading per change instead of one per question. The answers are the
 * same as without it. 0. */
ZIRK_API int KOVAFSMountTableShare(int hold);

/* One entry of the kernel's mount table as a lent reader hands it over, its texts decoded;
 * the texts are valid during the call only. Returns 0 to stop the reading, 1 to go on. */
typedef int (*KOVA_MOUNT_VISIT)(void *visitCtx, const char *source, const char *dir,
                                const char *type, const char *options);
/* A reader of the kernel's mount table: calls `visit` with each entry, in table order, until
 * it returns 0. 0 when the table was read, -1 when it could not be (`visit` may have seen
 * some entries by then). */
typedef int (*KOVA_MOUNT_READ)(void *readerCtx, KOVA_MOUNT_VISIT visit, void *visitCtx);
/* Optional, as KOVAFSMountTableShare. Lends this platform the caller's own reader of the
 * kernel's mount table on the calling thread: while lent (calls nest, each ended by a call
 * with a null reader), this platform's readings of the table on that thread go through
 * `read`, so that a walk that keeps one current copy of the table (read again whenever the
 * kernel reports a change) shares it instead of the platform reading a copy of its own. The
 * reader must give the table as the kernel has it at the moment of the call; when it fails,
 * the platform reads the table itself. 0. */
ZIRK_API int KOVAFSMountTableLend(KOVA_MOUNT_READ read, void *readerCtx);
/* 1 for a folder entry name that is not folder content: ".", "..", and the metadata names
 * of the platform settings; 0 otherwise. */
ZIRK_API int KOVAEAIsHiddenFile(const char *name);

/* File-index operations. */
#define ZIRK_INDEX_OP_REMOVE 2 /* forget what was indexed below the folder */
#define ZIRK_INDEX_OP_ADD 3    /* index the folder anew */
/* Queues an index operation for the folder; 0, or < 0 when it could not be queued. */
ZIRK_API int ZIRKKovaIndexAdd(const char *path, int op);

#ifdef __cplusplus
}
#endif
#endif
