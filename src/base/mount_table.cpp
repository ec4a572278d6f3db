#include "mount_table.h"

#include <cstdio>
#include <vector>

namespace kova {

namespace {
const char kMountTable[] = "/proc/mounts";
// Two paths of 4096 bytes, each byte possibly escaped to four, and the rest of the line.
const size_t kLineSize = 64 * 1024;
} // namespace

bool forEachMount(const std::function<bool(const struct mntent &)> &visit)
{
    FILE *table = setmntent(kMountTable, "r");
    if (table == nullptr)
        return false;
    // getmntent_r with a buffer of our own: the static one of getmntent would be shared with
    // every other reader in the process.
    std::vector<char> line(kLineSize);
    struct mntent entry;
    while (getmntent_r(table, &entry, line.data(), static_cast<int>(line.size())) != nullptr)
        if (!visit(entry))
            break;
    endmntent(table);
    return true;
}

} // namespace kova
