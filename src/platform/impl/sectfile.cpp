#include "impl/sectfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/klog.h"
#include "zirkc_err.h"

namespace kova {
namespace plat {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Index of the first unescaped `stop` in [b, e), or e when there is none (a backslash
// always takes the next character with it, even a final one). Both scans move forward
// only, so a line costs time in proportion to its length however many escapes it holds.
size_t findUnescaped(const char *s, size_t b, size_t e, char stop)
{
    auto next = [&](size_t from) {
        const void *hit = memchr(s + from, stop, e - from);
        return hit ? static_cast<size_t>(static_cast<const char *>(hit) - s) : e;
    };
    size_t i = b;
    size_t at = i < e ? next(i) : e;
    for (;;) {
        const void *bs = memchr(s + i, '\\', at - i);
        if (!bs)
            return at;
        i = static_cast<size_t>(static_cast<const char *>(bs) - s) + 2; // past the escape
        if (i > at) {
            if (i >= e)
                return e;
            at = next(i); // the stop found before was the escaped character
        }
    }
}

void trim(const char *s, size_t &b, size_t &e)
{
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
}

// Appends the decoded text of [b, e) to out; the text between escapes goes in runs.
bool unescape(const char *s, size_t b, size_t e, std::string &out, const char **reason)
{
    for (size_t i = b; i < e; ++i) {
        const void *bs = memchr(s + i, '\\', e - i);
        const size_t at = bs ? static_cast<size_t>(static_cast<const char *>(bs) - s) : e;
        out.append(s + i, at - i);
        if (at == e)
            return true;
        i = at;
        if (i + 1 >= e) {
            *reason = "backslash at the end of a field";
            return false;
        }
        const char n = s[++i];
        switch (n) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 's': out.push_back(' '); break;
        case '=': case '[': case ']': case '#': case ';': out.push_back(n); break;
        case 'x': {
            if (e - i < 3) {
                *reason = "incomplete \\x escape";
                return false;
            }
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                *reason = "bad \\x escape";
                return false;
            }
            const int v = hi * 16 + lo;
            if (v == 0) {
                *reason = "\\x00 escape (NUL is not allowed)";
                return false;
            }
            out.push_back(static_cast<char>(v));
            i += 2;
            break;
        }
        default:
            *reason = "unknown escape";
            return false;
        }
    }
    return true;
}

enum class Field { Name, Key, Value };

// Bytes that need an escape wherever they stand in a field of each kind (blanks and the
// characters special only at the start of a field are handled apart).
struct EscapeTable {
    bool special[3][256];
    EscapeTable() : special()
    {
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 0x20; ++c)
                special[k][c] = true;
            special[k][0x7F] = true;
            special[k][static_cast<unsigned char>('\\')] = true;
        }
        special[static_cast<int>(Field::Name)][static_cast<unsigned char>('[')] = true;
        special[static_cast<int>(Field::Name)][static_cast<unsigned char>(']')] = true;
        special[static_cast<int>(Field::Key)][static_cast<unsigned char>('=')] = true;
    }
};

const EscapeTable kEscapes;

void escapeByte(std::string &out, unsigned char c, size_t i, size_t n, Field kind)
{
    static const char hex[] = "0123456789ABCDEF";
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
        return;
    }
    if (c == ' ' && (i == 0 || i + 1 == n)) {
        out += "\\s";
        return;
    }
    if (kind == Field::Name && (c == '[' || c == ']')) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    if (kind == Field::Key && (c == '=' || (i == 0 && (c == '[' || c == '#' || c == ';')))) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back(static_cast<char>(c));
}

