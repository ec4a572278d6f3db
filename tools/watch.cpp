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
#include <initializer_list>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <utility>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/lock.h"
#include "conf/section_keys.h"
#include "tool_conf.h"
#include "tool_errors.h"
#include "tool_journal.h"
#include "tool_text.h"
#include "watch_probe.h"
#include "zirkc_config.h"
#include "zirkc_err.h"
#include "zirkc_exec.h"

namespace kovatool {

namespace {

const char *const kStateFolder = "/run/kova";
const char *const kNotifyProgram = "/usr/kova/bin/kovapelnotify";
const char *const kNotifyGroup = "@administrators";
const char *const kNotifyTitle = "Remote folder";
// How long a stopping watcher waits for probe children that were killed in the kernel.
const long kDrainMs = 5000;
// How long the writers' lock waits for detaching children: the mount leaves the tree at
// once; what may take longer is the file system's farewell to its server.
const long kDetachGraceMs = 1000;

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
    if (ZIRKCExec(kNotifyProgram, kNotifyGroup, kNotifyTitle, text.c_str(), nullptr) != 0)
        fail("cannot notify the administrators (" + std::string(kNotifyProgram) + ")");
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

/* One watcher per configuration: a lock beside its state file, held while it runs (unlocked
 * before it is closed, as the writers' lock: children of the watcher share this open file). */
class WatcherLock {
public:
    bool take(const std::string &statePath, std::string &error)
    {
        mkdir(kStateFolder, 0755);
        const std::string path = statePath + ".lock";
        kova::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            error = "cannot open " + printable(path) + ": " + strerror(errno);
            return false;
        }
        const int err = lock.take(std::move(fd), 0);
        if (err != 0) {
            error = err == EWOULDBLOCK ? "another watcher of this configuration runs (" +
                                             printable(path) + " is locked)"
                                       : "cannot lock " + printable(path) + ": " + strerror(err);
            return false;
        }
        return true;
    }

private:
    kova::FileLock lock;
};

/* The server of a remote entry: the host of its source ("\\host\share" or "//host/share"),
 * in lower case; empty when the source names none. */
std::string serverOf(const Section *sec)
{
    const char *source = sec->getAttr(kova::keys::kSource);
    if (!source || (source[0] != '\\' && source[0] != '/') || source[1] != source[0])
        return std::string();
    std::string host;
    for (const char *p = source + 2; *p && *p != '\\' && *p != '/'; ++p)
        host += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return host;
}

/* What makes an entry the one that was read before its try: every stored attribute that
 * the try uses. A change by another writer meanwhile means the outcome is not recorded. */
std::string fingerprintOf(const Section *sec)
{
    std::string print;
    for (const char *key :
         {kova::keys::kType, kova::keys::kSource, kova::keys::kActor, kova::keys::kAdvanceOpt,
          kova::keys::kAccount, kova::keys::kPassword, kova::keys::kCharset}) {
        const char *value = sec->getAttr(key);
        print += value ? std::string("=") + value : std::string("-");
        print += '\n';
    }
    return print;
}

/* The outcome of one try to mount an entry again, as its child reports it. */
struct TryOutcome {
    enum Kind { kMounted, kFailed, kChanged, kNoAnswer, kNotRun } kind = kNotRun;
    bool serverSilent = false; // the server did not answer (no other entry of it is tried)
    std::string status;        // the record's status and date after the try
    std::string date;
    std::string reason; // why it failed, in plain words
};

/* Why a doMount result failed, for the log and the state file. */
std::string tryReason(int result, int code, const Record &rec)
{
    const std::string said = rec.getProgramReason();
    if (!said.empty())
        return said;
    switch (result) {
    case -2: return "the limit of remote mounts is reached";
    case -3:
        return code == ZIRKC_ERR_NOT_IN_HOME ? "the mount point lies outside the actor's home"
                                             : "the server refused the login";
    case -4: return "the server or the share cannot be reached";
    case 1: return "the mount program refused the options or the share";
    default: break;
    }
    if (code == ZIRKC_ERR_EXEC)
        return "the mount program did not finish in time";
    return code ? "the mount failed: " + errorSuffix(code) : std::string("the mount failed");
}

/* Whether a failed try says that the server itself does not answer: the program found it
 * unreachable, or did not finish within its bound. */
bool silentServer(int result, int code)
{
#ifdef ZIRKC_ERR_UNREACHABLE
    if (code == ZIRKC_ERR_UNREACHABLE)
        return true;
#endif
    return result == -4 || code == ZIRKC_ERR_EXEC;
}

/* The report of a try's child into the pipe: each of its lines with no line break inside. */
void writeReport(int out, std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string &line : lines) {
        for (char c : line)
            text += c == '\n' ? ' ' : c;
        text += '\n';
    }
    (void)kova::writeAll(out, text.data(), text.size());
}

