// SPDX-License-Identifier: Apache-2.0
#include "mount_table.h"

#include <mntent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova {

const char kMountTable[] = "/proc/mounts";

namespace {

bool isSeparator(char c)
{
    return c == ' ' || c == '\t';
}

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

} // namespace

bool parseMountLine(const char *line, size_t length, MountEntry &entry)
{
    if (line == nullptr)
        return false;
    if (length > 0 && line[length - 1] == '\n')
        --length;
    if (memchr(line, '\0', length) != nullptr)
        return false;
    const char *end = line + length;
    std::string *const fields[] = {&entry.source, &entry.dir, &entry.type, &entry.options};
    size_t found = 0;
    const char *at = line;
    while (found < 4) {
        while (at < end && isSeparator(*at))
            ++at;
        if (at == end)
            break;
        const char *start = at;
        while (at < end && !isSeparator(*at))
            ++at;
        decodeField(start, at, *fields[found]);
        ++found;
    }
    if (found < 2)
        return false;
    for (size_t i = found; i < 4; ++i)
        fields[i]->clear();
    return true;
}

bool forEachMount(const std::function<bool(const MountEntry &)> &visit, const char *path)
{
    FILE *file = setmntent(path, "re");
    if (file == nullptr)
        return false;
    // Released on every way out, also when `visit` throws.
    struct Table {
        FILE *file;
        char *line = nullptr;
        size_t capacity = 0;
        ~Table()
        {
            free(line);
            endmntent(file);
        }
    };
    int failure = 0;
    {
        Table table{file};
        // getline grows the buffer to the longest line: a fixed buffer would cut a long line
        // (a long option list or source name) and read its tail as another entry.
        MountEntry entry;
        for (;;) {
            errno = 0;
            const ssize_t length = getline(&table.line, &table.capacity, table.file);
            if (length < 0) {
                // The end of the table, or a failed read (also one that ran out of memory).
                if (!feof(table.file) || ferror(table.file))
                    failure = errno != 0 ? errno : EIO;
                break;
            }
            if (parseMountLine(table.line, static_cast<size_t>(length), entry) && !visit(entry))
                break;
        }
    }
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

} // namespace kova
