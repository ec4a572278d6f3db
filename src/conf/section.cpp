// SPDX-License-Identifier: Apache-2.0
/* Section: one named section of the mount configuration, its attribute table, the text
 * forms of the entry kinds and states, and the typed views of the common attributes. */
#include "section.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/platform_records.h"
#include "kova_platform.h"
#include "conf/section_keys.h"
#include "base/mount_point.h"

namespace {

// Passed as the size for both the attribute table and the key list that enumerates it.
const int kTableSize = 1024;

// One row pairs a stored text with an enumerator. The value is a plain int so that the type and
// status tables can share this struct; the lookups cast it back to their own enum.
struct TextValue {
    const char *text;
    int value;
};

const TextValue kTypeTexts[] = {
    {"iso", MOUNT_TYPE_ISO},
    {"nfs", MOUNT_TYPE_NFS},
    {"cifs", MOUNT_TYPE_CIFS},
};

const TextValue kStatusTexts[] = {
    {"connected", MOUNT_STATUS_CONNECTED},
    {"disconnected", MOUNT_STATUS_DISCONNECTED},
    {"fail_reach_limit", MOUNT_STATUS_FAIL_REACH_LIMIT},
};

// Kept out of kStatusTexts because it is the fallback in both directions: setStatus writes it for
// a state without a row, and status2mntStatus turns any unlisted text into MOUNT_STATUS_FAIL.
const char kStatusFail[] = "fail";

// Lists the keys of a table into keys; false when the list cannot be made or filled.
bool listKeys(const ZIRKCSzHash *table, kova::ListRecord &keys)
{
    keys.reset(ZIRKCSzListAlloc(kTableSize));
    if (!keys)
        return false;
    // The enumeration receives the address of the list pointer and may change it, so keys is
    // tested again afterwards as well as the return code.
    const int rc = kova::withListHandle(
        keys, [&](ZIRKCSzList **handle) { return ZIRKCSzHashEnumKey(table, handle); });
    if (rc < 0 || !keys)
        return false;
    return keys->iCount >= 0;
}

} // namespace

// Until initSection succeeds there is no table: getAttr returns null and setAttr fails.
Section::Section() : datas(nullptr) {}

Section::~Section()
{
    if (datas != nullptr)
        ZIRKCSzHashFree(datas);
}

