// SPDX-License-Identifier: Apache-2.0
/* Pinned folders: a folder opened once, by a path in which no symbolic link is followed, and
 * then used through its descriptor ("/proc/self/fd/N", base/proc_fd.h), so that a link
 * swapped in later cannot redirect what is done to it (a mount, a listing, an access test,
 * an unmount). The functions return a result and leave errno; the caller logs. */
#ifndef KOVA_BASE_PINNED_FOLDER_H
#define KOVA_BASE_PINNED_FOLDER_H

#include <string>

#include "base/proc_fd.h"

namespace kova {

/* Opens `path` with openat2 and `flags` (O_CLOEXEC is the caller's to give), following no
 * symbolic link and no magic link anywhere on the way, the last name included. The
 * descriptor, or -1 with errno (ELOOP for a link on the way). Only system calls, so a child
 * forked from a process with threads may use it. */
int openNoLinks(const char *path, int flags);

/* Opens the folder `path` with O_PATH|O_DIRECTORY|O_CLOEXEC, following no symbolic link (and
 * no magic link such as /proc/self/fd/N) anywhere on the way. The path must be canonical
 * text: absolute, no empty, "." or ".." component, no final "/". The descriptor (the caller
 * closes it), or -1 with errno: EINVAL for text that is not canonical, ELOOP for a link on
 * the way, ENOENT or ENOTDIR for a missing folder, or the failure's own. */
int openPinnedFolder(const char *path);

/* Opens the folder that holds the last name of `path` as openPinnedFolder does, "/" as it
 * is (no link can lie on its way), and sets `name` to that last name. `path` is absolute
 * and ends in a name (not in "/"); whether the name is "." or ".." is the caller's to judge.
 * The descriptor (the caller closes it), or -1 with errno: EINVAL for a path that is not
 * absolute or ends in "/", else openPinnedFolder's. */
int openPinnedParent(const std::string &path, std::string &name);

/* Unmounts the mount at `name` in the pinned folder parentFd, through
 * "/proc/self/fd/<parentFd>/<name>" with UMOUNT_NOFOLLOW added to `flags` (MNT_FORCE,
 * MNT_DETACH), so that neither a link put in the name's place nor a path changed above the
 * folder can aim it at another mount. 0, or -1 with errno (umount2's, or ENAMETOOLONG when
 * the name does not fit a path). Calls nothing but umount2 besides pinnedPath, so a child
 * forked from a process with threads may use it. */
int unmountInFolder(int parentFd, const char *name, int flags);

/* 1 when the pinned folder holds no entry but those for which isHidden answers true ("."
 * and ".." must be among them), 0 when it holds another, -1 when it cannot be read (errno
 * set). The folder is read through a descriptor of its own, never by name. */
int pinnedFolderIsEmpty(int fd, bool (*isHidden)(const char *name));

} // namespace kova

#endif