/* In the child of a try: the entry as stored now, checked and mounted; the outcome into
 * the pipe as lines "kind", "silent", "status", "date", "reason". */
[[noreturn]] void tryInChild(const Settings &s, const std::string &key,
                             const std::string &fingerprint, int out)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string kind = "failed", silent = "0", status, date, reason;
    Conf conf;
    const Section *listed = nullptr;
    if (conf.init(s.conf.c_str()) < 0) {
        reason = "cannot load the configuration: " + errorSuffix(ZIRKCErrGet());
    } else if (!(listed = conf.getSection(key)) || fingerprintOf(listed) != fingerprint) {
        kind = "changed";
    } else {
        bool handled = false;
        std::unique_ptr<Record> rec(conf.recordOf(listed, &handled));
        if (!rec) {
            reason = "cannot load the entry: " + errorSuffix(ZIRKCErrGet());
        } else {
            ZIRKCErrSet(0);
            int result = 0;
            int code = 0;
            if (rec->isMounted() != 1 && Conf::checkPlacement(rec.get()) < 0) {
                code = ZIRKCErrGet();
                reason = "its mount point is no place for a mount: " + errorSuffix(code);
                status = "fail";
            } else {
                ZIRKCErrSet(0);
                result = rec->doMount(true, false);
                code = ZIRKCErrGet();
                const char *st = rec->getSection()->getAttr(kova::keys::kStatus);
                const char *dt = rec->getSection()->getAttr(kova::keys::kDate);
                status = st ? st : "";
                date = dt ? dt : "";
                if (result == 0)
                    kind = "mounted";
                else
                    reason = tryReason(result, code, *rec);
                silent = result != 0 && silentServer(result, code) ? "1" : "0";
            }
            // The journal line of a change, as every command of the tool writes one.
            journal("watch", key, shown(listed->getAttr(kova::keys::kActor)),
                    kind == "mounted" ? std::string("ok: mounted again") : "failed: " + reason);
        }
    }
    writeReport(out, {kind, silent, status, date, reason});
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

/* Reads what a try's child reports on `fd` until it closes its end (it has reported, or
 * died) or `limitMs` has passed; true when it closed its end in time. */
