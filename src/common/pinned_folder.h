// SPDX-License-Identifier: Apache-2.0
/* Pinned folders: a folder opened once, by a path in which no symbolic link is followed, and
 * then used through its descriptor, so that a link swapped in later cannot redirect what is
 * done to it (a mount, a listing, an access test). */
#ifndef KOVAMOUNT_COMMON_PINNED_FOLDER_H
#define KOVAMOUNT_COMMON_PINNED_FOLDER_H

#include <cstddef>

namespace kova {

/* Opens the folder `path` with O_PATH|O_DIRECTORY|O_CLOEXEC, following no symbolic link (and
 * no magic link such as /proc/self/fd/N) anywhere on the way. The path must be canonical
 * text: absolute, no empty, "." or ".." component, no final "/". The descriptor (the caller
 * closes it), or -1 with errno: EINVAL for text that is not canonical, ELOOP for a link on
 * the way, ENOENT or ENOTDIR for a missing folder, or the failure's own. */
int openPinnedFolder(const char *path);

/* Writes "/proc/self/fd/<fd>" into buf (size bytes; 32 are always enough). false when it does
 * not fit or fd is negative (buf is then ""). */
bool pinnedPath(int fd, char *buf, size_t size);

/* 1 when the pinned folder holds no entry but those for which isHidden answers true ("."
 * and ".." must be among them), 0 when it holds another, -1 when it cannot be read (errno
 * set). The folder is read through a descriptor of its own, never by name. */
int pinnedFolderIsEmpty(int fd, bool (*isHidden)(const char *name));

} // namespace kova

#endif
