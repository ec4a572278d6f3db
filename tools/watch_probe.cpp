// SPDX-License-Identifier: Apache-2.0
#include "watch_probe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
    for (const Child &c : killed)
        if (c.pidfd >= 0)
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
};

/* Starts a child for each path that calls stat and statfs on it and exits with the error
 * number. A path whose child cannot be started, or cannot be waited for, gets the error in
 * its result and no child. */
std::vector<Running> startProbes(const std::vector<std::string> &paths,
                                 std::vector<ProbeResult> &results, std::vector<pid_t> &unwatched)
{
    std::vector<Running> running;
    running.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        // Everything the child needs is ready before the fork: it calls nothing but the two
        // system calls and _exit (the parent may have other threads).
        const char *target = paths[i].c_str();
        const pid_t pid = fork();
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
            // stopped at once and this mount left unjudged. It may already be held in the
            // kernel by the mount it probes, so it is kept for reaping, never waited for.
            results[i].error = errno;
            kill(pid, SIGKILL);
            unwatched.push_back(pid);
            continue;
        }
        running.push_back(Running{i, pid, pidfd, false});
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
    std::vector<pid_t> unwatched;
    std::vector<Running> running = startProbes(paths, results, unwatched);
    for (const pid_t pid : unwatched)
        killed.push_back(Child{pid, -1});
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
                killed.push_back(Child{r.pid, r.pidfd});
                continue;
            }
        }
        int status = 0;
        while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(r.pidfd);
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
            // Not waited for under the deadline: judged by the table. Killed and kept for
            // reaping, never waited for: its unmount may hold it in the kernel for minutes.
            results[i] = kLate;
            kill(pid, SIGKILL);
            killed.push_back(Child{pid, -1});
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
            if (it->pidfd >= 0)
                close(it->pidfd);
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
        // A child kept without a descriptor is looked at again after a short pause.
        const int pidfd = killed.front().pidfd;
        if (pidfd >= 0)
            waitEnd(pidfd, left);
        else
            poll(nullptr, 0, std::min(left, 20));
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
