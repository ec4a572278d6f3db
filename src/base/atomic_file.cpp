// SPDX-License-Identifier: Apache-2.0
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <cstdio>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file_io.h"

namespace kova {

pid_t temporaryNamePid(const char *name, const std::string &base)
{
    if (strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.')
        return 0;
    const char *digits = name + base.size() + 1;
    if (digits[0] < '1' || digits[0] > '9' || strlen(digits) > 10)
        return 0;
    long long pid = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        pid = pid * 10 + (*p - '0');
    }
    return pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

void removeDeadTemporaries(const std::string &folder, const std::string &base,
                           const std::function<void(const char *name)> &removed)
{
    if (base.empty())
        return;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const pid_t self = getpid();
    while (const struct dirent *entry = readdir(dir)) {
        const pid_t pid = temporaryNamePid(entry->d_name, base);
        if (pid == 0 || pid == self)
            continue;
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        // Never follows a link; a folder of that name fails and stays.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0 && removed)
            removed(entry->d_name);
    }
    closedir(dir);
}

AtomicFile::~AtomicFile()
{
    fd_.reset();
    if (named_)
        unlink(tempName_.c_str());
}

int AtomicFile::fail(Step step, int err)
{
    step_ = step;
    errno = err;
    return err;
}

int AtomicFile::prepare(const std::string &path)
{
    // A name that does not fit is refused: a cut name could be the path itself.
    char pid[16];
    snprintf(pid, sizeof pid, ".%d", static_cast<int>(getpid()));
    if (path.size() + strlen(pid) >= PATH_MAX)
        return fail(kTempName, ENAMETOOLONG);
    path_ = path;
    tempName_ = path + pid;
    folder_ = folderOf(path);
    return 0;
}

int AtomicFile::removeLeftover()
{
    if (unlink(tempName_.c_str()) < 0 && errno != ENOENT)
        return fail(kRemoveLeftover, errno);
    return 0;
}

int AtomicFile::create(mode_t mode, int extraFlags,
                       const std::function<void(const char *name)> &removed)
{
    // Before this writer adds its own: one killed before its rename leaves its file only
    // until the next writer begins.
    removeDeadTemporaries(folder_, path_.substr(path_.rfind('/') + 1), removed);
    const int flags = O_WRONLY | O_CLOEXEC | extraFlags;
    fd_.reset(open(folder_.c_str(), O_TMPFILE | flags, mode));
    if (!fd_) {
        // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system without.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return fail(kCreateUnnamed, errno);
        if (const int err = removeLeftover())
            return err;
        fd_.reset(open(tempName_.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | flags, mode));
        if (!fd_)
            return fail(kCreateNamed, errno);
        named_ = true;
    } else {
        unnamed_ = true;
    }
    pinnedPath(fd_.get(), procPath_, sizeof procPath_);
    return 0;
}

int AtomicFile::flushAndName()
{
    if (fsync(fd_.get()) < 0)
        return fail(kFlush, errno);
    if (!named_) {
        if (const int err = removeLeftover())
            return err;
        if (linkat(AT_FDCWD, procPath_, AT_FDCWD, tempName_.c_str(), AT_SYMLINK_FOLLOW) < 0)
            return fail(kName, errno);
        named_ = true;
    }
    // A close interrupted by a signal has closed the file all the same.
    if (fd_.close() < 0 && errno != EINTR)
        return fail(kClose, errno);
    return 0;
}

void AtomicFile::flushFolder()
{
    // The rename lives in the folder; until the folder is on disk a crash may bring the old
    // file back. File systems that cannot flush a folder say EINVAL.
    folderError_ = 0;
    const Fd folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || fsync(folder.get()) < 0)
        folderError_ = errno == EINVAL ? 0 : errno;
}

int AtomicFile::commit()
{
    if (const int err = flushAndName())
        return err;
    if (rename(tempName_.c_str(), path_.c_str()) < 0)
        return fail(kRename, errno);
    named_ = false;
    flushFolder();
    return 0;
}

int AtomicFile::commitNew()
{
    if (fsync(fd_.get()) < 0)
        return fail(kFlush, errno);
    if (!named_) {
        // The unnamed file gets the path itself, which linkat never takes from another file.
        if (linkat(AT_FDCWD, procPath_, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) < 0)
            return fail(kPlace, errno);
        fd_.reset();
        flushFolder();
        return 0;
    }
    if (fd_.close() < 0 && errno != EINTR)
        return fail(kClose, errno);
    int rc = renameat2(AT_FDCWD, tempName_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
        rc = link(tempName_.c_str(), path_.c_str()); // the temporary goes with the object
    if (rc != 0)
        return fail(kPlace, errno);
    if (unlink(tempName_.c_str()) == 0 || errno == ENOENT)
        named_ = false;
    flushFolder();
    return 0;
}

} // namespace kova
