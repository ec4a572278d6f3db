// SPDX-License-Identifier: Apache-2.0
#include "mount_table.h"

#include "clock.h"
#include "mount_ids.h"

#include <linux/magic.h>
#include <mntent.h>
#include <poll.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kova {

const char kMountTable[] = "/proc/mounts";
const char kMountInfoTable[] = "/proc/self/mountinfo";

namespace {

bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

/* Appends the field [from, to) to `out`, its octal escapes decoded. */
void decodeField(const char *from, const char *to, std::string &out)
{
    out.clear();
    while (from < to) {
        const char *backslash =
            static_cast<const char *>(memchr(from, '\\', static_cast<size_t>(to - from)));
        if (backslash == nullptr) {
            out.append(from, to);
            return;
        }
        out.append(from, backslash);
        if (to - backslash >= 4 && isOctalDigit(backslash[1]) && isOctalDigit(backslash[2]) &&
            isOctalDigit(backslash[3])) {
            const unsigned value = (static_cast<unsigned>(backslash[1] - '0') << 6) |
                                   (static_cast<unsigned>(backslash[2] - '0') << 3) |
                                   static_cast<unsigned>(backslash[3] - '0');
            // Above 0377 is no byte; 0 is no byte of a path: both stay as written.
            if (value != 0 && value <= 0377) {
                out.push_back(static_cast<char>(value));
                from = backslash + 4;
                continue;
            }
        }
        out.push_back('\\');
        from = backslash + 1;
    }
}

/* The fields of one line of a table, in order, apart by runs of separators: blanks and
 * tabs, or blanks only. */
class LineFields {
public:
    LineFields(const char *line, size_t length, bool tabs) : at_(line), tabs_(tabs)
    {
        if (line != nullptr && length > 0 && line[length - 1] == '\n')
            --length;
        end_ = line == nullptr ? nullptr : line + length;
    }
    /* false for a line the kernel never writes: none, or one that holds a NUL byte. */
    bool valid() const
    {
        return at_ != nullptr && memchr(at_, '\0', static_cast<size_t>(end_ - at_)) == nullptr;
    }
    /* The next field in [from, to); false at the end of the line. */
    bool next(const char *&from, const char *&to)
    {
        while (at_ < end_ && isSeparator(*at_))
            ++at_;
        if (at_ == end_)
            return false;
        from = at_;
        while (at_ < end_ && !isSeparator(*at_))
            ++at_;
        to = at_;
        return true;
    }

private:
    bool isSeparator(char c) const { return c == ' ' || (tabs_ && c == '\t'); }

    const char *at_;
    const char *end_;
    bool tabs_;
};

} // namespace

bool parseMountLine(const char *line, size_t length, MountEntry &entry)
{
    LineFields text(line, length, true);
    if (!text.valid())
        return false;
    std::string *const fields[] = {&entry.source, &entry.dir, &entry.type, &entry.options};
    size_t found = 0;
    const char *from = nullptr;
    const char *to = nullptr;
    while (found < 4 && text.next(from, to)) {
        decodeField(from, to, *fields[found]);
        ++found;
    }
    if (found < 2)
        return false;
    for (size_t i = found; i < 4; ++i)
        fields[i]->clear();
    return true;
}

