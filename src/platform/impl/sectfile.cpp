// SPDX-License-Identifier: Apache-2.0
#include "impl/sectfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/klog.h"
#include "base/proc_fd.h"
#include "zirkc_err.h"
#include "zirkc_errno.h"

namespace kova {
namespace plat {

namespace {

// ---- the cache ----------------------------------------------------------------------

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

// The parsed form of the file at `path` in `state`. For a path "/proc/self/fd/N"
// (`openHere`: the file is open in this process already, so nothing is read that could not
// be) an entry under another path with the very same state serves too, as it is that same
// file unchanged: a load names the file it holds open by its descriptor, and N need not be
// the same from one load to the next. It is kept under this path from then on.
std::shared_ptr<const SectFile> cacheLookup(std::string_view path, const FileState &state,
                                            bool openHere)
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    auto same = g_cache.end();
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->path == path) {
            if (!(it->state == state))
                return nullptr;
            same = it;
            break;
        }
        if (openHere && same == g_cache.end() && it->state == state)
            same = it;
    }
    if (same == g_cache.end())
        return nullptr;
    if (same->path != path) {
        try {
            same->path = std::string(path);
        } catch (const std::bad_alloc &) {
            return same->file; // used once, still under its old path
        }
    }
    g_cache.splice(g_cache.begin(), g_cache, same);
    return g_cache.front().file;
}

// Keeps one parsed form per file: a new one replaces what the cache held under the same
// path or for the same file (an older state of it, or the same file under another path).
void cacheStore(const std::string &path, const FileState &state,
                const std::shared_ptr<const SectFile> &file)
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    for (auto it = g_cache.begin(); it != g_cache.end();) {
        if (it->path == path || (it->state.dev == state.dev && it->state.ino == state.ino))
            it = g_cache.erase(it);
        else
            ++it;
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

// The name of the file at `path` for a message: a path "/proc/self/fd/N" is shown as the
// name the descriptor's file had when it was opened (or "(deleted)" after it), as that is
// what a reader of the log knows it by.
std::string shownName(const char *path)
{
    if (kova::procFdNumber(path) < 0)
        return path;
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return path;
    return std::string(target, static_cast<size_t>(n));
}

// One statx of the file a path names, without the walk through /proc for a path
// "/proc/self/fd/N" (asked of the descriptor itself). 0 or -1 with errno set.
int statxOf(const char *path, unsigned mask, struct statx *stx)
{
    const int own = kova::procFdNumber(path);
    return own >= 0 ? statx(own, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, stx)
                    : statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, mask, stx);
}

// Whether the path names the held file, as the last append left it. A path
// "/proc/self/fd/N" names the file open on this process's descriptor N: asked of the
// descriptor itself, without the walk through /proc.
bool stillAsLeft(const char *path, const HeldAppend &held)
{
    struct statx stx;
    if (statxOf(path, STATX_TYPE | STATX_INO | STATX_SIZE, &stx) != 0)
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
        if (nothingAtPath(path))
            return ZIRKC_ERR_OPEN;
        KLOG("Cannot open %s: it is a link to nothing", shownName(path).c_str());
        return ZIRKC_ERR_NOT_FILE;
    }
    const std::string shown = shownName(path);
    errno = err;
    KLOG("Cannot open %s: %m", shown.c_str());
    return zirkcCodeOfErrno(err);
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

