// SPDX-License-Identifier: Apache-2.0
#include "watch.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "tool_support.h"
#include "watch_probe.h"
#include "zirkc_config.h"
#include "zirkc_err.h"
#include "zirkc_exec.h"

namespace kovatool {

namespace {

// Runs the watcher: it takes a lock beside its state file, loads what an earlier run knew to be
// down, then repeats a pass over the configuration, a save of the state and a sleep, until a stop
// signal comes or a single pass was asked for. The map state.down ties the steps together:
// bringBack adds a record before it tries, failedTry plans the next try in it, sleepFor wakes for
// the nearest one, and the record is erased when the entry is back or dropped. watchedDown reads
// the same records without taking the lock.
const char *const STATE_FOLDER = "/run/kova";
const char *const NOTIFY_PROGRAM = "/usr/kova/bin/kovapelnotify";
const char *const NOTIFY_GROUP = "@administrators";
const char *const NOTIFY_TITLE = "Remote folder";
// How long a stopping watcher waits for probe children that were killed in the kernel.
const long DRAIN_MS = 5000;

// Wall-clock rather than monotonic time: downSince and nextTry are kept in the state file and
// compared by a later run. It can jump when the clock is set, which handle allows for.
double wallNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string seconds(double s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

void note(const std::string &key, const std::string &what)
{
    say("watch: " + printable(key) + ": " + what);
}

/* Tells the administrators, as the library tells them of a failed start-up walk. */
void notify(const std::string &text)
{
    // A failure is reported and nothing more: the callers carry on, and failedTry marks the entry
    // as notified either way.
    if (ZIRKCExec(NOTIFY_PROGRAM, NOTIFY_GROUP, NOTIFY_TITLE, text.c_str(), nullptr) != 0)
        fail("cannot notify the administrators (" + std::string(NOTIFY_PROGRAM) + ")");
}

/* An entry the watcher keeps mounted: a remote share (the only remote kind the library
 * mounts) that is stored as mounted, or set to mount automatically, or that the watcher
 * itself is bringing back. One stored "disconnected" was unmounted on purpose. */
bool watched(const Section *sec, const WatchState &state)
{
    if (sec->getType() != MOUNT_TYPE_CIFS || !sec->getKey())
        return false;
    // Tested before state.down, so an entry unmounted on purpose is let go even while the watcher
    // has a record of it.
    const _mount_status_ status = sec->getStatus();
    if (status == MOUNT_STATUS_DISCONNECTED)
        return false;
    // The last test keeps an entry that is neither stored as connected nor mounted automatically
    // under watch for as long as its record exists.
    return status == MOUNT_STATUS_CONNECTED || sec->isAutoMount() == 1 ||
           state.down.count(sec->getKey()) != 0;
}

// The result becomes part of a file name, so any change here makes the watcher of a non-default
// configuration lose sight of its earlier state.
uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 1469598103934665603ULL;
    for (char c : text) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and the
        // same path would give another name there.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

/* One watcher per configuration: a lock beside its state file, held while it runs. */
class WatcherLock {
public:
    ~WatcherLock()
    {
        if (fd >= 0)
            close(fd);
    }
    bool take(const std::string &statePath, std::string &error)
    {
        // The result is not looked at: the folder usually exists already, and if it cannot be made
        // the open below fails and reports it.
        mkdir(STATE_FOLDER, 0755);
        const std::string path = statePath + ".lock";
        // O_CLOEXEC keeps the descriptor out of programs the watcher executes, and O_NOFOLLOW
        // refuses a symbolic link in place of the lock file.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "cannot open " + printable(path) + ": " + strerror(errno);
            return false;
        }
        // LOCK_NB makes a second watcher fail at once instead of queueing. The descriptor stays in
        // fd on failure too, and the destructor closes it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK
                        ? "another watcher of this configuration runs (" + printable(path) +
                              " is locked)"
                        : "cannot lock " + printable(path) + ": " + strerror(errno);
            return false;
        }
        return true;
    }

private:
    int fd = -1;
};

class Watcher {
public:
    // The settings are kept by reference and must outlive the watcher, while the watch settings
    // are copied. The probe limit goes from seconds to milliseconds, so 5 becomes 5000.
    Watcher(const Settings &settings, const WatchSettings &watchSettings, const std::string &path)
        : s(settings), ws(watchSettings), statePath(path),
          prober(watchSettings.probeTimeoutSec * 1000), random(std::random_device{}())
    {
    }

