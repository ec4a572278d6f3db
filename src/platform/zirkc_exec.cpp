// SPDX-License-Identifier: Apache-2.0
#include "zirkc_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/klog.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr long kDefaultTimeoutSec = 120;
constexpr int kMaxExecArgs = 4;

// The calling thread's own bound of its programs (ZIRKCExecLimitSet), 0 for none.
thread_local long threadLimitSec = 0;

const char *const kFixedEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Blocks until the child ends; its wait status, or -1 with errno.
int reap(pid_t pid, int *status)
{
    for (;;) {
        const pid_t got = waitpid(pid, status, 0);
        if (got == pid)
            return 0;
        if (got < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// After the group of a child stopped at its limit was killed: the members are not this
// process's children (the system reaps them), so the call waits, a bounded time, until the
// group is empty, and the caller never sees a killed program still listed. While a member
// lives, its group id cannot be given to a new process, so the test names no other group.
void waitForGroupEnd(pid_t group)
{
    for (int i = 0; i < 200 && kill(-group, 0) == 0; ++i)
        usleep(10 * 1000);
}

// The output of a child read through a pipe: the first `size - 1` bytes are kept in `buf`,
// the rest is read and dropped.
struct OutputSink {
    int fd = -1; // read end (non-blocking); -1 once it reached its end or when none
    char *buf = nullptr;
    size_t size = 0;
    size_t used = 0;

    // Reads what the pipe holds now, at most `limit` bytes (so that a child that never stops
    // writing cannot keep the caller from its time limit). False once the pipe reached its
    // end or failed.
    bool drain(size_t limit = kDrainStep)
    {
        char chunk[4096];
        size_t total = 0;
        while (total < limit) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
                total += static_cast<size_t>(got);
                const size_t room = size > used + 1 ? size - used - 1 : 0;
                const size_t take =
                    static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
                if (take > 0) {
                    memcpy(buf + used, chunk, take);
                    used += take;
                }
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 && errno == EAGAIN;
        }
        return true;
    }

    // Called when the child ended: whatever it wrote is in the pipe already, at most the
    // pipe's capacity. A program it left running may keep the pipe open; that program's
    // later output is not waited for.
    void finish()
    {
        if (fd >= 0) {
            const int capacity = fcntl(fd, F_GETPIPE_SZ);
            drain(capacity > 0 ? static_cast<size_t>(capacity) : kDrainStep);
        }
        fd = -1;
    }

    static constexpr size_t kDrainStep = 1u << 20;
};

// Waits for the child for at most timeoutMs (no limit when <= 0), reading its output into
// sink (when given) meanwhile. 1 when it ended (status filled), 0 when it was killed at its
// limit (and reaped), -1 when it cannot be waited for.
//
// ownGroup: the child leads a process group of its own, which is killed whole at the limit
// (else only the child is). slot (when given) holds the child's pid while it may still be
// signalled, and is cleared before the call that reaps it, so a signal handler that reads
// it never signals a reused pid.
int waitWithLimit(pid_t pid, int64_t timeoutMs, int *status, OutputSink *sink = nullptr,
                  bool ownGroup = true, volatile sig_atomic_t *slot = nullptr)
{
    if (timeoutMs <= 0 && (!sink || sink->fd < 0) && !slot)
        return reap(pid, status) == 0 ? 1 : -1;
    const int64_t deadline = timeoutMs > 0 ? monotonicMs() + timeoutMs : INT64_MAX;
    const int pidfd = pidfdOpen(pid);
    if (pidfd >= 0) {
        for (;;) {
            const int left = msLeft(deadline);
            if (left == 0)
                break;
            struct pollfd pfd[2] = {{pidfd, POLLIN, 0}, {sink ? sink->fd : -1, POLLIN, 0}};
            const int rc = poll(pfd, 2, left);
            if (rc < 0 && errno != EINTR)
                break;
            if (rc > 0 && pfd[1].revents && !sink->drain())
                sink->fd = -1;
            if (rc > 0 && pfd[0].revents)
                break;
        }
        close(pidfd);
    } else {
        // Without process descriptors: poll the child's state with a short, growing pause
        // (spent waiting for its output when there is a pipe).
        int pauseMs = 1;
        while (msLeft(deadline) > 0) {
            if (slot)
                *slot = 0;
            const pid_t got = waitpid(pid, status, WNOHANG);
            if (got == 0 && slot)
                *slot = static_cast<sig_atomic_t>(pid);
            if (got == pid) {
                if (sink)
                    sink->finish();
                return 1;
            }
            if (got < 0 && errno != EINTR)
                return -1;
            struct pollfd pfd = {sink ? sink->fd : -1, POLLIN, 0};
            if (poll(&pfd, 1, pauseMs) > 0 && pfd.revents && !sink->drain())
                sink->fd = -1;
            if (pauseMs < 20)
                pauseMs *= 2;
        }
    }
    // Ended, or killed just below: either way nobody else signals it from here on.
    if (slot)
        *slot = 0;
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) {
        if (sink)
            sink->finish();
        return 1;
    }
    if (got < 0 && errno != EINTR)
        return -1;
    // Still running at its limit: the child and whatever it started that is still in its
    // process group (a script's own children), which would otherwise run on unwaited. The
    // pid cannot be reused before it is reaped, so the signal reaches no other process.
    if (ownGroup)
        kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    const int reaped = reap(pid, status) == 0 ? 0 : -1;
    if (ownGroup)
        waitForGroupEnd(pid);
    return reaped;
}

// The result of a finished child: its exit status, or -1 (0x0F00) for a signal death.
int resultOf(const char *prog, int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        KLOG("%s died by signal %d", prog, WTERMSIG(status));
    return standin::fail(ZIRKC_ERR_EXEC);
}

// The child's environment: the fixed variables, then the added ones. An added variable may
// carry a password, so every copy made here is wiped when the environment is dropped (the
// vector is sized once, so no copy is left behind in a freed block by its growth).
class ChildEnv {
public:
    ChildEnv() = default;
    ChildEnv(const ChildEnv &) = delete;
    ChildEnv &operator=(const ChildEnv &) = delete;
    ~ChildEnv() { wipe(); }

    // False for a variable without a name or "=". An added variable of the same name
    // replaces a fixed one (or one added before), so no name appears twice.
    bool build(char *const envAdd[])
    {
        size_t count = 0;
        while (envAdd && envAdd[count])
            ++count;
        vars_.reserve(std::size(kFixedEnv) + count);
        vars_.assign(std::begin(kFixedEnv), std::end(kFixedEnv));
        for (size_t i = 0; i < count; ++i) {
            const char *eq = strchr(envAdd[i], '=');
            if (!eq || eq == envAdd[i])
                return false;
            const size_t nameLen = static_cast<size_t>(eq - envAdd[i]) + 1;
            bool replaced = false;
            for (auto &existing : vars_) {
                if (existing.compare(0, nameLen, envAdd[i], nameLen) == 0) {
                    scrub(existing);
                    existing = envAdd[i];
                    replaced = true;
                }
            }
            if (!replaced)
                vars_.emplace_back(envAdd[i]);
        }
        ptrs_.reserve(vars_.size() + 1);
        for (auto &v : vars_)
            ptrs_.push_back(&v[0]);
        ptrs_.push_back(nullptr);
        return true;
    }

    char *const *envp() { return ptrs_.data(); }

    void wipe()
    {
        for (auto &v : vars_)
            scrub(v);
        vars_.clear();
        ptrs_.clear();
    }

private:
    static void scrub(std::string &s)
    {
        if (s.capacity() > 0)
            explicit_bzero(&s[0], s.capacity());
    }

    std::vector<std::string> vars_;
    std::vector<char *> ptrs_;
};

// What ZIRKCExecvOut adds to a run: the descriptor kept open and the output collected.
struct Capture {
    int keepFd = -1;
    char *out = nullptr;
    int outSize = 0;
    bool ownGroup = true;
    long timeoutSec = 0; // as ZIRKC_EXEC_OPT's
    volatile sig_atomic_t *childPid = nullptr;
};

// The limit of a run in seconds (0 or less: none) from the setting and a run's own choice.
long limitOf(long setting, long chosen)
{
    if (chosen > 0)
        return chosen;
    if (chosen == 0 || setting <= 0)
        return setting;
    return setting + chosen >= 1 ? setting + chosen : 1;
}

// A descriptor closed when it goes out of scope (unless released).
// The file actions of a capturing run: standard input from /dev/null, standard output and
// error into the pipe, keepFd under its own number, every other descriptor closed.
int addCaptureActions(posix_spawn_file_actions_t *actions, int pipeWrite, int keepFd)
{
    int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(actions, pipeWrite, 1);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(actions, pipeWrite, 2);
    if (keepFd < 0)
        return rc == 0 ? posix_spawn_file_actions_addclosefrom_np(actions, 3) : rc;
    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(actions, keepFd, keepFd);
    for (int fd = 3; rc == 0 && fd < keepFd; ++fd)
        rc = posix_spawn_file_actions_addclose(actions, fd);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(actions, keepFd + 1);
    return rc;
}

// Whether a run's arguments can be used: a program, a command line, and (when capturing)
// an output buffer and a descriptor to keep that fit. The capture's buffer starts empty.
bool argsUsable(const char *prog, char *const argv[], const Capture *capture)
{
    if (!prog || !*prog || !argv || !argv[0])
        return false;
    if (capture) {
        if (capture->outSize < 0 || (capture->outSize > 0 && !capture->out))
            return false;
        // 0, 1 and 2 are the child's own; a number that is not open cannot be kept.
        if (capture->keepFd >= 0 && (capture->keepFd <= 2 || fcntl(capture->keepFd, F_GETFD) < 0))
            return false;
        if (capture->out && capture->outSize > 0)
            capture->out[0] = '\0';
    }
    return true;
}

// The limit of a run in seconds into *timeoutSec: the platform's setting, the calling
// thread's bound and the capture's own choice. 0, or the setting's failure code.
int runLimitSec(const Capture *capture, long *timeoutSec)
{
    *timeoutSec = kDefaultTimeoutSec;
    const int code = standin::settingNumber("exec timeout", kDefaultTimeoutSec, *timeoutSec);
    if (code < 0)
        return -code;
    if (threadLimitSec > 0 && (*timeoutSec <= 0 || threadLimitSec < *timeoutSec))
        *timeoutSec = threadLimitSec;
    if (capture)
        *timeoutSec = limitOf(*timeoutSec, capture->timeoutSec);
    return 0;
}

// The pipe a capturing run's output comes through; false (logged) when it cannot be made.
bool openOutputPipe(const char *prog, kova::Fd &pipeRead, kova::Fd &pipeWrite)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        KLOG("Cannot make a pipe for %s: %m", prog);
        return false;
    }
    pipeRead.reset(fds[0]);
    pipeWrite.reset(fds[1]);
    // Only the parent's end is non-blocking; the child writes to an ordinary pipe.
    const int fl = fcntl(pipeRead.get(), F_GETFL);
    if (fl < 0 || fcntl(pipeRead.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
        KLOG("Cannot prepare the pipe for %s: %m", prog);
        return false;
    }
    return true;
}

