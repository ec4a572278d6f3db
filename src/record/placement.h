// SPDX-License-Identifier: Apache-2.0
/* The placement rule that both the setting of a mount point (record_placement.cpp) and the
 * mount road (record_mount.cpp) apply. Inside the record folder only. */
#ifndef KOVAMOUNT_RECORD_PLACEMENT_H
#define KOVAMOUNT_RECORD_PLACEMENT_H

#include <string>

namespace kova {

/* Whether the kernel's table lists a mount strictly inside `dir`: 1 yes, 0 no, -1 the
 * table cannot be read. A mount over such a folder would hide that mount, and a later
 * unmount by its path would be aimed at whatever the new content puts in its place. */
int mountLiesBelow(const std::string &dir);

} // namespace kova

#endif
