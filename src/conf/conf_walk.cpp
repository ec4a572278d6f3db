// SPDX-License-Identifier: Apache-2.0
/* Conf: the operations that walk many entries (start-up, bulk, by volume, by actor, a
 * privilege change) and the records they make for the entries: every place where the
 * configuration creates an image or a remote record. Its log lines name mount_conf.cpp, as
 * every log line of Conf does: readers of the log know the library by its four main files. */
#define KLOG_FILE "mount_conf.cpp"

#include "mount_conf.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "base/klog.h"
#include "base/mount_point.h"
#include "cifsrecord.h"
#include "common/actor.h"
#include "conf/section_keys.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "record.h"

// Optional: the platform's own readings of the mount table share a copy while held, or go
// through the walk's own copy while it is lent; its account lookups are kept while held.
extern "C" int KOVAFSMountTableShare(int hold) __attribute__((weak));
extern "C" int KOVAFSMountTableLend(KOVA_MOUNT_READ read, void *readerCtx) __attribute__((weak));
extern "C" int KOVAUserLookupShare(int hold) __attribute__((weak));

namespace {

const char kNotifyProgram[] = "/usr/kova/bin/kovapelnotify";
const char kNotifyRecipient[] = "@administrators";
const char kNotifyTitle[] = "Auto-mount";
const char kNotifyText[] = "Unable to mount all folders automatically.";

/* The walk's reading of the mount table as the platform's lent reader: the library's shared
 * copy, current at every call. */
int readSharedTable(void *, KOVA_MOUNT_VISIT visit, void *visitCtx)
{
    try {
        const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
            return visit(visitCtx, entry.source.c_str(), entry.dir.c_str(), entry.type.c_str(),
                         entry.options.c_str()) != 0;
        });
        return read ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

/* What a walk holds while it runs: one shared reading of the kernel's mount table for every
 * check of the library, lent to the platform for its own checks (or, lacking that, one
 * reading of its own) where it offers that, and the platform's account lookups kept for the
 * walk where it offers that. */
class WalkTableShare {
public:
    WalkTableShare()
    {
        if (KOVAFSMountTableShare != nullptr)
            KOVAFSMountTableShare(1);
        if (KOVAFSMountTableLend != nullptr)
            KOVAFSMountTableLend(readSharedTable, nullptr);
        if (KOVAUserLookupShare != nullptr)
            KOVAUserLookupShare(1);
    }
    ~WalkTableShare()
    {
        if (KOVAUserLookupShare != nullptr)
            KOVAUserLookupShare(0);
        if (KOVAFSMountTableLend != nullptr)
            KOVAFSMountTableLend(nullptr, nullptr);
        if (KOVAFSMountTableShare != nullptr)
            KOVAFSMountTableShare(0);
    }
    WalkTableShare(const WalkTableShare &) = delete;
    WalkTableShare &operator=(const WalkTableShare &) = delete;

private:
    const kova::MountTableShare library_;
};

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;

/* Copies the status the record ended with into the listed entry. */
void copyStatusBack(Section *listed, const Record *record)
{
    listed->setStatus(record->getSection()->getStatus());
}

/* The record for a listed entry, initialised from it; null when the entry's kind has no
 * record or init fails (the record is then already deleted). `made` tells which. An image
 * record counts mounted images in `confPath`, the file this configuration was loaded from
 * (empty: the appliance's file); a path it refuses fails the record like a failed init. */
RecordPtr recordFor(const Section *listed, const std::string &confPath, bool *made)
{
    RecordPtr record(Conf::createRecord(listed));
    *made = record != nullptr;
    if (record && record->init(listed) < 0)
        record.reset();
    if (record && !confPath.empty())
        if (ISORecord *image = dynamic_cast<ISORecord *>(record.get()))
            if (image->setConfPath(confPath.c_str()) < 0)
                record.reset();
    return record;
}

/* Whether a walk may mount the entry: one mounted already is left to doMount (which counts
 * it as connected without running anything); any other must pass the placement checks.
 * When it fails them its listed status becomes "fail". `mounted` is read once for the whole
 * walk; a table that cannot be read lists nothing, so every entry is then checked. */
bool placementAllows(Section *listed, Record &record, const kova::MountedDirs &mounted)
{
    const char *mountPoint = record.getMountPoint();
    if (mountPoint != nullptr && mounted.has(mountPoint))
        return true;
    if (Conf::checkPlacement(&record) == 0)
        return true;
    listed->setStatus(MOUNT_STATUS_FAIL);
    return false;
}

/* The server of a remote record in lower case; empty for any other record or a source
 * that names none. */
std::string serverOf(Record &record)
{
    CIFSRecord *remote = dynamic_cast<CIFSRecord *>(&record);
    if (remote == nullptr)
        return std::string();
    char host[1024];
    char share[4096];
    if (remote->getIpShare(host, sizeof host, share, sizeof share) < 0)
        return std::string();
    std::string server(host);
    for (char &c : server)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return server;
}

/* Whether a failed remote mount says that its server does not answer: the program found it
 * unreachable, or did not finish within its bound. */
bool serverSilent(int result, int code)
{
#ifdef ZIRKC_ERR_UNREACHABLE
    if (code == ZIRKC_ERR_UNREACHABLE)
        return true;
#endif
    return result == -4 || code == ZIRKC_ERR_EXEC;
}

/* Where the platform places a mount point: 1 on `volume`, 0 on another volume, -1 when it
 * places it on none. */
int volumeMatch(const char *mountPoint, const char *volume)
{
    char buf[KOVA_VOLUME_PATH_EX_SIZE];
    memset(buf, 0, sizeof buf);
    if (VolumePathParseEx(mountPoint ? mountPoint : "", buf) < 0)
        return -1;
    const size_t volumeLen = strlen(volume);
    return strnlen(buf, sizeof buf) == volumeLen && memcmp(buf, volume, volumeLen) == 0 ? 1 : 0;
}

/* Unmounts the entry at `position` and drops it. The entry just unmounted is the one
 * dropped, even when another listed entry carries the same key or its name differs from
 * its mount point; nothing else in the list is touched, so a walk's next position stays
 * valid. An entry of a kind no record handles (NFS) cannot be unmounted here: with
 * dropWithoutRecord it is dropped as the bulk walks drop it, else it is a failure. 0 or -1;
 * after -1 the entry stays with its status. Only when the kind's unmount itself succeeded
 * and a later step failed (recording the status), and the kernel no longer lists the
 * folder, is it dropped all the same (-1 still), never kept as "connected" on a folder
 * that is not mounted. A refused unmount never drops the entry: its mount may live on
 * where the table no longer lists the stored path (a folder renamed above it). */
int umountAt(Conf &conf, std::list<Section *>::iterator position, bool dropWithoutRecord)
{
    bool made = false;
    RecordPtr record = recordFor(*position, std::string(), &made);
    if (!made && dropWithoutRecord)
        return conf.rmSection(position);
    if (!record)
        return -1;
    if (record->doUmount() < 0) {
        // The kinds give every failed unmount a non-zero program status.
        if (record->getProgramStatus() != 0)
            return -1;
        const char *mountPoint = record->getMountPoint();
        if (mountPoint != nullptr && kova::isMountedAt(mountPoint) == 0)
            conf.rmSection(position);
        return -1;
    }
    return conf.rmSection(position);
}

} // namespace