void escapeField(std::string &out, std::string_view s, Field kind)
{
    const size_t n = s.size();
    if (n == 0)
        return;
    const bool *special = kEscapes.special[static_cast<int>(kind)];
    // The first and the last byte follow every rule; the bytes between are copied in runs
    // up to the next one that needs an escape.
    escapeByte(out, static_cast<unsigned char>(s[0]), 0, n, kind);
    if (n == 1)
        return;
    size_t run = 1;
    for (size_t i = 1; i + 1 < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!special[c])
            continue;
        out.append(s.data() + run, i - run);
        escapeByte(out, c, i, n, kind);
        run = i + 1;
    }
    out.append(s.data() + run, n - 1 - run);
    escapeByte(out, static_cast<unsigned char>(s[n - 1]), n - 1, n, kind);
}

void appendPair(std::string &out, std::string_view key, std::string_view value)
{
    escapeField(out, key, Field::Key);
    out.push_back('=');
    escapeField(out, value, Field::Value);
    out.push_back('\n');
}

void appendHeader(std::string &out, std::string_view name)
{
    out.push_back('[');
    escapeField(out, name, Field::Name);
    out += "]\n";
}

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

bool PairCursor::next(std::string_view &key, std::string_view &value)
{
    if (left_ == 0)
        return false;
    --left_;
    const size_t keyLen = strlen(at_);
    key = std::string_view(at_, keyLen);
    const char *v = at_ + keyLen + 1;
    const size_t valueLen = strlen(v);
    value = std::string_view(v, valueLen);
    at_ = v + valueLen + 1;
    return true;
}

std::string_view SectionView::name() const
{
    return file_->nameOf(file_->sects_[index_]);
}

size_t SectionView::size() const
{
    return file_->sects_[index_].pairCount;
}

PairCursor SectionView::pairs() const
{
    const SectFile::Sect &s = file_->sects_[index_];
    return PairCursor(file_->arena_.data() + s.nameOff + s.nameLen + 1, s.pairCount);
}

const char *SectionView::lastValue(std::string_view wanted) const
{
    const char *found = nullptr;
    std::string_view key, value;
    for (PairCursor c = pairs(); c.next(key, value);)
        if (key == wanted)
            found = value.data();
    return found;
}

SectData SectionView::toData() const
{
    SectData d;
    d.name = std::string(name());
    d.pairs.reserve(size());
    std::string_view key, value;
    for (PairCursor c = pairs(); c.next(key, value);)
        d.pairs.emplace_back(std::string(key), std::string(value));
    return d;
}

size_t SectFile::find(std::string_view name) const
{
    if (index_.empty())
        return sects_.size();
    const size_t mask = index_.size() - 1;
    for (size_t s = std::hash<std::string_view>()(name) & mask;; s = (s + 1) & mask) {
        const uint32_t slot = index_[s];
        if (slot == 0)
            return sects_.size();
        if (nameOf(sects_[slot - 1]) == name)
            return slot - 1;
    }
}

void SectFile::buildIndex()
{
    size_t slots = 16;
    while (slots < sects_.size() + sects_.size() / 2 + 1)
        slots *= 2;
    index_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < sects_.size(); ++i) {
        const std::string_view name = nameOf(sects_[i]);
        size_t s = std::hash<std::string_view>()(name) & mask;
        // Only the first section of a name is indexed: a lookup finds the first.
        while (index_[s] != 0 && nameOf(sects_[index_[s] - 1]) != name)
            s = (s + 1) & mask;
        if (index_[s] == 0)
            index_[s] = static_cast<uint32_t>(i + 1);
    }
}

std::vector<SectData> SectFile::toData() const
{
    std::vector<SectData> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back(section(i).toData());
    return out;
}

void SectFile::clear()
{
    index_.clear();
    sects_.clear();
    arena_.clear();
}

