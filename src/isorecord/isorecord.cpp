// SPDX-License-Identifier: Apache-2.0
#include "isorecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/klog.h"
#include "base/mount_table.h"
#include "base/proc_fd.h"
#include "common/actor.h"
#include "common/bounded_text.h"
#include "common/pinned_unmount.h"
#include "common/program_output.h"
#include "conf/section_keys.h"
#include "isorecord/image_format.h"
#include "isorecord/loop_device.h"
#include "mount_conf.h"
#include "kova_platform.h"

namespace {

const char kMountProg[] = "/bin/mount";
const char kLosetupProg[] = "/sbin/losetup";
const char kConfPath[] = "/usr/kova/etc/mount.conf";

// The file name given to every loop device this library binds begins with this tag, so
// that the image count finds mounts that no saved entry lists yet.
const char kLoopTag[] = "kovamount:";

const unsigned int kConfLock = 0x2000005;
const unsigned int kConfUnlock = 0x2000000;
const int kConfLockWaitSec = 5;

// A 17th mounted image is refused, a 16th is not.
const int kMaxMountedImages = 16;

const int kPathBufSize = 4096;
const int kOptsBufSize = 4096;
const int kMaxArgs = 64;
const int kLineBufSize = 1024;
// What a child program says is kept this far, and logged only when its step failed.
const int kOutputBufSize = 2048;

// Anything that the mount program could read as an option never reaches it.
bool isOptionLike(const char *text)
{
    return text[0] == '-';
}

// Checks what mount() and imageMount() hand to the mount program, logging why a value is
// refused. True when both may be used.
bool checkMountArgs(const char *source, const char *mountPoint)
{
    if (source == nullptr || source[0] == '\0') {
        KLOG("Fail to mount %s: no image path", mountPoint ? mountPoint : "");
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return false;
    }
    if (mountPoint == nullptr || mountPoint[0] == '\0') {
        KLOG("Fail to mount %s: no mount point", source);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return false;
    }
    if (isOptionLike(source)) {
        KLOG("Fail to mount %s: the image path begins with \"-\"", source);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return false;
    }
    if (isOptionLike(mountPoint)) {
        KLOG("Fail to mount %s: the mount point begins with \"-\"", mountPoint);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return false;
    }
    return true;
}

// mount(8)'s status for a mount the kernel (or the program) refused.
const int kMountFailure = 32;

// In plain words, why the try of `format` failed with `result` (the mount program's status,
// -1 when it could not run or did not finish), and what the program said (`line`).
std::string refusalOf(_image_format_ format, int result, const std::string &line)
{
    const char *fsType = format == IMAGE_FORMAT_UDF ? "udf" : "iso9660";
    std::string reason;
    if (result < 0)
        reason = std::string("the mount program could not run or did not finish (") + fsType + ")";
    else if (result == kMountFailure)
        reason = std::string("the kernel refused the image as ") + fsType;
    else
        reason = std::string("the mount program refused the image as ") + fsType + " (status " +
                 std::to_string(result) + ")";
    if (!line.empty())
        reason += ": " + line;
    return reason;
}

unsigned formatBit(_image_format_ format)
{
    switch (format) {
    case IMAGE_FORMAT_UDF: return kova::kImageUdf;
    case IMAGE_FORMAT_ISO9660: return kova::kImageIso9660;
    default: return 0;
    }
}

// Whether nobody but root and the actor can change what the file or folder holds: owned by
// one of them, and not writable by its group or others (a group, or an access list that
// shows in the group bits, may let anyone in). Without the actor's account only root counts.
bool onlyRootOrActorMayChange(const struct stat &st, bool actorKnown, unsigned actorUid)
{
    const bool owner = st.st_uid == 0 || (actorKnown && st.st_uid == actorUid);
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Only a name of the form /dev/loopN is released with losetup -d.
bool isLoopDeviceName(const char *dev)
{
    static const char prefix[] = "/dev/loop";
    if (strncmp(dev, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *p = dev + sizeof prefix - 1;
    if (*p == '\0')
        return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Whether a loop device's status carries this library's tag.
bool isOurLoop(const struct loop_info64 &info)
{
    return strncmp(reinterpret_cast<const char *>(info.lo_file_name), kLoopTag,
                   sizeof kLoopTag - 1) == 0;
}

// The same backing file: the device and inode that a loop device's status names.
bool sameBacking(const struct loop_info64 &a, const struct loop_info64 &b)
{
    return a.lo_device == b.lo_device && a.lo_inode == b.lo_inode;
}

// Runs prog with argv and keepFd, collecting what it says into out. Its exit status, or -1.
int runQuiet(const char *prog, const char *const *argv, int keepFd, char *out, int outSize)
{
    out[0] = '\0';
    return ZIRKCExecvOut(prog, const_cast<char *const *>(argv), nullptr, keepFd, out, outSize);
}

} // namespace

ISORecord::ISORecord() : confPath_(kConfPath) {}

ISORecord::~ISORecord() = default;

int ISORecord::init(const Section *stored)
{
    const int ret = Record::init(stored);
    if (ret < 0)
        return ret;
    return setType("iso");
}

int ISORecord::init()
{
    const int ret = Record::init();
    if (ret < 0)
        return ret;
    return setType("iso");
}

// Reads an image entry's advanced options into *lift. The only ones an image mount takes
// are "suid" and "dev", each lifting the option of that name that every image mount
// carries, and only for an administrator: anything else, an empty item, or either of the
// two for anybody else is refused (logged, 0x0D00), never dropped. The empty list is none.
bool ISORecord::imageOptions(const char *list, const char *actor, const char *mountPoint,
                             ImageLift *lift)
{
    *lift = ImageLift{};
    if (list == nullptr || *list == '\0')
        return true;
    const bool admin = kova::isAdministrator(actor);
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        const std::string item(p, len);
        if (item == "suid" && admin) {
            lift->suid = true;
        } else if (item == "dev" && admin) {
            lift->dev = true;
        } else {
            if (item == "suid" || item == "dev")
                KLOG("Fail to mount %s: the advanced option \"%s\" is for administrators only, "
                     "and %s is none",
                     mountPoint, item.c_str(), actor ? actor : "");
            else
                KLOG("Fail to mount %s: an image mount takes no advanced option \"%s\" (only "
                     "suid and dev)",
                     mountPoint, item.c_str());
            ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
            *lift = ImageLift{};
            return false;
        }
        if (comma == nullptr)
            return true;
        p = comma + 1;
    }
}

int ISORecord::getOpts(_image_format_ format, char *buf, int size)
{
    return buildOpts(format, buf, size, ImageLift{});
}

int ISORecord::buildOpts(_image_format_ format, char *buf, int size, const ImageLift &lift)
{
    if (buf == nullptr || size < 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));

    // No "loop" option: the source handed to the mount program is the loop device this
    // record bound itself, so that every mount has a device (and superblock) of its own.
    const char *fsType;
    const char *tmpl;
    switch (format) {
    case IMAGE_FORMAT_ISO9660:
        fsType = "iso9660";
        tmpl = "-o ro,utf8,uid=%u,gid=%u,check=relaxed%s%s -t %s";
        break;
    case IMAGE_FORMAT_UDF:
        fsType = "udf";
        tmpl = "-o ro,utf8,uid=%u,gid=%u%s%s -t %s";
        break;
    default: return 0;
    }

    // nosuid,nodev come last, so nothing before them can lift them; only an administrator's
    // own advanced options, for an image nobody else can have changed, leave one out.
    const kova::ActorIds ids = kova::actorIds(getActor());
    const int n = snprintf(buf, static_cast<size_t>(size), tmpl, ids.uid, ids.gid,
                           lift.suid ? "" : ",nosuid", lift.dev ? "" : ",nodev", fsType);
    if (n < 0 || n >= size) {
        // A cut line would lose nosuid,nodev or end in half an option.
        memset(buf, 0, static_cast<size_t>(size));
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    return 0;
}

int ISORecord::openImage(const char *source, const char *actor, const char *mountPoint,
                         bool *trusted)
{
    *trusted = false;
    // The folder first, then the file inside it through that descriptor: what is judged
    // below is the very folder the file was found in, whatever its path names afterwards.
    const char *slash = strrchr(source, '/');
    const std::string folder =
        slash == nullptr ? "." : (slash == source ? "/" : std::string(source, slash));
    const char *name = slash == nullptr ? source : slash + 1;
    const bool admin = kova::isAdministrator(actor);

    // Not blocking: a FIFO in place of an image would hold the open until a writer came.
    // No link is followed in the last part of the path, for anybody: a link in place of
    // the image could point anywhere.
    const int openFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    kova::Fd dirFd;
    kova::Fd fd;
    if (admin) {
        dirFd.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dirFd && *name != '\0')
            fd.reset(openat(dirFd.get(), name, openFlags | O_CLOEXEC));
        if (!fd) {
            KLOG("Fail to mount %s: cannot open the image %s: %m", mountPoint, source);
            ZIRKCErrSet(ZIRKC_ERR_OPEN);
            return -1;
        }
    } else {
        // With the actor's own rights, the folder as the file: an image she may not read
        // is not mounted for her, nor one in a folder she may not search.
        dirFd.reset(KOVAUserOpen(actor, folder.c_str(), O_PATH | O_DIRECTORY));
        char at[kPathBufSize + kova::kProcFdPathSize];
        if (dirFd && *name != '\0' && kova::pinnedPath(dirFd.get(), name, at, sizeof at))
            fd.reset(KOVAUserOpen(actor, at, openFlags));
        if (!fd) {
            KLOG("Fail to mount %s: %s may not read the image %s: %m", mountPoint,
                 actor ? actor : "", source);
            ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
            return -1;
        }
    }
    struct stat st;
    struct stat dirSt;
    const bool statted = fstat(fd.get(), &st) == 0 && fstat(dirFd.get(), &dirSt) == 0;
    dirFd.reset();
    if (!statted || !S_ISREG(st.st_mode)) {
        KLOG("Fail to mount %s: the image %s is not a regular file", mountPoint, source);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        KLOG("Fail to mount %s: cannot use the image %s: %m", mountPoint, source);
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    kova::ActorIds ids{};
    const bool known = kova::accountIds(actor, &ids);
    *trusted = onlyRootOrActorMayChange(st, known, ids.uid) &&
               onlyRootOrActorMayChange(dirSt, known, ids.uid);
    return fd.release();
}

int ISORecord::runMount(_image_format_ format, const ImageLift &lift, const char *dev,
                        const MountTarget &target, const char *mountPoint, char *out, int outSize)
{
    out[0] = '\0';
    char opts[kOptsBufSize];
    if (buildOpts(format, opts, sizeof opts, lift) != 0) {
        KLOG("Fail to build the mount options of %s[0x%04X]", mountPoint, ZIRKCErrGet());
        return -1;
    }

    // "-c": mount(8) must take the pinned folder as it is, not read the link back into a
    // path that a swapped-in link could redirect.
    const char *argv[kMaxArgs] = {};
    int argc = 0;
    argv[argc++] = kMountProg;
    argv[argc++] = "-c";
    char *save = nullptr;
    for (char *word = strtok_r(opts, " ", &save); word != nullptr;
         word = strtok_r(nullptr, " ", &save)) {
        if (argc >= kMaxArgs - 3) {
            // The fixed templates never come near this; refuse rather than drop words.
            ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
            return -1;
        }
        argv[argc++] = word;
    }
    argv[argc++] = dev;
    argv[argc++] = target.path();
    argv[argc] = nullptr;
    return runQuiet(kMountProg, argv, target.fd(), out, outSize);
}

int ISORecord::mountFormats(const _image_format_ *formats, int count, bool onlyPresent)
{
    // Each value is read once: what is checked is what is used.
    const char *sourceAttr = getSource();
    const char *mountPointAttr = getMountPoint();
    const char *actorAttr = getActor();
    // Refuse once here, so a bad value is logged once and not once per format.
    if (!checkMountArgs(sourceAttr, mountPointAttr))
        return -1;
    char src[kPathBufSize];
    char mnt[kPathBufSize];
    if (kova::formatWhole(src, sizeof src, "%s", sourceAttr) < 0) {
        KLOG("Fail to mount %s: the image path is too long", mountPointAttr);
        return -1;
    }
    if (kova::formatWhole(mnt, sizeof mnt, "%s", mountPointAttr) < 0) {
        KLOG("Fail to mount %s: the mount point is too long", src);
        return -1;
    }
    const std::string actor = actorAttr ? actorAttr : "";
    const char *actorOrNull = actorAttr ? actor.c_str() : nullptr;

    ImageLift asked;
    if (!imageOptions(section.getAttr(kova::keys::kAdvanceOpt), actorOrNull, mnt, &asked))
        return -1;

    MountTarget target(*this);
    if (target.fd() < 0)
        return -1;
    bool trusted = false;
    kova::Fd image(openImage(src, actorOrNull, mnt, &trusted));
    if (!image)
        return -1;

    // What the file holds decides what is tried: no mount attempt for a format that is
    // not there, and nothing bound at all for a file that is no image.
    const int present = kova::readImageFormats(image.get());
    if (present < 0) {
        KLOG("Fail to mount %s: cannot read the image %s: %m", mnt, src);
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    if (present == 0) {
        KLOG("Fail to mount %s: %s is neither an ISO 9660 nor a UDF image", mnt, src);
        ZIRKCErrSet(ZIRKC_ERR_NOT_IMAGE);
        return -1;
    }
    std::vector<_image_format_> tries;
    for (int i = 0; i < count; ++i)
        if (!onlyPresent || (static_cast<unsigned>(present) & formatBit(formats[i])) != 0)
            tries.push_back(formats[i]);

    ImageLift lift;
    if (asked.suid || asked.dev) {
        if (trusted)
            lift = asked;
        else
            KLOG("Mount %s of %s with nosuid,nodev: the image belongs to someone other than "
                 "root or %s, or lies in a folder others may write",
                 src, mnt, actor.c_str());
    }

    char dev[kPathBufSize];
    kova::Fd loop(attachImage(image.release(), src, mnt, dev, sizeof dev));
    if (!loop)
        return -1;

    std::string reasons;
    std::string said;
    int result = -1;
    for (const _image_format_ format : tries) {
        char out[kOutputBufSize];
        result = runMount(format, lift, dev, target, mnt, out, sizeof out);
        const std::string line = kova::outputAsOneLine(out, sizeof out, nullptr);
        if (result == 0) {
            setProgramResult(0, line.c_str(), "");
            break;
        }
        if (!line.empty())
            said += (said.empty() ? "" : " | ") + line;
        reasons += (reasons.empty() ? "" : "; ") + refusalOf(format, result, line);
        setProgramResult(result, said.c_str(), reasons.c_str());
    }
    // A device that nothing mounted frees itself now; a mounted one when it is unmounted.
    loop.reset();
    if (result != 0) {
        KLOG("Fail to mount %s on %s (%d): %s", src, mnt, result,
             said.empty() ? "no message" : said.c_str());
        // A program that ran and refused has a code of its own; one that could not run
        // left the platform's.
        if (result > 0)
            ZIRKCErrSet(ZIRKC_ERR_MOUNT_FAIL);
    }
    return result;
}

int ISORecord::attachImage(int image, const char *source, const char *mountPoint, char *dev,
                           int devSize)
{
    char name[LO_NAME_SIZE];
    snprintf(name, sizeof name, "%s%s", kLoopTag, source);
    const int loop = kovaLoopAttach(image, name, dev, static_cast<size_t>(devSize));
    // The device holds the file now; this descriptor is no longer needed either way.
    close(image);
    if (loop < 0) {
        KLOG("Fail to mount %s: no loop device for the image %s: %m", mountPoint, source);
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    return loop;
}

int ISORecord::mount()
{
    // UDF first: a bridge image holds both, and its UDF side is the whole of it.
    static const _image_format_ kFormats[] = {IMAGE_FORMAT_UDF, IMAGE_FORMAT_ISO9660};
    return mountFormats(kFormats, 2, true) == 0 ? 0 : -1;
}

int ISORecord::imageMount(_image_format_ format)
{
    return mountFormats(&format, 1, false);
}

int ISORecord::umount()
{
    const char *mountPoint = getMountPoint();
    if (mountPoint == nullptr)
        mountPoint = "";

    // The mount standing at the entry's folder, reached through its pinned parent, must be
    // the one the kernel lists there: never a mount that a link or a mount laid over the
    // parent leads to.
    // A loop device this library bound to the entry's image, mounted anywhere: where the
    // way to the folder has changed, the entry's mount may stand there under another name.
    const std::string tag = std::string(kLoopTag) + (getSource() ? getSource() : "");
    const auto isSame = [&tag](const kova::MountInfo &line) {
        struct loop_info64 info;
        memset(&info, 0, sizeof info);
        if (!isLoopDeviceName(line.source.c_str()) ||
            kovaLoopStatus(line.source.c_str(), &info) != 0)
            return false;
        const char *name = reinterpret_cast<const char *>(info.lo_file_name);
        return strncmp(name, tag.c_str(), sizeof info.lo_file_name - 1) == 0;
    };
    kova::PinnedMount mount;
    const int found = mount.find(mountPoint, isSame);
    if (found < 0) {
        if (mount.tableUnreadable()) {
            ZIRKCErrSet(ZIRKC_ERR_OPEN);
            KLOG("Fail to getDev(%s), %m[0x%04X]", mountPoint, ZIRKCErrGet());
        } else {
            ZIRKCErrSet(ZIRKC_ERR_UMOUNT_FAIL);
            KLOG("Fail to unmount %s: %s", mountPoint, mount.reason().c_str());
        }
        setProgramResult(-1, "", mount.reason().c_str());
        return -1;
    }
    if (found == 0)
        return 0;

    // Which file the device holds now: after the unmount it is released only if it still
    // holds that very file (it may have freed itself, or been bound to another image).
    char dev[kPathBufSize];
    if (kova::formatWhole(dev, sizeof dev, "%s", mount.info().source.c_str()) < 0)
        dev[0] = '\0';
    const bool loop = isLoopDeviceName(dev);
    struct loop_info64 before;
    memset(&before, 0, sizeof before);
    const bool bound = loop && kovaLoopStatus(dev, &before) == 0;

    const kova::UnmountOutcome outcome = mount.unmount(false, 0);
    if (outcome == kova::UnmountOutcome::kBusy || outcome == kova::UnmountOutcome::kFailed) {
        ZIRKCErrSet(outcome == kova::UnmountOutcome::kBusy ? ZIRKC_ERR_BUSY_MOUNT
                                                           : ZIRKC_ERR_UMOUNT_FAIL);
        KLOG("Fail to unmount %s: %s", mountPoint, mount.reason().c_str());
        setProgramResult(mount.error() != 0 ? mount.error() : -1, "", mount.reason().c_str());
        return -1;
    }
    setProgramResult(0, "", mount.reason().c_str());
    if (!bound)
        return 0;

    char out[kOutputBufSize];
    struct loop_info64 after;
    memset(&after, 0, sizeof after);
    if (kovaLoopStatus(dev, &after) != 0 || !sameBacking(before, after))
        return 0;
    const char *losetupArgv[] = {kLosetupProg, "-d", dev, nullptr};
    if (runQuiet(kLosetupProg, losetupArgv, -1, out, sizeof out) != 0) {
        // Freed by the kernel meanwhile is what was wanted.
        memset(&after, 0, sizeof after);
        if (kovaLoopStatus(dev, &after) == 0 && sameBacking(before, after))
            KLOG("Fail to release %s of %s: %s", dev, mountPoint,
                 kova::outputAsOneLine(out, sizeof out, nullptr).c_str());
    }
    return 0;
}

int ISORecord::getDev(const char *mountPoint, char *buf, int size)
{
    if (mountPoint == nullptr || buf == nullptr || size <= 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    int result = 0;
    const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
        // Exactly this directory: a prefix would also take /volume1/photo/disc2 for
        // /volume1/photo/disc and release another image's loop device.
        if (entry.dir != mountPoint)
            return true;
        // A cut name could name another device.
        result = kova::formatWhole(buf, static_cast<size_t>(size), "%s", entry.source.c_str()) == 0
                     ? 1
                     : -1;
        return false;
    });
    if (!read) {
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    return result;
}

int ISORecord::query_loop(const char *device, struct loop_info64 *info)
{
    return kovaLoopStatus(device, info) == 0 ? 1 : 0;
}

int ISORecord::getCurrTypeCount()
{
    Conf conf;
    if (ZIRKCFileLock(kConfLock, kConfLockWaitSec) != 0) {
        KLOG("System busy");
        return -1;
    }
    int count = -1;
    if (conf.init(confPath_.c_str()) < 0) {
        KLOG("get mount.conf failed");
    } else {
        // The union of the listed image entries that are mounted and the mounts of loop
        // devices this library bound: a mount made a moment ago by another process counts
        // before anyone saved its entry. One read of the kernel's table.
        std::set<std::string> listed;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            if ((*it)->getType() == MOUNT_TYPE_ISO)
                if (const char *key = (*it)->getKey())
                    listed.insert(key);
        std::set<std::string> images;
        const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
            if (listed.count(entry.dir) != 0) {
                images.insert(entry.dir);
            } else if (isLoopDeviceName(entry.source.c_str())) {
                struct loop_info64 info;
                memset(&info, 0, sizeof info);
                if (kovaLoopStatus(entry.source.c_str(), &info) == 0 && isOurLoop(info))
                    images.insert(entry.dir);
            }
            return true;
        });
        if (read) {
            count = static_cast<int>(images.size());
        } else {
            KLOG("Fail to read the mount table: %m");
        }
    }
    ZIRKCFileUnlock(kConfUnlock);
    return count;
}

int ISORecord::setConfPath(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (strlen(path) >= static_cast<size_t>(kPathBufSize)) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    confPath_ = path;
    return 0;
}

int ISORecord::isReachLimit()
{
    // Without a shell, with the fixed small environment: it prints the first free device.
    char line[kLineBufSize];
    const char *argv[] = {kLosetupProg, "-f", nullptr};
    const int rc = runQuiet(kLosetupProg, argv, -1, line, sizeof line);
    if (rc < 0) {
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return 1;
    }
    // Nothing printed: no free loop device.
    if (rc != 0 || line[0] == '\0')
        return 1;

    const int count = getCurrTypeCount();
    return (count < 0 || count >= kMaxMountedImages) ? 1 : 0;
}