bool readReport(int fd, long limitMs, std::string &text)
{
    const int64_t deadline = kova::monotonicMs() + limitMs;
    for (;;) {
        const int left = kova::msLeft(deadline);
        if (left == 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        text.append(buf, static_cast<size_t>(got));
    }
}

/* The outcome a try's child reported: its five lines (tryInChild). */
TryOutcome outcomeOf(const std::string &text)
{
    TryOutcome t;
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    if (lines.size() != 5) {
        t.reason = "the try ended without an outcome";
        return t;
    }
    t.kind = lines[0] == "mounted"   ? TryOutcome::kMounted
             : lines[0] == "changed" ? TryOutcome::kChanged
                                     : TryOutcome::kFailed;
    t.serverSilent = lines[1] == "1";
    t.status = lines[2];
    t.date = lines[3];
    t.reason = lines[4];
    return t;
}

class Watcher {
public:
    Watcher(const Settings &settings, const WatchSettings &watchSettings, const std::string &path)
        : s(settings), ws(watchSettings), statePath(path),
          prober(watchSettings.probeTimeoutSec * 1000), random(std::random_device{}())
    {
    }
    ~Watcher()
    {
        for (const Stuck &c : stuck) {
            kill(c.pid, SIGKILL);
            if (c.pidfd >= 0)
                close(c.pidfd);
        }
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
            fail("cannot keep the watcher's state: " + error);
            return false;
        }
        dirty = false;
        return true;
    }
    /* Seconds until the next pass or the next due try, whichever comes first. */
    double sleepFor() const
    {
        double next = static_cast<double>(ws.intervalSec);
        const double now = wallNow();
        for (const auto &entry : state.down)
            next = std::min(next, entry.second.nextTry - now);
        return std::max(next, 0.2);
    }
    bool allUp() const { return state.down.empty(); }
    size_t stop(long ms)
    {
        reapStuck();
        return prober.drain(ms) + stuck.size();
    }

private:
    struct Entry {
        std::string key;
        std::string server;
        bool mounted;
    };
    /* A server that did not answer a try of this pass: the delay and words its other
     * entries share. */
    struct Silent {
        double nextTry;
        std::string reason;
    };
    struct Stuck {
        pid_t pid;
        int pidfd;
    };

    void handle(const Entry &entry, const ProbeResult *probe);
    void detachDead(const std::vector<std::pair<std::string, std::string>> &keys);
    std::set<std::string> detach(const std::vector<std::string> &keys);
    void bringBack(const Entry &entry, bool dead, const std::string &why);
    bool prepareTry(const std::string &key, bool dead, std::string &fingerprint,
                    std::string &reason, bool &gone, bool &mountedMeanwhile);
    TryOutcome runTry(const std::string &key, const std::string &fingerprint);
    bool recordTry(const std::string &key, const std::string &fingerprint, const TryOutcome &t);
    DownEntry &downEntry(const std::string &key, const std::string &why);
    void failedTry(const Entry &entry, DownEntry &e, const std::string &reason,
                   const Silent *shared);
    void cameBack(const Entry &entry, const DownEntry &e);
    void sendNotices();
    void reapStuck();

    const Settings &s;
    const WatchSettings ws;
    const std::string statePath;
    Prober prober;
    std::mt19937_64 random;
    WatchState state;
    bool dirty = false;
    std::map<std::string, Silent> silent; // this pass's silent servers
    std::map<std::string, std::vector<std::string>> downNotices, backNotices; // by server
    std::map<std::string, std::string> downWhy; // the first reason per server
    std::map<std::string, double> backAfter;    // how long each was down
    std::vector<Stuck> stuck;                   // killed tries still in the kernel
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
    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section *sec = *it;
        if (!watched(sec, state))
            continue;
        seen.insert(sec->getKey());
        entries.push_back(Entry{sec->getKey(), serverOf(sec), table.has(sec->getKey())});
    }
    // Every mounted one at once, under one deadline.
    std::vector<std::string> probed;
    for (const Entry &e : entries)
        if (e.mounted)
            probed.push_back(e.key);
    const std::vector<ProbeResult> results = prober.probeAll(probed);
    // Every dead mount goes before any try: a dead mount left in place keeps the kernel's
    // connection to its server, which a new mount of that server would share, and fail
    // with "host is down" while the kernel reconnects after the server is back.
    std::vector<std::pair<std::string, std::string>> dead;
    for (size_t i = 0; i < probed.size(); ++i)
        if (results[i].verdict == ProbeResult::kDead)
            dead.emplace_back(probed[i], results[i].text());
    detachDead(dead);
    silent.clear();
    bool goOn = true;
    size_t at = 0;
    for (const Entry &e : entries) {
        handle(e, e.mounted ? &results[at++] : nullptr);
        if (stopAsked(stopSignals)) {
            goOn = false;
            break;
        }
    }
    sendNotices();
    if (!goOn)
        return false;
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
    prober.reap();
    reapStuck();
    return true;
}

/* Under the writers' lock, once for all: the dead mounts of the entries still to be kept
 * mounted are detached. One that cannot be is left; its try finds it and says why. */
void Watcher::detachDead(const std::vector<std::pair<std::string, std::string>> &keys)
{
    if (keys.empty())
        return;
    for (const auto &k : keys)
        note(k.first, "dead (" + k.second + ")");
    withWriter(s, [&](Conf &conf, bool &) {
        MountTable table;
        if (!mountTable(table))
            return static_cast<int>(kExitSystem);
        std::vector<std::string> todo;
        for (const auto &k : keys) {
            const Section *listed = conf.getSection(k.first);
            if (listed && watched(listed, state) && table.has(k.first))
                todo.push_back(k.first);
        }
        detach(todo);
        return static_cast<int>(kExitOk);
    });
}

/* Detaches the mounts on `keys` in children, all at once, for at most a short while (see
 * Prober::detachAll); the keys whose mount is gone from the kernel's table then. */
