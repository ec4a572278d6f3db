// SPDX-License-Identifier: Apache-2.0
/* Conf: the mount configuration in memory, its loading and saving, the general settings
 * and the privilege settings; the walks over many entries are in conf_walk.cpp. */
#include "mount_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/klog.h"
#include "base/mount_table.h"
#include "base/proc_fd.h"
#include "common/actor.h"
#include "common/platform_records.h"
#include "conf/section_keys.h"
#include "kova_platform.h"
#include "record.h"
#include "zirkc_errno.h"

/* The platform may offer two calls that read every section of a file in one pass and
 * append many sections in one write; an appliance library without them leaves these
 * addresses null, and the per-section calls do the same work. */
extern "C" {
int ZIRKCFileGetAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx)
    __attribute__((weak));
int ZIRKCFileAddSections(const char *path, int count, const char *const *names,
                         const ZIRKCSzHash *const *tables, int flags) __attribute__((weak));
}

namespace {

/* Logs a failed file call of a save (errno `err`) and records its code; -1. */
int saveFailure(int err, const char *what, const char *name)
{
    errno = err;
    KLOG("Fail to %s %s: %m", what, name);
    ZIRKCErrSet(kova::zirkcCodeOfErrno(err));
    return -1;
}

/* Logs the step of a save that failed with `err` and records its code; -1. */
int saveStepFailure(const kova::AtomicFile &file, int err)
{
    const char *temp = file.tempName().c_str();
    switch (file.failedStep()) {
    case kova::AtomicFile::kCreateUnnamed:
        return saveFailure(err, "create a file in", file.folder().c_str());
    case kova::AtomicFile::kRemoveLeftover: return saveFailure(err, "remove the leftover", temp);
    case kova::AtomicFile::kCreateNamed: return saveFailure(err, "create", temp);
    case kova::AtomicFile::kFlush: return saveFailure(err, "flush", temp);
    case kova::AtomicFile::kName: return saveFailure(err, "name the new content", temp);
    case kova::AtomicFile::kClose: return saveFailure(err, "close", temp);
    default:
        KLOG("rename %s %s failed", temp, file.path().c_str());
        ZIRKCErrSet(kova::zirkcCodeOfErrno(err));
        return -1;
    }
}

/* The name an entry is saved under: its mount point, or the name it was read under when it
 * has none; null for one with neither, which cannot be written as a section. */
const char *savedName(const Section *section)
{
    const char *name = section->getKey();
    if (name == nullptr)
        name = section->getSecName();
    return name == nullptr || name[0] == '\0' ? nullptr : name;
}

/* Appends the general section, then every listed entry in list order, to the file `file`
 * of a save of `path`. 0, or -1 with the failure logged and its code recorded; what was
 * appended before a failure stays (the caller removes the file). */
int appendSections(const char *file, const char *path, const Section *general,
                   const std::list<Section *> &sections)
{
    if (ZIRKCFileAddSections != nullptr) {
        // Every section in one write.
        std::vector<const char *> names;
        std::vector<const ZIRKCSzHash *> tables;
        try {
            names.reserve(sections.size() + 1);
            tables.reserve(sections.size() + 1);
            names.push_back(kova::keys::kGeneralSection);
            tables.push_back(general->getDatas());
            for (const Section *section : sections) {
                if (const char *name = savedName(section)) {
                    names.push_back(name);
                    tables.push_back(section->getDatas());
                }
            }
        } catch (const std::bad_alloc &) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        if (names.size() > static_cast<size_t>(INT32_MAX)) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        if (ZIRKCFileAddSections(file, static_cast<int>(names.size()), names.data(), tables.data(),
                                 0) < 0) {
            KLOG("Fail to ZIRKCFileAddSections(%s, general and %zu entries)[0x%04X]", path,
                 names.size() - 1, ZIRKCErrGet());
            return -1;
        }
        return 0;
    }
    if (ZIRKCFileAddSection(file, kova::keys::kGeneralSection, general->getDatas(), 0) < 0) {
        KLOG("Fail to ZIRKCFileAddSection(%s, %s)[0x%04X]", path, kova::keys::kGeneralSection,
             ZIRKCErrGet());
        return -1;
    }
    for (const Section *section : sections) {
        const char *name = savedName(section);
        if (name == nullptr)
            continue;
        if (ZIRKCFileAddSection(file, name, section->getDatas(), 0) < 0) {
            KLOG("Fail to ZIRKCFileAddSection(%s, %s)[0x%04X]", path, name, ZIRKCErrGet());
            return -1;
        }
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

/* The configuration file held open while it is loaded. The platform reads it through
 * "/proc/self/fd/N", so each of its calls names this very file, asked of the descriptor
 * rather than by walking the path again for every section; a file that cannot be opened
 * here (missing, not allowed, not a regular file) is handed to the platform by its path,
 * which tells why. */
class LoadSource {
public:
    explicit LoadSource(const char *path) : path_(path)
    {
        // O_NONBLOCK: a FIFO at the path must not hang the load; it is refused below.
        fd_.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st;
        if (fd_ && (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)))
            fd_.reset();
        if (fd_)
            kova::pinnedPath(fd_.get(), name_, sizeof name_);
    }
    LoadSource(const LoadSource &) = delete;
    LoadSource &operator=(const LoadSource &) = delete;

    /* What the platform is given. */
    const char *name() const { return fd_ ? name_ : path_; }
    /* The state of what is read, taken before and after the read. Every save replaces the
     * file by a rename: equal states before and after reading every section mean that all
     * of them came from one version of the file. */
    kova::FileState state() const
    {
        return fd_ ? kova::FileState::ofFd(fd_.get()) : kova::FileState::ofPath(path_);
    }
    /* Whether the path still names the file read, whose state is `read`. */
    bool pathUnchanged(const kova::FileState &read) const
    {
        if (!fd_)
            return true;
        const kova::FileState atPath = kova::FileState::ofPath(path_);
        return atPath.exists && atPath.sameFile(read);
    }
    /* Whether a failure of the platform means that the file is missing: only when it was
     * given the path (an open file is never missing; see fileIsMissing). */
    bool missing() const;

private:
    const char *path_;
    kova::Fd fd_;
    char name_[kova::kProcFdPathSize] = {0};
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

/* Whether a failure of the platform to list the file's sections means that the file is
 * missing. Only a path at which nothing exists is (ENOENT); an answer of "missing" for
 * anything else (a link to nothing, a file that may not be read, one that could not be
 * opened now) is not taken: a missing file loads as an empty configuration, and its next
 * save would replace a file that was never read. */
bool fileIsMissing(const char *path)
{
    if (ZIRKCErrGet() != ZIRKC_ERR_OPEN)
        return false;
    if (kova::nothingAtPath(path))
        return true;
    ZIRKCErrSet(ZIRKC_ERR_OPEN);
    return false;
}

bool LoadSource::missing() const
{
    return !fd_ && fileIsMissing(path_);
}

} // namespace

/* The loader's way to give a section the table the platform read for it. */
struct SectionTableHandover {
    /* A new section named `name` holding `table`, which it owns from then on; null (the
     * table freed, 0x0200 recorded) when there is no memory for it. */
    static Section *make(const char *name, ZIRKCSzHash *table)
    {
        Section *section = new (std::nothrow) Section();
        if (section != nullptr) {
            section->datas = table;
            try {
                section->name = name;
                return section;
            } catch (const std::bad_alloc &) {
                delete section;
                ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
                return nullptr;
            }
        }
        ZIRKCSzHashFree(table);
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
        return nullptr;
    }
};

namespace {

/* For each of `names`, whether no later one is equal to it: a name read twice is kept at
 * its later place. One flat table of indices, as a load meets every name once and seldom
 * a repeat. Throws std::bad_alloc. */
std::vector<bool> lastOfEachName(const std::vector<std::string_view> &names)
{
    std::vector<bool> last(names.size(), true);
    size_t slots = 16;
    while (slots < 2 * names.size())
        slots *= 2;
    const size_t mask = slots - 1;
    std::vector<uint32_t> table(slots, 0); // an index into names plus one; 0 is free
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < names.size(); ++i) {
        size_t at = hash(names[i]) & mask;
        while (table[at] != 0 && names[table[at] - 1] != names[i])
            at = (at + 1) & mask;
        if (table[at] != 0)
            last[table[at] - 1] = false;
        table[at] = static_cast<uint32_t>(i + 1);
    }
    return last;
}

/* Sections read in one pass, in file order, until they are sorted into a LoadedSections. */
struct OnePass {
    std::vector<Section *> read;

    OnePass() = default;
    OnePass(const OnePass &) = delete;
    OnePass &operator=(const OnePass &) = delete;
    ~OnePass()
    {
        for (Section *s : read)
            delete s;
    }
};

/* Keeps one section read in one pass; the table belongs to this call whatever it returns. */
int takeSection(void *ctx, const char *name, ZIRKCSzHash *table)
{
    Section *section = SectionTableHandover::make(name, table);
    if (section == nullptr)
        return -1;
    try {
        static_cast<OnePass *>(ctx)->read.push_back(section);
    } catch (const std::bad_alloc &) {
        delete section;
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

/* readSections through the platform's one-pass read: the same sections, kept by the same
 * rules, from one version of the file. */
int readInOnePass(const LoadSource &source, LoadedSections &out)
{
    OnePass pass;
    if (ZIRKCFileGetAllSections(source.name(), takeSection, &pass) < 0)
        return source.missing() ? 0 : -1;
    try {
        std::vector<std::string_view> names;
        names.reserve(pass.read.size());
        for (const Section *section : pass.read)
            names.push_back(section->getSecName());
        const std::vector<bool> last = lastOfEachName(names);
        for (size_t i = 0; i < pass.read.size(); ++i) {
            Section *section = pass.read[i];
            if (!last[i])
                continue;
            if (strcmp(section->getSecName(), kova::keys::kGeneralSection) == 0)
                out.general = section;
            else
                out.entries.push_back(section);
            pass.read[i] = nullptr; // owned by `out` now
        }
    } catch (const std::bad_alloc &) {
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

/* Reads every section of the file in file order; 0, or -1 with the platform's error code
 * (what was read before the failure stays in `out`). A missing file has no sections. A
 * name given to two sections is read once, at the place of the later one: the platform
 * answers a name with its later section, and the earlier one is not an entry of its own
 * (it would be saved as a second copy of the later). */
int readSections(const LoadSource &source, LoadedSections &out)
{
    if (ZIRKCFileGetAllSections != nullptr)
        return readInOnePass(source, out);
    const char *path = source.name();
    kova::ListRecord names(ZIRKCSzListAlloc(1024));
    if (!names)
        return -1;

    int count = kova::withListHandle(
        names, [&](ZIRKCSzList **handle) { return ZIRKCFileEnumSection(path, handle); });
    if (count < 0) {
        if (!source.missing())
            return -1;
        count = 0;
    }

    std::vector<std::string_view> listed;
    std::vector<bool> last;
    try {
        listed.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char *name = ZIRKCSzListGet(names.get(), i);
            if (name == nullptr) {
                ZIRKCErrSet(ZIRKC_ERR_IO);
                return -1;
            }
            listed.push_back(name);
        }
        last = lastOfEachName(listed);
    } catch (const std::bad_alloc &) {
        ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }

    for (size_t i = 0; i < listed.size(); ++i) {
        const char *name = listed[i].data(); // a list item: NUL-terminated
        if (!last[i])
            continue;
        Section *section = new (std::nothrow) Section();
        if (section == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        if (section->initSection(path, name) < 0) {
            delete section;
            return -1;
        }
        if (strcmp(name, kova::keys::kGeneralSection) == 0)
            out.general = section;
        else
            out.entries.push_back(section);
    }
    return 0;
}

/* Drops what a failed load took in, keeping the error code; -1. */
int discardLoad(std::list<Section *> &sections, Section *&general)
{
    const int code = ZIRKCErrGet();
    for (Section *section : sections)
        delete section;
    sections.clear();
    delete general;
    general = nullptr;
    ZIRKCErrSet(code);
    return -1;
}

} // namespace

int Conf::init(const char *path)
{
    if (path == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    confPath_ = path;

    // The sections are listed first and then fetched one by one, from the file held open:
    // a file changed in place in between would give a configuration the file never held
    // (the general section of one version, entries of another), and one replaced by a
    // save in between was read whole but is no longer the configuration. Such a pass is
    // thrown away and the file read again. A load that fails keeps nothing: a part of the
    // file must never pass for all of it.
    for (int attempt = 1;; ++attempt) {
        const LoadSource source(path);
        const kova::FileState before = source.state();
        LoadedSections loaded;
        const int rc = readSections(source, loaded);
        const int code = ZIRKCErrGet();
        const kova::FileState after = source.state();
        if (after != before || !source.pathUnchanged(after)) {
            if (attempt < kLoadAttempts)
                continue;
            KLOG("%s kept changing while it was read", path);
            ZIRKCErrSet(ZIRKC_ERR_BUSY);
            return discardLoad(sections, general);
        }
        if (rc < 0) {
            KLOG("Fail to load %s[0x%04X]", path, code);
            ZIRKCErrSet(code);
            return discardLoad(sections, general);
        }
        sections.splice(sections.end(), loaded.entries);
        if (loaded.general != nullptr) {
            delete general;
            general = loaded.general;
            loaded.general = nullptr;
        }
        break;
    }

    if (general == nullptr) {
        Section *created = new (std::nothrow) Section();
        if (created == nullptr) {
            ZIRKCErrSet(ZIRKC_ERR_NO_MEMORY);
            return discardLoad(sections, general);
        }
        if (created->initSection(kova::keys::kGeneralSection) < 0) {
            delete created;
            return discardLoad(sections, general);
        }
        general = created;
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
    kova::AtomicFile file;
    if (file.prepare(path) != 0) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }

    // Not loaded, or its load failed: there is no whole configuration to save, and saving
    // what there is would replace the file with less than it holds.
    if (general == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }

    // The sections are appended through "/proc/self/fd/N" of the new file (opened to
    // append), so they land in it whatever is done to its temporary name meanwhile.
    const int made = file.create(0600, O_APPEND, [&file](const char *name) {
        KLOG("Removed %s/%s, left by a save of a process that no longer exists",
             file.folder().c_str(), name);
    });
    if (made != 0)
        return saveStepFailure(file, made);

    if (appendSections(file.procPath(), path, general, sections) < 0)
        return -1;

    if (const int err = file.commit())
        return saveStepFailure(file, err);
    if (const int err = file.folderFlushError()) {
        errno = err;
        KLOG("Fail to flush the folder %s: %m; %s is saved but may not survive a crash",
             file.folder().c_str(), path);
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
    // A null user is not asked; a failed test counts as "no".
    const kova::AdminAnswer answer = kova::administratorAnswer(user);
    if (answer == kova::AdminAnswer::kTestFailed)
        KLOG("Fail to check ZIRKGroupIsAdminGroupMem(%s)[0x%04X]", user, ZIRKCErrGet());
    const bool admin = answer == kova::AdminAnswer::kYes;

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