bool parseSectioned(const char *data, size_t size, SectFile &out, ParseError *err)
{
    out.clear();
    size_t pos = 0;
    size_t lineNo = 0;
    const char *reason = nullptr;

    auto fail = [&](const char *why) {
        if (err) {
            err->line = lineNo ? lineNo : 1;
            err->reason = why;
        }
        out.clear();
        return false;
    };
    // Offsets are 32-bit: the decoded texts and their terminators must stay below 4 GiB.
    if (size > (size_t(1) << 30))
        return fail("file too large");
    std::string &arena = out.arena_;
    // Every decoded text is no longer than its raw form, and its terminator takes the place
    // of the "]", "=" or newline that ended it (only a last line without a newline needs one
    // byte more): the buffer never has to grow.
    arena.reserve(size + 1);
    // Decodes [b, e) into the buffer, terminated; false with `reason` set.
    auto store = [&](size_t b, size_t e) {
        if (!unescape(data, b, e, arena, &reason))
            return false;
        arena.push_back('\0');
        return true;
    };

    while (pos < size) {
        ++lineNo;
        const void *nl = memchr(data + pos, '\n', size - pos);
        size_t e = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) : size;
        size_t b = pos;
        pos = nl ? e + 1 : size;
        if (memchr(data + b, '\0', e - b))
            return fail("NUL byte in line");
        trim(data, b, e);
        if (b == e || data[b] == '#' || data[b] == ';')
            continue;
        if (data[b] == '[') {
            const size_t close = findUnescaped(data, b + 1, e, ']');
            if (close >= e)
                return fail("section header without \"]\"");
            if (close + 1 != e)
                return fail("text after the section header");
            size_t nb = b + 1, ne = close;
            trim(data, nb, ne);
            SectFile::Sect sect;
            sect.nameOff = static_cast<uint32_t>(arena.size());
            if (!store(nb, ne))
                return fail(reason);
            sect.nameLen = static_cast<uint32_t>(arena.size() - 1 - sect.nameOff);
            sect.pairCount = 0;
            out.sects_.push_back(sect);
            continue;
        }
        const size_t eq = findUnescaped(data, b, e, '=');
        if (eq >= e)
            return fail("line is neither a section header, a key=value pair nor a comment");
        if (out.sects_.empty())
            return fail("key=value pair before the first section");
        size_t kb = b, ke = eq, vb = eq + 1, ve = e;
        trim(data, kb, ke);
        trim(data, vb, ve);
        if (!store(kb, ke) || !store(vb, ve))
            return fail(reason);
        ++out.sects_.back().pairCount;
    }
    // A file of blanks and comments leaves much of the reservation unused: give it back.
    if (arena.capacity() - arena.size() > arena.size() / 8 + 64)
        arena.shrink_to_fit();
    if (out.sects_.capacity() - out.sects_.size() > out.sects_.size() / 8 + 4)
        out.sects_.shrink_to_fit();
    // The buffer is complete: views into it stay valid from here on.
    out.buildIndex();
    return true;
}

void serialiseSection(std::string &out, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>> &pairs)
{
    appendHeader(out, name);
    for (const auto &p : pairs)
        appendPair(out, p.first, p.second);
}

void serialiseSection(std::string &out, std::string_view name, const StrTable &table)
{
    appendHeader(out, name);
    for (size_t i = 0; i < table.size(); ++i)
        appendPair(out, table.key(i), table.value(i));
}

std::string serialiseFile(const SectFile &file)
{
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        const SectionView s = file.section(i);
        appendHeader(out, s.name());
        std::string_view key, value;
        for (PairCursor c = s.pairs(); c.next(key, value);)
            appendPair(out, key, value);
    }
    return out;
}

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
            *code = ZIRKC_ERR_OPEN;
            return nullptr;
        }
        if (auto cached = cacheLookup(path, FileState(st)))
            return cached;

        // O_NONBLOCK: a FIFO at the path must not hang the caller; it is refused below.
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *code = ZIRKC_ERR_OPEN;
            return nullptr;
        }
        struct stat before;
        if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
            close(fd);
            *code = ZIRKC_ERR_OPEN;
            return nullptr;
        }
        std::string data;
        int rc = readWhole(fd, before, data);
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
    if (fd < 0)
        return -ZIRKC_ERR_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -ZIRKC_ERR_OPEN;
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
    rememberAppend(path, st, rc == 0 ? static_cast<off_t>(st.st_size + total) : -1);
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