int readWhole(int fd, const struct stat &st, PodArray<char> &data)
{
    // The size is a hint: the file may grow or shrink while it is read. The buffer is made
    // the size found; a file that turns out longer (or has no size, as a file of the proc
    // kind) is read on in growing steps, found out by one more read into a small buffer
    // rather than by growing the whole buffer to look for the end.
    // One byte more than the file, which the parser that decodes it in place needs.
    size_t have = 0;
    const size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    data.reserve(hint + 1);
    data.resize(hint);
    char probe[4096];
    for (;;) {
        const bool full = have == data.size();
        char *const into = full ? probe : data.data() + have;
        const size_t room = full ? sizeof probe : data.size() - have;
        const ssize_t got = read(fd, into, room);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -ZIRKC_ERR_IO;
        }
        if (got == 0)
            break;
        if (full) {
            data.resize(std::max(data.size() * 2, data.size() + sizeof probe));
            memcpy(data.data() + have, probe, static_cast<size_t>(got));
        }
        have += static_cast<size_t>(got);
    }
    data.truncate(have);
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
        // A path "/proc/self/fd/N" names the file open on descriptor N, asked of N itself.
        constexpr unsigned kWanted =
            STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
        struct statx stx;
        if (statxOf(path, kWanted, &stx) != 0) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        if ((stx.stx_mask & kWanted) == kWanted && S_ISREG(stx.stx_mode))
            if (auto cached = cacheLookup(path, FileState(stx), kova::procFdNumber(path) >= 0))
                return cached;

        // O_NONBLOCK: a FIFO at the path must not hang the caller; it is refused below.
        Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        struct stat before;
        if (fstat(fd.get(), &before) != 0) {
            *code = openFailureCode(path, errno);
            return nullptr;
        }
        if (!S_ISREG(before.st_mode)) {
            KLOG("Cannot read %s: it is not a regular file", shownName(path).c_str());
            *code = ZIRKC_ERR_NOT_FILE;
            return nullptr;
        }
        PodArray<char> data;
        int rc = readWhole(fd.get(), before, data);
        if (rc < 0) {
            const int err = errno;
            const std::string shown = shownName(path);
            errno = err;
            KLOG("Cannot read %s: %m", shown.c_str());
        }
        struct stat after;
        const bool stable =
            rc == 0 && fstat(fd.get(), &after) == 0 && FileState(before) == FileState(after);
        fd.reset();
        if (rc < 0) {
            *code = -rc;
            return nullptr;
        }
        auto file = std::make_shared<SectFile>();
        ParseError perr;
        if (!parseSectionedInPlace(std::move(data), *file, &perr)) {
            LastParseError &last = t_lastParseError;
            last.path = shownName(path);
            last.line = perr.line;
            last.message = "Malformed file " + last.path + " at line " + std::to_string(perr.line) +
                           ": " + perr.reason;
            KLOG("%s", last.message.c_str());
            *code = ZIRKC_ERR_FORMAT;
            return nullptr;
        }
        // A name given twice: a lookup finds the later section, the earlier is told of once
        // per parse, with its line.
        if (!file->repeats().empty()) {
            const std::string shown = shownName(path);
            for (const SectFile::Repeat &r : file->repeats())
                KLOG("%s:%zu: the section [%s] is given again at line %zu; the later one is used",
                     shown.c_str(), r.earlierLine,
                     printableName(file->section(r.later).name()).c_str(), r.laterLine);
        }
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
            // A new table uses the parsed file's entries and texts instead of copying them.
            table.view(file, found.entries(), found.keyCount());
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
            table->table.view(file, pairs.entries(), pairs.keyCount());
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

