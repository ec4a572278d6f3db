// ISORecord against the fake platform: the mount program's argument vectors, the order of
// the formats, finding and releasing the loop device, and the image limit.
#include <gtest/gtest.h>

#include <linux/loop.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "isorecord.h"
#include "mount_conf.h"
#include "section.h"
#include "kova_platform.h"

namespace {

// Names the instances of a table of cases after their "name" field.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

using Argv = std::vector<std::string>;

const char kMnt[] = "/volume1/photo/disc";
const char kImage[] = "/volume1/video/images/disc.iso";

// A record as loaded from the configuration file.
std::unique_ptr<ISORecord> makeRecord(const char *source, const char *actor,
                                      const char *mountPoint = kMnt)
{
    Section stored;
    EXPECT_EQ(0, stored.initSection(mountPoint));
    EXPECT_EQ(0, stored.setAttr("mount point", mountPoint));
    if (source) {
        EXPECT_EQ(0, stored.setAttr("source", source));
    }
    if (actor) {
        EXPECT_EQ(0, stored.setAttr("actor", actor));
    }
    EXPECT_EQ(0, stored.setAttr("advance options", ""));
    EXPECT_EQ(0, stored.setAttr("type", "iso"));
    auto rec = std::make_unique<ISORecord>();
    EXPECT_EQ(0, rec->init(&stored));
    return rec;
}

bool isUdf(const fake::ExecCall &c)
{
    for (size_t i = 0; i + 1 < c.argv.size(); ++i)
        if (c.argv[i] == "-t" && c.argv[i + 1] == "udf")
            return true;
    return false;
}

class ISORecordTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        fake::addUser("admin", 1024, 101, fake::homePath("/admin"));
        fake::setAdmins({"admin"});
    }
};

// ---- init --------------------------------------------------------------------------

TEST_F(ISORecordTest, BothInitFormsMakeAnImageRecord)
{
    ISORecord fresh;
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, fresh.getType());
    ASSERT_EQ(0, fresh.init());
    EXPECT_EQ(MOUNT_TYPE_ISO, fresh.getType());
    EXPECT_STREQ("iso", fresh.getSection()->getAttr("type"));

    // A stored entry of another kind still becomes an image record.
    Section stored;
    ASSERT_EQ(0, stored.initSection(kMnt));
    ASSERT_EQ(0, stored.setAttr("mount point", kMnt));
    ASSERT_EQ(0, stored.setAttr("type", "cifs"));
    ASSERT_EQ(0, stored.setAttr("source", kImage));
    ISORecord copied;
    ASSERT_EQ(0, copied.init(&stored));
    EXPECT_EQ(MOUNT_TYPE_ISO, copied.getType());
    EXPECT_STREQ("iso", copied.getSection()->getAttr("type"));
    EXPECT_STREQ(kImage, copied.getSource());
    EXPECT_STREQ(kMnt, copied.getSecName());
}

TEST_F(ISORecordTest, InitFailureOfTheBaseIsPassedOn)
{
    Section stored;
    ASSERT_EQ(0, stored.initSection(kMnt));
    ASSERT_EQ(0, stored.setAttr("mount point", kMnt));
    fake::failAlways("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    ISORecord fresh, copied;
    EXPECT_LT(fresh.init(), 0);
    EXPECT_LT(copied.init(&stored), 0);
    // The kind is not set on a record that could not be initialised.
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, fresh.getType());
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, copied.getType());
}

// ---- argument vectors --------------------------------------------------------------

struct ArgvCase {
    const char *name;
    const char *actor;
    _image_format_ format;
    Argv argv;
};

