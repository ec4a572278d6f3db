// SPDX-License-Identifier: Apache-2.0
/* Unmounting the mount an entry made, and nothing else: the mount point's parent folder is
 * pinned (opened with no link followed on the way), the name in it is looked at without
 * following a link in its place, and the mount found there must be the one the kernel's
 * table lists at exactly the entry's folder (by its mount ID). The
 * unmount then goes through "/proc/self/fd/<parent>/<name>" with UMOUNT_NOFOLLOW, and the
 * table must no longer list that mount afterwards. A path that a user may change (a link
 * swapped in, a folder renamed, a mount laid over the parent) can therefore never aim the
 * unmount at another mount. One thread at a time per object. */
#ifndef KOVAMOUNT_COMMON_PINNED_UNMOUNT_H
#define KOVAMOUNT_COMMON_PINNED_UNMOUNT_H

#include <functional>
#include <string>

#include "base/mount_table.h"

namespace kova {

enum class UnmountOutcome {
    kUnmounted, /* the mount is gone from the kernel's table */
    kDetached,  /* the unmount did not finish in time; a lazy detach took the mount away */
    kBusy,      /* refused with EBUSY: a process holds the folder (holders in reason) */
    kFailed,    /* refused for another cause, or the mount still stands afterwards */
};

class PinnedMount {
public:
    PinnedMount() = default;
    ~PinnedMount();
    PinnedMount(const PinnedMount &) = delete;
    PinnedMount &operator=(const PinnedMount &) = delete;

    /* Looks for the entry's mount at mountPoint (canonical text: absolute, no empty, "."
     * or ".." component). isSame (may be empty) tells whether a table line mounts the
     * entry's own source.
     * 1: found, info() is its line; 0: nothing is mounted there (the table does not list
     * the folder); -1: the table lists the folder but what stands there is not that mount
     * (covered by another mount, a link or another folder in its place); or the table does not list it, the way to the folder has changed (a link on
     * the way, a folder missing) and a mount of the entry's source stands elsewhere, so its
     * mount may have been carried off under another name; or the table or folder cannot be
     * read: reason() says which, tableUnreadable() tells the last apart. Nothing is
     * unmounted. */
    int find(const char *mountPoint,
             const std::function<bool(const MountInfo &)> &isSame = nullptr);

    /* Unmounts what find() found (1 only): with MNT_FORCE when force is set. A positive
     * timeoutSec runs the unmount in a child process under that limit; when the child has
     * not ended by then, the mount is detached (MNT_DETACH) through the same pinned folder
     * and the child is stopped. The outcome is read from the kernel's table after the
     * child has ended (or was given up after a short grace and left to a reaping thread).
     * reason() holds the cause of a failure, the holders of a busy folder, and the note
     * of a detach; error() the errno of the refused unmount. */
    UnmountOutcome unmount(bool force, long timeoutSec);

    const MountInfo &info() const { return info_; }
    const std::string &reason() const { return reason_; }
    int error() const { return error_; }
    bool tableUnreadable() const { return tableUnreadable_; }

private:
    int parentFd_ = -1;
    std::string mountPoint_;
    std::string name_;
    MountInfo info_;
    std::string reason_;
    int error_ = 0;
    bool tableUnreadable_ = false;
};

/* The processes that hold files on the mount `info` (open descriptors, working or root
 * folder, mapped files), as fuser -m finds them: "1234 (sleep), 1240 (bash)", at most a
 * few named and the rest counted; "" when none is found. Reads only /proc, never the
 * mounted file system, so a mount whose server does not answer cannot hold it up. */
std::string mountHolders(const MountInfo &info);

} // namespace kova

#endif
