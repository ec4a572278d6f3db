// SPDX-License-Identifier: Apache-2.0
/* Record: the attributes common to every mount kind, where a mount point may lie, and the
 * one guarded road by which any record is mounted and unmounted. */
#include "record.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/klog.h"
#include "base/mount_table.h"
#include "common/pinned_folder.h"
#include "common/platform_records.h"
#include "common/remote_fs.h"
#include "conf/section_keys.h"
#include "kova_platform.h"

namespace {

const char kHomesShare[] = "homes";
const char kProtectedHomeFolder[] = "Velmora";
const char kDomainHomePrefix[] = "@DH-";
const char kDirectoryHomePrefix[] = "@LH-";
const size_t kHomePrefixLen = 4;

const size_t kPathBufSize = 4096;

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

// Whether the kernel's table lists exactly `path` as a mount directory.
bool tableListsExactly(const std::string &path)
{
    bool found = false;
    const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
        found = path == entry.dir;
        return !found;
    });
    return read && found;
}

/* Whether the kernel's table lists a mount strictly inside `dir`: 1 yes, 0 no, -1 the
 * table cannot be read. A mount over such a folder would hide that mount, and a later
 * unmount by its path would be aimed at whatever the new content puts in its place. */
int mountLiesBelow(const std::string &dir)
{
    const std::string prefix = dir == "/" ? dir : dir + "/";
    bool below = false;
    const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
        below =
            entry.dir.size() > prefix.size() && entry.dir.compare(0, prefix.size(), prefix) == 0;
        return !below;
    });
    if (!read)
        return -1;
    return below ? 1 : 0;
}

/* The real path of a pinned folder, "" when it cannot be read. */
std::string pinnedRealPath(int fd)
{
    char link[32];
    char buf[kPathBufSize];
    if (!kova::pinnedPath(fd, link, sizeof link))
        return std::string();
    const ssize_t n = readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

using kova::ShareRecord;
using kova::UserRecord;

const char *orEmpty(const char *text)
{
    return text ? text : "";
}

int refuseNotCanonical()
{
    ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
    return -1;
}

/* 0 when the nearest entry of the canonical text `path` that exists (the path itself when it
 * does) is reached with no symbolic link on the way, itself included (a dangling link
 * counts), so that its real path is the text; -1 with errno otherwise. System calls only:
 * it also runs in a child of a process with threads. */
int canonicalOnDisk(const char *path)
{
    char existing[4096];
    const size_t len = strlen(path);
    if (len >= sizeof existing) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(existing, path, len + 1);
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd;
        do {
            fd = syscall(SYS_openat2, AT_FDCWD, existing, &how, sizeof how);
        } while (fd < 0 && errno == EAGAIN);
        if (fd >= 0) {
            close(static_cast<int>(fd));
            return 0;
        }
        // Only a missing entry leads up to its folder; "/" itself is never missing.
        if ((errno != ENOENT && errno != ENOTDIR) || existing[1] == '\0')
            return -1;
        char *slash = strrchr(existing, '/');
        if (slash == existing)
            slash[1] = '\0'; // "/"
        else
            *slash = '\0';
    }
}

/* 0 when `path` is canonical: absolute, every component a real name (no empty component
 * from a doubled "/", no "." or ".."; one final "/" is ignored when allowFinalSlash is set,
 * as for a path given by a caller, never in a stored one), and no symbolic link on the way,
 * so that what the kernel mounts on, and later lists, is this very text. When the path does
 * not exist yet, its nearest existing ancestor must be canonical. Otherwise records 0xBE00
 * and returns -1. */
