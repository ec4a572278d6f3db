// SPDX-License-Identifier: Apache-2.0
#include "pinned_unmount.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/mount_point.h"
#include "base/pinned_folder.h"

namespace kova {

namespace {

// How long a stopped unmount child is waited for after the detach before a thread is left
// to reap it: long enough for a killable wait to end, short enough to keep the bound.
const long kGraceMs = 2000;
const long kPollMs = 20;
// Holders named in a reason; the rest are counted.
const size_t kHoldersNamed = 8;

void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Waits up to ms for the child; true when it ended (reaped, *status set).
bool waitChild(pid_t pid, long ms, int *status)
{
    const int64_t until = monotonicMs() + ms;
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        if (msLeft(until) == 0)
            return false;
        sleepMs(kPollMs);
    }
}

// A small file of /proc, as much of it as there is up to 1 MiB (empty when it cannot be read).
std::string readSmall(const std::string &path)
{
    std::string out;
    (void)readWholeFile(path.c_str(), out, 0, 1u << 20);
    return out;
}

std::string linkText(const std::string &path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                        : std::string();
}

bool isInside(const std::string &path, const std::string &dir)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// Whether process `pid` holds a file of the mount: a descriptor on it (fdinfo's mnt_id,
// which the kernel knows without asking the file system), its working or root folder
// inside it, or a mapping of a file of its device.
bool holds(const std::string &pid, const MountInfo &info)
{
    const std::string base = "/proc/" + pid;
    for (const char *folder : {"/cwd", "/root"})
        if (isInside(linkText(base + folder), info.dir))
            return true;
    if (DIR *fds = opendir((base + "/fdinfo").c_str())) {
        bool found = false;
        while (const struct dirent *e = readdir(fds)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string text = readSmall(base + "/fdinfo/" + e->d_name);
            const size_t at = text.find("mnt_id:");
            if (at != std::string::npos &&
                strtoull(text.c_str() + at + 7, nullptr, 10) == info.id) {
                found = true;
                break;
            }
        }
        closedir(fds);
        if (found)
            return true;
    }
    const std::string maps = readSmall(base + "/maps");
    for (size_t at = 0; at < maps.size();) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (sscanf(maps.c_str() + at, "%*s %*s %*s %x:%x %lu", &major, &minor, &inode) == 3 &&
            inode != 0 && major == info.major && minor == info.minor)
            return true;
        at = end + 1;
    }
    return false;
}

// What stands at a name in its pinned parent, looked at without following a link in its
// place and without a sync (a remote file system whose server does not answer is never
// asked): its mount ID and the parent's (0 when unknown), whether it is a folder, and the
// errno of a look that failed.
struct NameAt {
    unsigned long long id;
    unsigned long long parentId;
    bool folder;
    int error;
};

NameAt lookAt(int parentFd, const std::string &name)
{
    NameAt at{0, 0, false, 0};
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    if (statx(parentFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID))
        at.parentId = stx.stx_mnt_id;
    memset(&stx, 0, sizeof stx);
    if (statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MNT_ID, &stx) == 0) {
        at.folder = S_ISDIR(stx.stx_mode);
        if (stx.stx_mask & STATX_MNT_ID)
            at.id = stx.stx_mnt_id;
    } else {
        at.error = errno;
    }
    return at;
}

// What the kernel's table says of the mount point and of what stands at its name.
struct TableLook {
    bool read = false;    // the table could be read (errno set when not)
    bool listed = false;  // it lists the mount point
    bool matched = false; // ... with the mount that stands at the name: `line`
    MountInfo line;
    // Not listed, the way there changed: where a mount of the entry's source now stands
    // (where the mount at the name is listed, first), else "".
    std::string elsewhere;
};