// The child's descriptors (see addCaptureActions; without a capture only 0, 1 and 2 stay),
// its signals (default dispositions, nothing blocked) and its process group: one of its
// own, led by the child, so that a child stopped at its time limit takes the programs it
// started with it; or, when !ownGroup, the caller's group, so that a caller stopped by its
// group's kill takes the child with it. 0, or the failing call's error number.
int prepareSpawn(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attr,
                 const Capture *capture, int pipeWrite, bool ownGroup)
{
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    int rc = capture ? addCaptureActions(actions, pipeWrite, capture->keepFd)
                     : posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(attr, &none);
    if (rc == 0 && ownGroup)
        rc = posix_spawnattr_setpgroup(attr, 0);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0)
        rc = posix_spawnattr_setflags(attr, flags);
    return rc;
}

// For a caller that does not wait: the child must neither linger as a zombie nor run past
// its limit, so a detached thread waits for it.
void waitInBackground(pid_t pid, int64_t limitMs, const char *prog)
{
    std::string name(prog);
    try {
        std::thread([pid, limitMs, name]() {
            int status = 0;
            if (waitWithLimit(pid, limitMs, &status) == 0)
                KLOG("%s ran past its limit of %lld ms and was killed", name.c_str(),
                     static_cast<long long>(limitMs));
        }).detach();
    } catch (...) {
        // The child runs; it is reaped when the process ends.
    }
}

