// SPDX-License-Identifier: Apache-2.0
#include "pinned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fd.h"

namespace kova {

namespace {

// Walks the path one component at a time, looking only at the text. "/a//b" fails on the empty
// component between the slashes, "/a/" on the empty one after the last slash, and "/" alone is
// refused before the loop.
bool isCanonicalText(const char *path)
{
    if (path[0] != '/' || path[1] == '\0')
        return false;
    const char *component = path + 1;
    for (;;) {
        const char *end = strchr(component, '/');
        const size_t len = end ? static_cast<size_t>(end - component) : strlen(component);
        if (len == 0 || (len == 1 && component[0] == '.') ||
            (len == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        component = end + 1;
    }
}

} // namespace

int openNoLinks(const char *path, int flags)
{
    struct open_how how;
    // openat2 rejects a nonzero mode when no file is to be created, so the fields not set below
    // must be zero.
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int openPinnedFolder(const char *path)
{
    if (path == nullptr || !isCanonicalText(path)) {
        errno = EINVAL;
        return -1;
    }
    return openNoLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openPinnedParent(const std::string &path, std::string &name)
{
    const size_t slash = path.rfind('/');
    // The size test comes first, so path[0] is read only when it exists; a path without any slash
    // fails on path[0]. For "/mnt/a", slash is 4, the name is "a" and the parent is "/mnt".
    if (path.size() < 2 || path[0] != '/' || slash + 1 == path.size()) {
        errno = EINVAL;
        return -1;
    }
    name = path.substr(slash + 1);
    // For "/a" the text before the slash is empty, which openPinnedFolder would refuse with
    // EINVAL, as it would "/" itself.
    if (slash == 0)
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return openPinnedFolder(path.substr(0, slash).c_str());
}

int unmountInFolder(int parentFd, const char *name, int flags)
{
    char target[PATH_MAX + kProcFdPathSize];
    if (!pinnedPath(parentFd, name, target, sizeof target)) {
        errno = parentFd < 0 || name == nullptr ? EBADF : ENAMETOOLONG;
        return -1;
    }
    return umount2(target, flags | UMOUNT_NOFOLLOW);
}

int pinnedFolderIsEmpty(int fd, bool (*isHidden)(const char *name))
{
    // An O_PATH descriptor cannot be listed: open the folder itself through it.
    Fd listFd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd)
        return -1;
    DIR *dir = fdopendir(listFd.get());
    if (dir == nullptr)
        return -1;
    listFd.release(); // the listing owns it now
    int empty = 1;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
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
    // closedir may overwrite the errno the caller is to see.
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return empty;
}

} // namespace kova