TableLook lookUp(const std::string &mountPoint, const NameAt &at, bool pinned,
                 const std::function<bool(const MountInfo &)> &isSame)
{
    TableLook look;
    // The name is a mount of its own (not part of the parent's), so a table that does not
    // list it at the stored path lists it elsewhere: it was carried off with a folder
    // renamed above it.
    const bool ownMount = at.folder && at.id != 0 && at.parentId != 0 && at.id != at.parentId;
    const bool wayChanged = !pinned || !at.folder || ownMount;
    std::string movedTo;
    look.read = forEachMountInfo([&](const MountInfo &line) {
        if (line.dir != mountPoint) {
            if (ownMount && line.id == at.id)
                movedTo = line.dir;
            if (wayChanged && isSame && look.elsewhere.empty() && isSame(line))
                look.elsewhere = line.dir;
            return true;
        }
        look.listed = true;
        if (at.folder && at.id != 0 && line.id == at.id) {
            look.line = line;
            look.matched = true;
        }
        return true;
    });
    if (!look.listed && !movedTo.empty())
        look.elsewhere = movedTo;
    return look;
}

// What came of an unmount run in a child under a limit.
struct ChildUnmount {
    int rc;        // 0, or the errno of the refused unmount (of the detach, when timed out)
    bool timedOut; // the child had not ended at the limit
    bool detached; // ... and the mount was detached (MNT_DETACH) instead
};

// Unmounts `name` in the pinned folder parentFd in a child: a server that does not answer
// can hold the unmount in the kernel for minutes, and this process can give up on a child.
// Past the limit the mount is detached and the child killed; one that does not end within
// the grace is left to a thread that reaps it. False (errno set) when no child could start.
bool unmountInChild(int parentFd, const char *name, int flags, long timeoutSec, ChildUnmount *out)
{
    *out = ChildUnmount{0, false, false};
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int r = unmountInFolder(parentFd, name, flags);
        _exit(r == 0 ? 0 : (errno > 0 && errno < 256 ? errno : 255));
    }
    int status = 0;
    if (waitChild(pid, timeoutSec * 1000L, &status)) {
        out->rc = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        return true;
    }
    out->timedOut = true;
    // Taken out of the tree now; the file system lets go once its requests end.
    out->detached = unmountInFolder(parentFd, name, MNT_DETACH) == 0;
    const int detachErrno = errno;
    kill(pid, SIGKILL);
    if (!waitChild(pid, kGraceMs, &status))
        std::thread([pid] {
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    out->rc = out->detached ? 0 : detachErrno;
    return true;
}

} // namespace

