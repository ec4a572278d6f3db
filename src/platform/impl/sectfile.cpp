// SPDX-License-Identifier: Apache-2.0
#include "impl/sectfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/klog.h"
#include "zirkc_err.h"

namespace kova {
namespace plat {

namespace {

// ---- the cache ----------------------------------------------------------------------

struct FileState {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtim;
    struct timespec ctim;

    explicit FileState(const struct stat &st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtim(st.st_mtim), ctim(st.st_ctim)
    {
    }
    explicit FileState(const struct statx &stx)
        : dev(makedev(stx.stx_dev_major, stx.stx_dev_minor)), ino(stx.stx_ino),
          size(static_cast<off_t>(stx.stx_size)), mtim{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
          ctim{stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec}
    {
    }
    bool operator==(const FileState &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
               mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
               ctim.tv_nsec == o.ctim.tv_nsec;
    }
};

struct CacheEntry {
    std::string path;
    FileState state;
    std::shared_ptr<const SectFile> file;
};

// A handful of files are read over and over (the configuration and the settings files);
// the most recently used ones stay, at the front of the list.
constexpr size_t kCacheEntries = 8;

std::mutex g_cacheMutex;
std::list<CacheEntry> g_cache;

std::shared_ptr<const SectFile> cacheLookup(std::string_view path, const FileState &state)
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->path != path)
            continue;
        if (!(it->state == state))
            return nullptr;
        g_cache.splice(g_cache.begin(), g_cache, it);
        return g_cache.front().file;
    }
    return nullptr;
}

void cacheStore(const std::string &path, const FileState &state,
                const std::shared_ptr<const SectFile> &file)
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->path == path) {
            g_cache.erase(it);
            break;
        }
    }
    g_cache.push_front(CacheEntry{path, state, file});
    while (g_cache.size() > kCacheEntries)
        g_cache.pop_back();
}

thread_local LastParseError t_lastParseError;

// ---- the descriptors appends hold ----------------------------------------------------

// A save appends section after section to one file. Opening it for each append cost most
// of the save, so the descriptor of the last append to a path is kept, with where that
// append left the file: its device, inode and size. The next append to the path uses it
// only when the path still names that very file at that size, checked with one statx of
// the path: a file replaced, renamed away, grown or cut since shows another inode or size.
// The inode cannot have been given to a new file meanwhile, as the descriptor keeps it in
// use; and an append ends with a newline, so a file found as it was left needs no read of
// its last byte.
struct HeldAppend {
    std::string path;
    int fd;
    dev_t dev;
    ino_t ino;
    off_t size;
};

// A save appends to one file at a time; a few descriptors cover threads saving side by
// side. The mutex is held during every append, so no descriptor is closed under a write.
constexpr size_t kHeldAppends = 4;

std::mutex g_appendMutex;
std::list<HeldAppend> g_appends; // most recent first

// The held entry for `path`, or end().
std::list<HeldAppend>::iterator heldFor(const char *path)
{
    for (auto it = g_appends.begin(); it != g_appends.end(); ++it)
        if (it->path == path)
            return it;
    return g_appends.end();
}

void dropHeld(std::list<HeldAppend>::iterator it)
{
    close(it->fd);
    g_appends.erase(it);
}

// The descriptor N of a path "/proc/self/fd/N", or -1 for any other path.
int ownDescriptorOf(const char *path)
{
    static const char kPrefix[] = "/proc/self/fd/";
    if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    const char *digits = path + sizeof kPrefix - 1;
    // As /proc reads them: decimal without leading zeros.
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0') ||
        strlen(digits) > 9)
        return -1;
    int fd = 0;
    for (const char *d = digits; *d; ++d) {
        if (*d < '0' || *d > '9')
            return -1;
        fd = fd * 10 + (*d - '0');
    }
    return fd;
}

// Whether the path names the held file, as the last append left it. A path
// "/proc/self/fd/N" names the file open on this process's descriptor N: asked of the
// descriptor itself, without the walk through /proc.
bool stillAsLeft(const char *path, const HeldAppend &held)
{
    struct statx stx;
    const int own = ownDescriptorOf(path);
    const int rc = own >= 0 ? statx(own, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                                    STATX_TYPE | STATX_INO | STATX_SIZE, &stx)
                            : statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT,
                                    STATX_TYPE | STATX_INO | STATX_SIZE, &stx);
    if (rc != 0)
        return false;
    return (stx.stx_mask & (STATX_TYPE | STATX_INO | STATX_SIZE)) ==
               (STATX_TYPE | STATX_INO | STATX_SIZE) &&
           S_ISREG(stx.stx_mode) && makedev(stx.stx_dev_major, stx.stx_dev_minor) == held.dev &&
           stx.stx_ino == held.ino && static_cast<off_t>(stx.stx_size) == held.size;
}

