// SPDX-License-Identifier: Apache-2.0
/* A descriptor held by one owner: closed when the holder goes, moved but never copied. */
#ifndef KOVA_BASE_FD_H
#define KOVA_BASE_FD_H

#include <unistd.h>

#include <cerrno>

namespace kova {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    /* Hands the descriptor over; the holder is empty afterwards. */
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the held descriptor, if any, and holds `fd`. errno is left as it was, so a
     * failure can be reported after the descriptor of the failed step is closed. */
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    /* Closes now and tells how it went: 0, or -1 with errno (the holder is empty either way;
     * a close that failed has released the descriptor all the same). */
    int close() noexcept
    {
        const int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

} // namespace kova

#endif