std::set<std::string> Watcher::detach(const std::vector<std::string> &keys)
{
    std::set<std::string> gone;
    if (keys.empty())
        return gone;
    const std::vector<Prober::Detach> done = prober.detachAll(keys, kDetachGraceMs);
    MountTable table;
    const bool read = table.load();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (done[i] == Prober::kDetached ||
            (done[i] == Prober::kLate && read && !table.has(keys[i]))) {
            gone.insert(keys[i]);
            note(keys[i], "detached");
        } else {
            note(keys[i], done[i] == Prober::kLate ? "the detach did not end in time"
                                                   : "the dead mount cannot be detached");
        }
    }
    return gone;
}

void Watcher::handle(const Entry &entry, const ProbeResult *probe)
{
    const std::string &key = entry.key;
    auto known = state.down.find(key);
    if (probe) {
        if (probe->verdict == ProbeResult::kAlive) {
            // Mounted again by someone else (a mount command, the start-up walk).
            if (known != state.down.end()) {
                cameBack(entry, known->second);
                state.down.erase(known);
                dirty = true;
            }
            return;
        }
        if (probe->verdict == ProbeResult::kUnsure) {
            note(key, "mounted, but the probe failed (" + probe->text() + "); left alone");
            return;
        }
        bringBack(entry, true, probe->text());
        return;
    }
    // A try due further ahead than the longest delay was planned before the clock was set
    // back (or under other settings): it is due now rather than in hours.
    const double now = wallNow();
    if (known != state.down.end() && now < known->second.nextTry &&
        known->second.nextTry - now <= static_cast<double>(ws.retryMaxSec))
        return;
    bringBack(entry, false, "not mounted");
}

DownEntry &Watcher::downEntry(const std::string &key, const std::string &why)
{
    auto it = state.down.find(key);
    if (it == state.down.end()) {
        DownEntry e;
        e.downSince = wallNow();
        e.reason = why;
        it = state.down.emplace(key, e).first;
        dirty = true;
    }
    return it->second;
}

/* Under the writers' lock, for milliseconds: the entry as stored now, and a dead mount of it
 * detached. false when there is nothing to try (with `gone` or `mountedMeanwhile` set, or
 * a reason). */
bool Watcher::prepareTry(const std::string &key, bool dead, std::string &fingerprint,
                         std::string &reason, bool &gone, bool &mountedMeanwhile)
{
    bool ready = false;
    withWriter(s, [&](Conf &conf, bool &) {
        const Section *listed = conf.getSection(key);
        if (!listed || !watched(listed, state)) {
            gone = true;
            return static_cast<int>(kExitOk);
        }
        MountTable table;
        if (!mountTable(table)) {
            reason = "cannot read the kernel's mount table";
            return static_cast<int>(kExitSystem);
        }
        if (table.has(key)) {
            if (!dead) {
                mountedMeanwhile = true; // the next pass probes it
                return static_cast<int>(kExitOk);
            }
            if (detach({key}).empty()) {
                reason = "the dead mount cannot be detached";
                return static_cast<int>(kExitMount);
            }
        }
        fingerprint = fingerprintOf(listed);
        ready = true;
        return static_cast<int>(kExitOk);
    });
    if (!ready && !gone && !mountedMeanwhile && reason.empty())
        reason = "the configuration could not be read";
    return ready;
}

void Watcher::reapStuck()
{
    for (auto it = stuck.begin(); it != stuck.end();) {
        if (waitpid(it->pid, nullptr, WNOHANG) == it->pid) {
            if (it->pidfd >= 0)
                close(it->pidfd);
            it = stuck.erase(it);
        } else {
            ++it;
        }
    }
}

/* The try itself, outside the writers' lock, in a child: the placement checks may touch a
 * user's folder on a remote mount and the mount program may wait for a server, and neither
 * may hold up the watcher past its bound. */