namespace {

/* Reads the open table `file` to its end, splitting each line with `parse` into a Line and
 * calling `visit` with those it takes, until `visit` returns false; closes the table unless
 * `keep`. false when a read fails part way (errno set). */
template <typename Line, typename Parse, typename Visit>
bool readLines(FILE *file, bool keep, Parse parse, const Visit &visit)
{
    // Released on every way out, also when `visit` throws.
    struct Table {
        FILE *file;
        bool keep;
        char *line = nullptr;
        size_t capacity = 0;
        ~Table()
        {
            free(line);
            if (!keep)
                endmntent(file);
        }
    };
    int failure = 0;
    {
        Table table{file, keep};
        // getline grows the buffer to the longest line: a fixed buffer would cut a long line
        // (a long option list or source name) and read its tail as another entry.
        Line entry;
        for (;;) {
            errno = 0;
            const ssize_t length = getline(&table.line, &table.capacity, table.file);
            if (length < 0) {
                // The end of the table, or a failed read (also one that ran out of memory).
                if (!feof(table.file) || ferror(table.file))
                    failure = errno != 0 ? errno : EIO;
                break;
            }
            if (parse(table.line, static_cast<size_t>(length), entry) && !visit(entry))
                break;
        }
    }
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

/* Reads the open table `file` as forEachMount does; closes it unless `keep`. */
bool readTable(FILE *file, const std::function<bool(const MountEntry &)> &visit, bool keep)
{
    return readLines<MountEntry>(file, keep, parseMountLine, visit);
}

/* The thread's shared copy while a MountTableShare lives. */
struct Shared {
    unsigned depth = 0;
    unsigned reads = 0;
    unsigned updates = 0;
    FILE *file = nullptr; // the table the copy was read from, kept open to poll it
    std::shared_ptr<std::vector<MountEntry>> entries;
    // The mounts the copy holds, by their unique IDs, ascending; empty when the copy cannot be
    // brought up to date by them (the kernel cannot list them, or they changed while the table
    // was read).
    std::vector<uint64_t> ids;
    int64_t readAtMs = 0; // when the copy was last read whole
    bool updated = false; // brought up to date by IDs since

    void drop()
    {
        if (file != nullptr)
            endmntent(file);
        file = nullptr;
        entries.reset();
        ids.clear();
        updated = false;
    }
};

thread_local Shared shared;

/* Whether this kernel lists its mounts by ID with every field of a line: false once it has
 * said it cannot (a kernel before 6.15, a filter of system calls, security options), so that
 * it is not asked at every change. */
std::atomic<bool> byIds{true};

/* Lists the IDs into `ids` where the kernel can; false otherwise. */
bool listIds(std::vector<uint64_t> &ids)
{
    if (!byIds.load(std::memory_order_relaxed))
        return false;
    if (listMountIds(ids))
        return true;
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL)
        byIds.store(false, std::memory_order_relaxed);
    return false;
}

/* A copy brought up to date by IDs is read whole again once its last whole reading is this
 * old: the IDs tell of mounts added and removed, not of a mount moved or its options changed
 * at the same time as a mount was added, so such a change is seen within this time. */
const int64_t kReadWholeEveryMs = 1000;

/* Whether the kernel reported a change of the table since `file` was opened. */
bool changedSince(FILE *file)
{
    struct pollfd p = {fileno(file), POLLPRI, 0};
    return poll(&p, 1, 0) != 0 && (p.revents & (POLLERR | POLLPRI | POLLNVAL)) != 0;
}

/* Brings the copy up to date after a reported change when the change only added mounts: the
 * added ones are asked of the kernel one by one, each with a greater ID than any before and
 * so listed after them, where the table lists them too. false, the copy as it was, when the
 * copy must be read whole: the kernel cannot tell, a mount went, or the IDs did not change (a
 * mount moved or changed its options). */
bool addNewMountsOrThrow()
{
    if (shared.ids.empty())
        return false;
    std::vector<uint64_t> now;
    if (!listIds(now) || now.size() <= shared.ids.size() ||
        !std::equal(shared.ids.begin(), shared.ids.end(), now.begin()))
        return false;
    std::vector<MountEntry> added(now.size() - shared.ids.size());
    for (size_t i = 0; i < added.size(); ++i) {
        const int told = statMountEntry(now[shared.ids.size() + i], added[i]);
        if (told == 0)
            byIds.store(false, std::memory_order_relaxed);
        if (told != 1)
            return false;
    }
    // A visitor still walking the copy keeps the old one.
    if (shared.entries.use_count() > 1)
        shared.entries = std::make_shared<std::vector<MountEntry>>(*shared.entries);
    for (MountEntry &entry : added)
        shared.entries->push_back(std::move(entry));
    shared.ids = std::move(now);
    shared.updated = true;
    ++shared.updates;
    return true;
}

bool addNewMounts()
{
    try {
        return addNewMountsOrThrow();
    } catch (...) {
        // The change was taken from the poll: without the copy, the next check reads anew.
        shared.drop();
        throw;
    }
}

/* Calls `visit` with each entry of the copy until it returns false. */
void visitCopy(const std::function<bool(const MountEntry &)> &visit)
{
    // A hold of its own for this visit: a visitor may make the copy be read again.
    const std::shared_ptr<const std::vector<MountEntry>> entries = shared.entries;
    for (const MountEntry &entry : *entries)
        if (!visit(entry))
            break;
}

} // namespace

