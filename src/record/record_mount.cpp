// SPDX-License-Identifier: Apache-2.0
/* Record: the one guarded road by which any record is mounted and unmounted, and the pinned
 * folder that the checks and the mount share. Its log lines name record.cpp, as every log
 * line of Record does: readers of the log know the library by its four main files. */
#define KLOG_FILE "record.cpp"

#include "record.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/klog.h"
#include "base/mount_point.h"
#include "base/mount_table.h"
#include "base/pinned_folder.h"
#include "common/actor.h"
#include "common/remote_fs.h"
#include "conf/section_keys.h"
#include "kova_platform.h"
#include "record/placement.h"

namespace {

// The per-kind locks under which a kind's count, its mount and the check of the mount are
// one step, so that simultaneous requests never pass the kind's limit. Different names
// never block each other; the configuration lock nests inside either.
const unsigned int kImageMountsLock = 0x2010005;
const unsigned int kRemoteMountsLock = 0x2020005;
const unsigned int kLockNameMask = ~0xFFu;
// A request waits this long for another one of its kind to finish its mount (two image
// tries, or a remote login that takes its time) before it counts the limit as reached: a
// few seconds would turn an ordinary queue of simultaneous requests into refusals.
const int kKindLockWaitSec = 30;

// The kinds of failure that pinning the mount point can end in (pinMountPoint's *row).
const int kPinMissing = -1;
const int kPinInvalid = -2;
const int kPinNoAccess = -3;

bool isHiddenName(const char *name)
{
    return KOVAEAIsHiddenFile(name) == 1;
}

// The lock of a kind, 0 for a kind that has none.
unsigned int kindLock(_mount_type_ kind)
{
    switch (kind) {
    case MOUNT_TYPE_ISO: return kImageMountsLock;
    case MOUNT_TYPE_CIFS: return kRemoteMountsLock;
    default: return 0;
    }
}

// Whether the actor may mount on the pinned folder: an administrator anywhere, anyone else,
// as fusermount and udisks require, only on a folder she may write and search. Only an
// answer "is an administrator" counts as one; an error does not. Logs and records 0x0D00
// when not.
bool actorMayMountOn(const char *actor, const char *mountPoint, int fd)
{
    if (kova::isAdministrator(actor))
        return true;
    if (KOVAUserAccessFd(actor, fd, W_OK | X_OK) == 0)
        return true;
    KLOG("Fail to mount. %s may not write the mount point %s.", actor ? actor : "", mountPoint);
    ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
    return false;
}

const char *orEmpty(const char *text)
{
    return text ? text : "";
}

/* The folder `mountPoint` pinned (kova::openPinnedFolder). On a remote file system it is
 * opened in a child under the probe limit and handed over, so a server that stopped
 * answering cannot hold the caller; a folder there below a mount made inside a shared folder
 * is refused by the kernel's table alone. -1 with errno: as openPinnedFolder, EXDEV for a
 * folder below such a mount, ETIMEDOUT when the file system did not answer in time. */
int pinFolder(const char *mountPoint)
{
    const int remote = mountPoint ? kova::liesOnRemoteFileSystem(mountPoint) : 0;
    if (remote < 0)
        return -1;
    if (remote == 0)
        return kova::openPinnedFolder(mountPoint);
    if (KOVAFSPathIsUnderMntPoint(mountPoint) == 1) {
        errno = EXDEV;
        return -1;
    }
    kova::ChildAnswer answer = kova::runInChild(
        [mountPoint](kova::ChildReply &reply) {
            const int fd = kova::openPinnedFolder(mountPoint);
            if (fd < 0)
                return -1;
            reply.descriptor(fd);
            return 0;
        },
        kova::probeLimitMs());
    if (!answer.answered) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (answer.value != 0 || answer.fd < 0) {
        if (answer.fd >= 0)
            close(answer.fd);
        errno = answer.error != 0 ? answer.error : EIO;
        return -1;
    }
    return answer.fd;
}

// How many names a child lists at most; past them the folder counts as not empty.
const int kMostNames = 256;

// Lists the pinned folder fd into `reply`: 1 when every name was handed back, 2 when it
// stopped at kMostNames, -1 with errno. System calls only (it runs in a child).
int listNames(int fd, kova::ChildReply &reply)
{
    struct Dirent64 {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    const kova::Fd dirFd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return -1;
    alignas(8) char buf[8192];
    int sent = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, dirFd.get(), buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + off);
            off += d->reclen;
            if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
                continue;
            reply.name(d->name, strlen(d->name));
            if (++sent >= kMostNames)
                return 2;
        }
    }
    return 1;
}

