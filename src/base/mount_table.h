/* The one reader of the kernel's mount table "/proc/mounts" in the library. */
#ifndef KOVA_BASE_MOUNT_TABLE_H
#define KOVA_BASE_MOUNT_TABLE_H

#include <mntent.h>

#include <functional>

namespace kova {

/* Calls `visit` with each entry of the table in table order until it returns false. Every
 * entry is whole: the line buffer has room for the longest line the kernel writes (it writes
 * a blank or a backslash of a path as four characters, and a cut line could hide a folder or
 * end in a prefix of a longer one). false when the table cannot be opened (errno set). */
bool forEachMount(const std::function<bool(const struct mntent &)> &visit);

} // namespace kova

#endif