bool forEachMount(const std::function<bool(const MountEntry &)> &visit, const char *path)
{
    const bool share = shared.depth > 0 && strcmp(path, kMountTable) == 0;
    if (share && shared.entries &&
        !(shared.updated && monotonicMs() - shared.readAtMs > kReadWholeEveryMs) &&
        (!changedSince(shared.file) || addNewMounts())) {
        visitCopy(visit);
        return true;
    }
    FILE *file = setmntent(path, "re");
    if (file == nullptr)
        return false;
    struct statfs fs;
    if (!share || fstatfs(fileno(file), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
        return readTable(file, visit, false);
    // Opened before it is read: a change during the read is reported by the next poll.
    std::unique_ptr<FILE, int (*)(FILE *)> table(file, endmntent);
    shared.drop();
    ++shared.reads;
    shared.readAtMs = monotonicMs();
    // The IDs listed before and after the reading: when they are the same, and as many as the
    // lines, the copy holds exactly these mounts.
    std::vector<uint64_t> before;
    const bool listed = listIds(before);
    auto entries = std::make_shared<std::vector<MountEntry>>();
    if (!readTable(
            file,
            [&](const MountEntry &entry) {
                entries->push_back(entry);
                return true;
            },
            true)) {
        const int saved = errno;
        table.reset();
        errno = saved;
        return false;
    }
    std::vector<uint64_t> after;
    if (listed && listIds(after) && after == before && after.size() == entries->size())
        shared.ids = std::move(after);
    shared.file = table.release();
    shared.entries = entries;
    visitCopy(visit);
    return true;
}

MountTableShare::MountTableShare() : outermost_(shared.depth == 0)
{
    if (outermost_) {
        shared.reads = 0;
        shared.updates = 0;
    }
    ++shared.depth;
}

MountTableShare::~MountTableShare()
{
    if (--shared.depth == 0)
        shared.drop();
}

unsigned MountTableShare::reads()
{
    return shared.reads;
}

unsigned MountTableShare::updates()
{
    return shared.updates;
}

bool parseMountInfoLine(const char *line, size_t length, MountInfo &info)
{
    LineFields fields(line, length, false);
    if (!fields.valid())
        return false;
    auto next = [&fields](const char *&from, const char *&to) { return fields.next(from, to); };
    const char *from = nullptr;
    const char *to = nullptr;
    // 1 mount ID, 2 parent ID, 3 major:minor, 4 root, 5 mount point, 6 options, optional
    // fields up to "-", then type and source.
    if (!next(from, to))
        return false;
    char *stop = nullptr;
    const std::string id(from, to);
    info.id = strtoull(id.c_str(), &stop, 10);
    if (id.empty() || *stop != '\0')
        return false;
    if (!next(from, to) || !next(from, to))
        return false;
    unsigned major = 0, minor = 0;
    char tail = 0;
    if (sscanf(std::string(from, to).c_str(), "%u:%u%c", &major, &minor, &tail) != 2)
        return false;
    info.major = major;
    info.minor = minor;
    if (!next(from, to) || !next(from, to))
        return false;
    decodeField(from, to, info.dir);
    if (!next(from, to))
        return false;
    for (;;) {
        if (!next(from, to))
            return false;
        if (to - from == 1 && *from == '-')
            break;
    }
    if (!next(from, to))
        return false;
    decodeField(from, to, info.type);
    if (!next(from, to))
        return false;
    decodeField(from, to, info.source);
    return true;
}

bool forEachMountInfo(const std::function<bool(const MountInfo &)> &visit, const char *path)
{
    FILE *file = setmntent(path, "re");
    if (file == nullptr)
        return false;
    return readLines<MountInfo>(file, false, parseMountInfoLine, visit);
}

} // namespace kova
