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

#include "base/klog.h"
#include "base/mount_point.h"
#include "base/pinned_folder.h"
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

// Rows of doMount that pinning the mount point can end in.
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
    if (actor != nullptr && ZIRKGroupIsAdminGroupMem(actor, 0) == 1)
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
    const int dirFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    alignas(8) char buf[8192];
    int sent = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, dirFd, buf, sizeof buf);
        if (n < 0) {
            const int saved = errno;
            close(dirFd);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + off);
            off += d->reclen;
            if (strcmp(d->name, ".") == 0 || strcmp(d->name, "..") == 0)
                continue;
            reply.name(d->name, strlen(d->name));
            if (++sent >= kMostNames) {
                close(dirFd);
                return 2;
            }
        }
    }
    close(dirFd);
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

int Record::doMount(bool updateDate, bool skipShareRootTest)
{
    // A copy: the kind's own steps may store attributes while this runs.
    const std::string mountPoint = orEmpty(section.getAttr(kova::keys::kMountPoint));
    int result = 0;
    _mount_status_ outcome = MOUNT_STATUS_FAIL;
    const unsigned int lock = kindLock(type);
    bool locked = false;
    int pinned = -1;
    int pinRow = 0;

    if (isRecordReady() < 0) {
        const int code = ZIRKCErrGet();
        if (code == ZIRKC_ERR_NOT_IN_HOME)
            result = -3;
        else if (code == ZIRKC_ERR_NO_SHARE)
            result = -5;
        else
            result = -1;
    } else if (isMounted() != 0) {
        outcome = MOUNT_STATUS_CONNECTED;
    } else if (lock != 0 && !(locked = ZIRKCFileLock(lock, kKindLockWaitSec) == 0)) {
        // Another request is still counting and mounting after the wait: as good as a full
        // table.
        KLOG("System busy");
        result = -2;
        outcome = MOUNT_STATUS_FAIL_REACH_LIMIT;
    } else if (locked && isMounted() != 0) {
        // A simultaneous request for this very entry mounted it while this one waited.
        outcome = MOUNT_STATUS_CONNECTED;
    } else if (isReachLimit() != 0) {
        result = -2;
        outcome = MOUNT_STATUS_FAIL_REACH_LIMIT;
    } else if ((pinned = pinMountPoint(&pinRow, false)) < 0 && pinRow == kPinMissing) {
        KLOG("Fail to mount. The mount point %s is not empty.", mountPoint.c_str());
        result = -1;
    } else if (pinned < 0) {
        KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)", mountPoint.c_str(), -1);
        result = -1;
    } else if (const int empty = folderIsEmpty(pinned, mountPoint.c_str()); empty != 1) {
        if (empty < 0 && errno == ETIMEDOUT) {
            ZIRKCErrSet(ZIRKC_ERR_UNREACHABLE);
            KLOG("Fail to mount. The mount point %s lies on a remote file system that did not "
                 "answer in time.",
                 mountPoint.c_str());
        } else {
            ZIRKCErrSet(ZIRKC_ERR_OPEN);
            KLOG("Fail to mount. The mount point %s is not empty.", mountPoint.c_str());
        }
        result = -1;
    } else if (const int valid = isMountPointValid(skipShareRootTest); valid < 0) {
        KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)", mountPoint.c_str(),
             valid);
        result = valid;
    } else if (const int below = kova::pinnedRealPath(pinned) != mountPoint
                                     ? 2
                                     : kova::mountLiesBelow(mountPoint);
               below != 0) {
        // Judged where the folder really is: it must still be the stored path, and no mount
        // may lie inside it.
        KLOG("Fail to mount. The mount point %s is invalid path. (err=%d)%s", mountPoint.c_str(),
             -1,
             below == 1   ? " Another mount lies below it."
             : below == 2 ? " The folder is no longer at that path."
                          : " The mount table cannot be read.");
        ZIRKCErrSet(below < 0 ? ZIRKC_ERR_OPEN : ZIRKC_ERR_NOT_IN_SHARE);
        result = -1;
    } else if (!actorMayMountOn(getActor(), mountPoint.c_str(), pinned)) {
        result = -1;
    } else {
        pinnedFd_ = pinned;
        const int mounted = mount();
        pinnedFd_ = -1;
        if (mounted != 0) {
            result = mounted;
        } else if (kova::isMountedAt(mountPoint.c_str()) != 1) {
            // The mount went somewhere the kernel does not call by the stored name: take it
            // off again through the very folder it was made on.
            char target[32];
            if (kova::pinnedPath(pinned, target, sizeof target) && umount2(target, MNT_DETACH) == 0)
                KLOG("Fail to mount. The kernel does not list the mount point %s; the mount "
                     "is undone.",
                     mountPoint.c_str());
            else
                KLOG("Fail to mount. The kernel does not list the mount point %s, and the "
                     "mount cannot be undone: %m",
                     mountPoint.c_str());
            ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
            result = -1;
        } else {
            ZIRKKovaIndexAdd(mountPoint.c_str(), ZIRK_INDEX_OP_REMOVE);
            ZIRKKovaIndexAdd(mountPoint.c_str(), ZIRK_INDEX_OP_ADD);
            if (updateDate && section.setTimeStamp() < 0)
                KLOG("Fail to setTimeStamp()[0x%04X]", ZIRKCErrGet());
            outcome = MOUNT_STATUS_CONNECTED;
        }
    }
    if (pinned >= 0)
        close(pinned);
    if (locked)
        ZIRKCFileUnlock(lock & kLockNameMask);

    if (section.setStatus(outcome) < 0)
        KLOG("Fail to setStatus(%d)[0x%04X]", static_cast<int>(outcome), ZIRKCErrGet());
    return result;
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
    int row = 0;
    const int fd = pinMountPoint(&row, false);
    if (fd < 0) {
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return 0;
    }
    const int empty = folderIsEmpty(fd, getMountPoint());
    const int saved = errno;
    close(fd);
    if (empty < 0) {
        ZIRKCErrSet(saved == ETIMEDOUT ? ZIRKC_ERR_UNREACHABLE : ZIRKC_ERR_OPEN);
        return 0;
    }
    return empty;
}

