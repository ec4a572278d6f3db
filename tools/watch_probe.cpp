// SPDX-License-Identifier: Apache-2.0
#include "watch_probe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/pinned_folder.h"

namespace kovatool {

namespace {

// How long a killed child is given to end before it is left for later.
const int kKillGraceMs = 200;

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits up to ms for the child behind pidfd to end; true when it has (not yet reaped).
bool waitEnd(int pidfd, long ms)
{
    const int64_t deadline = kova::monotonicMs() + ms;
    for (;;) {
        struct pollfd p = {pidfd, POLLIN, 0};
        const int n = poll(&p, 1, kova::msLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// The errors of a mount whose server is gone or whose connection broke.
bool deadError(int error)
{
    switch (error) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ESTALE:
    case EIO: return true;
    default: return false;
    }
}

bool validName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A probe child that shares this process's memory (clone with CLONE_VM and a stack of its
// own) instead of a fork: a fork copies the page tables of the whole watcher, and for
// hundreds of probes at once that copying costs more than the probes. Such a child may
// touch nothing of this process but its own block: it makes raw system calls only (no C
// library call, which could write errno or take a lock of the parent's), runs with every
// signal blocked (no handler of the parent runs in it; SIGKILL still ends it) and exits with
// the error number. Its block (stack and a copy of the path) lives until it is reaped: a
// child killed while in the kernel may still be handed the call's result there. The thread
// sanitizer's runtime takes clone over for its own children, so its builds fork.
#if defined(__SANITIZE_THREAD__)
#define KOVA_SHARED_PROBE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_SHARED_PROBE 0
#endif
#endif
#if !defined(KOVA_SHARED_PROBE)
#if defined(__x86_64__) || defined(__aarch64__)
#define KOVA_SHARED_PROBE 1
#else
#define KOVA_SHARED_PROBE 0
#endif
#endif

#if KOVA_SHARED_PROBE

__attribute__((always_inline)) inline long rawCall(long number, long a, long b, long c, long d)
{
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

// The exit code of a probe: 0, or the error number of the call that failed (255 beyond).
__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) int
sharedProbe(void *path)
{
    rawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0);
    struct stat st;
    struct statfs fs;
    // statfs asks the server every time; stat alone may be answered from a cache.
    long rc = rawCall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path),
                      reinterpret_cast<long>(&st), 0);
    if (rc == 0)
        rc = rawCall(SYS_statfs, reinterpret_cast<long>(path), reinterpret_cast<long>(&fs), 0, 0);
    return rc == 0 ? 0 : (-rc > 0 && -rc < 256 ? static_cast<int>(-rc) : 255);
}
#endif

// Starts a probe child of `path` that shares this process's memory; its pid, or -1 (errno)
// when none could be started (the caller forks one instead). `block` receives its memory.
pid_t startSharedProbe(const std::string &path, void *&block, size_t &blockSize)
{
    block = nullptr;
    blockSize = 0;
#if KOVA_SHARED_PROBE
    // The path at the start of the block, the stack above it.
    const size_t kProbeStackBytes = 64 * 1024;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (path.size() + 1 + kProbeStackBytes + page - 1) / page * page;
    void *memory =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return -1;
    char *text = static_cast<char *>(memory);
    memcpy(text, path.c_str(), path.size() + 1);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = clone(sharedProbe, text + size, CLONE_VM | SIGCHLD, text);
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        munmap(memory, size);
        errno = saved;
        return -1;
    }
    block = memory;
    blockSize = size;
    return pid;
#else
    (void)path;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

std::string ProbeResult::text() const
{
    if (timedOut)
        return "no answer within the time limit";
    if (verdict == kAlive)
        return "alive";
    if (error == 0)
        return "cannot be probed";
    return strerror(error);
}

Prober::~Prober()
{
    drain(2000);
    // A child still left keeps its block: it may yet be handed its call's result there.
    for (const Child &c : killed)
        close(c.pidfd);
}

ProbeResult Prober::probe(const std::string &path)
{
    return probeAll(std::vector<std::string>{path}).front();
}

namespace {

/* A probe child and the entry of `paths` it probes. */
struct Running {
    size_t index;
    pid_t pid;
    int pidfd;
    bool ended;
    void *stack; // a shared probe child's block, null for a forked one
    size_t stackSize;
};

/* Starts a child for each path that calls stat and statfs on it and exits with the error
 * number. A path whose child cannot be started, or cannot be waited for, gets the error in
 * its result and no child. */
std::vector<Running> startProbes(const std::vector<std::string> &paths,
                                 std::vector<ProbeResult> &results)
{
    std::vector<Running> running;
    running.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        void *stack = nullptr;
        size_t stackSize = 0;
        pid_t pid = startSharedProbe(paths[i], stack, stackSize);
        // Everything the child needs is ready before the fork: it calls nothing but the two
        // system calls and _exit (the parent may have other threads).
        const char *target = paths[i].c_str();
        if (pid < 0)
            pid = fork();
        if (pid < 0) {
            results[i].error = errno;
            continue;
        }
        if (pid == 0) {
            // Killed with the watcher, should the watcher die first.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct stat st;
            struct statfs fs;
            // statfs asks the server every time; stat alone may be answered from a cache.
            if (stat(target, &st) != 0 || statfs(target, &fs) != 0)
                _exit(errno > 0 && errno < 256 ? errno : 255);
            _exit(0);
        }
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0) {
            // Without a descriptor the child cannot be waited for under the deadline: it is
            // stopped at once and this mount left unjudged.
            results[i].error = errno;
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (stack != nullptr)
                munmap(stack, stackSize);
            continue;
        }
        running.push_back(Running{i, pid, pidfd, false, stack, stackSize});
    }
    return running;
}