namespace {

// Writes all of p[0..n) at the end of the file open on fd, each part in one write that
// lands at the end whatever the descriptor's offset: fd opened with O_APPEND, or (when
// `appendEach`) a descriptor opened without it, each write asking for RWF_APPEND. 0; or
// -errno with *written telling how much went in.
int writeAtEnd(int fd, const char *p, size_t n, bool appendEach, size_t *written)
{
    *written = 0;
    while (*written < n) {
        struct iovec part = {const_cast<char *>(p + *written), n - *written};
        const ssize_t put = appendEach ? pwritev2(fd, &part, 1, -1, RWF_APPEND)
                                       : write(fd, part.iov_base, part.iov_len);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        *written += static_cast<size_t>(put);
    }
    return 0;
}

// Where the appends through a path "/proc/self/fd/N" left the file open on N, for the last
// few descriptors appended through.
struct DescriptorEnd {
    int fd = -1;
    off_t end = 0;
    bool appendMode = false; // N was opened with O_APPEND
};
DescriptorEnd g_descriptorEnds[kHeldAppends];
size_t g_nextDescriptorEnd = 0;

DescriptorEnd *descriptorEndOf(int fd)
{
    for (DescriptorEnd &d : g_descriptorEnds)
        if (d.fd == fd)
            return &d;
    return nullptr;
}

// The byte at size - 1 of the file open on fd, read through fd or, when fd is not open
// for reading (as a descriptor made only to write a new file), through the file opened
// again for reading. False when it cannot be read.
bool lastByteOf(int fd, off_t size, char *last)
{
    if (pread(fd, last, 1, size - 1) == 1)
        return true;
    if (errno != EBADF)
        return false;
    char again[kova::kProcFdPathSize];
    if (!kova::pinnedPath(fd, again, sizeof again))
        return false;
    const int reader = open(again, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reader < 0)
        return false;
    const bool ok = pread(reader, last, 1, size - 1) == 1;
    close(reader);
    return ok;
}

// What appendThroughDescriptor gives when the append is better made by opening the path.
constexpr int kOpenThePath = 1;

// An append through "/proc/self/fd/N" written on descriptor N itself, so that it lands in
// the file open on N at the moment of the write, without opening it again and without a
// descriptor of the stand-in that could outlive N's file. N's offset ends at the end of
// the file, as after any append through N. The file's end is found with one lseek: where
// the last append through N left it, it ends with that append's newline; otherwise (the
// first append through N, or the file grown or cut since) what is open on N is checked as
// a file opened anew is (a regular file; its last byte read). kOpenThePath when N is not
// open, is not open for writing or is not a regular file: the path is opened then, which
// refuses what must be refused with the usual codes.
int appendThroughDescriptor(int own, const char *bytes, size_t n)
{
    const off_t size = lseek(own, 0, SEEK_END);
    DescriptorEnd *known = descriptorEndOf(own);
    if (known != nullptr)
        known->fd = -1; // set again once this append is done
    if (size < 0)
        return kOpenThePath;
    size_t skip = 1;
    bool appendMode = known != nullptr && known->appendMode;
    if (known == nullptr || known->end != size) {
        struct stat st;
        if (fstat(own, &st) != 0 || !S_ISREG(st.st_mode))
            return kOpenThePath;
        const int flags = fcntl(own, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return kOpenThePath;
        appendMode = (flags & O_APPEND) != 0;
        if (size > 0) {
            char last = '\n';
            if (!lastByteOf(own, size, &last))
                return kOpenThePath;
            if (last != '\n')
                skip = 0;
        }
    }
    // N opened with O_APPEND writes at the end by itself (and the lseek above put its
    // offset there in any case); without it, each write asks for the end.
    size_t written = 0;
    const int err = writeAtEnd(own, bytes + skip, n - skip, !appendMode, &written);
    if (err < 0 && written == 0 && (err == -EBADF || err == -EOPNOTSUPP || err == -EINVAL))
        return kOpenThePath; // not open for writing, or a kernel without RWF_APPEND
    if (err < 0) {
        // Leave no half section behind: cut the file back to where this append began.
        if (ftruncate(own, size) != 0) {
            // Nothing more can be done; the caller sees the failure.
        }
        return -ZIRKC_ERR_IO;
    }
    DescriptorEnd &slot =
        known != nullptr ? *known : g_descriptorEnds[g_nextDescriptorEnd++ % kHeldAppends];
    slot.fd = own;
    slot.end = size + static_cast<off_t>(written);
    slot.appendMode = appendMode;
    return 0;
}

// Appends bytes[skip..n) to the file at `path`, where bytes[0] is a newline that is kept
// (skip 0) only when the file does not end with one; see addSection.
int appendBytes(const char *path, const char *bytes, size_t n)
{
    std::lock_guard<std::mutex> guard(g_appendMutex);
    const int own = kova::procFdNumber(path);
    if (own >= 0) {
        const int rc = appendThroughDescriptor(own, bytes, n);
        if (rc != kOpenThePath) {
            invalidateCache(path);
            return rc;
        }
    }
    int fd = -1;
    off_t start = 0;
    size_t skip = 1;
    auto held = heldFor(path);
    const bool reused = held != g_appends.end() && stillAsLeft(path, *held);
    struct stat st;
    if (reused) {
        fd = held->fd;
        start = held->size;
    } else {
        if (held != g_appends.end())
            dropHeld(held);
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0)
            return -zirkcCodeOfErrno(errno);
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -ZIRKC_ERR_NOT_FILE;
        }
        start = st.st_size;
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
    size_t total = 0;
    const int rc = writeAtEnd(fd, bytes + skip, n - skip, false, &total) < 0 ? -ZIRKC_ERR_IO : 0;
    invalidateCache(path);
    if (rc < 0) {
        // Leave no half section behind: cut the file back to where this append began.
        if (ftruncate(fd, start) != 0) {
            // Nothing more can be done; the caller sees the failure.
        }
        if (reused)
            g_appends.erase(held);
        close(fd);
        return rc;
    }
    // Every append ends with a newline; the file now has this size unless another writer
    // appended at the same time (then the sizes differ and the next append opens it anew).
    const off_t end = start + static_cast<off_t>(total);
    if (reused) {
        held->size = end;
        g_appends.splice(g_appends.begin(), g_appends, held);
    } else {
        holdAppend(path, fd, st, end);
    }
    return 0;
}

// Sections that take at most this much written are formatted on the stack.
constexpr size_t kSmallAppend = 8192;

} // namespace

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
    // One section, as a save section by section appends it, is formatted on the stack when
    // it surely fits.
    if (count == 1) {
        const std::string_view name = names[0];
        const StrTable &table = tables[0]->table;
        const size_t room = sectionRoom(name, table);
        if (room < kSmallAppend) {
            char small[kSmallAppend];
            small[0] = '\n'; // used only when the file does not end with a newline
            const char *const end = writeSection(small + 1, name, table);
            return appendBytes(path, small, static_cast<size_t>(end - small));
        }
    }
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
    return appendBytes(path, buf.bytes.get(), buf.size);
}

size_t cachedParses()
{
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    return g_cache.size();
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
