// SPDX-License-Identifier: Apache-2.0
#include "base/lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/clock.h"

namespace kova {

namespace {

// Polls a non-blocking flock until it is taken, fails, or the deadline or pause ends the wait;
// FileLock keeps the descriptor only once the lock is held.
bool sleepAStep()
{
    const struct timespec step = {0, 20 * 1000 * 1000};
    nanosleep(&step, nullptr);
    return true;
}

} // namespace

int lockWithin(int fd, long timeoutMs, const std::function<bool()> &pause)
{
    const int64_t deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        // Tested only after an attempt, so a timeout of 0 or less still gets one.
        if (msLeft(deadline) == 0)
            return EWOULDBLOCK;
        if (!(pause ? pause() : sleepAStep()))
            return ECANCELED;
    }
}

int FileLock::take(Fd fd, long timeoutMs)
{
    // The old lock goes first, so a failed take leaves nothing held.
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
