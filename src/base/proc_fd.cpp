// SPDX-License-Identifier: Apache-2.0
#include "proc_fd.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace kova {

namespace {

// Builds and parses the paths that name this process's own descriptors. Both pinnedPath forms go
// through format, which appends pieces with put into the caller's buffer. pinnedRealPath builds
// such a path and asks the kernel where it leads, while procFdNumber goes the other way, from text
// to number.
const char kPrefix[] = "/proc/self/fd/";
const size_t kPrefixLen = sizeof kPrefix - 1;
const size_t kMaxDigits = 9;

// Appends `text` (len bytes) at buf[at]; false when it and the end do not fit.
bool put(char *buf, size_t size, size_t &at, const char *text, size_t len)
{
    // Needs at < size, or the subtraction wraps; equality fails because the end needs a byte.
    if (len >= size - at)
        return false;
    memcpy(buf + at, text, len);
    at += len;
    buf[at] = '\0';
    return true;
}

// Formatted by hand: snprintf may lock or allocate, which a forked child must not.
bool format(int fd, const char *name, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return false;
    buf[0] = '\0';
    if (fd < 0)
        return false;
    char digits[16];
    size_t n = sizeof digits;
    unsigned value = static_cast<unsigned>(fd);
    // Fills from the back, lowest digit first; running once before the test makes 0 give "0".
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t at = 0;
    const bool ok =
        put(buf, size, at, kPrefix, kPrefixLen) &&
        put(buf, size, at, digits + n, sizeof digits - n) &&
        (name == nullptr || (put(buf, size, at, "/", 1) && put(buf, size, at, name, strlen(name))));
    // A later piece may fail after earlier ones were written, so the partial path is wiped.
    if (!ok)
        buf[0] = '\0';
    return ok;
}

} // namespace

bool pinnedPath(int fd, char *buf, size_t size)
{
    return format(fd, nullptr, buf, size);
}

bool pinnedPath(int fd, const char *name, char *buf, size_t size)
{
    // format takes a null name as "no name" and would return the folder's own path.
    if (name == nullptr) {
        if (buf != nullptr && size > 0)
            buf[0] = '\0';
        return false;
    }
    return format(fd, name, buf, size);
}

std::string pinnedRealPath(int fd)
{
    char link[kProcFdPathSize];
    char buf[PATH_MAX];
    if (!pinnedPath(fd, link, sizeof link))
        return std::string();
    const ssize_t n = readlink(link, buf, sizeof buf);
    // readlink adds no end and cuts silently, so a full buffer counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

bool underProcFd(const char *path)
{
    return path != nullptr && strncmp(path, kPrefix, kPrefixLen) == 0;
}

int procFdNumber(const char *path)
{
    if (!underProcFd(path))
        return -1;
    const char *digits = path + kPrefixLen;
    // "0" passes, "07" does not; nine digits reach at most 999999999, so the sum below cannot
    // overflow an int.
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0') ||
        strlen(digits) > kMaxDigits)
        return -1;
    int fd = 0;
    for (const char *d = digits; *d; ++d) {
        if (*d < '0' || *d > '9')
            return -1;
        fd = fd * 10 + (*d - '0');
    }
    return fd;
}

} // namespace kova
