// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the placement rules made before mounting (Record::isMountPointValid): any
// mount point, under a fake appliance with the shares photo and homes and a few accounts
// (local, domain, directory, one whose home lies elsewhere and an ordinary Linux account with
// a short home). It must never crash or read past a text, and its result is one of 0, -1, -6,
// -7 and -8, with the refusals where they can be: -8 only for a share's root folder and never
// when that test is skipped, -6 and -7 only inside the homes share, -7 only with a "Velmora"
// component. Asking twice gives the same answer.
//
// The canonical-path check at the start looks the mount point up on this machine's file
// system (lstat, realpath): the appliance's folders do not exist here, so for them only "/"
// is found and the answer does not depend on the machine.
//
// Input: a flag byte (bit 0 skips the share-root test; bits 1-2 choose a platform fault: the
// account lookup fails, the homes lookup fails, or there is no homes share), a byte choosing
// a prefix from the table below, then the rest of the mount point (up to its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_platform.h"
#include "plain_record.h"
#include "kova_platform.h"
#include "record.h"

namespace {

using fake::PlainRecord;

const char *const kPrefixes[] = {
    "",
    "/volume1/homes",
    "/volume1/homes/",
    "/volume1/homes/alice",
    "/volume1/homes/@DH-CORP/12/carol-1001",
    "/volume1/homes/@LH-DIR/3/dave-1002",
    "/volume1/homes/@DH-",
    "/volume1/homes/@LH-",
    "/volume1/photo",
    "/volume1/photo/",
};
const size_t kPrefixCount = sizeof kPrefixes / sizeof kPrefixes[0];

enum Fault { kNone = 0, kUserLookup = 1, kHomesLookup = 2, kNoHomes = 3 };

void appliance(Fault fault)
{
    fake::reset();
    fake::addVolume("/volume1", KOVA_VOLUME_ATTR_MOUNTABLE);
    fake::addShare("photo", "/volume1/photo");
    if (fault != kNoHomes)
        fake::addShare("homes", "/volume1/homes");
    fake::addUser("alice", 1011, 1011, fake::homePath("/alice"));
    fake::addUser("CORP\\carol", 1001, 1501, fake::homePath("/@DH-CORP/12/carol-1001"));
    fake::addUser("dave@DIR", 1002, 1502, fake::homePath("/@LH-DIR/3/dave-1002"));
    fake::addUser("bob", 1012, 1012, fake::homePath("/robert"));
    fake::addUser("root", 0, 0, "/root");
    if (fault == kUserLookup)
        fake::failAlways("KOVAUserGet", ZIRKC_ERR_IO);
    if (fault == kHomesLookup)
        fake::failAlways("KOVAShareGet", ZIRKC_ERR_IO);
}

bool hasComponent(const std::string &path, const std::string &name)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, name) == 0 && end - start == name.size())
            return true;
        start = end + 1;
    }
    return false;
}

bool under(const std::string &path, const std::string &root)
{
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool skipShareRoot = (data[0] & 1) != 0;
    const Fault fault = static_cast<Fault>((data[0] >> 1) & 3);
    std::string mountPoint = kPrefixes[data[1] % kPrefixCount];
    mountPoint.append(reinterpret_cast<const char *>(data + 2),
                      strnlen(reinterpret_cast<const char *>(data + 2), size - 2));

    appliance(fault);
    PlainRecord rec;
    if (rec.init() != 0 || rec.sec().setAttr("mount point", mountPoint.c_str()) != 0)
        abort();
    const int result = rec.isMountPointValid(skipShareRoot);
    if (result != 0 && result != -1 && result != -6 && result != -7 && result != -8)
        abort();
    if (result == -8 &&
        (skipShareRoot || (mountPoint != "/volume1/photo" && mountPoint != "/volume1/homes")))
        abort();
    if ((result == -6 || result == -7) &&
        (fault == kNoHomes || fault == kHomesLookup || !under(mountPoint, "/volume1/homes")))
        abort();
    if (result == -7 && !hasComponent(mountPoint, "Velmora"))
        abort();
    if (rec.isMountPointValid(skipShareRoot) != result)
        abort();
    return 0;
}