// Keeps the descriptor of an append that succeeded; never throws (without a held entry
// the next append opens the file again).
void holdAppend(const char *path, int fd, const struct stat &st, off_t size) noexcept
{
    try {
        g_appends.push_front(HeldAppend{path, fd, st.st_dev, st.st_ino, size});
    } catch (const std::bad_alloc &) {
        close(fd);
        return;
    }
    while (g_appends.size() > kHeldAppends) {
        close(g_appends.back().fd);
        g_appends.pop_back();
    }
}

// The code of a failure to open or stat the file at `path` (errno `err`). Only a path at
// which nothing exists is a missing file (0x0900, not logged): a link to nothing, a file
// that may not be read or one that cannot be opened now (no descriptor left) is not, or a
// caller that treats a missing file as empty would replace a file it never read.
int openFailureCode(const char *path, int err)
{
    if (err == ENOENT) {
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT)
            return ZIRKC_ERR_OPEN;
        KLOG("Cannot open %s: it is a link to nothing", path);
        return ZIRKC_ERR_NOT_FILE;
    }
    errno = err;
    KLOG("Cannot open %s: %m", path);
    return err == EACCES || err == EPERM || err == EROFS ? ZIRKC_ERR_DENIED : ZIRKC_ERR_IO;
}

// Bytes of a file read or to be written: not zero-filled first, as they are overwritten.
struct ByteBuffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t size = 0;

    void grow(size_t to)
    {
        std::unique_ptr<char[]> bigger(new char[to]);
        if (size > 0)
            memcpy(bigger.get(), bytes.get(), size);
        bytes = std::move(bigger);
        capacity = to;
    }
    // Where `n` more bytes may be written (size is not moved).
    char *room(size_t n)
    {
        if (capacity - size < n)
            grow(std::max(capacity * 2, size + n));
        return bytes.get() + size;
    }
};

int readWhole(int fd, const struct stat &st, ByteBuffer &data)
{
    // The size is a hint: the file may grow or shrink while it is read. The buffer is made
    // the size found; a file that turns out longer (or has no size, as a file of the proc
    // kind) is read on in growing steps, found out by one more read into a small buffer
    // rather than by growing the whole buffer to look for the end.
    data.grow(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    char probe[4096];
    for (;;) {
        const bool full = data.size == data.capacity;
        char *const into = full ? probe : data.bytes.get() + data.size;
        const size_t room = full ? sizeof probe : data.capacity - data.size;
        const ssize_t got = read(fd, into, room);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -ZIRKC_ERR_IO;
        }
        if (got == 0)
            break;
        if (full) {
            data.grow(std::max(data.capacity * 2, data.capacity + sizeof probe));
            memcpy(data.bytes.get() + data.size, probe, static_cast<size_t>(got));
        }
        data.size += static_cast<size_t>(got);
    }
    return 0;
}

} // namespace