// Waits for a started child within its limit (collecting its output when capturing) and
// gives its result as run() does.
int waitForResult(const char *prog, pid_t pid, long timeoutSec, int64_t limitMs,
                  const Capture *capture, int pipeRead, bool ownGroup)
{
    OutputSink sink;
    if (capture) {
        sink.fd = pipeRead;
        sink.buf = capture->out;
        sink.size = capture->out ? static_cast<size_t>(capture->outSize) : 0;
    }
    int status = 0;
    const int waited = waitWithLimit(pid, limitMs, &status, capture ? &sink : nullptr, ownGroup,
                                     capture ? capture->childPid : nullptr);
    if (capture && capture->out && capture->outSize > 0)
        capture->out[sink.used] = '\0';
    if (waited < 0) {
        KLOG("Cannot wait for %s: %m", prog);
        return standin::fail(ZIRKC_ERR_EXEC);
    }
    if (waited == 0) {
        KLOG("%s ran past its limit of %ld s and was killed", prog, timeoutSec);
        const int failed = standin::fail(ZIRKC_ERR_EXEC);
        errno = ETIMEDOUT; // the caller can tell a program stopped at its limit
        return failed;
    }
    return resultOf(prog, status);
}

int run(const char *prog, char *const argv[], char *const envAdd[], int wait,
        const Capture *capture = nullptr)
{
    if (!argsUsable(prog, argv, capture))
        return standin::fail(ZIRKC_ERR_BAD_ARG);

    ChildEnv env;
    if (!env.build(envAdd))
        return standin::fail(ZIRKC_ERR_BAD_ARG);

    long timeoutSec = kDefaultTimeoutSec;
    const int code = runLimitSec(capture, &timeoutSec);
    if (code != 0)
        return standin::fail(code);

    kova::Fd pipeRead, pipeWrite;
    if (capture && !openOutputPipe(prog, pipeRead, pipeWrite))
        return standin::fail(ZIRKC_ERR_EXEC);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    }
    const bool ownGroup = !capture || capture->ownGroup;
    int rc = prepareSpawn(&actions, &attr, capture, pipeWrite.get(), ownGroup);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, prog, &actions, &attr, argv, env.envp());
    if (rc == 0 && capture && capture->childPid)
        *capture->childPid = static_cast<sig_atomic_t>(pid);
    // The child has its own copy of the environment now (or never will).
    env.wipe();
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    pipeWrite.reset(); // the child holds the only write end: its end is the pipe's end
    if (rc != 0) {
        errno = rc;
        KLOG("Cannot run %s: %m", prog);
        return standin::fail(ZIRKC_ERR_EXEC);
    }

    const int64_t limitMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
    if (!wait) {
        waitInBackground(pid, limitMs, prog);
        return 0;
    }
    return waitForResult(prog, pid, timeoutSec, limitMs, capture, pipeRead.get(), ownGroup);
}

} // namespace

