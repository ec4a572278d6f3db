// SPDX-License-Identifier: Apache-2.0
/* Telling a live remote mount from a dead one, and letting go of a dead one.
 *
 * A dead CIFS mount answers a stat with "host is down" or a stale handle, or not at all: the
 * call may sit in the kernel, in uninterruptible sleep, where even SIGKILL waits until the
 * kernel gives up. So the probe runs in a child process (no program, no shell: a fork that
 * calls stat and statfs and exits with the error number), waited for under a time limit.
 * A child that passes the limit is killed; when it does not end at once it is kept and
 * reaped later, so the watcher is never blocked by it and no zombie stays for good.
 *
 * Every mount of a pass is probed at once: one child per folder, all waited for under one
 * deadline, so that a pass costs one time limit however many mounts hang, and a live
 * mount is never judged late because another one hangs.
 *
 * The children are forked by a small prober process (kovamount-probe, watch_prober.h), one
 * run per pass, rather than by the watcher itself: a fork copies the mappings of the
 * process that forks, and the watcher's are many. Without the prober (not installed, cannot
 * be started, or ended before it reported every folder) the children are the watcher's own,
 * with the same calls, limit and kill handling. */
#ifndef KOVAMOUNT_WATCH_PROBE_H
#define KOVAMOUNT_WATCH_PROBE_H

#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace kovatool {

struct ProbeResult {
    enum Verdict { kAlive, kDead, kUnsure } verdict = kUnsure;
    int error = 0;         // the errno of the failed call, 0 when none
    bool timedOut = false; // the child passed the time limit (a dead mount)
    /* "alive", "host is down", "no answer within 10 s", ... for the log. */
    std::string text() const;
};

/* The prober installed with the running program (KOVA_PROBER_FROM_TOOL from its folder);
 * empty when the program's own path cannot be read. */
std::string installedProber();

/* The fewest folders a pass starts the prober for: starting it costs about as much as the
 * watcher's own forks of that many probes save (the two were even at 16 folders, 0.5 ms
 * in favour of the watcher's own forks at 4, 3 ms in favour of the prober at 64). */
const size_t kProberFrom = 16;

class Prober {
public:
    /* `proberPath`: the prober program to fork the probe children of a probeAll over at
     * least `fewest` folders; empty: this process forks them itself. */
    explicit Prober(long limitMs, std::string proberPath = installedProber(),
                    size_t fewest = kProberFrom)
        : timeoutMs(limitMs), prober(std::move(proberPath)), proberFrom(fewest)
    {
    }
    /* Waits a short while for children that were killed and have not ended yet; what is
     * still left then is reaped by init once this process has ended. */
    ~Prober();
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;

    /* Probes the folder `path` in a child. kDead for the errors of a server that is gone
     * (host down or unreachable, stale handle, connection lost, I/O error) and for a child
     * that passes the limit; kAlive when both calls succeed; kUnsure for any other failure
     * (the watcher leaves such a mount alone) and when no child can be made. */
    ProbeResult probe(const std::string &path);
    /* Probes every folder of `paths` at once, each in a child of its own, under one
     * deadline of the time limit from the start: the results in the order of `paths`,
     * each as probe() gives it. */
    std::vector<ProbeResult> probeAll(const std::vector<std::string> &paths);
    /* Detaches the mounts on `mountPoints` (as detachMount does), each in a child of its
     * own, all at once: the last reference of a dead remote mount is let go in the task
     * that drops it, and the file system's farewell to a server that does not answer can
     * hold that task for minutes. A child still there after `graceMs` is killed and kept
     * for reaping (the mount has left the tree by then, or the call failed). For each:
     * kDetached, kFailed (the call refused, e.g. nothing mounted there), or kLate (ask the
     * kernel's table). */
    enum Detach { kDetached, kFailed, kLate };
    std::vector<Detach> detachAll(const std::vector<std::string> &mountPoints, long graceMs);
    /* Reaps the killed children that have ended meanwhile; how many are still left. */
    size_t reap();
    /* Waits up to `ms` for the killed probe children; how many killed children are still
     * left (a detach child among them is counted, not waited for: see drain()). */
    size_t drain(long ms);

private:
    struct Child {
        pid_t pid;
        int pidfd;   // -1 when none could be opened: then only looked at again by reap()
        bool detach; // a detach child (not waited for by drain())
    };
    /* A prober that stays to reap killed probes still in the kernel; it reports each end. */
    struct Keeper {
        pid_t pid;
        int pidfd;
        int report; // its report's socket, -1 once it has closed
        size_t left;
    };
    void probeInProber(const std::vector<std::string> &paths, std::vector<ProbeResult> &results,
                       std::vector<bool> &judged);
    void probeHere(const std::vector<std::string> &paths, const std::vector<size_t> &which,
                   std::vector<ProbeResult> &results);
    void keepProber(pid_t pid, int pidfd, int report, size_t left);
    long timeoutMs;
    std::string prober;
    size_t proberFrom;
    std::vector<Child> killed;
    std::vector<Keeper> keepers;
};

/* Detaches the mount on `mountPoint` (MNT_DETACH: it goes at once from the tree; the kernel
 * lets it go for good once nothing uses it). The folder above is opened without following a
 * symbolic link on the way and must still be the folder of that path, and the last name is
 * not followed either, so a link planted on the way cannot turn the unmount onto another
 * mount. false with a message in `error`. */
bool detachMount(const std::string &mountPoint, std::string &error);

} // namespace kovatool

#endif