/* One deadline for all: each child is waited for until it ends or the time is up; those
 * that ended are marked (not reaped yet). */
void waitForProbes(std::vector<Running> &running, int64_t deadline)
{
    std::vector<struct pollfd> polled;
    size_t left = running.size();
    while (left > 0) {
        const int wait = kova::msLeft(deadline);
        if (wait == 0)
            break;
        polled.clear();
        for (const Running &r : running)
            if (!r.ended)
                polled.push_back(pollfd{r.pidfd, POLLIN, 0});
        const int n = poll(polled.data(), polled.size(), wait);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        size_t at = 0;
        for (Running &r : running) {
            if (r.ended)
                continue;
            if (polled[at++].revents != 0) {
                r.ended = true;
                --left;
            }
        }
    }
}

/* The verdict of a probe child that ended in time with `status`. */
void judgeExit(int status, ProbeResult &result)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.verdict = ProbeResult::kAlive;
    } else if (WIFEXITED(status)) {
        result.error = WEXITSTATUS(status);
        result.verdict = deadError(result.error) ? ProbeResult::kDead : ProbeResult::kUnsure;
    }
}

} // namespace

std::vector<ProbeResult> Prober::probeAll(const std::vector<std::string> &paths)
{
    std::vector<ProbeResult> results(paths.size());
    std::vector<Running> running = startProbes(paths, results);
    waitForProbes(running, kova::monotonicMs() + timeoutMs);

    // Past the deadline: every child still running is a mount that did not answer in time.
    bool anyKilled = false;
    for (Running &r : running) {
        if (r.ended)
            continue;
        results[r.index].verdict = ProbeResult::kDead;
        results[r.index].timedOut = true;
        kill(r.pid, SIGKILL);
        anyKilled = true;
    }
    // The killed ones get one short grace together to leave the kernel.
    const int64_t graceEnd = kova::monotonicMs() + (anyKilled ? kKillGraceMs : 0);
    for (Running &r : running) {
        if (!r.ended) {
            if (!waitEnd(r.pidfd, kova::msLeft(graceEnd))) {
                // Still in the kernel: reaped later, never waited for here.
                killed.push_back(Child{r.pid, r.pidfd, r.stack, r.stackSize});
                continue;
            }
        }
        int status = 0;
        while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(r.pidfd);
        if (r.stack != nullptr)
            munmap(r.stack, r.stackSize);
        if (!results[r.index].timedOut)
            judgeExit(status, results[r.index]);
    }
    return results;
}

std::vector<Prober::Detach> Prober::detachAll(const std::vector<std::string> &mountPoints,
                                              long graceMs)
{
    std::vector<Detach> results(mountPoints.size(), kFailed);
    std::vector<std::pair<size_t, Child>> running;
    for (size_t i = 0; i < mountPoints.size(); ++i) {
        const pid_t pid = fork();
        if (pid < 0)
            continue;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string error;
            _exit(detachMount(mountPoints[i], error) ? 0 : 1);
        }
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0) {
            // Not waited for under the deadline: judged by the table, reaped at the end.
            results[i] = kLate;
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            continue;
        }
        running.emplace_back(i, Child{pid, pidfd});
    }
    const int64_t deadline = kova::monotonicMs() + graceMs;
    for (auto &r : running) {
        if (!waitEnd(r.second.pidfd, kova::msLeft(deadline))) {
            results[r.first] = kLate;
            kill(r.second.pid, SIGKILL);
            killed.push_back(r.second);
            continue;
        }
        int status = 0;
        while (waitpid(r.second.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(r.second.pidfd);
        results[r.first] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kDetached : kFailed;
    }
    return results;
}

size_t Prober::reap()
{
    for (auto it = killed.begin(); it != killed.end();) {
        if (waitpid(it->pid, nullptr, WNOHANG) == it->pid) {
            close(it->pidfd);
            if (it->stack != nullptr)
                munmap(it->stack, it->stackSize);
            it = killed.erase(it);
        } else {
            ++it;
        }
    }
    return killed.size();
}

size_t Prober::drain(long ms)
{
    const int64_t deadline = kova::monotonicMs() + ms;
    while (reap() > 0) {
        const int left = kova::msLeft(deadline);
        if (left == 0)
            break;
        waitEnd(killed.front().pidfd, left);
    }
    return killed.size();
}

bool detachMount(const std::string &mountPoint, std::string &error)
{
    const size_t slash = mountPoint.rfind('/');
    if (mountPoint.empty() || mountPoint[0] != '/' || slash == std::string::npos ||
        !validName(mountPoint.substr(slash + 1))) {
        error = "not an absolute path to a folder";
        return false;
    }
    const std::string parent = slash == 0 ? "/" : mountPoint.substr(0, slash);
    std::string name;
    const kova::Fd fd(kova::openPinnedParent(mountPoint, name));
    if (!fd) {
        error = "cannot open the folder " + parent + ": " + strerror(errno);
        return false;
    }
    // The folder must still be where the path says (not renamed away since it was opened).
    if (kova::pinnedRealPath(fd.get()) != parent) {
        error = "the folder " + parent + " moved";
        return false;
    }
    if (kova::unmountInFolder(fd.get(), name.c_str(), MNT_DETACH) != 0) {
        error = std::string("cannot detach it: ") + strerror(errno);
        return false;
    }
    return true;
}

} // namespace kovatool