extern "C" {

int ZIRKCExec(const char *prog, ...)
{
    if (!prog)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog));
    va_list ap;
    va_start(ap, prog);
    bool ended = false;
    for (int i = 0; i < kMaxExecArgs; ++i) {
        char *arg = va_arg(ap, char *);
        if (!arg) {
            ended = true;
            break;
        }
        argv.push_back(arg);
    }
    // After four arguments the null must follow; a longer list is a caller's fault.
    if (!ended && va_arg(ap, char *) != nullptr) {
        va_end(ap);
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    }
    va_end(ap);
    argv.push_back(nullptr);
    return run(prog, argv.data(), nullptr, 1);
}

int ZIRKCExecLimitSet(const char *key, long def)
{
    threadLimitSec = 0;
    if (!key)
        return 0;
    long seconds = def;
    const int code = standin::settingNumber(key, def, seconds);
    if (code < 0)
        return standin::fail(-code);
    threadLimitSec = seconds > 0 ? seconds : 0;
    return 0;
}

int ZIRKCExecv(const char *prog, char *const argv[], int wait)
{
    return run(prog, argv, nullptr, wait);
}

int ZIRKCExecvEnv(const char *prog, char *const argv[], char *const envAdd[], int wait)
{
    return run(prog, argv, envAdd, wait);
}

int ZIRKCExecvOut(const char *prog, char *const argv[], char *const envAdd[], int keepFd, char *out,
                  int outSize)
{
    Capture capture;
    capture.keepFd = keepFd;
    capture.out = out;
    capture.outSize = outSize;
    return run(prog, argv, envAdd, 1, &capture);
}

int ZIRKCExecvOutOpt(const char *prog, char *const argv[], char *const envAdd[], int keepFd,
                     char *out, int outSize, const ZIRKC_EXEC_OPT *opt)
{
    Capture capture;
    capture.keepFd = keepFd;
    capture.out = out;
    capture.outSize = outSize;
    if (opt) {
        capture.ownGroup = opt->inCallerGroup != 1;
        capture.timeoutSec = opt->timeoutSec;
        capture.childPid = opt->childPid;
        if (capture.childPid)
            *capture.childPid = 0;
    }
    return run(prog, argv, envAdd, 1, &capture);
}

} // extern "C"
