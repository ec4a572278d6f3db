// SPDX-License-Identifier: Apache-2.0
/* Small file primitives that every layer needs: the state of a file, the test for a path at
 * which nothing exists, reading a whole file and writing a whole buffer. They make no log
 * line: each returns what happened and the caller says it in its own words. */
#ifndef KOVA_BASE_FILE_IO_H
#define KOVA_BASE_FILE_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kova {

/* The state of a file: which file it is, its size and its times. A file replaced by a rename
 * has another inode, or at least a later change time, so equal states taken before and after
 * reading a file mean that everything read came from one version of it. */
struct FileState {
    bool exists = false; /* false: the state could not be taken (nothing at the path) */
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim = {0, 0};
    struct timespec ctim = {0, 0};

    FileState() = default;
    explicit FileState(const struct stat &st);
    explicit FileState(const struct statx &stx);
    /* The state of what `path` names (links followed), or one that does not exist. */
    static FileState ofPath(const char *path);
    /* The state of the open file `fd`, or one that does not exist. */
    static FileState ofFd(int fd);

    /* The same file (device and inode), whatever its content. */
    bool sameFile(const FileState &o) const { return dev == o.dev && ino == o.ino; }
    bool operator==(const FileState &o) const;
    bool operator!=(const FileState &o) const { return !(*this == o); }
};

/* Whether nothing at all is at `path`: lstat fails with ENOENT. A link to nothing, a file
 * that may not be read or one that cannot be opened now is something, so a caller that takes
 * a missing file for an empty one never replaces a file it did not read. errno is left as
 * the caller had it. */
bool nothingAtPath(const char *path);

/* The folder that holds `path`: "." for a bare name, "/" for a name in the root. */
std::string folderOf(const std::string &path);

/* Reads the open file `fd` from its offset to its end, appended to `out`. 0, or the errno of
 * the failed read (EINTR is tried again); EFBIG once `out` would grow past `limit` bytes
 * (what was read stays in `out`). */
int readAll(int fd, std::string &out, size_t limit = SIZE_MAX);

/* The step at which readWholeFile failed. */
enum class ReadStep {
    kOpen, /* the file could not be opened; the errno is the open's */
    kType, /* not a regular file (EINVAL), larger than the limit (EFBIG), or fstat's errno */
    kRead  /* a read failed, or the file grew past the limit while it was read (EFBIG) */
};

/* Reads the whole regular file at `path` into `out` (emptied first). The file is opened with
 * O_RDONLY|O_CLOEXEC|O_NOCTTY|O_NONBLOCK (a FIFO at the path never hangs the caller; it is
 * refused) and `extraFlags` (O_NOFOLLOW, say). 0, or an errno with the failed step in
 * `*failed` when it is given. */
int readWholeFile(const char *path, std::string &out, int extraFlags = 0, size_t limit = SIZE_MAX,
                  ReadStep *failed = nullptr);

/* Writes all `size` bytes of `data` to `fd`, going on after short writes and EINTR. 0, or
 * the errno of the write that failed. */
int writeAll(int fd, const void *data, size_t size);

} // namespace kova

#endif
