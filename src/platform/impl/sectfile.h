// SPDX-License-Identifier: Apache-2.0
/* The parse cache of sectioned files (the format is in impl/sectformat.h) and the file
 * calls over it.
 *
 * The cache: a parsed file is kept together with the state of the file it came from (device,
 * inode, size, modification and change times with nanoseconds). A later read of the same
 * path, or of another path naming that file, that finds the same state uses the parsed form
 * without reading the file, so listing the N sections of a file and fetching each by name
 * costs one parse. It keeps one parsed form per file. Appends made here drop the cached form
 * of their path. The cache is safe to use from several threads. */
#ifndef KOVA_PLATFORM_IMPL_SECTFILE_H
#define KOVA_PLATFORM_IMPL_SECTFILE_H

#include <memory>
#include <string>

#include "impl/sectformat.h"
#include "impl/strtab.h"
#include "zirkc_file.h"

namespace kova {
namespace plat {

/* The parsed form of the file at `path`, from the cache when the file is unchanged. On
 * failure null with *code set: ZIRKC_ERR_OPEN only when nothing is at the path (not
 * logged); ZIRKC_ERR_DENIED (not allowed to read it), ZIRKC_ERR_NOT_FILE (a folder, a
 * FIFO, a device, a link to nothing), ZIRKC_ERR_IO (any other failure to open or read it,
 * such as no descriptor left), each logged with the file; ZIRKC_ERR_FORMAT (malformed;
 * logged), ZIRKC_ERR_NO_MEMORY.
 * The result stays valid as long as the caller holds it, whatever happens to the cache. */
std::shared_ptr<const SectFile> loadSectioned(const char *path, int *code);

/* The C semantics of the sectioned-file calls. Each returns a count (>= 0) or a negative
 * ZIRKC_ERR_* code.
 * enumSections: appends the name of every section in file order to *ppList (allocated when
 *   null); the number of sections.
 * getSection: stores every pair of the last section named `section` into *ppHash
 *   (allocated when null); the number of pairs; -ZIRKC_ERR_NOT_FOUND for no such section.
 * addSection: appends the section with every pair of pHash (in its insertion order) to the
 *   file, created with mode 0600 when missing, in one write; nothing is flushed to disk.
 *   A path "/proc/self/fd/N" appends to the file open on descriptor N, whatever its name
 *   (or none): written on N itself when N is open for writing (N's offset is left at the
 *   end of the file), else through the file opened again by that path. Failing to open it
 *   gives ZIRKC_ERR_OPEN for a missing folder, ZIRKC_ERR_DENIED or ZIRKC_ERR_IO; a path that
 *   is not a regular file ZIRKC_ERR_NOT_FILE. A write that fails part-way is cut back off
 *   the file. A newline goes before the header when the file does not end with one. The
 *   descriptor of the last append to a path is kept (CLOEXEC; at most four paths, the least
 *   recent closed) and used again only while one statx finds the path naming that same
 *   file at the size the append left; otherwise the file at the path is opened anew and its
 *   last byte read. An append on descriptor N likewise skips reading the last byte while
 *   one lseek finds the file at the size the last append on N left it.
 *
 * Reading a path "/proc/self/fd/N" reads the file open on N, its state asked of N itself;
 * messages name that file by the name N shows for it. */
int enumSections(const char *path, ZIRKCSzList **ppList);
int getSection(const char *path, const char *section, ZIRKCSzHash **ppHash);
int addSection(const char *path, const char *section, const ZIRKCSzHash *pHash);

/* getAllSections: every section of one version of the file, in file order, each handed to
 *   fn with its name and a new table of its pairs (owned by fn from then on, whatever it
 *   returns); the number of sections. When fn returns non-zero the walk stops there with
 *   *stopped set (and a negative result the caller does not record as its own code).
 * addSections: the `count` sections names[i] with tables[i], appended as addSection
 *   appends one, all in one write (count 0 writes nothing; a null name or table refuses
 *   the whole call before anything is written). */
int getAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx, bool *stopped);
int addSections(const char *path, size_t count, const char *const *names,
                const ZIRKCSzHash *const *tables);

/* How many descriptors appends keep now (at most four; see addSection). */
size_t heldAppendDescriptors();

/* How many parsed files the cache holds now (at most eight, one per file). */
size_t cachedParses();

/* Drops the cached form of `path`, or of every file when path is null. */
void invalidateCache(const char *path);

/* The last parse failure of a file seen by this thread: the file, the line and the exact
 * text that went to the system log (after the "file:line " prefix of the logging helper).
 * Empty path when none happened. */
struct LastParseError {
    std::string path;
    size_t line = 0;
    std::string message;
};
LastParseError lastParseError();

} // namespace plat
} // namespace kova

#endif
