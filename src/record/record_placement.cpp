// SPDX-License-Identifier: Apache-2.0
/* Record: where a mount point may lie. The checks made when a mount point is set (a volume
 * that holds mounts, a shared folder that accepts them, canonical, no mount below it) and
 * the placement test made before mounting (home folders, a shared folder's root). Its log
 * lines name record.cpp, as every log line of Record does: readers of the log know the
 * library by its four main files. */
#define KLOG_FILE "record.cpp"

#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/klog.h"
#include "base/mount_table.h"
#include "base/pinned_folder.h"
#include "common/platform_records.h"
#include "common/remote_fs.h"
#include "conf/section_keys.h"
#include "kova_platform.h"
#include "record/placement.h"

namespace {

const char kHomesShare[] = "homes";
const char kProtectedHomeFolder[] = "Velmora";
const char kDomainHomePrefix[] = "@DH-";
const char kDirectoryHomePrefix[] = "@LH-";
const size_t kHomePrefixLen = 4;

const size_t kPathBufSize = 4096;

using kova::ShareRecord;
using kova::UserRecord;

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
    for (;;) {
        const int fd = kova::openNoLinks(existing, O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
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
    const kova::ChildAnswer answer =
        kova::runInChild([&text](kova::ChildReply &) { return canonicalOnDisk(text.c_str()); },
                         kova::probeLimitMs());
    if (!answer.answered) {
        KLOG("The folder %s lies on a remote file system that did not answer in time",
             text.c_str());
        ZIRKCErrSet(ZIRKC_ERR_UNREACHABLE);
        return -1;
    }
    return answer.value == 0 ? 0 : refuseNotCanonical();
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

/* The root folder of a shared folder takes no mount: kMountOnShareRoot when `mountPoint` is
 * one, kMountFailed when there is no mount point (0x0D00) or its share cannot be looked up,
 * else kMountDone. */
int shareRootTest(const char *mountPoint)
{
    if (mountPoint == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return Record::kMountFailed;
    }
    char shareName[kPathBufSize];
    char shareRoot[kPathBufSize];
    memset(shareName, 0, sizeof shareName);
    memset(shareRoot, 0, sizeof shareRoot);
    if (KOVAShareNamePathGet(mountPoint, shareName, static_cast<int>(sizeof shareName), shareRoot,
                             static_cast<int>(sizeof shareRoot)) < 0) {
        KLOG("Failed to KOVAShareNamePathGet. [%s][0x%04X]", mountPoint, ZIRKCErrGet());
        return Record::kMountFailed;
    }
    shareRoot[sizeof shareRoot - 1] = '\0';
    if (strcmp(mountPoint, shareRoot) == 0) {
        KLOG("You are trying to mount on [%s]. Cannot remote/iso mount on a shared folder",
             shareRoot);
        return Record::kMountOnShareRoot;
    }
    return Record::kMountDone;
}

/* What the components of a path below the homes share's root name. A local account's home
 * folder is the first component; a domain ("@DH-") or directory ("@LH-") account's is the
 * third, below its realm's folder and a number folder, and its name runs up to a "-". */
struct HomePath {
    enum Kind { kNoHome, kAboveHome, kInHome } kind;
    std::string account; // kInHome: the account whose home folder the path enters
    size_t homeParts;    // kInHome: the components that name that home folder
};

HomePath readHomePath(const std::vector<std::string> &parts)
{
    const std::string &first = parts[0];
    const bool domain = first.compare(0, kHomePrefixLen, kDomainHomePrefix) == 0;
    const bool directory = first.compare(0, kHomePrefixLen, kDirectoryHomePrefix) == 0;
    if (!domain && !directory)
        return {HomePath::kInHome, first, 1};

    if (parts.size() > 1 && !parts[1].empty() && !allDigits(parts[1]))
        return {HomePath::kNoHome, std::string(), 0};
    size_t dash = std::string::npos;
    if (parts.size() > 2) {
        dash = parts[2].find('-');
        if (dash == std::string::npos || dash == 0)
            return {HomePath::kNoHome, std::string(), 0};
    }
    if (parts.size() < 3)
        return {HomePath::kAboveHome, std::string(), 0};
    const std::string realm = first.substr(kHomePrefixLen);
    const std::string name = parts[2].substr(0, dash);
    return {HomePath::kInHome, domain ? realm + "\\" + name : name + "@" + realm, 3};
}

/* A home folder, a folder above one, and a home's "Velmora" folder or anything below it take
 * no mount: kMountOnHomeFolder, kMountOnProtectedFolder, kMountFailed when the account
 * cannot be looked up, else kMountDone (also when the homes share cannot be looked up). */
int homeFolderTest(const char *mountPoint)
{
    std::string rest;
    const int under = IsUnderHomes(mountPoint, rest);
    if (under < 0) {
        // The homes share could not be looked up (logged by IsUnderHomes): no home rule holds.
        KLOG("IsUnderHomes(%s, &home) fail", mountPoint);
        return Record::kMountDone;
    }
    if (under == 0)
        return Record::kMountDone;
    // The homes root itself lies above every home folder.
    if (rest.empty())
        return Record::kMountOnHomeFolder;

    const std::vector<std::string> parts = splitComponents(rest.substr(1));
    const HomePath home = readHomePath(parts);
    if (home.kind == HomePath::kNoHome)
        return Record::kMountDone;
    if (home.kind == HomePath::kAboveHome)
        return Record::kMountOnHomeFolder;

    KOVA_USER *raw = nullptr;
    const int rc = KOVAUserGet(home.account.c_str(), &raw);
    UserRecord user(raw);
    if (rc < 0) {
        if (ZIRKCErrGet() == ZIRKC_ERR_NO_USER)
            return Record::kMountDone;
        KLOG("KOVAUserGet(%s) fail", home.account.c_str());
        return Record::kMountFailed;
    }
    if (!user)
        return Record::kMountDone;

    // A home path shorter than the home root (an ordinary Linux account) is not inside the
    // home tree at all.
    const size_t homeLen = strnlen(user->szHome, sizeof user->szHome);
    if (homeLen < KOVA_HOME_ROOT_LEN)
        return Record::kMountDone;
    const char *homeBelowRoot = user->szHome + KOVA_HOME_ROOT_LEN;
    const size_t homeBelowLen = homeLen - KOVA_HOME_ROOT_LEN;
    if (rest.compare(0, homeBelowLen, homeBelowRoot, homeBelowLen) != 0)
        return Record::kMountDone;

    if (parts.size() == home.homeParts)
        return Record::kMountOnHomeFolder;
    if (parts[home.homeParts] == kProtectedHomeFolder)
        return Record::kMountOnProtectedFolder;
    return Record::kMountDone;
}

} // namespace

namespace kova {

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

} // namespace kova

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
    const int below = kova::mountLiesBelow(folder);
    if (below != 0) {
        ZIRKCErrSet(below < 0 ? ZIRKC_ERR_OPEN : ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    return section.setMountPoint(path) < 0 ? -1 : 0;
}

int Record::isMountPointValid(bool skipShareRootTest)
{
    const char *mountPoint = section.getAttr(kova::keys::kMountPoint);

    // The stored text must still be the folder the kernel will mount on.
    if (mountPoint != nullptr && checkCanonicalMountPoint(mountPoint, false) < 0)
        return kMountFailed;
    if (!skipShareRootTest) {
        const int root = shareRootTest(mountPoint);
        if (root != kMountDone)
            return root;
    }
    if (mountPoint == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return kMountDone;
    }
    return homeFolderTest(mountPoint);
}
