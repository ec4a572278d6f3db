// SPDX-License-Identifier: Apache-2.0
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace kova {

// Takes snapshots of a file's identity, size and times, and moves whole contents through
// descriptors despite short transfers and interrupted calls. readWholeFile opens and checks the
// path, then hands the descriptor to readAll, which appends to the caller's string until end of
// file or the limit. A failed read or write comes back as its errno, a failed stat as a FileState
// whose exists is false.
FileState::FileState(const struct stat &st)
    : exists(true), dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtim(st.st_mtim),
      ctim(st.st_ctim)
{
}

FileState::FileState(const struct statx &stx)
    : exists(true), dev(makedev(stx.stx_dev_major, stx.stx_dev_minor)), ino(stx.stx_ino),
      size(static_cast<off_t>(stx.stx_size)), mtim{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
      ctim{stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec}
{
}

FileState FileState::ofPath(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? FileState(st) : FileState();
}

FileState FileState::ofFd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? FileState(st) : FileState();
}

bool FileState::operator==(const FileState &o) const
{
    // Two states that could not be taken compare equal, since all their fields keep the defaults.
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
           ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
}

bool nothingAtPath(const char *path)
{
    const int saved = errno;
    struct stat st;
    const bool nothing = lstat(path, &st) != 0 && errno == ENOENT;
    errno = saved;
    return nothing;
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A trailing slash counts as the last one: "/a/b/" gives "/a/b".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int readAll(int fd, std::string &out, size_t limit)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        const size_t got = static_cast<size_t>(n);
        // Compared by subtraction, as out.size() + got could wrap. With a limit of 10, 8 bytes
        // held and 5 read, 2 are appended before EFBIG.
        if (got > limit || out.size() > limit - got) {
            out.append(buf, limit - out.size() < got ? limit - out.size() : got);
            return EFBIG;
        }
        out.append(buf, got);
    }
}

int readWholeFile(const char *path, std::string &out, int extraFlags, size_t limit,
                  ReadStep *failed)
{
    // Takes the step when the caller passed no pointer, so the failure paths need no null test.
    ReadStep ignored;
    if (failed == nullptr)
        failed = &ignored;
    out.clear();
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags));
    if (!fd) {
        *failed = ReadStep::kOpen;
        return errno;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *failed = ReadStep::kType;
        return errno;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > limit) {
        *failed = ReadStep::kType;
        return S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    }
    // The limit is passed on because the size from fstat may be outdated by now.
    const int err = readAll(fd.get(), out, limit);
    if (err != 0)
        *failed = ReadStep::kRead;
    return err;
}

int writeAll(int fd, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put < 0) {
            // An interrupted write moved nothing, so at and size still fit the next try.
            if (errno == EINTR)
                continue;
            return errno;
        }
        at += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

} // namespace kova
