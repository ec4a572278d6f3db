// SPDX-License-Identifier: Apache-2.0
/* Sectioned configuration files and the appliance-wide named locks.
 *
 * A sectioned file is a sequence of named sections, each a set of key/value pairs, kept in
 * file order. Names, keys and values may hold any bytes but NUL; the on-disk form escapes
 * what needs escaping so that every one of them survives a write and a read unchanged.
 * A malformed file is refused (code 0x0B00) with a system-log line naming the file and line.
 * Parsed files are cached per file state (device, inode, size, modification time), so that
 * reading every section of a file costs one parse. */
#ifndef KOVA_PLATFORM_ZIRKC_FILE_H
#define KOVA_PLATFORM_ZIRKC_FILE_H

#include "zirk_visibility.h"
#include "zirkc_strtab.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the names of every section of the file, in file order, to *ppList; the number of
 * sections, or < 0: 0x0900 only when nothing exists at the path; 0x0400 when the file may
 * not be read, 0x0500 when the path is not a regular file (a folder, a FIFO, a link to
 * nothing), 0x0A00 for any other failure to open or read it (such as no descriptor left),
 * 0x0B00 when it is malformed; each of these logged with the file. A name given to two
 * sections is listed twice. */
ZIRK_API int ZIRKCFileEnumSection(const char *path, ZIRKCSzList **ppList);
/* Stores every pair of the last section named `section` into the table at *ppHash (a name
 * given twice: the later section counts, and loading the file logs the file and line of
 * the earlier). The number of pairs, or < 0 (the codes above, 0x1300 no such section). */
ZIRK_API int ZIRKCFileGetSection(const char *path, const char *section, ZIRKCSzHash **ppHash);
/* Appends the section with every pair of the table to the end of the file, creating the file
 * when it does not exist. `flags` is 0. 0, or < 0 on failure. Writing only appends: it does
 * not flush the file to disk. A path "/proc/self/fd/N" names the file open on the caller's
 * descriptor N, named or not, and nothing else. */
ZIRK_API int ZIRKCFileAddSection(const char *path, const char *section, const ZIRKCSzHash *pHash,
                                 int flags);

/* Two optional calls that do in one pass what the calls above do section by section. The
 * appliance's own library may lack them: a caller declares them weak and falls back on the
 * per-section calls when their address is null.
 *
 * ZIRKCFileGetAllSections reads every section of one version of the file, in file order,
 * and calls fn(ctx, name, table) for each: the name is valid during the call only; the new
 * table holds the pairs that ZIRKCFileGetSection would store for that name (for a name
 * given to two sections, the same pairs at both), and belongs to fn from then on (released
 * with ZIRKCSzHashFree), whatever fn returns. fn returns 0 to go on; any other value stops
 * the walk, and the call returns -1 leaving the code that fn recorded. Otherwise the number
 * of sections, or < 0 as ZIRKCFileEnumSection fails (0x0900 when the file does not exist,
 * 0x0B00 when it is malformed, 0x0200 out of memory; fn is then not called again). */
typedef int (*ZIRKCFileSectionFn)(void *ctx, const char *name, ZIRKCSzHash *pHash);
ZIRK_API int ZIRKCFileGetAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx);
/* Appends `count` sections (names[i] with every pair of tables[i]) to the end of the file
 * in one write, exactly as that many ZIRKCFileAddSection calls would one after another.
 * `flags` is 0. 0, or < 0 on failure, and then none of them is in the file (0x0D00 for a
 * null path, name or table, before anything is written). Nothing is flushed to disk. */
ZIRK_API int ZIRKCFileAddSections(const char *path, int count, const char *const *names,
                                  const ZIRKCSzHash *const *tables, int flags);

/* Named locks shared by every process of the appliance. `lockValue` names the lock in its
 * upper bits (value & ~0xFF); its low byte is a mode that the stand-in ignores. Each name is
 * a lock of its own: 0x2000000 is the configuration lock, other names (such as 0x2010000
 * and 0x2020000) are independent of it and of each other, so holding one never keeps this
 * or another process from taking another. Waits up to `timeoutSec` seconds. 0 once the
 * lock is held (taking the same name again in the same process succeeds at once and
 * nests), non-zero when it could not be taken in time (0x0C00) or its lock file cannot be
 * opened (0x0900). */
ZIRK_API int ZIRKCFileLock(unsigned int lockValue, int timeoutSec);
/* Releases one hold of the lock named by lockValue's upper bits; 0, or < 0 when not held. */
ZIRK_API int ZIRKCFileUnlock(unsigned int lockValue);

#ifdef __cplusplus
}
#endif
#endif
