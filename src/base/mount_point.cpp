// SPDX-License-Identifier: Apache-2.0
#include "mount_point.h"

namespace kova {

int isMountedAt(const char *dir)
{
    if (dir == nullptr)
        return 0;
    bool found = false;
    if (!forEachMount([&](const MountEntry &entry) {
            found = entry.dir == dir;
            return !found;
        }))
        return -1;
    return found ? 1 : 0;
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