int Section::initSection(const char *secName)
{
    if (secName == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    name = secName;
    // Allocated before the old table is released, so a failed allocation leaves the earlier
    // attributes in place.
    ZIRKCSzHash *table = ZIRKCSzHashAlloc(kTableSize);
    if (table == nullptr)
        return -1;
    // A second call must not leak the first table.
    if (datas != nullptr)
        ZIRKCSzHashFree(datas);
    datas = table;
    return 0;
}

int Section::initSection(const char *path, const char *secName)
{
    if (path == nullptr || secName == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // Starts from a fresh table, so attributes from an earlier load are gone even if reading the
    // file then fails.
    if (initSection(secName) < 0)
        return -1;
    return ZIRKCFileGetSection(path, secName, &datas) < 0 ? -1 : 0;
}

// The pointer refers to the name's own buffer; do not keep it across initSection or setMountPoint,
// which change the name.
const char *Section::getSecName() const
{
    return name.c_str();
}

// The section keeps ownership and frees the table itself. initSection replaces the table, so fetch
// the pointer again after it.
ZIRKCSzHash *Section::getDatas() const
{
    return datas;
}

const char *Section::getAttr(const char *key) const
{
    if (datas == nullptr || key == nullptr)
        return nullptr;
    return ZIRKCSzHashGetValue(datas, key);
}

int Section::setAttr(const char *key, const char *value)
{
    // Without a table there is nowhere to store: a caller that skipped initSection.
    if (datas == nullptr || key == nullptr || value == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // Takes the address of datas, so the library can replace the table while storing; a pointer
    // taken earlier from getDatas may then be stale.
    return ZIRKCSzHashSetValue(&datas, key, value) < 0 ? -1 : 0;
}

const char *Section::getKey() const
{
    return getAttr(kova::keys::kMountPoint);
}

// The match is exact and case-sensitive: "connected" gives MOUNT_STATUS_CONNECTED, while
// "Connected" gives MOUNT_STATUS_FAIL.
_mount_status_ Section::status2mntStatus(std::string text)
{
    for (const TextValue &s : kStatusTexts)
        if (text == s.text)
            return static_cast<_mount_status_>(s.value);
    return MOUNT_STATUS_FAIL;
}

_mount_type_ Section::type2mntType(std::string text)
{
    for (const TextValue &t : kTypeTexts)
        if (text == t.text)
            return static_cast<_mount_type_>(t.value);
    return MOUNT_TYPE_UNKNOWN;
}

_mount_type_ Section::getType() const
{
    const char *text = getAttr(kova::keys::kType);
    // A std::string must not be built from a null pointer, so a missing attribute is replaced
    // before the call.
    return type2mntType(text != nullptr ? text : "");
}

_mount_status_ Section::getStatus() const
{
    const char *text = getAttr(kova::keys::kStatus);
    return status2mntStatus(text != nullptr ? text : "");
}

int Section::setStatus(_mount_status_ status)
{
    const char *text = kStatusFail;
    for (const TextValue &s : kStatusTexts)
        if (status == s.value)
            text = s.text;
    return setAttr(kova::keys::kStatus, text);
}

int Section::isRemoteType() const
{
    const _mount_type_ type = getType();
    return type == MOUNT_TYPE_NFS || type == MOUNT_TYPE_CIFS || type == MOUNT_TYPE_REMOTE_OTHER ? 1
                                                                                                : 0;
}

// Selectors may be a single type or a group. A section of type "cifs" matches MOUNT_TYPE_CIFS,
// MOUNT_TYPE_ALL_REMOTE and MOUNT_TYPE_ALL, but not MOUNT_TYPE_NFS.
int Section::isBelongType(_mount_type_ selector) const
{
    if (selector == MOUNT_TYPE_ALL)
        return 1;
    if (selector == getType())
        return 1;
    return selector == MOUNT_TYPE_ALL_REMOTE && isRemoteType() == 1 ? 1 : 0;
}

int Section::setDate(long seconds)
{
    char text[32] = {0};
    // The cast makes the argument match %lld whatever the width of long; 32 bytes hold any 64-bit
    // decimal with its sign and terminator.
    snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    return setAttr(kova::keys::kDate, text);
}

int Section::setTimeStamp()
{
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        ZIRKCErrSet(ZIRKC_ERR_IO);
        return -1;
    }
    return setDate(static_cast<long>(now));
}

long Section::getDate() const
{
    const char *text = getAttr(kova::keys::kDate);
    // A missing date reads as -1, whereas text that does not start with a number reads as 0 from
    // strtoll.
    if (text == nullptr)
        return -1;
    return static_cast<long>(strtoll(text, nullptr, 10));
}

int Section::isAutoMount() const
{
    const char *text = getAttr(kova::keys::kAutoMount);
    return text != nullptr && strcasecmp(text, "yes") == 0 ? 1 : 0;
}

int Section::isMounted() const
{
    // A table that cannot be read lists nothing.
    return kova::isMountedAt(getKey()) == 1 ? 1 : 0;
}

int Section::setMountPoint(const char *path)
{
    if (path == nullptr)
        return -1; // records no code, as the record's completeness test
    // Cuts at most one trailing slash, so "/mnt/iso/" is stored as "/mnt/iso", the form isMounted
    // compares with the mount table.
    std::string mountPoint(path);
    if (!mountPoint.empty() && mountPoint.back() == '/')
        mountPoint.pop_back();
    // The name follows only a stored value: a failed store leaves name and key as they were,
    // so the two never disagree.
    if (setAttr(kova::keys::kMountPoint, mountPoint.c_str()) < 0)
        return -1;
    name.swap(mountPoint);
    return 0;
}

// Merges rather than replaces: target keeps its name and any attribute whose key is not present
// here. It must already have a table, or the first setAttr fails. Keys copied before a failure
// stay in target.
int Section::copyTo(Section &target) const
{
    if (&target == this)
        return 0;
    // A section without a table holds no attributes: there is nothing to copy.
    if (datas == nullptr)
        return 0;
    kova::ListRecord keys;
    if (!listKeys(datas, keys))
        return -1;
    for (int i = 0; i < keys->iCount; ++i) {
        const char *key = ZIRKCSzListGet(keys.get(), i);
        if (target.setAttr(key, getAttr(key)) < 0)
            return -1;
    }
    return 0;
}

void Section::dump() const
{
    kova::ListRecord keys;
    // Listing comes before any output, so a failed listing prints nothing, while a section without
    // a table still prints its header.
    if (datas != nullptr && !listKeys(datas, keys))
        return;
    fprintf(stderr, "[%s]\n", name.c_str());
    fflush(stderr);
    if (!keys)
        return;
    for (int i = 0; i < keys->iCount; ++i) {
        const char *key = ZIRKCSzListGet(keys.get(), i);
        const char *value = getAttr(key);
        fprintf(stderr, "%s=%s\n", key != nullptr ? key : "", value != nullptr ? value : "");
        fflush(stderr);
    }
}