class ImageMountArgv : public ISORecordTest, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(ImageMountArgv, RunsTheMountProgramWithExactlyTheseWords)
{
    const ArgvCase &c = GetParam();
    auto rec = makeRecord(kImage, c.actor);
    ASSERT_EQ(0, rec->imageMount(c.format));
    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &call = fake::execCalls()[0];
    EXPECT_EQ("/bin/mount", call.prog);
    EXPECT_EQ(1, call.wait);
    EXPECT_TRUE(call.env.empty());
    EXPECT_EQ(c.argv, call.argv);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageMountArgv,
    ::testing::Values(
        ArgvCase{"UdfAdmin", "admin", IMAGE_FORMAT_UDF,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1024,gid=101", "-t", "udf", kImage, kMnt}},
        ArgvCase{"IsoAdmin", "admin", IMAGE_FORMAT_ISO9660,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1024,gid=101,check=relaxed", "-t",
                  "iso9660", kImage, kMnt}},
        ArgvCase{"UdfUser", "alice", IMAGE_FORMAT_UDF,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1001,gid=100,nosuid,nodev", "-t", "udf",
                  kImage, kMnt}},
        ArgvCase{"IsoUser", "alice", IMAGE_FORMAT_ISO9660,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1001,gid=100,check=relaxed,nosuid,nodev",
                  "-t", "iso9660", kImage, kMnt}},
        // No account: the fallback IDs, and not an administrator either.
        ArgvCase{"UdfNoAccount", "ghost", IMAGE_FORMAT_UDF,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1024,gid=100,nosuid,nodev", "-t", "udf",
                  kImage, kMnt}},
        ArgvCase{"IsoNoActor", nullptr, IMAGE_FORMAT_ISO9660,
                 {"/bin/mount", "-o", "ro,loop,utf8,uid=1024,gid=100,check=relaxed,nosuid,nodev",
                  "-t", "iso9660", kImage, kMnt}}),
    caseName<ArgvCase>);

TEST_F(ISORecordTest, AdministratorTestErrorCountsAsOrdinaryUser)
{
    fake::failAlways("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_IO);
    auto rec = makeRecord(kImage, "admin");
    char opts[4096];
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_UDF, opts, sizeof opts));
    EXPECT_STREQ("-o ro,loop,utf8,uid=1024,gid=101,nosuid,nodev -t udf", opts);
}

TEST_F(ISORecordTest, AccountRecordIsReleased)
{
    auto rec = makeRecord(kImage, "alice");
    char opts[4096];
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_ISO9660, opts, sizeof opts));
    EXPECT_EQ(fake::callCount("KOVAUserGet"), fake::callCount("KOVAUserFree"));
}

TEST_F(ISORecordTest, OptionLineThatDoesNotFitIsRefusedNotCut)
{
    auto rec = makeRecord(kImage, "alice");
    const std::string whole = "-o ro,loop,utf8,uid=1001,gid=100,nosuid,nodev -t udf";
    std::vector<char> buf(whole.size() + 1, 'x');

    // Exactly room for the line and its terminator.
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_UDF, buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(whole, std::string(buf.data()));

    // One byte less would cut ",nosuid,nodev -t udf" to "... -t ud".
    ZIRKCErrSet(0);
    std::vector<char> small(whole.size(), 'x');
    EXPECT_EQ(-1, rec->getOpts(IMAGE_FORMAT_UDF, small.data(), static_cast<int>(small.size())));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    EXPECT_EQ(std::string(small.size(), '\0'), std::string(small.data(), small.size()));
}

// ---- mount(): UDF first, then ISO 9660 ---------------------------------------------

TEST_F(ISORecordTest, IsoImageIsTriedAsUdfFirst)
{
    fake::setExecHandler([](const fake::ExecCall &c) { return isUdf(c) ? 32 : 0; });
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(0, rec->mount());
    ASSERT_EQ(2u, fake::execCalls().size());
    EXPECT_TRUE(isUdf(fake::execCalls()[0]));
    EXPECT_EQ("iso9660", fake::execCalls()[1].argv[4]);
}

TEST_F(ISORecordTest, UdfImageMountsOnTheFirstTry)
{
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(0, rec->mount());
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_TRUE(isUdf(fake::execCalls()[0]));
}

TEST_F(ISORecordTest, NeitherFormatGivesMinusOne)
{
    fake::setExecResult("/bin/mount", 32);
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(2u, fake::execCalls().size());

    fake::setExecResult("/bin/mount", -1); // the program cannot run at all
    EXPECT_EQ(-1, rec->mount());
}

// ---- values that must never reach the mount program --------------------------------

struct BadArgCase {
    const char *name;
    std::string source;
    std::string mountPoint;
    int code;
};

class RefusedMountArgs : public ISORecordTest, public ::testing::WithParamInterface<BadArgCase> {};

