// SPDX-License-Identifier: Apache-2.0
/* Replacing a file in one step, so that a reader, a crash or a kill finds the old file or the
 * new one whole, never a part.
 *
 * The new content goes into a file of the same folder that no other name leads to: an
 * unnamed file (O_TMPFILE), which gets the temporary name "<path>.<pid>" only once it is
 * whole and on disk, so a writer killed before then leaves nothing. Where the file system has
 * no unnamed files, the new content goes into a file created new under the temporary name (a
 * leftover there, of an earlier process with the same pid or planted, is removed first; it is
 * never appended to, truncated or followed). The content is written through the descriptor
 * made here (or "/proc/self/fd/N" of it), so it lands in this file whatever is done to the
 * temporary name meanwhile. The commit flushes the file, names it and renames it over the
 * path: the rename is the commit point. The folder is flushed after it; a failure there is
 * reported but leaves the commit done. Before a new file is made, the temporary files that
 * writers of the same path left (processes that no longer exist) are removed; that of a live
 * process never, as it may be its write in progress.
 *
 * Nothing here logs: every step returns an errno and tells which step failed, and the caller
 * reports it in its own words. An object that is not committed removes what it made. */
#ifndef KOVA_BASE_ATOMIC_FILE_H
#define KOVA_BASE_ATOMIC_FILE_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/fd.h"
#include "base/proc_fd.h"

namespace kova {

/* The process id of a temporary name "<base>.<pid>" of the file named `base`, or 0 when
 * `name` is not one (the pid is decimal, without a leading 0). */
pid_t temporaryNamePid(const char *name, const std::string &base);

/* Removes from `folder` the temporary files "<base>.<pid>" of the file named `base` whose
 * process no longer exists, and calls `removed` (when given) with each name removed. Never
 * one of a live process or of this one; never follows a link (a folder of that name stays).
 * Best effort: a folder that cannot be listed, or a name that cannot be removed, is left for
 * a later writer. */
void removeDeadTemporaries(const std::string &folder, const std::string &base,
                           const std::function<void(const char *name)> &removed = {});

class AtomicFile {
public:
    /* The step that failed last. */
    enum Step {
        kNoStep,
        kTempName,       /* the temporary name does not fit a path (ENAMETOOLONG) */
        kCreateUnnamed,  /* the unnamed file could not be made (the folder's errno) */
        kRemoveLeftover, /* a leftover under the temporary name could not be removed */
        kCreateNamed,    /* the named file could not be created */
        kFlush,          /* the content could not be flushed */
        kName,           /* the unnamed file could not be given the temporary name */
        kClose,          /* closing the file failed */
        kRename,         /* the rename over the path failed; the old file stays */
        kPlace,          /* commitNew: the file could not be put at the path */
    };

    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    /* Names the file to replace, without a system call. 0, or ENAMETOOLONG (kTempName) when
     * "<path>.<pid>" does not fit a path; a cut name could be the path itself. */
    int prepare(const std::string &path);
    /* Removes the dead temporaries of the path (calling `removed` for each) and makes the
     * new file, opened O_WRONLY|O_CLOEXEC|`extraFlags` (O_APPEND, say) with `mode`. 0, or
     * the errno of the failed step. */
    int create(mode_t mode, int extraFlags = 0,
               const std::function<void(const char *name)> &removed = {});

    /* The new file, to write the content to (valid after create). */
    int fd() const { return fd_.get(); }
    /* "/proc/self/fd/N" of the new file, for calls that take a path. */
    const char *procPath() const { return procPath_; }
    const std::string &path() const { return path_; }
    const std::string &tempName() const { return tempName_; }
    const std::string &folder() const { return folder_; }
    /* Whether create made an unnamed file (false: the named fallback, or nothing yet). */
    bool unnamed() const { return unnamed_; }

    /* Flushes the new file, names it and renames it over the path, then flushes the folder.
     * 0 once the rename is done (the old file is replaced), also when flushing the folder
     * fails after it: folderFlushError() tells. The errno of the failed step before it, the
     * file at the path untouched. */
    int commit();
    /* As commit, but puts the new file at the path only when nothing is there yet: an
     * unnamed file is linked at the path itself, a named one renamed without replacing
     * (renameat2 RENAME_NOREPLACE, else a link). EEXIST (kPlace) when a file is at the path:
     * it stays as it is, and the new file is removed. */
    int commitNew();
    /* After a successful commit: 0 when the folder is on disk, else the errno of its flush
     * (a file system that cannot flush a folder, EINVAL, counts as done). Until the folder is
     * on disk a crash may bring the old file back. */
    int folderFlushError() const { return folderError_; }
    Step failedStep() const { return step_; }

private:
    int fail(Step step, int err);
    int removeLeftover();
    int flushAndName();
    void flushFolder();

    std::string path_;
    std::string tempName_;
    std::string folder_;
    Fd fd_;
    bool named_ = false;   /* the temporary name is this object's file */
    bool unnamed_ = false; /* create made an unnamed file */
    char procPath_[kProcFdPathSize] = {0};
    int folderError_ = 0;
    Step step_ = kNoStep;
};

} // namespace kova

#endif