/* kova::pinnedFolderIsEmpty of the pinned folder fd at `path`; on a remote file system the
 * folder is listed in a child under the probe limit (errno ETIMEDOUT, -1, when it did not
 * answer in time). */
int folderIsEmpty(int fd, const char *path)
{
    const int remote = path ? kova::liesOnRemoteFileSystem(path) : 0;
    if (remote < 0)
        return -1;
    if (remote == 0)
        return kova::pinnedFolderIsEmpty(fd, isHiddenName);
    const kova::ChildAnswer answer = kova::runInChild(
        [fd](kova::ChildReply &reply) { return listNames(fd, reply); }, kova::probeLimitMs());
    if (!answer.answered) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (answer.value < 0) {
        errno = answer.error;
        return -1;
    }
    for (const std::string &name : answer.names)
        if (!isHiddenName(name.c_str()))
            return 0;
    return answer.value == 1 ? 1 : 0;
}

} // namespace

int Record::pinMountPoint(int *row, bool checkActorAccess)
{
    const char *mountPoint = section.getAttr(kova::keys::kMountPoint);
    const int fd = pinFolder(mountPoint);
    if (fd < 0) {
        // A link on the way, or a text that does not name the folder the kernel will list,
        // is a path outside the shares; anything else is a folder that is not there.
        if (errno == ETIMEDOUT) {
            KLOG("The mount point %s lies on a remote file system that did not answer in time",
                 orEmpty(mountPoint));
            ZIRKCErrSet(ZIRKC_ERR_UNREACHABLE);
            *row = kPinInvalid;
        } else if (errno == ELOOP || errno == EINVAL || errno == EXDEV) {
            ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
            *row = kPinInvalid;
        } else {
            ZIRKCErrSet(ZIRKC_ERR_OPEN);
            *row = kPinMissing;
        }
        return -1;
    }
    if (checkActorAccess &&
        !actorMayMountOn(section.getAttr(kova::keys::kActor), orEmpty(mountPoint), fd)) {
        close(fd);
        *row = kPinNoAccess;
        return -1;
    }
    *row = 0;
    return fd;
}

Record::MountTarget::MountTarget(Record &record) : fd_(-1), owned_(false), path_{}
{
    if (record.pinnedFd_ >= 0) {
        fd_ = record.pinnedFd_;
    } else {
        int row = 0;
        fd_ = record.pinMountPoint(&row, true);
        if (fd_ < 0 && row != kPinNoAccess)
            KLOG("Fail to mount. The mount point %s cannot be opened as a folder[0x%04X]",
                 orEmpty(record.getMountPoint()), ZIRKCErrGet());
        owned_ = fd_ >= 0;
    }
    if (fd_ >= 0 && !kova::pinnedPath(fd_, path_, sizeof path_)) {
        if (owned_)
            close(fd_);
        fd_ = -1;
        owned_ = false;
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
    }
}

Record::MountTarget::~MountTarget()
{
    if (owned_)
        close(fd_);
}

/* doMount in stages: prepare (the entry complete and not mounted yet, the kind's lock and
 * limit, the mount point pinned and checked), mount (the kind's own mount on the pinned
 * folder), verify (the kernel's table lists exactly the stored path, then the index and the
 * date are told). Each stage either passes or ends the road with a result and a status. The
 * road holds the kind's lock and the pinned folder until it is destroyed, and lets go of the
 * folder first, then of the lock. */
class Record::MountRoad {
public:
    // How the road ended, or that it goes on.
    struct End {
        bool ended;
        int result;
        _mount_status_ status;
    };

