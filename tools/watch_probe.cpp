// SPDX-License-Identifier: Apache-2.0
#include "watch_probe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/fd.h"
#include "base/pinned_folder.h"
#include "watch_prober.h"

extern char **environ;

namespace kovatool {

namespace {

// How long a killed child is given to end before it is left for later.
const int kKillGraceMs = 200;
// How long past the limit and the grace the prober may take to report every folder (it
// starts and forks first); past it, it is stopped and the folders it left are probed here.
const int kProberSlackMs = 3000;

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
    for (const Keeper &k : keepers) {
        close(k.pidfd);
        if (k.report >= 0)
            close(k.report);
    }
}

std::string installedProber()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    const std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1) + KOVA_PROBER_FROM_TOOL;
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
                                 const std::vector<size_t> &which,
                                 std::vector<ProbeResult> &results, std::vector<pid_t> &unwatched)
{
    std::vector<Running> running;
    running.reserve(which.size());
    for (const size_t i : which) {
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
    std::vector<bool> judged(paths.size(), false);
    if (!prober.empty() && !paths.empty() && paths.size() >= proberFrom)
        probeInProber(paths, results, judged);
    std::vector<size_t> rest;
    for (size_t i = 0; i < paths.size(); ++i)
        if (!judged[i])
            rest.push_back(i);
    if (!rest.empty())
        probeHere(paths, rest, results);
    return results;
}

namespace {

/* Sends all of `data` on the socket `fd` before `deadline`; false when it cannot. */
bool sendAll(int fd, const std::string &data, int64_t deadline)
{
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        const int wait = kova::msLeft(deadline);
        if (wait == 0 || (poll(&p, 1, wait) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

/* Reads the records the prober has sent on `fd` so far into `pending` (without waiting);
 * false once the prober has closed its end. */
bool readReports(int fd, std::string &pending)
{
    for (;;) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

/* The complete records at the start of `pending`, taken off it. */
std::vector<KovaProbeReport> takeReports(std::string &pending)
{
    const size_t count = pending.size() / sizeof(KovaProbeReport);
    std::vector<KovaProbeReport> out(count);
    if (count > 0) {
        memcpy(out.data(), pending.data(), count * sizeof(KovaProbeReport));
        pending.erase(0, count * sizeof(KovaProbeReport));
    }
    return out;
}

/* Ends a prober that failed: killed, and reaped when it ends within the grace (it never
 * touches a mount itself); true when it was reaped. */
bool stopProber(pid_t pid, int pidfd)
{
    kill(pid, SIGKILL);
    if (!waitEnd(pidfd, kKillGraceMs))
        return false;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace

/* Probes `paths` through the prober program: each folder whose outcome it reported is judged
 * as probeAll does and marked in `judged`; the others are left to the caller. */
void Prober::probeInProber(const std::vector<std::string> &paths, std::vector<ProbeResult> &results,
                           std::vector<bool> &judged)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    // The socket is its standard input; it writes nothing else (its output goes nowhere).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string limit = std::to_string(timeoutMs);
    const std::string parent = std::to_string(getpid());
    char *const argv[] = {const_cast<char *>("kovamount-probe"), const_cast<char *>(limit.c_str()),
                          const_cast<char *>(parent.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, prober.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    kova::Fd report(sv[0]);
    if (spawned != 0)
        return;
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    const int64_t deadline = kova::monotonicMs() + timeoutMs + kKillGraceMs + kProberSlackMs;
    std::string request;
    for (const std::string &p : paths) {
        request += p;
        request += '\0';
    }
    bool done = false;
    size_t left = 0;
    if (sendAll(report.get(), request, deadline) && shutdown(report.get(), SHUT_WR) == 0) {
        std::string pending;
        bool open = true;
        while (!done && open) {
            struct pollfd p[2] = {{report.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
            const int wait = kova::msLeft(deadline);
            if (wait == 0)
                break;
            const int n = poll(p, 2, wait);
            if (n < 0 && errno != EINTR)
                break;
            if (n <= 0)
                continue;
            open = readReports(report.get(), pending);
            // Ended (or died): what it sent before is all there is, queued already.
            const bool ended = p[1].revents != 0;
            if (ended)
                readReports(report.get(), pending);
            for (const KovaProbeReport &r : takeReports(pending)) {
                if (r.kind == KOVA_PROBE_DONE) {
                    done = true;
                    left = r.value > 0 ? static_cast<size_t>(r.value) : 0;
                    continue;
                }
                if (r.index >= paths.size())
                    continue;
                ProbeResult &result = results[r.index];
                switch (r.kind) {
                case KOVA_PROBE_ENDED: judgeExit(r.value, result); break;
                case KOVA_PROBE_TIMED_OUT:
                    result.verdict = ProbeResult::kDead;
                    result.timedOut = true;
                    break;
                case KOVA_PROBE_NO_CHILD:
                case KOVA_PROBE_UNWATCHED: result.error = r.value; break;
                default: continue;
                }
                judged[r.index] = true;
            }
            if (ended)
                open = false;
        }
    }
    if (!done) {
        // It failed part way (or was slow past every limit): the folders it has not
        // reported are probed here; its own children end with it (their parent-death signal).
        if (!stopProber(pid, pidfd))
            killed.push_back(Child{pid, pidfd, false});
        else
            close(pidfd);
        return;
    }
    keepProber(pid, pidfd, report.release(), left);
}

/* A prober that has reported every folder ends at once when it keeps no child, or stays
 * until those have ended. */
void Prober::keepProber(pid_t pid, int pidfd, int reportFd, size_t left)
{
    if (left == 0 && waitEnd(pidfd, kKillGraceMs)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (reportFd >= 0)
            close(reportFd);
        return;
    }
    keepers.push_back(Keeper{pid, pidfd, reportFd, left});
}

/* Probes the folders `which` of `paths` in children of this process. */
void Prober::probeHere(const std::vector<std::string> &paths, const std::vector<size_t> &which,
                       std::vector<ProbeResult> &results)
{
    std::vector<pid_t> unwatched;
    std::vector<Running> running = startProbes(paths, which, results, unwatched);
    for (const pid_t pid : unwatched)
        killed.push_back(Child{pid, -1, false});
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
                killed.push_back(Child{r.pid, r.pidfd, false});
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
            killed.push_back(Child{pid, -1, true});
            continue;
        }
        running.emplace_back(i, Child{pid, pidfd, true});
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
    size_t left = killed.size();
    for (auto it = keepers.begin(); it != keepers.end();) {
        if (it->report >= 0) {
            std::string pending;
            const bool open = readReports(it->report, pending);
            for (const KovaProbeReport &r : takeReports(pending))
                if (r.kind == KOVA_PROBE_REAPED && it->left > 0)
                    --it->left;
            if (!open) {
                close(it->report);
                it->report = -1;
            }
        }
        if (waitpid(it->pid, nullptr, WNOHANG) == it->pid) {
            // Ended: its children have ended too, or were left to init with it.
            close(it->pidfd);
            if (it->report >= 0)
                close(it->report);
            it = keepers.erase(it);
            continue;
        }
        left += it->left;
        ++it;
    }
    return left;
}

size_t Prober::drain(long ms)
{
    const int64_t deadline = kova::monotonicMs() + ms;
    std::vector<struct pollfd> polled;
    for (;;) {
        reap();
        // Each kept probe's end and each prober's report or end; a probe kept without a
        // descriptor is looked at again after a short pause. A detach child still there
        // is in its file system's farewell, which its kill does not cut short: it is
        // reaped when it ends, never waited for.
        polled.clear();
        bool blind = false;
        for (const Child &c : killed) {
            if (c.detach)
                continue;
            if (c.pidfd >= 0)
                polled.push_back(pollfd{c.pidfd, POLLIN, 0});
            else
                blind = true;
        }
        for (const Keeper &k : keepers)
            polled.push_back(pollfd{k.report >= 0 ? k.report : k.pidfd, POLLIN, 0});
        const int left = kova::msLeft(deadline);
        if ((polled.empty() && !blind) || left == 0)
            break;
        poll(polled.data(), polled.size(), blind ? std::min(left, 20) : left);
    }
    return reap();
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