std::shared_ptr<const SectFile> loadSectioned(const char *path, int *code)
{
    int dummy;
    if (!code)
        code = &dummy;
    if (!path || !*path) {
        *code = ZIRKC_ERR_BAD_ARG;
        return nullptr;
    }
    try {
        // One statx of the path per call: a file changed or replaced since it was parsed,
        // or a path that now names another file, shows another state and is read anew.
        constexpr unsigned kWanted =
            STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
        struct statx stx;
        if (statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, kWanted, &stx) != 0) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        if ((stx.stx_mask & kWanted) == kWanted && S_ISREG(stx.stx_mode))
            if (auto cached = cacheLookup(path, FileState(stx)))
                return cached;

        // O_NONBLOCK: a FIFO at the path must not hang the caller; it is refused below.
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        struct stat before;
        if (fstat(fd, &before) != 0) {
            *code = openFailureCode(path, errno);
            close(fd);
            return nullptr;
        }
        if (!S_ISREG(before.st_mode)) {
            KLOG("Cannot read %s: it is not a regular file", path);
            close(fd);
            *code = ZIRKC_ERR_NOT_FILE;
            return nullptr;
        }
        ByteBuffer data;
        int rc = readWhole(fd, before, data);
        if (rc < 0)
            KLOG("Cannot read %s: %m", path);
        struct stat after;
        const bool stable =
            rc == 0 && fstat(fd, &after) == 0 && FileState(before) == FileState(after);
        close(fd);
        if (rc < 0) {
            *code = -rc;
            return nullptr;
        }
        auto file = std::make_shared<SectFile>();
        ParseError perr;
        if (!parseSectioned(data.bytes.get(), data.size, *file, &perr)) {
            LastParseError &last = t_lastParseError;
            last.path = path;
            last.line = perr.line;
            last.message = "Malformed file " + last.path + " at line " + std::to_string(perr.line) +
                           ": " + perr.reason;
            KLOG("%s", last.message.c_str());
            *code = ZIRKC_ERR_FORMAT;
            return nullptr;
        }
        // A name given twice: a lookup finds the later section, the earlier is told of once
        // per parse, with its line.
        for (const SectFile::Repeat &r : file->repeats())
            KLOG("%s:%zu: the section [%s] is given again at line %zu; the later one is used", path,
                 r.earlierLine, printableName(file->section(r.later).name()).c_str(), r.laterLine);
        // A file that changed while it was read is used once but not remembered.
        if (stable)
            cacheStore(path, FileState(before), file);
        return file;
    } catch (const std::bad_alloc &) {
        *code = ZIRKC_ERR_NO_MEMORY;
        return nullptr;
    }
}

namespace {

// The parsed file of `path` for a call that visits every section and returns their number
// as an int; null with *code set (also for a count that does not fit).
std::shared_ptr<const SectFile> loadEverySection(const char *path, int *code)
{
    auto file = loadSectioned(path, code);
    if (file && file->size() > static_cast<size_t>(INT32_MAX)) {
        *code = ZIRKC_ERR_NO_MEMORY;
        return nullptr;
    }
    return file;
}

} // namespace

int enumSections(const char *path, ZIRKCSzList **ppList)
{
    if (!path || !ppList)
        return -ZIRKC_ERR_BAD_ARG;
    int code = 0;
    auto file = loadEverySection(path, &code);
    if (!file)
        return -code;
    for (size_t i = 0; i < file->size(); ++i) {
        const int rc = listAdd(ppList, file->section(i).name());
        if (rc < 0)
            return rc;
    }
    return static_cast<int>(file->size());
}

int getSection(const char *path, const char *section, ZIRKCSzHash **ppHash)
{
    if (!path || !section || !ppHash)
        return -ZIRKC_ERR_BAD_ARG;
    int code = 0;
    auto file = loadSectioned(path, &code);
    if (!file)
        return -code;
    const size_t at = file->find(section);
    if (at >= file->size())
        return -ZIRKC_ERR_NOT_FOUND;
    const SectionView found = file->section(at);
    if (!*ppHash) {
        *ppHash = hashAlloc(static_cast<int>(found.size()));
        if (!*ppHash)
            return -ZIRKC_ERR_NO_MEMORY;
    }
    try {
        StrTable &table = (*ppHash)->table;
        if (table.size() == 0) {
            // A new table points into the parsed file's texts instead of copying them.
            table.adopt(file, found.pairTexts(), found.size());
        } else {
            table.reserve(table.size() + found.size());
            std::string_view key, value;
            for (PairCursor c = found.pairs(); c.next(key, value);)
                table.set(key, value);
        }
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    return static_cast<int>(found.size());
}

int getAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx, bool *stopped)
{
    *stopped = false;
    if (!path || !fn)
        return -ZIRKC_ERR_BAD_ARG;
    int code = 0;
    auto file = loadEverySection(path, &code);
    if (!file)
        return -code;
    for (size_t i = 0; i < file->size(); ++i) {
        const SectionView sect = file->section(i);
        // A name given twice gets the pairs that a lookup of that name gives, as it would
        // section by section.
        const SectionView pairs =
            file->repeats().empty() ? sect : file->section(file->find(sect.name()));
        ZIRKCSzHash *table = hashAlloc(0);
        if (!table)
            return -ZIRKC_ERR_NO_MEMORY;
        try {
            table->table.adopt(file, pairs.pairTexts(), pairs.size());
        } catch (const std::bad_alloc &) {
            hashFree(table);
            return -ZIRKC_ERR_NO_MEMORY;
        }
        if (fn(ctx, sect.name().data(), table) != 0) {
            *stopped = true;
            return -ZIRKC_ERR_BAD_ARG;
        }
    }
    return static_cast<int>(file->size());
}