    explicit MountRoad(Record &record)
        : record_(record),
          // A copy: the kind's own steps may store attributes while the road runs.
          mountPoint_(orEmpty(record.section.getAttr(kova::keys::kMountPoint))),
          lock_(kindLock(record.type))
    {
    }
    ~MountRoad()
    {
        if (pinned_ >= 0)
            close(pinned_);
        if (locked_)
            ZIRKCFileUnlock(lock_ & kLockNameMask);
    }
    MountRoad(const MountRoad &) = delete;
    MountRoad &operator=(const MountRoad &) = delete;

    End prepare(bool skipShareRootTest)
    {
        End end = checkEntry();
        if (!end.ended)
            end = lockKind();
        if (!end.ended)
            end = pinAndCheck(skipShareRootTest);
        return end;
    }
    End mount();
    End verify(bool updateDate);

private:
    static End goOn() { return {false, kMountDone, MOUNT_STATUS_FAIL}; }
    static End fail(int result) { return {true, result, MOUNT_STATUS_FAIL}; }
    static End limitReached() { return {true, kMountLimitReached, MOUNT_STATUS_FAIL_REACH_LIMIT}; }
    static End connected() { return {true, kMountDone, MOUNT_STATUS_CONNECTED}; }

    End checkEntry();
    End lockKind();
    End pinAndCheck(bool skipShareRootTest);

    Record &record_;
    const std::string mountPoint_;
    const unsigned int lock_;
    bool locked_ = false;
    int pinned_ = -1;
};

// The entry is complete, and not mounted already (which is success without a mount).
Record::MountRoad::End Record::MountRoad::checkEntry()
{
    if (record_.isRecordReady() < 0) {
        // isRecordReady records no code: the reason is the code a refused step left.
        switch (ZIRKCErrGet()) {
        case ZIRKC_ERR_NOT_IN_HOME: return fail(kMountOutsideHome);
        case ZIRKC_ERR_NO_SHARE: return fail(kMountHomeUnresolved);
        default: return fail(kMountFailed);
        }
    }
    if (record_.isMounted() != 0)
        return connected();
    return goOn();
}

// The kind's lock, then its limit: the count and the mount are one step under the lock.
Record::MountRoad::End Record::MountRoad::lockKind()
{
    if (lock_ != 0) {
        if (ZIRKCFileLock(lock_, kKindLockWaitSec) != 0) {
            // Another request is still counting and mounting after the wait: as good as a
            // full table.
            KLOG("System busy");
            return limitReached();
        }
        locked_ = true;
        // A simultaneous request for this very entry mounted it while this one waited.
        if (record_.isMounted() != 0)
            return connected();
    }
    if (record_.isReachLimit() != 0)
        return limitReached();
    return goOn();
}

// The mount point pinned, and every check made on that pinned folder.
Record::MountRoad::End Record::MountRoad::pinAndCheck(bool skipShareRootTest)
{
    const char *mountPoint = mountPoint_.c_str();
    int row = 0;
    pinned_ = record_.pinMountPoint(&row, false);
    if (pinned_ < 0) {
        // A folder that is not there is told by the line the appliance's log readers know
        // for a mount point that cannot take the mount; the code (0x0900) says which.
        if (row == kPinMissing)
            KLOG("Fail to mount. The mount point %s is not empty.", mountPoint);
        else
            KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)", mountPoint,
                 kMountFailed);
        return fail(kMountFailed);
    }

    const int empty = folderIsEmpty(pinned_, mountPoint);
    if (empty != 1) {
        if (empty < 0 && errno == ETIMEDOUT) {
            ZIRKCErrSet(ZIRKC_ERR_UNREACHABLE);
            KLOG("Fail to mount. The mount point %s lies on a remote file system that did not "
                 "answer in time.",
                 mountPoint);
        } else {
            ZIRKCErrSet(ZIRKC_ERR_OPEN);
            KLOG("Fail to mount. The mount point %s is not empty.", mountPoint);
        }
        return fail(kMountFailed);
    }

    const int valid = record_.isMountPointValid(skipShareRootTest);
    if (valid < 0) {
        KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)", mountPoint, valid);
        return fail(valid);
    }

    // Judged where the folder really is: it must still be the stored path, and no mount may
    // lie inside it.
    const char *problem = nullptr;
    int code = ZIRKC_ERR_NOT_IN_SHARE;
    if (kova::pinnedRealPath(pinned_) != mountPoint_) {
        problem = " The folder is no longer at that path.";
    } else {
        const int below = kova::mountLiesBelow(mountPoint_);
        if (below > 0) {
            problem = " Another mount lies below it.";
        } else if (below < 0) {
            problem = " The mount table cannot be read.";
            code = ZIRKC_ERR_OPEN;
        }
    }
    if (problem != nullptr) {
        KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)%s", mountPoint,
             kMountFailed, problem);
        ZIRKCErrSet(code);
        return fail(kMountFailed);
    }

    if (!actorMayMountOn(record_.getActor(), mountPoint, pinned_))
        return fail(kMountFailed);
    return goOn();
}

