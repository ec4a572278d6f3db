// SPDX-License-Identifier: Apache-2.0
// The four readers of the kernel's mount table (Section::isMounted, Conf::typeCount,
// ISORecord::getDev, IdentRecord::isReachLimit) on tables that are unreadable, very large
// (100,000 entries), or hold lines longer than any reader's buffer: each gives its safe
// answer, reads the table once, and neither misses an entry after a long line nor takes a
// cut line for the folder it asks about.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "fake_platform.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"

namespace {

// What each reader says about one folder of the current table. The image entries of the
// configuration are `isoEntries`.
struct Answers {
    int mounted;     // Section::isMounted of the folder
    int typeCount;   // Conf::typeCount(iso) of the image entries
    int devFound;    // ISORecord::getDev of the folder
    std::string dev; // the device found
    int reached;     // CIFSRecord::isReachLimit
};

class MountTableFaultTest : public fake::Test {
protected:
    Answers ask(const std::string &folder, const std::vector<std::string> &isoEntries)
    {
        Answers a{};
        Section sec;
        EXPECT_EQ(0, sec.initSection(folder.c_str()));
        EXPECT_EQ(0, sec.setMountPoint(folder.c_str()));
        a.mounted = sec.isMounted();

        Conf conf;
        EXPECT_EQ(0, conf.init(tmp.file("missing.conf").c_str()));
        for (const std::string &mp : isoEntries) {
            Section *s = new Section();
            EXPECT_EQ(0, s->initSection(mp.c_str()));
            EXPECT_EQ(0, s->setMountPoint(mp.c_str()));
            EXPECT_EQ(0, s->setAttr("type", "iso"));
            conf.addSection(s);
        }
        a.typeCount = conf.typeCount(MOUNT_TYPE_ISO);

        char dev[4096];
        a.devFound = ISORecord::getDev(folder.c_str(), dev, sizeof dev);
        if (a.devFound == 1)
            a.dev = dev;

        CIFSRecord rec;
        EXPECT_EQ(0, rec.init());
        a.reached = rec.isReachLimit();
        return a;
    }

    fake::TempDir tmp;
};

const char kDisc[] = "/volume1/photo/disc";

TEST_F(MountTableFaultTest, UnreadableTableGivesEachReadersSafeAnswer)
{
    fake::setMaxConnection(100);
    fake::setMountTableUnreadable();
    ZIRKCErrSet(0);
    const Answers a = ask(kDisc, {kDisc});
    EXPECT_EQ(0, a.mounted);
    EXPECT_EQ(0, a.typeCount);
    EXPECT_EQ(-1, a.devFound); // nothing to detach is not the same as "cannot tell"
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    EXPECT_EQ(1, a.reached); // a count that cannot be made refuses the mount
}

TEST_F(MountTableFaultTest, HundredThousandEntriesAreReadOncePerAnswer)
{
    // Every other entry is a CIFS mount; the image entries are spread over the table, the
    // last one at its very end.
    std::vector<fake::MountEntry> table;
    table.reserve(100000);
    std::vector<std::string> isoEntries;
    for (int i = 0; i < 100000; ++i) {
        const std::string dir =
            "/volume1/share" + std::to_string(i % 97) + "/m" + std::to_string(i);
        if (i % 2 == 0) {
            table.push_back({"\\\\fileserver\\public" + std::to_string(i), dir, "cifs"});
        } else {
            table.push_back({"/dev/loop" + std::to_string(i % 256), dir, "fuse"});
            if (i % 10001 == 0 || i == 99999)
                isoEntries.push_back(dir);
        }
    }
    isoEntries.push_back("/volume1/photo/not-mounted");
    const std::string last = table.back().dir;
    fake::setMountTable(table);

    fake::setMaxConnection(50000);
    int before = fake::callCount("setmntent");
    Answers a = ask(last, isoEntries);
    EXPECT_EQ(1, a.mounted);
    EXPECT_EQ(static_cast<int>(isoEntries.size()) - 1, a.typeCount);
    EXPECT_EQ(1, a.devFound);
    EXPECT_EQ("/dev/loop" + std::to_string(99999 % 256), a.dev);
    EXPECT_EQ(1, a.reached); // 50,000 CIFS mounts reach a limit of 50,000
    EXPECT_EQ(4, fake::callCount("setmntent") - before);

    fake::setMaxConnection(50001);
    EXPECT_EQ(0, ask(last, {}).reached);

    a = ask("/volume1/photo/not-mounted", {});
    EXPECT_EQ(0, a.mounted);
    EXPECT_EQ(0, a.devFound);
}

// Lines as long as the kernel can write them: a source and a folder of 4,095 characters
// that are all escaped (four characters each in the table).
TEST_F(MountTableFaultTest, LongestKernelLinesAreReadWhole)
{
    const std::string longDir = "/volume1/photo/" + std::string(4095 - 15, ' ');
    const std::string longSource = "\\\\" + std::string(4093, '\\');
    fake::setMaxConnection(2);
    fake::setMountTable({{longSource, "/volume1/video/remote", "cifs"},
                         {"/dev/loop7", longDir, "fuse"},
                         {longSource, longDir + "x", "cifs"}});
    const Answers a = ask(longDir, {longDir});
    EXPECT_EQ(1, a.mounted);
    EXPECT_EQ(1, a.typeCount);
    EXPECT_EQ(1, a.devFound);
    EXPECT_EQ("/dev/loop7", a.dev);
    EXPECT_EQ(1, a.reached); // both CIFS lines count, their long sources notwithstanding
}

// Lines far longer than the kernel writes (a corrupt or foreign table): they are skipped
// whole, the entries after them are still seen, and a folder that a long line's cut text
// would begin with is not taken for mounted.
TEST_F(MountTableFaultTest, OverlongLinesHideNothingAndMatchNothing)
{
    const std::string mib(1 << 20, 'x');
    fake::setMaxConnection(1);
    fake::setMountTable({{mib, "/volume1/photo/junk", "fuse"},
                         {"/dev/loop1", "/volume1/photo/" + mib, "fuse"},
                         {"/dev/loop2", kDisc + std::string("/") + mib, "fuse"},
                         {"/dev/loop3", "/volume1/photo/" + std::string(200000, ' '), "fuse"},
                         {"/dev/loop4", kDisc, "fuse"},
                         {"\\\\fileserver\\public", "/volume1/video/remote", "cifs"}});
    Answers a = ask(kDisc, {kDisc});
    EXPECT_EQ(1, a.mounted);
    EXPECT_EQ(1, a.typeCount);
    EXPECT_EQ(1, a.devFound);
    EXPECT_EQ("/dev/loop4", a.dev);
    EXPECT_EQ(1, a.reached);

    // Without its own line the folder is not mounted, although long lines begin with it.
    fake::removeMount(kDisc);
    a = ask(kDisc, {kDisc});
    EXPECT_EQ(0, a.mounted);
    EXPECT_EQ(0, a.typeCount);
    EXPECT_EQ(0, a.devFound);
}

} // namespace
