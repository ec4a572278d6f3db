#include "zirkc_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/klog.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr long kDefaultTimeoutSec = 120;
constexpr int kMaxExecArgs = 4;

const char *const kFixedEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

// Waits for the child for at most timeoutMs (no limit when <= 0). 1 when it ended (status
// filled), 0 when it was killed at its limit (and reaped), -1 when it cannot be waited for.
int waitWithLimit(pid_t pid, int64_t timeoutMs, int *status)
{
    if (timeoutMs <= 0)
        return reap(pid, status) == 0 ? 1 : -1;
    const int64_t deadline = monotonicMs() + timeoutMs;
    const int pidfd = pidfdOpen(pid);
    if (pidfd >= 0) {
        for (;;) {
            const int64_t left = deadline - monotonicMs();
            if (left <= 0)
                break;
            struct pollfd pfd = {pidfd, POLLIN, 0};
            const int rc = poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
            if (rc > 0)
                break;
            if (rc < 0 && errno != EINTR)
                break;
        }
        close(pidfd);
    } else {
        // Without process descriptors: poll the child's state with a short, growing pause.
        long pauseUs = 500;
        while (monotonicMs() < deadline) {
            const pid_t got = waitpid(pid, status, WNOHANG);
            if (got == pid)
                return 1;
            if (got < 0 && errno != EINTR)
                return -1;
            struct timespec ts = {0, pauseUs * 1000};
            nanosleep(&ts, nullptr);
            if (pauseUs < 20000)
                pauseUs *= 2;
        }
    }
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid)
        return 1;
    if (got < 0 && errno != EINTR)
        return -1;
    // Still running at its limit: the child and whatever it started that is still in its
    // process group (a script's own children), which would otherwise run on unwaited. The
    // pid cannot be reused before it is reaped, so the signal reaches no other process.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    return reap(pid, status) == 0 ? 0 : -1;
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

int run(const char *prog, char *const argv[], char *const envAdd[], int wait)
{
    if (!prog || !*prog || !argv || !argv[0])
        return standin::fail(ZIRKC_ERR_BAD_ARG);

    // The child's environment: the fixed variables, then the added ones; an added variable
    // of the same name replaces a fixed one, so no name appears twice.
    std::vector<std::string> env(std::begin(kFixedEnv), std::end(kFixedEnv));
    for (size_t i = 0; envAdd && envAdd[i]; ++i) {
        const char *eq = strchr(envAdd[i], '=');
        if (!eq || eq == envAdd[i])
            return standin::fail(ZIRKC_ERR_BAD_ARG);
        const std::string name(envAdd[i], static_cast<size_t>(eq - envAdd[i]) + 1);
        bool replaced = false;
        for (auto &existing : env) {
            if (existing.compare(0, name.size(), name) == 0) {
                existing = envAdd[i];
                replaced = true;
            }
        }
        if (!replaced)
            env.emplace_back(envAdd[i]);
    }
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    long timeoutSec = kDefaultTimeoutSec;
    const int code = standin::settingNumber("exec timeout", kDefaultTimeoutSec, timeoutSec);
    if (code)
        return standin::fail(code);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    }
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own, led by the child, so that a child stopped at its time
    // limit takes the programs it started with it.
    if (rc == 0)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, prog, &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        KLOG("Cannot run %s: %m", prog);
        return standin::fail(ZIRKC_ERR_EXEC);
    }

    const int64_t limitMs = timeoutSec > 0 ? static_cast<int64_t>(timeoutSec) * 1000 : 0;
    if (!wait) {
        // The caller does not wait, but the child must neither linger as a zombie nor run
        // past its limit: a detached thread waits for it.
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
        return 0;
    }

    int status = 0;
    const int waited = waitWithLimit(pid, limitMs, &status);
    if (waited < 0) {
        KLOG("Cannot wait for %s: %m", prog);
        return standin::fail(ZIRKC_ERR_EXEC);
    }
    if (waited == 0) {
        KLOG("%s ran past its limit of %ld s and was killed", prog, timeoutSec);
        return standin::fail(ZIRKC_ERR_EXEC);
    }
    return resultOf(prog, status);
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

int ZIRKCExecv(const char *prog, char *const argv[], int wait)
{
    return run(prog, argv, nullptr, wait);
}

int ZIRKCExecvEnv(const char *prog, char *const argv[], char *const envAdd[], int wait)
{
    return run(prog, argv, envAdd, wait);
}

} // extern "C"