    void loadState()
    {
        std::string error;
        if (!loadWatchState(statePath, state, error))
            fail("starting afresh: " + error);
        // Two paths could hash to the same file name, so the path stored in the state decides. A
        // state of another configuration is dropped, and the new one carries this path so that
        // later loads accept it.
        if (state.confPath != s.conf) {
            state = WatchState();
            state.confPath = s.conf;
        }
    }

    /* One pass over the entries; false when a stop was asked for on the way. */
    bool pass(const sigset_t &stopSignals);
    bool saveIfChanged()
    {
        if (!dirty)
            return true;
        std::string error;
        if (!saveWatchState(statePath, state, error)) {
            // dirty stays set, so the save is tried again after the next pass even if nothing else
            // changes.
            fail("cannot keep the watcher's state: " + error);
            return false;
        }
        dirty = false;
        return true;
    }
    /* Seconds until the next pass or the next due try, whichever comes first. */
    double sleepFor() const
    {
        // With an interval of 60 and one try due in 12.5 s the result is 12.5; with a try 3 s
        // overdue the minimum is -3, which the lower bound turns into 0.2 so that the loop does
        // not spin.
        double next = static_cast<double>(ws.intervalSec);
        const double now = wallNow();
        for (const auto &entry : state.down)
            next = std::min(next, entry.second.nextTry - now);
        return std::max(next, 0.2);
    }
    bool allUp() const { return state.down.empty(); }
    size_t stop(long ms) { return prober.drain(ms); }

private:
    void handle(const Section *sec, const MountTable &table);
    void bringBack(const std::string &key, bool dead, const std::string &why);
    void failedTry(const std::string &key, DownEntry &e, const std::string &reason);
    void cameBack(const std::string &key, const DownEntry &e);

    const Settings &s;
    const WatchSettings ws;
    const std::string statePath;
    Prober prober;
    std::mt19937_64 random;
    WatchState state;
    bool dirty = false;
};

// Works only while the signals are blocked: one that was sent then stays pending, and can be seen
// here without waiting for it.
bool stopAsked(const sigset_t &stopSignals)
{
    sigset_t pending;
    sigpending(&pending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&stopSignals, sig) && sigismember(&pending, sig))
            return true;
    return false;
}

bool Watcher::pass(const sigset_t &stopSignals)
{
    Conf conf;
    MountTable table;
    // Read without the lock: the file is replaced in one step. A change is made only under
    // the lock, on the file as it is then.
    if (!loadConf(conf, s) || !mountTable(table))
        return true;
    // Reached only when both the configuration and the mount table were read. With an empty set
    // after a failed load, the loop below would forget every entry that is down.
    std::set<std::string> seen;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section *sec = *it;
        if (!watched(sec, state))
            continue;
        seen.insert(sec->getKey());
        handle(sec, table);
        // Leaving here also skips the clean-up below, which needs the complete set: entries not
        // yet visited would look as if they had been removed.
        if (stopAsked(stopSignals))
            return false;
    }
    // Entries that other writers removed, or that an administrator unmounted meanwhile.
    for (auto it = state.down.begin(); it != state.down.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        note(it->first, "no longer to be kept mounted; forgotten");
        it = state.down.erase(it);
        dirty = true;
    }
    // Collects probe children that were killed in this or an earlier pass and have ended since,
    // without waiting for the others.
    prober.reap();
    return true;
}

// Decides from the table read at the start of the pass. A mounted entry is probed, which can block
// up to the probe limit; one that is not mounted is tried at once if it has no record yet,
// otherwise when its try is due.
void Watcher::handle(const Section *sec, const MountTable &table)
{
    const std::string key = sec->getKey();
    auto known = state.down.find(key);
    if (table.has(key)) {
        const ProbeResult r = prober.probe(key);
        if (r.verdict == ProbeResult::ALIVE) {
            // Mounted again by someone else (a mount command, the start-up walk).
            if (known != state.down.end()) {
                // Must come before the erase, since it reads the record through a reference.
                cameBack(key, known->second);
                state.down.erase(known);
                dirty = true;
            }
            return;
        }
        // For example a permission error, which does not show that the server is gone. Detaching
        // on it could take away a working mount, so neither the mount nor the record is touched.
        if (r.verdict == ProbeResult::UNSURE) {
            note(key, "mounted, but the probe failed (" + r.text() + "); left alone");
            return;
        }
        note(key, "dead (" + r.text() + ")");
        // No look at nextTry here: a mount found dead is acted on in the same pass, even if an
        // earlier try has planned a delay.
        bringBack(key, true, r.text());
        return;
    }
    // A try due further ahead than the longest delay was planned before the clock was set
    // back (or under other settings): it is due now rather than in hours.
    const double now = wallNow();
    // With a longest delay of 300 s, a try due in 40 s is waited for, while one due in 5000 s is
    // made now.
    if (known != state.down.end() && now < known->second.nextTry &&
        known->second.nextTry - now <= static_cast<double>(ws.retryMaxSec))
        return;
    bringBack(key, false, "not mounted");
}

