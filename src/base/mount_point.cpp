// SPDX-License-Identifier: Apache-2.0
#include "mount_point.h"

namespace kova {

namespace {

/* 1 when `is` holds for a line of the table that `forEach` reads, 0 when for none, -1 when
 * the table cannot be read. */
template <typename Line, typename Is>
int anyLine(bool (*forEach)(const std::function<bool(const Line &)> &, const char *),
            const char *table, const Is &is)
{
    bool found = false;
    if (!forEach(
            [&](const Line &line) {
                found = is(line);
                return !found;
            },
            table))
        return -1;
    return found ? 1 : 0;
}

} // namespace

int isMountedAt(const char *dir)
{
    if (dir == nullptr)
        return 0;
    const std::string wanted(dir);
    return anyLine<MountEntry>(forEachMount, kMountTable,
                               [&wanted](const MountEntry &entry) { return entry.dir == wanted; });
}

int isMountIdListed(unsigned long long id)
{
    return anyLine<MountInfo>(forEachMountInfo, kMountInfoTable,
                              [id](const MountInfo &line) { return line.id == id; });
}

bool MountedDirs::load()
{
    dirs_.clear();
    const bool read = forEachMount([this](const MountEntry &entry) {
        dirs_.insert(entry.dir);
        return true;
    });
    if (!read)
        dirs_.clear();
    return read;
}

} // namespace kova
