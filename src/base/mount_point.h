// SPDX-License-Identifier: Apache-2.0
/* "Is this folder mounted": asked of the kernel's table through its one reader
 * (base/mount_table.h), by the exact mount directory, never a prefix. */
#ifndef KOVA_BASE_MOUNT_POINT_H
#define KOVA_BASE_MOUNT_POINT_H

#include <string>
#include <unordered_set>

#include "base/mount_table.h"

namespace kova {

/* 1 when the kernel's table lists exactly `dir` as a mount directory (a prefix or a path
 * inside a mount does not count), 0 when it does not or `dir` is null, -1 when the table
 * cannot be read (errno set). The table is read anew (or shared, as MountTableShare says)
 * at each call. */
int isMountedAt(const char *dir);

/* 1 when the mount information table lists the mount with ID `id` (statx's STATX_MNT_ID),
 * wherever it is mounted; 0 when not; -1 when the table cannot be read (errno set). */
int isMountIdListed(unsigned long long id);

/* The mount directories of one reading of the kernel's table, for many "is it mounted"
 * questions that must agree with each other (a walk, a command over every entry). */
class MountedDirs {
public:
    /* Reads the table anew; false when it cannot be read (errno set), and then no folder is
     * listed. */
    bool load();
    bool has(const std::string &dir) const { return dirs_.count(dir) != 0; }

private:
    std::unordered_set<std::string> dirs_;
};

} // namespace kova

#endif