TryOutcome Watcher::runTry(const std::string &key, const std::string &fingerprint)
{
    TryOutcome t;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        t.reason = std::string("cannot make a pipe: ") + strerror(errno);
        return t;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        t.reason = std::string("cannot start the try: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return t;
    }
    if (pid == 0) {
        close(fds[0]);
        tryInChild(s, key, fingerprint, fds[1]);
    }
    close(fds[1]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The mount program has its own bound; the checks before it get the probe's.
    const long limitMs = (ws.remoteMountSec + ws.probeTimeoutSec) * 1000 + 2000;
    std::string text;
    const bool ended = readReport(fds[0], limitMs, text);
    close(fds[0]);
    if (!ended) {
        kill(pid, SIGKILL);
        // It may be held in the kernel by a folder on a dead mount: waited for only when
        // its descriptor says it ended, else kept and reaped later.
        struct pollfd p = {pidfd, POLLIN, 0};
        if (pidfd < 0 || poll(&p, 1, 200) <= 0) {
            stuck.push_back(Stuck{pid, pidfd}); // reaped later, never waited for here
        } else {
            waitpid(pid, nullptr, 0);
            close(pidfd);
        }
        t.kind = TryOutcome::kNoAnswer;
        t.serverSilent = true;
        t.reason = "no answer within " + std::to_string(limitMs / 1000) + " s";
        return t;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0)
        close(pidfd);
    return outcomeOf(text);
}

/* Under the writers' lock, for milliseconds: the outcome into the entry, when the entry is
 * still the one that was tried. A mount made for an entry that changed or went meanwhile is
 * taken off again. true when recorded. */
bool Watcher::recordTry(const std::string &key, const std::string &fingerprint, const TryOutcome &t)
{
    bool recorded = false;
    withWriter(s, [&](Conf &conf, bool &changed) {
        Section *listed = conf.getSection(key);
        if (!listed || !watched(listed, state) || fingerprintOf(listed) != fingerprint) {
            if (t.kind == TryOutcome::kMounted) {
                note(key, "the entry changed while it was mounted again; the mount is undone");
                detach({key});
            }
            return static_cast<int>(kExitOk);
        }
        if (!t.status.empty() && listed->setStatus(Section::status2mntStatus(t.status)) < 0)
            return static_cast<int>(kExitSystem);
        if (!t.date.empty() && listed->setAttr(kova::keys::kDate, t.date.c_str()) < 0)
            return static_cast<int>(kExitSystem);
        changed = !t.status.empty() || !t.date.empty();
        recorded = true;
        return static_cast<int>(kExitOk);
    });
    return recorded;
}

void Watcher::bringBack(const Entry &entry, bool dead, const std::string &why)
{
    const std::string &key = entry.key;
    const auto quiet = silent.find(entry.server);
    if (quiet != silent.end() && !entry.server.empty() && !dead) {
        // Its server did not answer a try of this pass: not tried again before its time.
        failedTry(entry, downEntry(key, why), quiet->second.reason, &quiet->second);
        return;
    }
    DownEntry &e = downEntry(key, why);
    std::string fingerprint, reason;
    bool gone = false, mountedMeanwhile = false;
    if (!prepareTry(key, dead, fingerprint, reason, gone, mountedMeanwhile)) {
        if (gone) {
            note(key, "no longer to be kept mounted; forgotten");
            state.down.erase(key);
            dirty = true;
        } else if (!mountedMeanwhile) {
            failedTry(entry, e, reason, nullptr);
        }
        return;
    }
    if (quiet != silent.end() && !entry.server.empty()) {
        // Detached above; its server is known to be silent in this pass.
        failedTry(entry, e, quiet->second.reason, &quiet->second);
        return;
    }
    const TryOutcome t = runTry(key, fingerprint);
    if (t.kind == TryOutcome::kChanged) {
        note(key, "changed by another writer meanwhile; tried in the next pass");
        return;
    }
    if (!recordTry(key, fingerprint, t)) {
        if (!state.down.count(key))
            return;
        if (t.kind != TryOutcome::kMounted) {
            failedTry(entry, e, t.reason, nullptr);
            return;
        }
        note(key, "no longer to be kept mounted; forgotten");
        state.down.erase(key);
        dirty = true;
        return;
    }
    if (t.kind == TryOutcome::kMounted) {
        cameBack(entry, e);
        state.down.erase(key);
        dirty = true;
        return;
    }
    failedTry(entry, e, t.reason.empty() ? "the mount failed" : t.reason, nullptr);
    if (t.serverSilent && !entry.server.empty()) {
        const DownEntry &after = state.down.at(key);
        silent[entry.server] = Silent{after.nextTry, "its server " + printable(entry.server) +
                                                         " does not answer (" + t.reason + ")"};
    }
}

void Watcher::failedTry(const Entry &entry, DownEntry &e, const std::string &reason,
                        const Silent *shared)
{
    ++e.tries;
    double delay;
    if (shared) {
        // The server's back-off: its entries are tried again together, by one try.
        e.nextTry = std::max(shared->nextTry, wallNow() + 1.0);
        delay = e.nextTry - wallNow();
    } else {
        delay = retryDelay(ws, e.tries, std::uniform_real_distribution<double>(0.0, 1.0)(random));
        e.nextTry = wallNow() + delay;
    }
    e.reason = reason;
    dirty = true;
    note(entry.key, "try " + std::to_string(e.tries) + " failed (" + reason + "); next try in " +
                        seconds(delay) + " s");
    if (!e.notified) {
        downNotices[entry.server].push_back(entry.key);
        downWhy.emplace(entry.server, reason);
        e.notified = true;
    }
}

void Watcher::cameBack(const Entry &entry, const DownEntry &e)
{
    const double down = wallNow() - e.downSince;
    note(entry.key, "mounted again after " + std::to_string(e.tries) + " failed tr" +
                        (e.tries == 1 ? "y" : "ies") + ", down " + seconds(down) + " s");
    if (e.notified)
        backNotices[entry.server].push_back(entry.key);
    backAfter[entry.key] = down;
}

/* One notification per server and outage: the entries that went down (or came back) in
 * this pass together, in one text. */
void Watcher::sendNotices()
{
    auto joined = [](const std::vector<std::string> &keys) {
        std::string text;
        for (size_t i = 0; i < keys.size(); ++i)
            text += (i ? ", " : "") + printable(keys[i]);
        return text;
    };
    for (const auto &group : downNotices) {
        const bool one = group.second.size() == 1;
        notify(std::string(one ? "The remote folder " : "The remote folders ") +
               joined(group.second) + (one ? " is down (" : " are down (") + downWhy[group.first] +
               "). " + (one ? "It is" : "They are") + " mounted again as soon as " +
               (group.first.empty() ? "the" : "its") + " server answers.");
    }
    for (const auto &group : backNotices) {
        if (group.second.size() == 1)
            notify("The remote folder " + printable(group.second.front()) +
                   " is mounted again, after " + seconds(backAfter[group.second.front()]) + " s.");
        else
            notify("The remote folders " + joined(group.second) + " are mounted again.");
    }
    downNotices.clear();
    backNotices.clear();
    downWhy.clear();
    backAfter.clear();
}

long settingOr(const char *key, long def)
{
    long value = def;
    ZIRKCErrSet(0);
    if (ZIRKCSettingNumberGet(key, def, &value) != 0)
        fail(std::string("cannot read the setting \"") + key + "\"; using " + std::to_string(def),
             ZIRKCErrGet());
    return value;
}

} // namespace