// The kind's own mount, on the folder the checks were made on (MountTarget borrows it).
Record::MountRoad::End Record::MountRoad::mount()
{
    record_.pinnedFd_ = pinned_;
    const int mounted = record_.mount();
    record_.pinnedFd_ = -1;
    return mounted != 0 ? fail(mounted) : goOn();
}

// The mount must be listed at exactly the stored path; then the index and the date are told.
Record::MountRoad::End Record::MountRoad::verify(bool updateDate)
{
    const char *mountPoint = mountPoint_.c_str();
    if (kova::isMountedAt(mountPoint) != 1) {
        // The mount went somewhere the kernel does not call by the stored name: take it off
        // again through the very folder it was made on.
        char target[32];
        if (kova::pinnedPath(pinned_, target, sizeof target) && umount2(target, MNT_DETACH) == 0)
            KLOG("Fail to mount. The kernel does not list the mount point %s; the mount is "
                 "undone.",
                 mountPoint);
        else
            KLOG("Fail to mount. The kernel does not list the mount point %s, and the mount "
                 "cannot be undone: %m",
                 mountPoint);
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return fail(kMountFailed);
    }
    ZIRKKovaIndexAdd(mountPoint, ZIRK_INDEX_OP_REMOVE);
    ZIRKKovaIndexAdd(mountPoint, ZIRK_INDEX_OP_ADD);
    if (updateDate && record_.section.setTimeStamp() < 0)
        KLOG("Fail to setTimeStamp()[0x%04X]", ZIRKCErrGet());
    return connected();
}

int Record::doMount(bool updateDate, bool skipShareRootTest)
{
    // The road asks the kernel's table several times; it is read once per change of it.
    const kova::MountTableShare table;
    MountRoad::End end{};
    {
        MountRoad road(*this);
        end = road.prepare(skipShareRootTest);
        if (!end.ended)
            end = road.mount();
        if (!end.ended)
            end = road.verify(updateDate);
    } // the pinned folder is closed and the kind's lock let go before the status is written
    if (section.setStatus(end.status) < 0)
        KLOG("Fail to setStatus(%d)[0x%04X]", static_cast<int>(end.status), ZIRKCErrGet());
    return end.result;
}

int Record::doUmount()
{
    if (umount() != 0)
        return -1;
    const char *path = orEmpty(section.getAttr(kova::keys::kMountPoint));
    ZIRKKovaIndexAdd(path, ZIRK_INDEX_OP_REMOVE);
    ZIRKKovaIndexAdd(path, ZIRK_INDEX_OP_ADD);
    return section.setStatus(MOUNT_STATUS_DISCONNECTED) < 0 ? -1 : 0;
}

int Record::isMounted()
{
    return section.isMounted();
}

int Record::isMountPointEmpty()
{
    const kova::MountTableShare table; // the pin and the emptiness test both ask the table
    int row = 0;
    const kova::Fd fd(pinMountPoint(&row, false));
    if (!fd) {
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return 0;
    }
    const int empty = folderIsEmpty(fd.get(), getMountPoint());
    if (empty < 0) {
        ZIRKCErrSet(errno == ETIMEDOUT ? ZIRKC_ERR_UNREACHABLE : ZIRKC_ERR_OPEN);
        return 0;
    }
    return empty;
}
