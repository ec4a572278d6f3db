// SPDX-License-Identifier: Apache-2.0
/* An exclusive flock taken with a deadline, and its holder. */
#ifndef KOVA_BASE_LOCK_H
#define KOVA_BASE_LOCK_H

#include <functional>

#include "base/fd.h"

namespace kova {

/* Takes an exclusive flock on `fd`, trying again until it is taken or `timeoutMs` (0: one
 * try) passed on the monotonic clock. Between two tries `pause` is called (by default a
 * sleep of 20 ms); when it answers false the wait ends. 0 when the lock is held; EWOULDBLOCK
 * when another holder still has it at the deadline; ECANCELED when `pause` ended the wait;
 * else flock's own errno. EINTR is tried again. */
int lockWithin(int fd, long timeoutMs, const std::function<bool()> &pause = {});

/* Holds an exclusive flock and the descriptor it is on. Released by unlocking before the
 * close: a child forked while the lock was held (a probe, a detach stuck in the kernel on a
 * dead server) shares the lock's open file, and a close alone would leave the lock held by it
 * for as long as it lives. */
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    /* Takes the lock on `fd` (lockWithin), releasing one held before. 0 when held, with the
     * descriptor kept; otherwise the errno, and the descriptor is closed. */
    int take(Fd fd, long timeoutMs);
    bool held() const { return static_cast<bool>(fd_); }
    /* Unlocks and closes; nothing when nothing is held. */
    void release();

private:
    Fd fd_;
};

} // namespace kova

#endif