std::string watchStatePath(const std::string &confPath, const std::string &defaultConf)
{
    const std::string base = std::string(kStateFolder) + "/watch";
    if (confPath == defaultConf)
        return base + ".state";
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
    ws.remoteMountSec = settingOr(kova::kRemoteMountTimeoutKey, ws.remoteMountSec);
    ws.normalise();
    return ws;
}

int cmdWatch(const Settings &s, bool once, long intervalSec)
{
    WatchSettings ws = readWatchSettings();
    if (intervalSec > 0)
        ws.intervalSec = intervalSec;
    ws.normalise();
    const std::string statePath = watchStatePath(s.conf, kDefaultConf);
    WatcherLock lock;
    std::string error;
    if (!lock.take(statePath, error)) {
        fail(error);
        return kExitSystem;
    }
    // A stop is taken between two steps, never in the middle of a mount and its save.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);

    Watcher w(s, ws, statePath);
    w.loadState();
    say("watch: every " + std::to_string(ws.intervalSec) + " s, probes limited to " +
        std::to_string(ws.probeTimeoutSec) + " s, tries " + std::to_string(ws.retryMinSec) +
        " s to " + std::to_string(ws.retryMaxSec) + " s apart");
    for (;;) {
        const bool goOn = w.pass(stopSignals);
        w.saveIfChanged();
        if (once || !goOn)
            break;
        const double wait = w.sleepFor();
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait);
        ts.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
        const int sig = sigtimedwait(&stopSignals, nullptr, &ts);
        if (sig > 0)
            break;
    }
    const size_t left = w.stop(kDrainMs);
    if (left)
        fail(std::to_string(left) +
             " child process(es) still held in the kernel by dead mounts (probes, detaches, "
             "tries); init reaps them");
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!once)
        say("watch: stopped");
    return once && !w.allUp() ? kExitMount : kExitOk;
}

} // namespace kovatool
