#include "impl/sectfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <sys/stat.h>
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

// ---- the state appends leave ----------------------------------------------------------

// Where this process's last append to a path left the file: its device, inode and size,
// and the time just after the append. An append ends with a newline, so a file found in
// that state needs no read of its last byte. A file replaced, grown or cut since then shows
// another inode or size; one made anew at the path later that happens to reuse the inode
// number and the size shows a change time after the append.
struct AppendState {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec after;
};

bool notAfter(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// A save appends to one file at a time; a few slots cover threads saving side by side.
constexpr size_t kAppendStates = 4;

std::mutex g_appendMutex;
std::list<AppendState> g_appends; // most recent first

bool endsAsLeft(const char *path, const struct stat &st)
{
    std::lock_guard<std::mutex> guard(g_appendMutex);
    for (const AppendState &a : g_appends)
        if (a.path == path)
            return a.dev == st.st_dev && a.ino == st.st_ino && a.size == st.st_size &&
                   notAfter(st.st_ctim, a.after);
    return false;
}

// Records the state an append left (size below 0: unknown, the record is dropped). Never
// throws: without a record the next append reads the last byte.
void rememberAppend(const char *path, const struct stat &st, off_t size) noexcept
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        size = -1;
    std::lock_guard<std::mutex> guard(g_appendMutex);
    for (auto it = g_appends.begin(); it != g_appends.end(); ++it) {
        if (it->path != path)
            continue;
        if (size < 0) {
            g_appends.erase(it);
            return;
        }
        it->dev = st.st_dev;
        it->ino = st.st_ino;
        it->size = size;
        it->after = now;
        g_appends.splice(g_appends.begin(), g_appends, it);
        return;
    }
    if (size < 0)
        return;
    try {
        g_appends.push_front(AppendState{path, st.st_dev, st.st_ino, size, now});
    } catch (const std::bad_alloc &) {
        return;
    }
    while (g_appends.size() > kAppendStates)
        g_appends.pop_back();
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

int readWhole(int fd, const struct stat &st, std::string &data)
{
    // The size is a hint: the file may grow or shrink while it is read.
    data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    size_t used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(data.size() < 4096 ? 4096 : data.size() * 2);
        const ssize_t got = read(fd, &data[used], data.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -ZIRKC_ERR_IO;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    data.resize(used);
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
        struct stat st;
        if (stat(path, &st) != 0) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        if (auto cached = cacheLookup(path, FileState(st)))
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
        std::string data;
        int rc = readWhole(fd, before, data);
        if (rc < 0)
            KLOG("Cannot read %s: %m", path);
        struct stat after;
        const bool stable = rc == 0 && fstat(fd, &after) == 0 && FileState(before) == FileState(after);
        close(fd);
        if (rc < 0) {
            *code = -rc;
            return nullptr;
        }
        auto file = std::make_shared<SectFile>();
        ParseError perr;
        if (!parseSectioned(data.data(), data.size(), *file, &perr)) {
            LastParseError &last = t_lastParseError;
            last.path = path;
            last.line = perr.line;
            last.message = "Malformed file " + last.path + " at line " +
                           std::to_string(perr.line) + ": " + perr.reason;
            KLOG("%s", last.message.c_str());
            *code = ZIRKC_ERR_FORMAT;
            return nullptr;
        }
        // A name given twice: a lookup finds the later section, the earlier is told of once
        // per parse, with its line.
        for (const SectFile::Repeat &r : file->repeats())
            KLOG("%s:%zu: the section [%s] is given again at line %zu; the later one is used",
                 path, r.earlierLine, printableName(file->section(r.later).name()).c_str(),
                 r.laterLine);
        // A file that changed while it was read is used once but not remembered.
        if (stable)
            cacheStore(path, FileState(before), file);
        return file;
    } catch (const std::bad_alloc &) {
        *code = ZIRKC_ERR_NO_MEMORY;
        return nullptr;
    }
}

int enumSections(const char *path, ZIRKCSzList **ppList)
{
    if (!path || !ppList)
        return -ZIRKC_ERR_BAD_ARG;
    int code = 0;
    auto file = loadSectioned(path, &code);
    if (!file)
        return -code;
    if (file->size() > static_cast<size_t>(INT32_MAX))
        return -ZIRKC_ERR_NO_MEMORY;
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
        table.reserve(table.size() + found.size());
        std::string_view key, value;
        for (PairCursor c = found.pairs(); c.next(key, value);)
            table.set(key, value);
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    return static_cast<int>(found.size());
}

int addSection(const char *path, const char *section, const ZIRKCSzHash *pHash)
{
    if (!path || !*path || !section || !pHash)
        return -ZIRKC_ERR_BAD_ARG;
    std::string buf;
    try {
        const StrTable &table = pHash->table;
        size_t estimate = strlen(section) + 5;
        for (size_t i = 0; i < table.size(); ++i)
            estimate += table.key(i).size() + table.value(i).size() + 2;
        buf.reserve(estimate + estimate / 16);
        buf.push_back('\n'); // used only when the file does not end with a newline
        serialiseSection(buf, section, table);
    } catch (const std::bad_alloc &) {
        return -ZIRKC_ERR_NO_MEMORY;
    }
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const int err = errno;
        return err == ENOENT                                      ? -ZIRKC_ERR_OPEN
               : err == EACCES || err == EPERM || err == EROFS ? -ZIRKC_ERR_DENIED
                                                                  : -ZIRKC_ERR_IO;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -ZIRKC_ERR_NOT_FILE;
    }
    size_t skip = 1;
    // The last byte decides whether the header needs a newline before it. A file left as
    // this process's last append left it ends with one: no need to read it back.
    if (st.st_size > 0 && !endsAsLeft(path, st)) {
        char last = '\n';
        if (pread(fd, &last, 1, st.st_size - 1) != 1) {
            close(fd);
            return -ZIRKC_ERR_IO;
        }
        if (last != '\n')
            skip = 0; // keep the leading newline so the header starts a line of its own
    }
    const char *p = buf.data() + skip;
    size_t left = buf.size() - skip;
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
    if (rc < 0) {
        // Leave no half section behind: cut the file back to where this append began.
        if (ftruncate(fd, st.st_size) != 0) {
            // Nothing more can be done; the caller sees the failure.
        }
    }
    if (close(fd) != 0 && rc == 0)
        rc = -ZIRKC_ERR_IO;
    // Every append ends with a newline; the file now has the size recorded here unless
    // another writer appended at the same time (then the sizes differ and the next append
    // reads the last byte again).
    rememberAppend(path, st, rc == 0 ? st.st_size + static_cast<off_t>(total) : -1);
    invalidateCache(path);
    return rc;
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
