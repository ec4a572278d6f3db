// SPDX-License-Identifier: Apache-2.0
#include "pinned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kova {

namespace {

bool isCanonicalText(const char *path)
{
    // A lone "/" is refused here, so the root folder cannot be pinned.
    if (path[0] != '/' || path[1] == '\0')
        return false;
    const char *component = path + 1;
    for (;;) {
        const char *end = strchr(component, '/');
        const size_t len = end ? static_cast<size_t>(end - component) : strlen(component);
        // A doubled or final slash shows up as an empty component: in "/a/" the text after the
        // last slash has length 0. Names such as "..." or ".x" pass.
        if (len == 0 || (len == 1 && component[0] == '.') ||
            (len == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        component = end + 1;
    }
}

} // namespace

int openPinnedFolder(const char *path)
{
    if (path == nullptr || !isCanonicalText(path)) {
        errno = EINVAL;
        return -1;
    }
    struct open_how how;
    // openat2 refuses a non-zero mode when no file is to be created, so the fields not set below
    // must be zero.
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

bool pinnedPath(int fd, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return false;
    // Cleared before fd is looked at, so a negative descriptor leaves "" and not old text.
    buf[0] = '\0';
    if (fd < 0)
        return false;
    const int n = snprintf(buf, size, "/proc/self/fd/%d", fd);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

int pinnedFolderIsEmpty(int fd, bool (*isHidden)(const char *name))
{
    // An O_PATH descriptor cannot be listed: open the folder itself through it.
    const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return -1;
    // On success the stream owns listFd and closedir closes it; only the failure branch closes it
    // by hand.
    DIR *dir = fdopendir(listFd);
    if (dir == nullptr) {
        const int saved = errno;
        close(listFd);
        errno = saved;
        return -1;
    }
    int empty = 1;
    // readdir returns null both at the end and on an error, but sets errno only for the error;
    // zeroing it first lets the check after the loop tell them apart.
    errno = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (isHidden(entry->d_name))
            continue;
        empty = 0;
        break;
    }
    // A listing that broke off is no proof of an empty folder.
    if (empty == 1 && errno != 0)
        empty = -1;
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return empty;
}

} // namespace kova