int addSection(const char *path, const char *section, const ZIRKCSzHash *pHash)
{
    return addSections(path, 1, &section, &pHash);
}

int addSections(const char *path, size_t count, const char *const *names,
                const ZIRKCSzHash *const *tables)
{
    if (!path || !*path || (count > 0 && (!names || !tables)))
        return -ZIRKC_ERR_BAD_ARG;
    for (size_t i = 0; i < count; ++i)
        if (!names[i] || !tables[i])
            return -ZIRKC_ERR_BAD_ARG;
    if (count == 0)
        return 0;
    ByteBuffer buf;
    try {
        // Sized for the sections without escapes (the usual case), grown only when a
        // section's worst case does not fit what is left.
        size_t estimate = 1;
        for (size_t i = 0; i < count; ++i) {
            const StrTable &table = tables[i]->table;
            estimate += strlen(names[i]) + 4;
            for (size_t k = 0; k < table.size(); ++k)
                estimate += table.key(k).size() + table.value(k).size() + 2;
        }
        buf.grow(estimate + estimate / 16);
        buf.bytes[buf.size++] = '\n'; // used only when the file does not end with a newline
        for (size_t i = 0; i < count; ++i) {
            const std::string_view name = names[i];
            const StrTable &table = tables[i]->table;
            char *const at = buf.room(sectionRoom(name, table));
            buf.size += static_cast<size_t>(writeSection(at, name, table) - at);
        }
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    std::lock_guard<std::mutex> guard(g_appendMutex);
    int fd = -1;
    struct stat st;
    size_t skip = 1;
    auto held = heldFor(path);
    if (held != g_appends.end() && stillAsLeft(path, *held)) {
        fd = held->fd;
        st.st_dev = held->dev;
        st.st_ino = held->ino;
        st.st_size = held->size;
        g_appends.erase(held); // put back in front once the append succeeded
    } else {
        if (held != g_appends.end())
            dropHeld(held);
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            const int err = errno;
            return err == ENOENT                                   ? -ZIRKC_ERR_OPEN
                   : err == EACCES || err == EPERM || err == EROFS ? -ZIRKC_ERR_DENIED
                                                                   : -ZIRKC_ERR_IO;
        }
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -ZIRKC_ERR_NOT_FILE;
        }
        // The last byte decides whether the header needs a newline before it.
        if (st.st_size > 0) {
            char last = '\n';
            if (pread(fd, &last, 1, st.st_size - 1) != 1) {
                close(fd);
                return -ZIRKC_ERR_IO;
            }
            if (last != '\n')
                skip = 0; // keep the leading newline so the header starts a line of its own
        }
    }
    const char *p = buf.bytes.get() + skip;
    size_t left = buf.size - skip;
    const size_t total = left;
    int rc = 0;
    while (left > 0) {
        const ssize_t put = write(fd, p, left);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            rc = -ZIRKC_ERR_IO;
            break;
        }
        p += put;
        left -= static_cast<size_t>(put);
    }
    invalidateCache(path);
    if (rc < 0) {
        // Leave no half section behind: cut the file back to where this append began.
        if (ftruncate(fd, st.st_size) != 0) {
            // Nothing more can be done; the caller sees the failure.
        }
        close(fd);
        return rc;
    }
    // Every append ends with a newline; the file now has this size unless another writer
    // appended at the same time (then the sizes differ and the next append opens it anew).
    holdAppend(path, fd, st, st.st_size + static_cast<off_t>(total));
    return 0;
}

size_t heldAppendDescriptors()
{
    std::lock_guard<std::mutex> guard(g_appendMutex);
    return g_appends.size();
}

void invalidateCache(const char *path)
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    if (!path) {
        g_cache.clear();
        return;
    }
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->path == path) {
            g_cache.erase(it);
            return;
        }
    }
}

LastParseError lastParseError()
{
    return t_lastParseError;
}

} // namespace plat
} // namespace kova
