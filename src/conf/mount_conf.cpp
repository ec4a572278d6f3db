/* Conf: the mount configuration in memory, its loading and saving, the general settings
 * and the privilege settings; the walks over many entries are in conf_walk.cpp. */
#include "mount_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/klog.h"
#include "base/mount_table.h"
#include "common/platform_records.h"
#include "conf/section_keys.h"
#include "kova_platform.h"
#include "record.h"

namespace {

const size_t kPathBufSize = 4096;

/* Closes a descriptor without losing the errno of an earlier failure. */
void closeKeepErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

/* Flushes a file (or folder) to disk. 0, or -1 with errno set. */
int syncPath(const char *path, int flags)
{
    const int fd = open(path, flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fsync(fd) < 0) {
        closeKeepErrno(fd);
        return -1;
    }
    return close(fd) < 0 && errno != EINTR ? -1 : 0;
}

/* The folder that holds `path` ("." for a bare file name). */
std::string folderOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

/* The temporary file of a save is always a file this call created: a leftover of the same
 * name (an earlier process with the same pid, or a planted link) is removed, never
 * appended to, truncated in place or followed. 0, or -1 with the error code recorded. */
int createTempFile(const char *tempName)
{
    if (unlink(tempName) < 0 && errno != ENOENT) {
        KLOG("Fail to remove the leftover %s: %m", tempName);
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    const int fd = open(tempName, O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, 0600);
    if (fd < 0) {
        KLOG("Fail to create %s: %m", tempName);
        ZIRKCErrSet(ZIRKC_ERR_OPEN);
        return -1;
    }
    if (close(fd) < 0 && errno != EINTR) {
        KLOG("Fail to close %s: %m", tempName);
        unlink(tempName);
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    return 0;
}

} // namespace

Conf::Conf() : general(nullptr) {}

Conf::~Conf()
{
    for (Section *section : sections)
        delete section;
    sections.clear();
    delete general;
}

namespace {

/* How often a load is tried again when the file was replaced while it was read. */
const int kLoadAttempts = 8;

/* The state of the file at a path. Every save replaces the file by a rename, which gives
 * the path another inode or at least a later change time: equal states before and after
 * reading every section mean that all of them came from one version of the file. */
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim = {0, 0};
    struct timespec ctim = {0, 0};

    explicit FileState(const char *path)
    {
        struct stat st;
        if (stat(path, &st) != 0)
            return;
        exists = true;
        dev = st.st_dev;
        ino = st.st_ino;
        size = st.st_size;
        mtim = st.st_mtim;
        ctim = st.st_ctim;
    }
    bool operator==(const FileState &o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
               ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
    }
};

/* Sections read by one pass over the file; owns them until they are handed to a Conf. */
struct LoadedSections {
    std::list<Section *> entries;
    Section *general = nullptr;

    LoadedSections() = default;
    LoadedSections(const LoadedSections &) = delete;
    LoadedSections &operator=(const LoadedSections &) = delete;
    ~LoadedSections()
    {
        for (Section *s : entries)
            delete s;
        delete general;
    }
};

/* Reads every section of the file in file order; 0, or -1 with the platform's error code
 * (what was read before the failure stays in `out`). A missing file has no sections. */
int readSections(const char *path, LoadedSections &out)
{
    kova::ListRecord names(ZIRKCSzListAlloc(1024));
    if (!names)
        return -1;

    int count = kova::withListHandle(
        names, [&](ZIRKCSzList **handle) { return ZIRKCFileEnumSection(path, handle); });
    if (count < 0) {
        if (ZIRKCErrGet() != ZIRKC_ERR_OPEN)
            return -1;
        count = 0;
    }

    for (int i = 0; i < count; ++i) {
        const char *name = ZIRKCSzListGet(names.get(), i);
        if (name == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_IO);
            return -1;
        }
        Section *section = new (std::nothrow) Section();
        if (section == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        if (section->initSection(path, name) < 0) {
            delete section;
            return -1;
        }
        if (strcmp(name, kova::keys::kGeneralSection) == 0) {
            // A file with two "general" sections: the later one wins, the earlier is freed.
            delete out.general;
            out.general = section;
        } else {
            out.entries.push_back(section);
        }
    }
    return 0;
}

} // namespace

int Conf::init(const char *path)
{
    if (path == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    confPath_ = path;

    // The sections are listed first and then fetched one by one; a save that replaces the
    // file in between would give a configuration the file never held (the general section
    // of one save, entries of another). Such a pass is thrown away and the file read again.
    for (int attempt = 1;; ++attempt) {
        const FileState before(path);
        LoadedSections loaded;
        const int rc = readSections(path, loaded);
        const int code = ZIRKCErrGet();
        if (!(FileState(path) == before)) {
            if (attempt < kLoadAttempts)
                continue;
            KLOG("%s kept changing while it was read", path);
            ZIRKCErrSet(ZIRKC_ERR_BUSY);
            return -1;
        }
        sections.splice(sections.end(), loaded.entries);
        if (loaded.general != nullptr) {
            delete general;
            general = loaded.general;
            loaded.general = nullptr;
        }
        if (rc < 0) {
            ZIRKCErrSet(code);
            return -1;
        }
        break;
    }

    if (general == nullptr) {
        Section *created = new (std::nothrow) Section();
        if (created == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        general = created;
        if (general->initSection(kova::keys::kGeneralSection) < 0)
            return -1;
        // The defaults are what getPrivilege computes for nobody in particular on a
        // general section without the keys, stored as setPrivilege would store them.
        // Nothing is unmounted for them (an empty list has no entries; with entries both
        // become "no", which tightens nothing), so they are stored without the walk.
        const char *adminOnly = sections.empty() ? "yes" : "no";
        if (setGeneral(kova::keys::kIsoAdminOnly, adminOnly) < 0 ||
            setGeneral(kova::keys::kRemoteAdminOnly, adminOnly) < 0)
            KLOG("setPrivilege(%s) fail", kova::keys::kEveryone);
    }
    return 0;
}

int Conf::dumpToFile(const char *path) const
{
    if (path == nullptr) {
        KLOG("Invaild Argument (%s)=[%d]\n", "__null != szFilename", 0);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }

    // A name that does not fit is refused: a cut name could be the path itself.
    char tempName[kPathBufSize];
    const int needed = snprintf(tempName, sizeof tempName, "%s.%d", path,
                                static_cast<int>(getpid()));
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof tempName) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }

    if (general == nullptr) {
        unlink(tempName);
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (createTempFile(tempName) < 0)
        return -1;

    if (ZIRKCFileAddSection(tempName, kova::keys::kGeneralSection, general->getDatas(), 0) < 0) {
        KLOG("Fail to ZIRKCFileAddSection(%s, %s)[0x%04X]", path, kova::keys::kGeneralSection, ZIRKCErrGet());
        unlink(tempName);
        return -1;
    }
    for (const Section *section : sections) {
        // An entry without a mount point keeps the name it was read under; one with
        // neither cannot be written as a section and is left out.
        const char *name = section->getKey();
        if (name == nullptr)
            name = section->getSecName();
        if (name == nullptr || name[0] == '\0')
            continue;
        if (ZIRKCFileAddSection(tempName, name, section->getDatas(), 0) < 0) {
            KLOG("Fail to ZIRKCFileAddSection(%s, %s)[0x%04X]", path, name, ZIRKCErrGet());
            unlink(tempName);
            return -1;
        }
    }

    // The new content must be on disk before its name replaces the old file, or a crash
    // could leave an empty or partial file under the path.
    if (syncPath(tempName, O_NOFOLLOW) < 0) {
        KLOG("Fail to flush %s: %m", tempName);
        unlink(tempName);
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    if (rename(tempName, path) < 0) {
        KLOG("rename %s %s failed", tempName, path);
        unlink(tempName);
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    // The rename itself lives in the folder; until the folder is flushed a crash may bring
    // back the old file. File systems that cannot flush a folder say EINVAL.
    const std::string folder = folderOf(path);
    if (syncPath(folder.c_str(), O_DIRECTORY) < 0 && errno != EINVAL) {
        KLOG("Fail to flush the folder %s: %m", folder.c_str());
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    return 0;
}

const char *Conf::getGeneral(const char *key, const char *fallback) const
{
    if (key == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return nullptr;
    }
    if (general == nullptr)
        return fallback;
    const char *value = general->getAttr(key);
    return value != nullptr ? value : fallback;
}

int Conf::setGeneral(const char *key, const char *value)
{
    if (key == nullptr || value == nullptr || general == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return general->setAttr(key, value) < 0 ? -1 : 0;
}

Section *Conf::getSection(std::string key) const
{
    for (Section *section : sections) {
        const char *own = section->getKey();
        if (own != nullptr && key == own)
            return section;
    }
    return nullptr;
}

void Conf::addSection(Section *section)
{
    sections.push_back(section);
}

int Conf::addSection(const Record *record)
{
    if (record == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const std::string key = record->getSecName();
    if (getSection(key) != nullptr)
        rmSection(key);

    Section *section = new (std::nothrow) Section();
    if (section == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }
    if (section->initSection(key.c_str()) < 0 || record->getSection()->copyTo(*section) < 0) {
        delete section;
        return -1;
    }
    sections.push_back(section);
    return 0;
}

int Conf::rmSection(std::string key)
{
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        const char *own = (*it) ? (*it)->getKey() : nullptr;
        if (own != nullptr && key == own)
            return rmSection(it);
    }
    return 0;
}

int Conf::rmSection(std::list<Section *>::iterator position)
{
    delete *position;
    sections.erase(position);
    return 0;
}

int Conf::rmSectionsByType(_mount_type_ type)
{
    for (auto it = sections.begin(); it != sections.end();) {
        auto next = std::next(it);
        if ((*it)->getType() == type)
            rmSection(it);
        it = next;
    }
    return 0;
}

int Conf::typeCount(_mount_type_ type)
{
    // Each wanted mount point with the number of entries that carry it. The views point
    // into the entries' tables, which nothing changes during the count.
    std::unordered_map<std::string_view, int> wanted;
    for (const Section *section : sections)
        if (section->getType() == type)
            if (const char *key = section->getKey())
                ++wanted[key];
    if (wanted.empty())
        return 0;

    // One read of the table for the whole count: reading it per entry would cost a full
    // table read for every listed entry.
    int count = 0;
    kova::forEachMount([&](const kova::MountEntry &entry) {
        auto found = wanted.find(entry.dir);
        if (found != wanted.end()) {
            // A folder listed twice (stacked mounts) still counts its entries once.
            count += found->second;
            found->second = 0;
        }
        return true;
    });
    return count;
}

Conf::const_iterator Conf::getSectionBegin() const
{
    return sections.begin();
}

Conf::const_iterator Conf::getSectionEnd() const
{
    return sections.end();
}

void Conf::dump() const
{
    for (const Section *section : sections)
        section->dump();
}

int Conf::getPrivilege(const char *user, _TAG_KOVAMNT_PRIVILEGE *privilege) const
{
    if (privilege == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    bool admin = false;
    if (user != nullptr) {
        const int answer = ZIRKGroupIsAdminGroupMem(user, 0);
        if (answer < 0)
            KLOG("Fail to check ZIRKGroupIsAdminGroupMem(%s)[0x%04X]", user, ZIRKCErrGet());
        admin = answer == 1;
    }

    const char *fallback = sections.empty() ? "yes" : "no";
    privilege->canMountIso = 0;
    privilege->canMountRemote = 0;

    const char *iso = getGeneral(kova::keys::kIsoAdminOnly, fallback);
    privilege->canMountIso = (iso == nullptr || strcasecmp(iso, "yes") != 0 || admin) ? 1 : 0;
    const char *remote = getGeneral(kova::keys::kRemoteAdminOnly, fallback);
    privilege->canMountRemote =
        (remote == nullptr || strcasecmp(remote, "yes") != 0 || admin) ? 1 : 0;
    return 0;
}