TEST_P(RefusedMountArgs, RunNothing)
{
    const BadArgCase &c = GetParam();
    auto rec = makeRecord(c.source.c_str(), "alice", c.mountPoint.c_str());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(c.code, ZIRKCErrGet());
    EXPECT_NE(0, rec->imageMount(IMAGE_FORMAT_UDF));
    EXPECT_NE(0, rec->imageMount(IMAGE_FORMAT_ISO9660));
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_FALSE(fake::logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedMountArgs,
    ::testing::Values(
        BadArgCase{"SourceIsAnOption", "-oremount,rw", kMnt, ZIRKC_ERR_BAD_ARG},
        BadArgCase{"SourceIsADash", "-", kMnt, ZIRKC_ERR_BAD_ARG},
        BadArgCase{"EmptySource", "", kMnt, ZIRKC_ERR_BAD_ARG},
        BadArgCase{"MountPointIsAnOption", kImage, "--bind", ZIRKC_ERR_BAD_ARG},
        BadArgCase{"SourceTooLong", "/volume1/video/" + std::string(4096, 'a'), kMnt,
                   ZIRKC_ERR_BUFFER_SMALL},
        BadArgCase{"MountPointTooLong", kImage, "/volume1/photo/" + std::string(4081, 'b'),
                   ZIRKC_ERR_BUFFER_SMALL}),
    caseName<BadArgCase>);

TEST_F(ISORecordTest, SourceOptionIsLoggedOncePerMount)
{
    auto rec = makeRecord("-oloop", "alice");
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(1u, fake::logLines().size());
    EXPECT_TRUE(fake::logged("-oloop"));
}

TEST_F(ISORecordTest, MissingSourceIsRefused)
{
    auto rec = makeRecord(nullptr, "alice");
    EXPECT_EQ(-1, rec->mount());
    EXPECT_TRUE(fake::execCalls().empty());
}

TEST_F(ISORecordTest, LongestPathsThatFitAreMountedWhole)
{
    const std::string src = "/volume1/video/" + std::string(4095 - 15, 'a');
    ASSERT_EQ(4095u, src.size());
    auto rec = makeRecord(src.c_str(), "alice");
    EXPECT_EQ(0, rec->imageMount(IMAGE_FORMAT_UDF));
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_EQ(src, fake::execCalls()[0].argv[5]);
}

// ---- getDev ------------------------------------------------------------------------

TEST_F(ISORecordTest, GetDevMatchesTheDirectoryExactly)
{
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/disc2", "iso9660"},
                         {"/dev/loop2", "/volume1/photo/disc/inner", "udf"},
                         {"/dev/loop3", "/volume1/photo/disc", "iso9660"},
                         {"/dev/loop4", "/volume1/photo/disc", "udf"}});
    char dev[4096];
    EXPECT_EQ(1, ISORecord::getDev("/volume1/photo/disc", dev, sizeof dev));
    EXPECT_STREQ("/dev/loop3", dev); // the first exact entry in table order
    EXPECT_EQ(1, ISORecord::getDev("/volume1/photo/disc2", dev, sizeof dev));
    EXPECT_STREQ("/dev/loop1", dev);
    EXPECT_EQ(0, ISORecord::getDev("/volume1/photo/dis", dev, sizeof dev));
    EXPECT_STREQ("", dev);
    EXPECT_EQ(0, ISORecord::getDev("/volume1/photo", dev, sizeof dev));
}

TEST_F(ISORecordTest, GetDevFindsDirectoriesWithBlanks)
{
    fake::setMountTable({{"/dev/loop5", "/volume1/photo/my disc", "iso9660"}});
    char dev[64];
    EXPECT_EQ(1, ISORecord::getDev("/volume1/photo/my disc", dev, sizeof dev));
    EXPECT_STREQ("/dev/loop5", dev);
}

TEST_F(ISORecordTest, GetDevReadsLongEscapedLinesWhole)
{
    // Each blank is written as "\\040": this line is far longer than the path.
    const std::string longDir = "/volume1/photo/" + std::string(3500, ' ') + "disc";
    const std::string cutDir = "/volume1/photo/" + std::string(3500, ' ');
    fake::setMountTable({{"/dev/loop8", longDir, "iso9660"}, {"/dev/loop9", kMnt, "udf"}});
    char dev[64];
    EXPECT_EQ(1, ISORecord::getDev(longDir.c_str(), dev, sizeof dev));
    EXPECT_STREQ("/dev/loop8", dev);
    EXPECT_EQ(0, ISORecord::getDev(cutDir.c_str(), dev, sizeof dev));
    EXPECT_EQ(1, ISORecord::getDev(kMnt, dev, sizeof dev));
    EXPECT_STREQ("/dev/loop9", dev);
}