std::string mountHolders(const MountInfo &info)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return std::string();
    std::vector<std::string> found;
    while (const struct dirent *e = readdir(proc)) {
        bool digits = e->d_name[0] != '\0';
        for (const char *p = e->d_name; *p; ++p)
            digits = digits && *p >= '0' && *p <= '9';
        if (!digits || !holds(e->d_name, info))
            continue;
        std::string comm = readSmall(std::string("/proc/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        found.push_back(std::string(e->d_name) + " (" + (comm.empty() ? "?" : comm) + ")");
    }
    closedir(proc);
    std::string out;
    for (size_t i = 0; i < found.size() && i < kHoldersNamed; ++i)
        out += (i ? ", " : "") + found[i];
    if (found.size() > kHoldersNamed)
        out += " and " + std::to_string(found.size() - kHoldersNamed) + " more";
    return out;
}

PinnedMount::~PinnedMount()
{
    if (parentFd_ >= 0)
        close(parentFd_);
}

int PinnedMount::find(const char *mountPoint, const std::function<bool(const MountInfo &)> &isSame)
{
    reason_.clear();
    error_ = 0;
    tableUnreadable_ = false;
    info_ = MountInfo();
    if (parentFd_ >= 0) {
        close(parentFd_);
        parentFd_ = -1;
    }
    mountPoint_ = mountPoint ? mountPoint : "";
    const size_t slash = mountPoint_.rfind('/');
    if (mountPoint_.size() < 2 || mountPoint_[0] != '/' || slash == std::string::npos ||
        slash + 1 == mountPoint_.size()) {
        error_ = EINVAL;
        reason_ = "the mount point \"" + mountPoint_ + "\" is not an absolute path to a folder";
        return -1;
    }

    parentFd_ = openPinnedParent(mountPoint_, name_);
    const NameAt at = parentFd_ < 0 ? NameAt{0, 0, false, errno} : lookAt(parentFd_, name_);
    const TableLook table = lookUp(mountPoint_, at, parentFd_ >= 0, isSame);
    if (!table.read) {
        error_ = errno;
        tableUnreadable_ = true;
        reason_ = "cannot read the kernel's mount table: " + std::string(strerror(error_));
        return -1;
    }
    if (!table.listed && !table.elsewhere.empty()) {
        error_ = EXDEV;
        reason_ = "the way to " + mountPoint_ +
                  " has changed (a link on the way, or a folder missing), and a mount of this "
                  "entry's source stands at " +
                  table.elsewhere + ": it may be this entry's, moved; the entry stays";
        return -1;
    }
    if (!table.listed)
        return 0;
    if (!table.matched) {
        const int openErrno = at.error;
        if (openErrno != 0 && openErrno != ENOENT && openErrno != ENOTDIR && openErrno != ELOOP) {
            error_ = openErrno;
            reason_ = "cannot open the folder of " + mountPoint_ + ": " + strerror(openErrno);
        } else {
            error_ = EXDEV;
            reason_ = "the mount listed at " + mountPoint_ +
                      " cannot be reached through its folder (another mount lies over it, or "
                      "a link or another folder stands in its place); it stays mounted";
        }
        return -1;
    }
    info_ = table.line;
    return 1;
}

UnmountOutcome PinnedMount::unmount(bool force, long timeoutSec)
{
    reason_.clear();
    error_ = 0;
    // Only what find() found: its mount ID is what the table is read for afterwards.
    if (parentFd_ < 0 || info_.id == 0) {
        error_ = EBADF;
        reason_ = "no mount was found to unmount";
        return UnmountOutcome::kFailed;
    }
    const char *name = name_.c_str();
    const int flags = force ? MNT_FORCE : 0;

    ChildUnmount run{0, false, false};
    if (timeoutSec <= 0) {
        run.rc = unmountInFolder(parentFd_, name, flags) == 0 ? 0 : errno;
    } else if (!unmountInChild(parentFd_, name, flags, timeoutSec, &run)) {
        error_ = errno;
        reason_ = "cannot start the unmount of " + mountPoint_ + ": " + strerror(error_);
        return UnmountOutcome::kFailed;
    }
    const int rc = run.rc;
    const bool detached = run.detached;
    const bool timedOut = run.timedOut;

    // The table decides, read once the child has ended; when it cannot be read, the
    // kernel's own answer to the unmount (or the detach) stands.
    int still = isMountIdListed(info_.id);
    if (still < 0 && rc == 0)
        still = 0;
    if (still < 0) {
        error_ = errno;
        tableUnreadable_ = true;
        reason_ = "cannot read the kernel's mount table after unmounting " + mountPoint_;
        return UnmountOutcome::kFailed;
    }
    if (still == 0) {
        if (detached)
            reason_ = "the server did not answer within " + std::to_string(timeoutSec) + " s; " +
                      mountPoint_ + " was detached (lazy unmount)";
        else if (timedOut)
            reason_ = "the unmount of " + mountPoint_ + " did not finish within " +
                      std::to_string(timeoutSec) + " s, but the kernel no longer lists it";
        return detached ? UnmountOutcome::kDetached : UnmountOutcome::kUnmounted;
    }
    error_ = rc;
    if (rc == 0) {
        reason_ = mountPoint_ + " is still mounted after the unmount";
        return UnmountOutcome::kFailed;
    }
    if (rc == EBUSY && !timedOut) {
        const std::string holders = mountHolders(info_);
        reason_ = "the folder " + mountPoint_ + " is busy" +
                  (holders.empty() ? std::string(" (no process holding it was found)")
                                   : ": held by " + holders);
        return UnmountOutcome::kBusy;
    }
    reason_ = timedOut ? "the unmount of " + mountPoint_ + " did not finish within " +
                             std::to_string(timeoutSec) +
                             " s, and it cannot be detached: " + strerror(error_)
                       : "cannot unmount " + mountPoint_ + ": " + strerror(error_);
    return UnmountOutcome::kFailed;
}

} // namespace kova
