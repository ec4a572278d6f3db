// SPDX-License-Identifier: Apache-2.0
#include "base/lock.h"

#include <sys/file.h>

#include <cerrno>
#include <ctime>

namespace kova {

namespace {

long long monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool sleepAStep()
{
    const struct timespec step = {0, 20 * 1000 * 1000};
    nanosleep(&step, nullptr);
    return true;
}

} // namespace

int lockWithin(int fd, long timeoutMs, const std::function<bool()> &pause)
{
    const long long deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (monotonicMs() >= deadline)
            return EWOULDBLOCK;
        if (!(pause ? pause() : sleepAStep()))
            return ECANCELED;
    }
}

int FileLock::take(Fd fd, long timeoutMs)
{
    release();
    const int err = lockWithin(fd.get(), timeoutMs);
    if (err == 0)
        fd_ = std::move(fd);
    return err;
}

void FileLock::release()
{
    if (fd_) {
        const int saved = errno;
        flock(fd_.get(), LOCK_UN);
        errno = saved;
        fd_.reset();
    }
}

} // namespace kova
