// SPDX-License-Identifier: Apache-2.0
/* The kernel's own list of a namespace's mounts by their unique IDs (listmount(2) and
 * statmount(2)). A copy of the mount table is brought up to date with it by the mounts added
 * since the copy was read, without the kernel writing out the whole table again. */
#ifndef KOVA_BASE_MOUNT_IDS_H
#define KOVA_BASE_MOUNT_IDS_H

#include <cstdint>
#include <vector>

#include "mount_table.h"

namespace kova {

/* Lists in `ids`, in ascending order, the unique IDs of the mounts of the calling thread's
 * namespace that its root reaches: the mounts the table lists. An ID is never given to
 * another mount while the system runs, and a mount made later has a greater one. false with
 * errno when the kernel cannot list them (ENOSYS before Linux 6.8, EPERM under a filter). */
bool listMountIds(std::vector<uint64_t> &ids);

/* Fills `entry` with the fields the table's line of mount `id` holds, as parseMountLine
 * decodes them. 1 when done; 0 when the kernel cannot tell every field as the table writes it
 * (a kernel older than 6.15, or security options, whose place among the options the kernel
 * does not say); -1 with errno when the call fails (ENOENT: the mount is gone). */
int statMountEntry(uint64_t id, MountEntry &entry);

} // namespace kova

#endif