// Makes one try under the writers' lock and settles the record by its outcome. The pass's view may
// be old by the time the lock is held, so the entry and the mount table are both read again
// inside; dead permits detaching what is found mounted.
void Watcher::bringBack(const std::string &key, bool dead, const std::string &why)
{
    const double now = wallNow();
    auto it = state.down.find(key);
    // Recorded before the try, so that failedTry and cameBack have a start time. It also means
    // that watched, called again under the lock, refuses the entry only if it was removed, changed
    // its type or was stored as disconnected.
    if (it == state.down.end()) {
        DownEntry e;
        e.downSince = now;
        e.reason = why;
        it = state.down.emplace(key, e).first;
        dirty = true;
    }
    DownEntry &e = it->second;
    std::string reason;
    bool gone = false, mounted = false;
    // The outcome comes back through gone, mounted and reason, because the status alone cannot
    // tell an entry that was dropped from one that someone else mounted.
    const int rc = withWriter(s, [&](Conf &conf, bool &changed) {
        const Section *listed = conf.getSection(key);
        if (!listed || !watched(listed, state)) {
            gone = true;
            return static_cast<int>(EXIT_OK);
        }
        MountTable table;
        if (!mountTable(table)) {
            reason = "cannot read the kernel's mount table";
            return static_cast<int>(EXIT_SYSTEM);
        }
        // A dead mount that has vanished meanwhile needs no detaching and goes straight to the new
        // mount.
        if (table.has(key)) {
            if (!dead)
                return static_cast<int>(EXIT_OK); // mounted meanwhile: the next pass probes it
            std::string error;
            if (!detachMount(key, error)) {
                reason = "the dead mount cannot be detached: " + error;
                return static_cast<int>(EXIT_MOUNT);
            }
            note(key, "detached");
        }
        const int result = mountListed(conf, key, changed, &reason);
        mounted = result == EXIT_OK;
        return result;
    });
    if (gone) {
        note(key, "no longer to be kept mounted; forgotten");
        state.down.erase(it);
        dirty = true;
        return;
    }
    // Tested before rc, so a mount that succeeded counts as back whatever status withWriter
    // returns.
    if (mounted) {
        cameBack(key, e);
        state.down.erase(it);
        dirty = true;
        return;
    }
    // The record stays as it is, with no try counted; the next pass probes the mount and reports
    // the return if it is alive.
    if (rc == EXIT_OK)
        return; // someone else mounted it meanwhile
    // reason is empty when the change never ran, for instance because the lock was not obtained.
    failedTry(key, e, reason.empty() ? "the configuration could not be changed" : reason);
}

void Watcher::failedTry(const std::string &key, DownEntry &e, const std::string &reason)
{
    // Counted first, so the delay is computed from a number that includes this failure.
    ++e.tries;
    const double delay =
        retryDelay(ws, e.tries, std::uniform_real_distribution<double>(0.0, 1.0)(random));
    // Measured from now and not from the start of the try, which may have spent long waiting for
    // the lock or the server.
    e.nextTry = wallNow() + delay;
    e.reason = reason;
    dirty = true;
    note(key, "try " + std::to_string(e.tries) + " failed (" + reason + "); next try in " +
                  seconds(delay) + " s");
    // The flag is part of the saved state, so a restarted watcher does not announce the same
    // outage again.
    if (!e.notified) {
        notify("The remote folder " + printable(key) + " is down (" + reason +
               "). It is mounted again as soon as its server answers.");
        e.notified = true;
    }
}