int checkCanonicalMountPoint(const char *path, bool allowFinalSlash)
{
    if (path == nullptr || path[0] != '/') {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    std::string text(path);
    if (allowFinalSlash && text.size() > 1 && text.back() == '/')
        text.pop_back();

    // Components between the leading "/" and the end; "/" alone has none.
    size_t start = 1;
    if (text.size() <= 1) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string component = text.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
            return -1;
        }
        start = end + 1;
    }

    const int remote = kova::liesOnRemoteFileSystem(text.c_str());
    if (remote < 0) {
        KLOG("Cannot read the kernel's mount table to check %s: %m", text.c_str());
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    if (remote == 0)
        return canonicalOnDisk(text.c_str()) == 0 ? 0 : refuseNotCanonical();
    // On a remote file system a check may wait for minutes on a server that stopped
    // answering. A folder below a mount made inside a shared folder is refused anyway, and
    // that is told by the kernel's table alone; anything else is checked in a child.
    if (KOVAFSPathIsUnderMntPoint(text.c_str()) == 1) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    const kova::ChildAnswer answer = kova::runInChild(
        [&text](kova::ChildReply &) { return canonicalOnDisk(text.c_str()); },
        kova::probeLimitMs());
    if (!answer.answered) {
        KLOG("The folder %s lies on a remote file system that did not answer in time",
             text.c_str());
        ZIRKCErrSet(ZIRKC_ERR_UNREACHABLE);
        return -1;
    }
    return answer.value == 0 ? 0 : refuseNotCanonical();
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

/* Whether `path` lies in the homes share: 1 with `rest` set to the part below the share's
 * root folder (empty, or beginning with "/"); 0 when it does not or there is no homes
 * share; -1 when the homes share cannot be looked up. */
int IsUnderHomes(const char *path, std::string &rest)
{
    KOVA_SHARE *raw = nullptr;
    const int rc = KOVAShareGet(kHomesShare, &raw);
    ShareRecord homes(raw);
    if (rc < 0) {
        if (ZIRKCErrGet() == ZIRKC_ERR_NO_SHARE)
            return 0;
        KLOG("KOVAShareGet(homes) fail");
        return -1;
    }
    if (!homes)
        return 0;

    const size_t rootLen = strnlen(homes->szPath, sizeof homes->szPath);
    if (rootLen == 0 || strncmp(path, homes->szPath, rootLen) != 0)
        return 0;
    if (path[rootLen] != '\0' && path[rootLen] != '/')
        return 0;
    rest.assign(path + rootLen);
    return 1;
}

/* The components of `text` split at each "/" (empty components kept). */
std::vector<std::string> splitComponents(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('/', start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool allDigits(const std::string &text)
{
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

Record::Record()
    : autoMnt(false), date(0), type(MOUNT_TYPE_UNKNOWN), status(MOUNT_STATUS_FAIL), pinnedFd_(-1),
      programStatus_(0)
{
}

Record::~Record() = default;

int Record::getProgramStatus() const
{
    return programStatus_;
}

const char *Record::getProgramOutput() const
{
    return programOutput_.c_str();
}

const char *Record::getProgramReason() const
{
    return programReason_.c_str();
}

void Record::setProgramResult(int exitStatus, const char *output, const char *reason)
{
    programStatus_ = exitStatus;
    programOutput_ = output ? output : "";
    programReason_ = reason ? reason : "";
}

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

int Record::init(const Section *stored)
{
    if (stored == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (section.initSection(stored->getSecName()) < 0)
        return -1;
    if (stored->copyTo(section) < 0)
        return -1;
    autoMnt = section.isAutoMount() != 0;
    date = section.getDate();
    type = section.getType();
    status = section.getStatus();
    return 0;
}

int Record::init()
{
    return section.initSection("");
}

_mount_type_ Record::getType() const
{
    return type;
}

int Record::isType(_mount_type_ kind) const
{
    return kind == type ? 1 : 0;
}

const Section *Record::getSection() const
{
    return &section;
}

const char *Record::getSecName() const
{
    return orEmpty(section.getSecName());
}

const char *Record::getMountPoint() const
{
    return section.getAttr(kova::keys::kMountPoint);
}

const char *Record::getSource() const
{
    return section.getAttr(kova::keys::kSource);
}

const char *Record::getActor() const
{
    return section.getAttr(kova::keys::kActor);
}

const char *Record::getShareACLSetting() const
{
    return section.getAttr(kova::keys::kShareAcl);
}

int Record::checkMP()
{
    return 0;
}

int Record::checkSrc()
{
    return 0;
}

// The text setters refuse a null text: the table stores strings, and an absent value is
// told by an absent key, never by a null one.
int Record::setSource(const char *source)
{
    if (source == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kSource, source);
}

int Record::setActor(const char *actor)
{
    if (actor == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kActor, actor);
}

int Record::setAdvanceOpt(const char *options)
{
    if (options == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kAdvanceOpt, options);
}

int Record::setUseDefPath(BOOL use)
{
    return section.setAttr(kova::keys::kUseDefPath, use == 1 ? "yes" : "no");
}

int Record::setAutoMnt(BOOL automatic)
{
    const int rc = section.setAttr(kova::keys::kAutoMount, automatic == 1 ? "yes" : "no");
    autoMnt = automatic != 0;
    return rc;
}

int Record::setType(const char *text)
{
    if (text == nullptr) {
        type = MOUNT_TYPE_UNKNOWN;
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    type = Section::type2mntType(text);
    if (type == MOUNT_TYPE_UNKNOWN) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kType, text) < 0 ? -1 : 0;
}

int Record::isRecordReady()
{
    const char *name = section.getSecName();
    // No code is recorded here: doMount turns the code an earlier failure left into its
    // result, and a refused setter is such a failure.
    if (name == nullptr || name[0] == '\0' || section.getAttr(kova::keys::kSource) == nullptr ||
        section.getAttr(kova::keys::kActor) == nullptr ||
        section.getAttr(kova::keys::kAdvanceOpt) == nullptr || type == MOUNT_TYPE_UNKNOWN)
        return -1;
    return 0;
}

int Record::setMountPoint(const char *path)
{
    if (path == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (checkCanonicalMountPoint(path, true) < 0)
        return -1;

    const bool usbSupported = ZIRKCSupportGet("support_usb_volume") != 0;

    KOVA_VOLUME volume;
    memset(&volume, 0, sizeof volume);
    if (VolumePathParse(path, &volume) < 0)
        return -1;
    if (!usbSupported && (volume.uAttr & KOVA_VOLUME_ATTR_MOUNTABLE) == 0) {
        ZIRKCErrSet(ZIRKC_ERR_VOLUME_DENIED);
        return -1;
    }

    char shareName[kPathBufSize];
    memset(shareName, 0, sizeof shareName);
    if (getShareName(path, shareName, static_cast<int>(sizeof shareName)) < 0)
        return -1;

    KOVA_SHARE *raw = nullptr;
    int rc = KOVAShareGet(shareName, &raw);
    ShareRecord share(raw);
    if (rc < 0 || !share) {
        if (!usbSupported) {
            if (rc >= 0)
                ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
            return -1;
        }
        // A USB volume's shares may be known only by their root folder.
        share.reset();
        raw = nullptr;
        rc = KOVAShareGetByAttrStr(path, 1, &raw);
        share.reset(raw);
        if (rc < 0)
            return -1;
        if (!share) {
            ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
            return -1;
        }
    }
    if (share->uAttr & KOVA_SHARE_ATTR_NO_MOUNT) {
        ZIRKCErrSet(ZIRKC_ERR_NO_MOUNT_SHARE);
        return -1;
    }
    if (KOVAFSPathIsUnderMntPoint(path) == 1) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    std::string folder(path);
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const int below = mountLiesBelow(folder);
    if (below != 0) {
        ZIRKCErrSet(below < 0 ? ZIRKC_ERR_OPEN : ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    return section.setMountPoint(path) < 0 ? -1 : 0;
}

int Record::getSharePath(const char *path, char *buf, unsigned size)
{
    if (path == nullptr || path[0] != '/' || buf == nullptr || size == 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return 0;
    }
    const char *volumeEnd = strchr(path + 1, '/');
    if (volumeEnd == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return 0;
    }
    const char *shareEnd = strchr(volumeEnd + 1, '/');
    const size_t len = shareEnd ? static_cast<size_t>(shareEnd - path) : strlen(path);
    if (len + 1 > size) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return 0;
    }
    memcpy(buf, path, len);
    buf[len] = '\0';
    return 1;
}

int Record::getShareName(const char *path, char *buf, int size)
{
    // The search starts after the first character, which an empty path does not have.
    if (path == nullptr || path[0] == '\0' || buf == nullptr || size < 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const char *volumeEnd = strchr(path + 1, '/');
    if (volumeEnd == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    const char *name = volumeEnd + 1;
    const char *nameEnd = strchr(name, '/');
    const size_t len = nameEnd ? static_cast<size_t>(nameEnd - name) : strlen(name);
    if (static_cast<size_t>(size) <= len) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    memcpy(buf, name, len);
    buf[len] = '\0';
    return 0;
}

void Record::dump() const
{
    fprintf(stderr, "dump record\n");
    fflush(stderr);
    fprintf(stderr, "sec name:   %s\n", getSecName());
    fflush(stderr);
    fprintf(stderr, "mnt date:   %ld\n", date);
    fflush(stderr);
    fprintf(stderr, "auto mnt:   %s\n", autoMnt ? "true" : "false");
    fflush(stderr);
    fprintf(stderr, "mnt type:   %d\n", static_cast<int>(type));
    fflush(stderr);
    fprintf(stderr, "mnt status: %d\n", static_cast<int>(status));
    fflush(stderr);
    section.dump();
}

int Record::isMountPointValid(bool skipShareRootTest)
{
    const char *mountPoint = section.getAttr(kova::keys::kMountPoint);

    // The stored text must still be the folder the kernel will mount on.
    if (mountPoint != nullptr && checkCanonicalMountPoint(mountPoint, false) < 0)
        return -1;

    if (!skipShareRootTest) {
        if (mountPoint == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
            return -1;
        }
        char shareName[kPathBufSize];
        char shareRoot[kPathBufSize];
        memset(shareName, 0, sizeof shareName);
        memset(shareRoot, 0, sizeof shareRoot);
        if (KOVAShareNamePathGet(mountPoint, shareName, static_cast<int>(sizeof shareName),
                                 shareRoot, static_cast<int>(sizeof shareRoot)) < 0) {
            KLOG("Failed to KOVAShareNamePathGet. [%s][0x%04X]", mountPoint, ZIRKCErrGet());
            return -1;
        }
        shareRoot[sizeof shareRoot - 1] = '\0';
        if (strcmp(mountPoint, shareRoot) == 0) {
            KLOG("You are trying to mount on [%s]. Cannot remote/iso mount on a shared folder",
                 shareRoot);
            return -8;
        }
    }

    if (mountPoint == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return 0;
    }

    std::string rest;
    const int under = IsUnderHomes(mountPoint, rest);
    if (under < 0) {
        KLOG("IsUnderHomes(%s, &home) fail", mountPoint);
        return 0;
    }
    if (under == 0)
        return 0;
    // The homes root itself lies above every home folder.
    if (rest.empty())
        return -6;

    const std::vector<std::string> parts = splitComponents(rest.substr(1));
    const std::string &first = parts[0];
    const bool domain = first.compare(0, kHomePrefixLen, kDomainHomePrefix) == 0;
    const bool directory = first.compare(0, kHomePrefixLen, kDirectoryHomePrefix) == 0;

    std::string account;
    size_t consumed = 1;
    if (domain || directory) {
        if (parts.size() > 1 && !parts[1].empty() && !allDigits(parts[1]))
            return 0;
        size_t dash = std::string::npos;
        if (parts.size() > 2) {
            dash = parts[2].find('-');
            if (dash == std::string::npos || dash == 0)
                return 0;
        }
        if (parts.size() < 3)
            return -6;
        const std::string realm = first.substr(kHomePrefixLen);
        const std::string name = parts[2].substr(0, dash);
        account = domain ? realm + "\\" + name : name + "@" + realm;
        consumed = 3;
    } else {
        account = first;
    }

    KOVA_USER *raw = nullptr;
    const int rc = KOVAUserGet(account.c_str(), &raw);
    UserRecord user(raw);
    if (rc < 0) {
        if (ZIRKCErrGet() == ZIRKC_ERR_NO_USER)
            return 0;
        KLOG("KOVAUserGet(%s) fail", account.c_str());
        return -1;
    }
    if (!user)
        return 0;

    // A home path shorter than the home root (an ordinary Linux account) is not inside the
    // home tree at all.
    const size_t homeLen = strnlen(user->szHome, sizeof user->szHome);
    if (homeLen < KOVA_HOME_ROOT_LEN)
        return 0;
    const char *homeBelowRoot = user->szHome + KOVA_HOME_ROOT_LEN;
    const size_t homeBelowLen = homeLen - KOVA_HOME_ROOT_LEN;
    if (rest.compare(0, homeBelowLen, homeBelowRoot, homeBelowLen) != 0)
        return 0;

    if (parts.size() == consumed)
        return -6;
    if (parts[consumed] == kProtectedHomeFolder)
        return -7;
    return 0;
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
    } else if (const int below =
                   pinnedRealPath(pinned) != mountPoint ? 2 : mountLiesBelow(mountPoint);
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
        } else if (!tableListsExactly(mountPoint)) {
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
