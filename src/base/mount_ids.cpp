// SPDX-License-Identifier: Apache-2.0
#include "mount_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kova {

namespace {

// The calls and their structures as the kernel defines them (Linux 6.8 and later); the C
// library's headers of older systems lack them, and the numbers are the same on every
// architecture.
const long kStatMount = 457;
const long kListMount = 458;

struct MountIdRequest {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t param;
};
const uint32_t kRequestSize = 24;
const uint64_t kListRoot = ~0ULL;

struct StatMount {
    uint32_t size;
    uint32_t mountOptions;
    uint64_t mask;
    uint32_t devMajor;
    uint32_t devMinor;
    uint64_t magic;
    uint32_t sbFlags;
    uint32_t fsType;
    uint64_t mountId;
    uint64_t parentId;
    uint32_t mountIdOld;
    uint32_t parentIdOld;
    uint64_t mountAttr;
    uint64_t propagation;
    uint64_t peerGroup;
    uint64_t master;
    uint64_t propagateFrom;
    uint32_t mountRoot;
    uint32_t mountPoint;
    uint64_t namespaceId;
    uint32_t fsSubtype;
    uint32_t source;
    uint32_t optionCount;
    uint32_t optionArray;
    uint32_t securityOptionCount;
    uint32_t securityOptionArray;
    uint64_t supportedMask;
    uint32_t uidMapCount;
    uint32_t uidMap;
    uint32_t gidMapCount;
    uint32_t gidMap;
    uint64_t spare[43];
    char text[];
};
static_assert(offsetof(StatMount, supportedMask) == 144, "statmount's layout");
static_assert(sizeof(StatMount) == 512, "statmount's layout");

// What statmount is asked for.
const uint64_t kSbBasic = 0x1;
const uint64_t kMountBasic = 0x2;
const uint64_t kMountPoint = 0x10;
const uint64_t kFsType = 0x20;
const uint64_t kMountOptions = 0x80;
const uint64_t kFsSubtype = 0x100;
const uint64_t kSource = 0x200;
const uint64_t kSecurityOptions = 0x800;
const uint64_t kSupportedMask = 0x1000;
const uint64_t kAsked = kSbBasic | kMountBasic | kMountPoint | kFsType | kMountOptions |
                        kFsSubtype | kSource | kSecurityOptions | kSupportedMask;
// Always answered by a kernel that answers at all.
const uint64_t kAlways = kSbBasic | kMountBasic | kMountPoint | kFsType | kSupportedMask;

// The flags the table writes among a line's options, in its order.
const uint32_t kSbReadOnly = 0x1;
const struct {
    uint32_t flag;
    const char *text;
} kSbOptions[] = {{0x10, ",sync"}, {0x80, ",dirsync"}, {0x40, ",mand"}, {0x2000000, ",lazytime"}};

const uint64_t kAttrReadOnly = 0x1;
const uint64_t kAttrAtimeMask = 0x70;
const uint64_t kAttrRelatime = 0x0;
const struct {
    uint64_t attr;
    const char *text;
} kMountOptionsText[] = {
    {0x2, ",nosuid"}, {0x4, ",nodev"}, {0x8, ",noexec"}, {0x10, ",noatime"}, {0x80, ",nodiratime"}};
const uint64_t kAttrNoSymfollow = 0x200000;
const uint64_t kAttrIdmap = 0x100000;

/* The text at `offset` of the answer's strings, or nullptr when it lies outside them. */
const char *textAt(const StatMount &answer, uint32_t offset)
{
    const size_t start = offsetof(StatMount, text);
    if (answer.size <= start || offset >= answer.size - start)
        return nullptr;
    const char *text = answer.text + offset;
    return memchr(text, '\0', answer.size - start - offset) != nullptr ? text : nullptr;
}

} // namespace

bool listMountIds(std::vector<uint64_t> &ids)
{
    ids.clear();
    size_t batch = 1024;
    for (;;) {
        const size_t have = ids.size();
        ids.resize(have + batch);
        // After the first batch, the listing goes on after the greatest ID already listed.
        MountIdRequest request = {kRequestSize, 0, kListRoot, have > 0 ? ids[have - 1] : 0};
        const long got = syscall(kListMount, &request, ids.data() + have, batch, 0);
        if (got < 0) {
            ids.clear();
            return false;
        }
        ids.resize(have + static_cast<size_t>(got));
        if (static_cast<size_t>(got) < batch)
            return true;
        batch *= 2;
    }
}

int statMountEntry(uint64_t id, MountEntry &entry)
{
    // One buffer per thread, grown when an answer does not fit (long options or paths).
    thread_local std::vector<uint64_t> buffer(1024);
    StatMount *answer = nullptr;
    for (;;) {
        answer = reinterpret_cast<StatMount *>(buffer.data());
        MountIdRequest request = {kRequestSize, 0, id, kAsked};
        if (syscall(kStatMount, &request, answer, buffer.size() * sizeof buffer[0], 0) == 0)
            break;
        if (errno != EOVERFLOW || buffer.size() >= (size_t{1} << 17))
            return -1;
        buffer.resize(buffer.size() * 2);
    }
    if ((answer->mask & kAlways) != kAlways || (answer->supportedMask & kAsked) != kAsked)
        return 0;
    if ((answer->mask & kSecurityOptions) != 0 && answer->securityOptionCount > 0)
        return 0;
    const char *dir = textAt(*answer, answer->mountPoint);
    const char *type = textAt(*answer, answer->fsType);
    const char *source = (answer->mask & kSource) != 0 ? textAt(*answer, answer->source) : "none";
    const char *subtype =
        (answer->mask & kFsSubtype) != 0 ? textAt(*answer, answer->fsSubtype) : "";
    const char *options =
        (answer->mask & kMountOptions) != 0 ? textAt(*answer, answer->mountOptions) : "";
    if (dir == nullptr || type == nullptr || source == nullptr || subtype == nullptr ||
        options == nullptr)
        return 0;

    entry.source = source;
    entry.dir = dir;
    entry.type = type;
    if (*subtype != '\0')
        entry.type.append(".").append(subtype);
    // As the table writes them: read-only or not, the file system's flags, the mount's flags,
    // then the file system's own options.
    const uint64_t attr = answer->mountAttr;
    entry.options =
        (attr & kAttrReadOnly) != 0 || (answer->sbFlags & kSbReadOnly) != 0 ? "ro" : "rw";
    for (const auto &o : kSbOptions)
        if ((answer->sbFlags & o.flag) != 0)
            entry.options += o.text;
    for (const auto &o : kMountOptionsText)
        if ((attr & o.attr) != 0)
            entry.options += o.text;
    if ((attr & kAttrAtimeMask) == kAttrRelatime)
        entry.options += ",relatime";
    if ((attr & kAttrNoSymfollow) != 0)
        entry.options += ",nosymfollow";
    if ((attr & kAttrIdmap) != 0)
        entry.options += ",idmapped";
    if (*options != '\0')
        entry.options.append(",").append(options);
    return 1;
}

} // namespace kova