// Only reports; the caller erases the record afterwards and marks the state as changed. The count
// is of failures, so a first try that succeeds reads "after 0 failed tries".
void Watcher::cameBack(const std::string &key, const DownEntry &e)
{
    const double down = wallNow() - e.downSince;
    note(key, "mounted again after " + std::to_string(e.tries) + " failed tr" +
                  (e.tries == 1 ? "y" : "ies") + ", down " + seconds(down) + " s");
    // An outage mended before any try failed was never announced, so its end is not announced
    // either.
    if (e.notified)
        notify("The remote folder " + printable(key) + " is mounted again, after " + seconds(down) +
               " s.");
}

long settingOr(const char *key, long def)
{
    long value = def;
    if (ZIRKCSettingNumberGet(key, def, &value) != 0)
        fail(std::string("cannot read the setting \"") + key + "\"; using " + std::to_string(def),
             ZIRKCErrGet());
    return value;
}

} // namespace

std::string watchStatePath(const std::string &confPath, const std::string &defaultConf)
{
    const std::string base = std::string(STATE_FOLDER) + "/watch";
    if (confPath == defaultConf)
        return base + ".state";
    // A dash, 16 hex digits and the final null take 18 bytes. The name is then watch-, the digits
    // and .state, and the lock file follows it, so watchers of different configurations do not
    // block each other.
    char tag[24];
    snprintf(tag, sizeof tag, "-%016llx", static_cast<unsigned long long>(fnv1a(confPath)));
    return base + tag + ".state";
}

WatchState watchedDown(const std::string &confPath, const std::string &defaultConf)
{
    WatchState state;
    std::string error;
    // An unreadable state and one of another configuration give the same empty answer, and the
    // error text is dropped.
    if (!loadWatchState(watchStatePath(confPath, defaultConf), state, error) ||
        state.confPath != confPath)
        return WatchState();
    return state;
}

WatchSettings readWatchSettings()
{
    WatchSettings ws;
    ws.intervalSec = settingOr("watch interval", ws.intervalSec);
    ws.probeTimeoutSec = settingOr("watch probe timeout", ws.probeTimeoutSec);
    ws.retryMinSec = settingOr("watch retry min", ws.retryMinSec);
    ws.retryMaxSec = settingOr("watch retry max", ws.retryMaxSec);
    ws.jitterPercent = settingOr("watch retry jitter", ws.jitterPercent);
    ws.normalise();
    return ws;
}

int cmdWatch(const Settings &s, bool once, long intervalSec)
{
    WatchSettings ws = readWatchSettings();
    // Zero or less means that no interval was given, and the one from the settings stays.
    if (intervalSec > 0)
        ws.intervalSec = intervalSec;
    // Needed a second time, because the interval from the command line has not been through it
    // yet.
    ws.normalise();
    const std::string statePath = watchStatePath(s.conf, DEFAULT_CONF);
    WatcherLock lock;
    std::string error;
    if (!lock.take(statePath, error)) {
        fail(error);
        return EXIT_SYSTEM;
    }
    // A stop is taken between two steps, never in the middle of a mount and its save.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Must be done before the first pass: both stopAsked and sigtimedwait rely on the signals
    // being blocked.
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);

    Watcher w(s, ws, statePath);
    w.loadState();
    say("watch: every " + std::to_string(ws.intervalSec) + " s, probes limited to " +
        std::to_string(ws.probeTimeoutSec) + " s, tries " + std::to_string(ws.retryMinSec) +
        " s to " + std::to_string(ws.retryMaxSec) + " s apart");
    for (;;) {
        const bool goOn = w.pass(stopSignals);
        // Comes before the test for leaving, so what an interrupted or single pass learned is
        // saved too.
        w.saveIfChanged();
        if (once || !goOn)
            break;
        const double wait = w.sleepFor();
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait);
        // The fraction is below 1, so the nanoseconds stay in range: 12.25 s becomes 12 s and
        // 250000000 ns.
        ts.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
        // Sleeps and listens in one call; a stop sent during the save is still pending and ends
        // the wait at once. A time-out or an interruption gives -1 and simply starts the next
        // pass.
        const int sig = sigtimedwait(&stopSignals, nullptr, &ts);
        if (sig > 0)
            break;
    }
    const size_t left = w.stop(DRAIN_MS);
    if (left)
        fail(std::to_string(left) + " probe(s) still stuck in the kernel; init reaps them");
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!once)
        say("watch: stopped");
    // A single pass reports 32 if any record is left, including one whose try was not yet due. A
    // continuous watcher returns 0 whatever is still down.
    return once && !w.allUp() ? EXIT_MOUNT : EXIT_OK;
}

} // namespace kovatool