TEST_F(ISORecordTest, GetDevFailures)
{
    char dev[8];
    fake::setMountTable({{"/dev/loop12", kMnt, "iso9660"}});
    ZIRKCErrSet(0);
    // "/dev/loop12" cut to fit would name another device.
    EXPECT_EQ(-1, ISORecord::getDev(kMnt, dev, sizeof dev));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());

    fake::setMountTableUnreadable();
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, ISORecord::getDev(kMnt, dev, sizeof dev));
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
}

// ---- umount ------------------------------------------------------------------------

TEST_F(ISORecordTest, UmountForcesTheUnmountThenReleasesTheLoopDevice)
{
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/disc2", "iso9660"},
                         {"/dev/loop7", kMnt, "iso9660"}});
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(0, rec->umount());
    ASSERT_EQ(2u, fake::execCalls().size());
    EXPECT_EQ((Argv{"/bin/umount", "-f", kMnt}), fake::execCalls()[0].argv);
    EXPECT_EQ((Argv{"/sbin/losetup", "-d", "/dev/loop7"}), fake::execCalls()[1].argv);
}

TEST_F(ISORecordTest, UmountWithNothingMountedRunsNothing)
{
    // Only a longer path that begins with the mount point is mounted.
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/disc2", "iso9660"}});
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(0, rec->umount());
    EXPECT_TRUE(fake::execCalls().empty());
}

TEST_F(ISORecordTest, FailedUnmountKeepsTheLoopDevice)
{
    fake::setMountTable({{"/dev/loop7", kMnt, "iso9660"}});
    fake::setExecResult("/bin/umount", 32);
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(-1, rec->umount());
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_EQ("/bin/umount", fake::execCalls()[0].prog);
}

TEST_F(ISORecordTest, LosetupFailureDoesNotFailTheUnmount)
{
    fake::setMountTable({{"/dev/loop7", kMnt, "iso9660"}});
    fake::setExecResult("/sbin/losetup", 1);
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(0, rec->umount());
    EXPECT_EQ(2u, fake::execCalls().size());
}

TEST_F(ISORecordTest, NonLoopDeviceIsUnmountedButNotHandedToLosetup)
{
    for (const char *fsname : {"tmpfs", "/dev/sda1", "/dev/loop", "/dev/loop1x", "-d"}) {
        fake::reset();
        fake::setMountTable({{fsname, kMnt, "tmpfs"}});
        auto rec = makeRecord(kImage, "alice");
        EXPECT_EQ(0, rec->umount()) << fsname;
        ASSERT_EQ(1u, fake::execCalls().size()) << fsname;
        EXPECT_EQ("/bin/umount", fake::execCalls()[0].prog) << fsname;
    }
}

TEST_F(ISORecordTest, UmountWithUnreadableTableFails)
{
    fake::setMountTableUnreadable();
    auto rec = makeRecord(kImage, "alice");
    EXPECT_EQ(-1, rec->umount());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("Fail to getDev(/volume1/photo/disc)"));
    EXPECT_TRUE(fake::logged("[0x0900]"));
}

// ---- query_loop --------------------------------------------------------------------

TEST_F(ISORecordTest, QueryLoopOfSomethingElseIsZero)
{
    fake::TempDir dir;
    const std::string plain = dir.write("plain", "not a loop device");
    ISORecord rec;
    struct loop_info64 info = {};
    EXPECT_EQ(0, rec.query_loop(plain.c_str(), &info));
    EXPECT_EQ(0, rec.query_loop(dir.file("missing").c_str(), &info));
    EXPECT_EQ(0, rec.query_loop("/dev/null", &info));
}

// ---- the image limit ---------------------------------------------------------------

class ImageLimit : public ISORecordTest {
protected:
    void SetUp() override
    {
        ISORecordTest::SetUp();
        confPath = dir.file("mount.conf");
        fake::mapPath("/usr/kova/etc/mount.conf", confPath);
    }