Record *Conf::createRecord(const Section *section)
{
    Record *record = nullptr;
    switch (section != nullptr ? section->getType() : MOUNT_TYPE_UNKNOWN) {
    case MOUNT_TYPE_ISO: record = new (std::nothrow) ISORecord(); break;
    case MOUNT_TYPE_CIFS: record = new (std::nothrow) CIFSRecord(); break;
    default: ZIRKCErrSet(ZIRKC_ERR_BAD_ARG); return nullptr;
    }
    if (record == nullptr)
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
    return record;
}

Record *Conf::recordOf(const Section *section, bool *handled) const
{
    bool made = false;
    RecordPtr record = recordFor(section, confPath_, &made);
    if (handled != nullptr)
        *handled = made;
    if (!made)
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
    return record.release();
}

int Conf::checkPlacement(Record *record)
{
    if (record == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const char *stored = record->getMountPoint();
    if (stored == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // A copy: setMountPoint stores its argument over the text it is given.
    const std::string mountPoint(stored);
    if (record->setMountPoint(mountPoint.c_str()) < 0) {
        KLOG("Fail to mount. The mount point %s is not a place for a mount[0x%04X]",
             mountPoint.c_str(), ZIRKCErrGet());
        return -1;
    }
    // setMountPoint accepts a caller's final "/" and stores the path without it; a stored
    // text that it would change is not the folder the kernel would list.
    const char *now = record->getMountPoint();
    if (now == nullptr || mountPoint != now) {
        KLOG("Fail to mount. The mount point %s is not canonical", mountPoint.c_str());
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    return 0;
}

int Conf::mountAll(bool atBoot, _mount_type_ selector)
{
    // Every check of the walk reads the kernel's table through one shared copy.
    const WalkTableShare tableShare;
    int attempts = 0;
    int successes = 0;
    kova::MountedDirs mounted;
    mounted.load();
    std::unordered_set<std::string> silentServers;
    for (auto it = sections.begin(); it != sections.end();) {
        auto next = std::next(it);
        Section *listed = *it;

        if (atBoot && listed->isAutoMount() == 0 && listed->isMounted() == 0) {
            rmSection(it);
            it = next;
            continue;
        }
        if (listed->isBelongType(selector) == 0) {
            it = next;
            continue;
        }

        ++attempts;
        bool made = false;
        RecordPtr record = recordFor(listed, confPath_, &made);
        if (!made) {
            // No kind of record can handle this entry: it is dropped.
            rmSection(it);
            it = next;
            continue;
        }
        if (!record) {
            it = next;
            continue;
        }

        const _mount_status_ before = record->getSection()->getStatus();
        if (!placementAllows(listed, *record, mounted)) {
            if (before == MOUNT_STATUS_CONNECTED) {
                const char *mountPoint = record->getMountPoint();
                ZIRKKovaIndexAdd(mountPoint ? mountPoint : "", ZIRK_INDEX_OP_REMOVE);
            }
            it = next;
            continue;
        }
        // One try per server: once a server did not answer, its other entries wait for the
        // watcher instead of each waiting out the same silence.
        const std::string server = serverOf(*record);
        if (!server.empty() && silentServers.count(server) != 0 && record->isMounted() == 0) {
            const char *mountPoint = record->getMountPoint();
            KLOG("Fail to mount %s: its server %s did not answer a try of this walk",
                 mountPoint ? mountPoint : "", server.c_str());
            if (before == MOUNT_STATUS_CONNECTED)
                ZIRKKovaIndexAdd(mountPoint ? mountPoint : "", ZIRK_INDEX_OP_REMOVE);
            listed->setStatus(MOUNT_STATUS_FAIL);
            it = next;
            continue;
        }
        ZIRKCErrSet(ZIRKC_ERR_NONE);
        const int result = record->doMount(false, atBoot);
        if (result >= 0) {
            ++successes;
        } else {
            if (!server.empty() && serverSilent(result, ZIRKCErrGet()))
                silentServers.insert(server);
            if (before == MOUNT_STATUS_CONNECTED) {
                const char *mountPoint = record->getMountPoint();
                ZIRKKovaIndexAdd(mountPoint ? mountPoint : "", ZIRK_INDEX_OP_REMOVE);
            }
        }
        copyStatusBack(listed, record.get());
        it = next;
    }

    if (successes < attempts)
        ZIRKCExec(kNotifyProgram, kNotifyRecipient, kNotifyTitle, kNotifyText,
                  static_cast<char *>(nullptr));
    return 0;
}

int Conf::umountAll(_mount_type_ selector)
{
    // Every check of the walk reads the kernel's table through one shared copy.
    const WalkTableShare tableShare;
    for (auto it = sections.begin(); it != sections.end();) {
        auto next = std::next(it);
        Section *listed = *it;
        if (listed->isBelongType(selector) == 0) {
            it = next;
            continue;
        }
        bool made = false;
        RecordPtr record = recordFor(listed, confPath_, &made);
        if (!made) {
            rmSection(it);
        } else if (record) {
            record->doUmount();
            copyStatusBack(listed, record.get());
        }
        it = next;
    }
    return 0;
}

int Conf::remountOne(const char *key)
{
    const WalkTableShare tableShare;
    if (key == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    Section *listed = getSection(key);
    if (listed == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_FOUND);
        return -1;
    }
    bool made = false;
    RecordPtr record = recordFor(listed, confPath_, &made);
    if (!record)
        return -1;

    const _mount_status_ before = record->getSection()->getStatus();
    if (record->doUmount() < 0)
        return -1;
    // Checked once unmounted: the entry's own mount is then out of the way, and a stored
    // entry that fails the checks stays unmounted.
    if (checkPlacement(record.get()) == 0 && record->doMount(true, false) >= 0) {
        copyStatusBack(listed, record.get());
        return 0;
    }
    if (before == MOUNT_STATUS_CONNECTED) {
        const char *mountPoint = record->getMountPoint();
        ZIRKKovaIndexAdd(mountPoint ? mountPoint : "", ZIRK_INDEX_OP_REMOVE);
    }
    // The entry is unmounted now: its listed status must not go on saying "connected".
    // doMount wrote why it failed ("fail", or "fail_reach_limit" for a limit).
    _mount_status_ failed = record->getSection()->getStatus();
    if (failed != MOUNT_STATUS_FAIL_REACH_LIMIT)
        failed = MOUNT_STATUS_FAIL;
    listed->setStatus(failed);
    return -1;
}

int Conf::umountOne(const char *key)
{
    const WalkTableShare tableShare;
    if (key == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        const char *own = (*it)->getKey();
        if (own != nullptr && strcmp(own, key) == 0)
            return umountAt(*this, it, false);
    }
    ZIRKCErrSet(ZIRKC_ERR_NOT_FOUND);
    return -1;
}

int Conf::mountUmountOnVolume(const char *volume, bool mount)
{
    const WalkTableShare tableShare;
    if (volume == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    kova::MountedDirs mounted;
    if (mount && !sections.empty())
        mounted.load();
    for (Section *listed : sections) {
        bool made = false;
        RecordPtr record = recordFor(listed, confPath_, &made);
        if (!record)
            continue;

        const int onVolume = volumeMatch(record->getMountPoint(), volume);
        if (onVolume < 0)
            continue;
        if (onVolume == 1) {
            if (!mount)
                record->doUmount();
            else if (!placementAllows(listed, *record, mounted))
                continue;
            else
                record->doMount(true, false);
        }
        copyStatusBack(listed, record.get());
    }
    return 0;
}

int Conf::isOnVolume(const Section *section, const char *volume)
{
    if (section == nullptr || volume == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const RecordPtr record(createRecord(section));
    if (!record)
        return 0;
    const char *mountPoint = section->getKey();
    return mountPoint != nullptr && volumeMatch(mountPoint, volume) == 1 ? 1 : 0;
}

int Conf::setPrivilege(const char *user, _TAG_KOVAMNT_PRIVILEGE privilege)
{
    if (user == nullptr || strcmp(user, kova::keys::kEveryone) != 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }

    if (privilege.canMountIso == 0) {
        if (umountByActor(MOUNT_TYPE_ISO, kova::keys::kEveryone) < 0) {
            KLOG("umountByActor(iso, %s) fail", user);
            return -1;
        }
        if (setGeneral(kova::keys::kIsoAdminOnly, "yes") < 0)
            return -1;
    } else if (setGeneral(kova::keys::kIsoAdminOnly, "no") < 0) {
        return -1;
    }

    if (privilege.canMountRemote == 0) {
        if (umountByActor(MOUNT_TYPE_ALL_REMOTE, kova::keys::kEveryone) < 0) {
            KLOG("umountByActor(remote, %s) fail", user);
            return -1;
        }
        if (setGeneral(kova::keys::kRemoteAdminOnly, "yes") < 0)
            return -1;
    } else if (setGeneral(kova::keys::kRemoteAdminOnly, "no") < 0) {
        return -1;
    }
    return 0;
}

int Conf::umountByActor(_mount_type_ selector, const char *actor)
{
    const WalkTableShare tableShare;
    if (actor == nullptr || strcmp(actor, kova::keys::kEveryone) != 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    int result = 0;
    for (auto it = sections.begin(); it != sections.end();) {
        auto next = std::next(it);
        Section *listed = *it;
        if (listed->isBelongType(selector) == 0 ||
            kova::isAdministrator(listed->getAttr(kova::keys::kActor)) ||
            listed->getKey() == nullptr) {
            it = next;
            continue;
        }
        // Only the entry at this position may be removed, so `next` stays valid. An entry
        // no record kind handles is dropped, as the bulk walks drop it: a tightening must
        // not fail for as long as such an entry is listed.
        if (umountAt(*this, it, true) < 0)
            result = -1;
        it = next;
    }
    return result;
}
