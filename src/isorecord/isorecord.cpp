#include "isorecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "common/klog.h"
#include "common/mount_table.h"
#include "mount_conf.h"
#include "kova_platform.h"

namespace {

const char kMountProg[] = "/bin/mount";
const char kUmountProg[] = "/bin/umount";
const char kLosetupProg[] = "/sbin/losetup";
const char kConfPath[] = "/usr/kova/etc/mount.conf";
const char kFreeLoopCommand[] = "/sbin/losetup -f";

const unsigned int kConfLock = 0x2000005;
const unsigned int kConfUnlock = 0x2000000;
const int kConfLockWaitSec = 5;

// A 17th mounted image is refused, a 16th is not.
const int kMaxMountedImages = 16;

// The IDs that the image's files get when the actor's account cannot be read.
const unsigned kFallbackUid = 1024;
const unsigned kFallbackGid = 100;

const int kPathBufSize = 4096;
const int kOptsBufSize = 4096;
const int kMaxArgs = 64;
const int kLineBufSize = 1024;

// Options every mount made for an ordinary user carries, after all others, as user mounts
// do on Linux: an image from anywhere must not bring set-user-ID programs or device nodes.
const char kUserMountOpts[] = ",nosuid,nodev";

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

// Copies text into a buffer of size bytes; false (0x0100) when it does not fit whole.
bool copyWhole(char *buf, int size, const char *text)
{
    const int n = snprintf(buf, static_cast<size_t>(size), "%s", text);
    if (n < 0 || n >= size) {
        memset(buf, 0, static_cast<size_t>(size));
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return false;
    }
    return true;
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

} // namespace

ISORecord::ISORecord() = default;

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

int ISORecord::mount()
{
    // Refuse once here, so a bad value is logged once and not once per format.
    if (!checkMountArgs(getSource(), getMountPoint()))
        return -1;
    if (imageMount(IMAGE_FORMAT_UDF) == 0)
        return 0;
    if (imageMount(IMAGE_FORMAT_ISO9660) == 0)
        return 0;
    return -1;
}

int ISORecord::getOpts(_image_format_ format, char *buf, int size)
{
    if (buf == nullptr || size < 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));

    const char *fsType;
    const char *tmpl;
    switch (format) {
    case IMAGE_FORMAT_ISO9660:
        fsType = "iso9660";
        tmpl = "-o ro,loop,utf8,uid=%u,gid=%u,check=relaxed%s -t %s";
        break;
    case IMAGE_FORMAT_UDF:
        fsType = "udf";
        tmpl = "-o ro,loop,utf8,uid=%u,gid=%u%s -t %s";
        break;
    default:
        return 0;
    }

    const char *actor = getActor();
    unsigned uid = kFallbackUid;
    unsigned gid = kFallbackGid;
    KOVA_USER *user = nullptr;
    if (actor != nullptr && KOVAUserGet(actor, &user) >= 0 && user != nullptr) {
        uid = static_cast<unsigned>(user->uid);
        gid = static_cast<unsigned>(user->gid);
    }
    KOVAUserFree(user);

    // Anything but a clear "is an administrator" (no actor, an error) counts as a user.
    const bool admin = actor != nullptr && ZIRKGroupIsAdminGroupMem(actor, 0) == 1;

    const int n = snprintf(buf, static_cast<size_t>(size), tmpl, uid, gid,
                           admin ? "" : kUserMountOpts, fsType);
    if (n < 0 || n >= size) {
        // A cut line would lose nosuid,nodev or end in half an option.
        memset(buf, 0, static_cast<size_t>(size));
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    return 0;
}

int ISORecord::imageMount(_image_format_ format)
{
    const char *source = getSource();
    const char *mountPoint = getMountPoint();
    if (!checkMountArgs(source, mountPoint))
        return -1;

    char src[kPathBufSize];
    char mnt[kPathBufSize];
    if (!copyWhole(src, sizeof src, source)) {
        KLOG("Fail to mount %s: the image path is too long", mountPoint);
        return -1;
    }
    if (!copyWhole(mnt, sizeof mnt, mountPoint)) {
        KLOG("Fail to mount %s: the mount point is too long", source);
        return -1;
    }

    char opts[kOptsBufSize];
    if (getOpts(format, opts, sizeof opts) != 0) {
        KLOG("Fail to build the mount options of %s[0x%04X]", mnt, ZIRKCErrGet());
        return -1;
    }

    char *argv[kMaxArgs] = {};
    int argc = 0;
    argv[argc++] = const_cast<char *>(kMountProg);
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
    argv[argc++] = src;
    argv[argc++] = mnt;
    argv[argc] = nullptr;

    return ZIRKCExecv(kMountProg, argv, 1);
}

int ISORecord::umount()
{
    const char *mountPoint = getMountPoint();
    if (mountPoint == nullptr)
        mountPoint = "";

    char dev[kPathBufSize];
    memset(dev, 0, sizeof dev);
    const int found = getDev(mountPoint, dev, sizeof dev);
    if (found < 0) {
        KLOG("Fail to getDev(%s), %m[0x%04X]", mountPoint, ZIRKCErrGet());
        return -1;
    }
    if (found == 0)
        return 0;

    if (ZIRKCExec(kUmountProg, "-f", mountPoint, nullptr) != 0)
        return -1;

    // Something other than a loop device mounted there has nothing to release, and
    // losetup -d must never be handed an empty word or something else.
    if (isLoopDeviceName(dev))
        ZIRKCExec(kLosetupProg, "-d", dev, nullptr);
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
    const bool read = kova::forEachMount([&](const struct mntent &entry) {
        // Exactly this directory: a prefix would also take /volume1/photo/disc2 for
        // /volume1/photo/disc and release another image's loop device.
        if (strcmp(entry.mnt_dir, mountPoint) != 0)
            return true;
        // A cut name could name another device.
        result = copyWhole(buf, size, entry.mnt_fsname) ? 1 : -1;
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
    if (device == nullptr || info == nullptr)
        return 0;
    const int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const int ret = ioctl(fd, LOOP_GET_STATUS64, info);
    close(fd);
    return ret == 0 ? 1 : 0;
}

int ISORecord::getCurrTypeCount()
{
    Conf conf;
    if (ZIRKCFileLock(kConfLock, kConfLockWaitSec) != 0) {
        KLOG("System busy");
        return -1;
    }
    int count;
    if (conf.init(kConfPath) < 0) {
        KLOG("get mount.conf failed");
        count = -1;
    } else {
        count = conf.typeCount(MOUNT_TYPE_ISO);
    }
    ZIRKCFileUnlock(kConfUnlock);
    return count;
}

int ISORecord::isReachLimit()
{
    FILE *pipe = popen(kFreeLoopCommand, "r");
    if (pipe == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return 1;
    }
    char line[kLineBufSize];
    const bool haveFree = fgets(line, sizeof line, pipe) != nullptr;
    // Closed before counting: the count may wait for the configuration lock.
    pclose(pipe);
    if (!haveFree)
        return 1;

    const int count = getCurrTypeCount();
    return (count < 0 || count >= kMaxMountedImages) ? 1 : 0;
}