    // A configuration with `images` image entries, all mounted, and two more entries that
    // must not count: a mounted remote share and an image entry that is not mounted.
    void writeConf(int images)
    {
        std::vector<fake::MountEntry> table = {{"/dev/sda1", "/volume1", "ext4"}};
        Conf conf;
        ASSERT_EQ(0, conf.init(dir.file("none.conf").c_str()));
        auto add = [&](const std::string &mp, const char *type) {
            auto *s = new Section;
            ASSERT_EQ(0, s->initSection(mp.c_str()));
            ASSERT_EQ(0, s->setAttr("mount point", mp.c_str()));
            ASSERT_EQ(0, s->setAttr("type", type));
            ASSERT_EQ(0, s->setAttr("status", "connected"));
            conf.addSection(s);
        };
        for (int i = 0; i < images; ++i) {
            const std::string mp = "/volume1/photo/disc" + std::to_string(i);
            add(mp, "iso");
            table.push_back({"/dev/loop" + std::to_string(i), mp, "iso9660"});
        }
        add("/volume1/photo/share", "cifs");
        table.push_back({"//fileserver/public", "/volume1/photo/share", "cifs"});
        add("/volume1/photo/unmounted", "iso");
        ASSERT_EQ(0, conf.dumpToFile(confPath.c_str()));
        fake::setMountTable(table);
    }

    fake::TempDir dir;
    std::string confPath;
};

TEST_F(ImageLimit, SixteenMountedImagesReachTheLimit)
{
    writeConf(15);
    ISORecord rec;
    EXPECT_EQ(15, rec.getCurrTypeCount());
    EXPECT_EQ(0, rec.isReachLimit());
    EXPECT_EQ(0, fake::lockDepth());

    writeConf(16);
    EXPECT_EQ(16, rec.getCurrTypeCount());
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::lockDepth());
}

TEST_F(ImageLimit, MissingFileCountsZero)
{
    ISORecord rec;
    EXPECT_EQ(0, rec.getCurrTypeCount());
    EXPECT_EQ(0, rec.isReachLimit());
}

TEST_F(ImageLimit, NoFreeLoopDeviceReachesTheLimitWhateverTheCount)
{
    writeConf(0);
    fake::setLosetupOutput("");
    ISORecord rec;
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::callCount("ZIRKCFileLock")); // no need to count
}

TEST_F(ImageLimit, PipeThatCannotStartReachesTheLimit)
{
    writeConf(0);
    fake::failPopen();
    ZIRKCErrSet(0);
    ISORecord rec;
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
}

TEST_F(ImageLimit, BusyLockReachesTheLimitAndIsNotReleased)
{
    writeConf(0);
    fake::setLockBusy(true);
    const int reads = fake::callCount("ZIRKCFileEnumSection");
    ISORecord rec;
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_TRUE(fake::logged("isorecord.cpp:"));
    EXPECT_TRUE(fake::logged("System busy"));
    EXPECT_EQ(0, fake::callCount("ZIRKCFileUnlock"));
    EXPECT_EQ(reads, fake::callCount("ZIRKCFileEnumSection"));
    EXPECT_EQ(0, fake::lockDepth());
}

TEST_F(ImageLimit, FileIsReadUnderTheConfigurationLock)
{
    writeConf(3);
    const size_t from = fake::callLog().size();
    ISORecord rec;
    EXPECT_EQ(3, rec.getCurrTypeCount());

    const std::vector<fake::LockCall> &locks = fake::lockCalls();
    ASSERT_EQ(2u, locks.size());
    EXPECT_TRUE(locks[0].lock);
    EXPECT_EQ(0x2000005u, locks[0].value);
    EXPECT_EQ(5, locks[0].timeoutSec);
    EXPECT_FALSE(locks[1].lock);
    EXPECT_EQ(0x2000000u, locks[1].value);
    EXPECT_EQ(0, fake::lockDepth());

    // The file is read between taking and releasing the lock.
    std::vector<std::string> order;
    for (size_t i = from; i < fake::callLog().size(); ++i)
        if (const std::string &fn = fake::callLog()[i].fn;
            fn == "ZIRKCFileLock" || fn == "ZIRKCFileUnlock" || fn == "ZIRKCFileEnumSection")
            order.push_back(fn);
    EXPECT_EQ((std::vector<std::string>{"ZIRKCFileLock", "ZIRKCFileEnumSection",
                                        "ZIRKCFileUnlock"}),
              order);
}

TEST_F(ImageLimit, UnreadableFileReachesTheLimitAndReleasesTheLock)
{
    writeConf(0);
    fake::failAlways("ZIRKCFileEnumSection", ZIRKC_ERR_IO);
    ISORecord rec;
    EXPECT_EQ(-1, rec.getCurrTypeCount());
    EXPECT_TRUE(fake::logged("get mount.conf failed"));
    EXPECT_EQ(0, fake::lockDepth());
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::lockDepth());
}

} // namespace
