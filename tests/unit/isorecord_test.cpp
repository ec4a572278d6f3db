// SPDX-License-Identifier: Apache-2.0
// ISORecord against the fake platform: the mount program's argument vectors, the order of
// the formats, finding and releasing the loop device, and the image limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "disk_images.h"
#include "fake_loop.h"
#include "fake_platform.h"
#include "isorecord.h"
#include "mount_conf.h"
#include "section.h"
#include "kova_platform.h"

namespace {

// Names the instances of a table of cases after their "name" field.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case> &param)
{
    // The outer param is gtest's info object and the inner one is the case itself. gtest accepts
    // only letters, digits and underscores in the result and wants it unique within the suite, so
    // the name fields below have to follow that.
    return param.param.name;
}

using Argv = std::vector<std::string>;

// Nothing in these tests creates these two paths. They serve the option lines, the mount table
// lookups and the refusals; tests that expect a mount to succeed use a real temporary folder
// instead.
const char kMnt[] = "/volume1/photo/disc";
const char kImage[] = "/volume1/video/images/disc.iso";

// A record as loaded from the configuration file.
std::unique_ptr<ISORecord> makeRecord(const char *source, const char *actor,
                                      const char *mountPoint = kMnt)
{
    // This section is destroyed when the helper returns, while the record lives on in the test, so
    // a record that kept pointers into it after init() would break the callers.
    Section stored;
    // The checks in this helper are EXPECT and not ASSERT because gtest's ASSERT macros return
    // without a value, which does not compile in a function that returns a pointer.
    EXPECT_EQ(0, stored.initSection(mountPoint));
    EXPECT_EQ(0, stored.setAttr("mount point", mountPoint));
    // A null source or actor leaves the attribute out altogether, which is a different input from
    // an empty string: MissingSourceIsRefused uses the first and the EmptySource case the second.
    if (source) {
        EXPECT_EQ(0, stored.setAttr("source", source));
    }
    if (actor) {
        EXPECT_EQ(0, stored.setAttr("actor", actor));
    }
    // Stored empty, so records made here ask for neither suid nor dev. Tests of the advanced
    // options fill a section of their own.
    EXPECT_EQ(0, stored.setAttr("advance options", ""));
    EXPECT_EQ(0, stored.setAttr("type", "iso"));
    auto rec = std::make_unique<ISORecord>();
    EXPECT_EQ(0, rec->init(&stored));
    return rec;
}

// Tells the two tries apart by looking for "-t" directly followed by "udf". Whatever else is
// found, including a vector without "-t", counts as ISO 9660 for the callers.
bool isUdf(const fake::ExecCall &c)
{
    // Written as i + 1 < size() and not i < size() - 1, because the unsigned subtraction would
    // wrap around for an empty vector and run past its end.
    for (size_t i = 0; i + 1 < c.argv.size(); ++i)
        if (c.argv[i] == "-t" && c.argv[i + 1] == "udf")
            return true;
    return false;
}

// Sets up the two accounts whose IDs come back in the expected option lines: alice is 1001:100 and
// ordinary, admin is 1024:101 and an administrator. An actor such as "ghost" has no account at
// all.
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
    // The stored type "cifs" has to be overwritten both in the record's own kind and in its
    // section, while the source and the section name are carried over unchanged.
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
    // The failure is switched on after the stored section has been filled, so that it meets the
    // two init() calls and not the set-up above.
    fake::failAlways("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    ISORecord fresh, copied;
    EXPECT_LT(fresh.init(), 0);
    EXPECT_LT(copied.init(&stored), 0);
    // The kind is not set on a record that could not be initialised.
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, fresh.getType());
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, copied.getType());
}

// ---- mounting on real folders ------------------------------------------------------

// A real image file and a real, canonical mount-point folder, with the mount program played
// by the fake: a run that succeeds lists the device at the folder it was handed.
class ImageMountTest : public ISORecordTest {
protected:
    void SetUp() override
    {
        ISORecordTest::SetUp();
        char real[PATH_MAX];
        // The tests compare the mount point with the path the pinned folder resolves to, as exact
        // strings. A temporary folder reached through a link would resolve to another spelling and
        // fail for no fault of the record, so the test is skipped; GTEST_SKIP also leaves SetUp
        // here.
        if (!realpath(tmp.path().c_str(), real) || tmp.path() != real)
            GTEST_SKIP() << "the temporary folder " << tmp.path() << " is not canonical";
        fake::resetLoops();
        // A bridge image (ISO 9660 and UDF descriptors): both formats may be tried.
        image = tmp.write("images/disc.iso", testsupport::bridgeImage());
        mnt = tmp.mkdir("share/disc");
        // The handler goes back to play() for each run, and play() reads udfStatus and isoStatus
        // at that moment, so a test can change either after SetUp and the next run follows it.
        fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
    }
    void TearDown() override { fake::resetLoops(); }

    // Plays the external programs. For mount it picks the status by the type asked for: a non-zero
    // one is returned with a complaint on the output, zero adds an entry to the fake mount table.
    // Another program, such as losetup, simply succeeds.
    int play(const fake::ExecCall &c)
    {
        if (c.prog == "/bin/mount") {
            // The device is read from the last place but one below, and size() - 2 would wrap
            // around for a shorter vector.
            if (c.argv.size() < 2)
                return 1;
            if (isUdf(c) ? udfStatus != 0 : isoStatus != 0) {
                fake::setCurrentOutput(std::string("mount: wrong fs type for ") +
                                       (isUdf(c) ? "udf" : "iso9660") + "\n");
                return isUdf(c) ? udfStatus : isoStatus;
            }
            // The folder is taken from keepTarget and not from the last argument, since that
            // argument is a /proc/self/fd path, while the table has to list the folder behind it
            // for later lookups by name.
            fake::addMount({c.argv[c.argv.size() - 2], c.keepTarget, isUdf(c) ? "udf" : "iso9660"});
            return 0;
        }
        return 0;
    }

    std::unique_ptr<ISORecord> record(const char *actor)
    {
        return makeRecord(image.c_str(), actor, mnt.c_str());
    }

    // Picks out the runs of one program in the order they happened, so that a losetup run among
    // them does not shift the indexes the tests use. The result holds copies, which stay valid
    // when further programs run.
    std::vector<fake::ExecCall> runsOf(const std::string &prog) const
    {
        std::vector<fake::ExecCall> out;
        for (const fake::ExecCall &c : fake::execCalls())
            if (c.prog == prog)
                out.push_back(c);
        return out;
    }

    fake::TempDir tmp;
    std::string image;
    std::string mnt;
    // Exit statuses the played mount program gives for each type; zero means the mount succeeds.
    // With udfStatus 32 and isoStatus 0, a bridge image fails as UDF and is then mounted as ISO
    // 9660.
    int udfStatus = 0;
    int isoStatus = 0;
};

// One expected command line: the actor and format go in, and options is the complete value after
// "-o", not an addition to some default.
struct ArgvCase {
    const char *name;
    const char *actor;
    _image_format_ format;
    const char *options;
    const char *type;
};

class ImageMountArgv : public ImageMountTest, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(ImageMountArgv, RunsTheMountProgramOnTheBoundDeviceAndThePinnedFolder)
{
    const ArgvCase &c = GetParam();
    auto rec = record(c.actor);
    // imageMount() is called here without mount() around it, so it has to open the image, bind the
    // loop device and pin the folder by itself. One format means one run of the program.
    ASSERT_EQ(0, rec->imageMount(c.format));
    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &call = fake::execCalls()[0];
    EXPECT_EQ("/bin/mount", call.prog);
    EXPECT_TRUE(call.captured);
    EXPECT_TRUE(call.env.empty());
    // Descriptors 0 to 2 are the standard streams, so a pinned folder that is handed on to a child
    // has to lie above them.
    ASSERT_GT(call.keepFd, 2);
    EXPECT_EQ(mnt, call.keepTarget);
    ASSERT_EQ(1u, fake::loopAttaches().size());
    // The last argument is the pinned folder by descriptor: with keepFd 9 it is "/proc/self/fd/9".
    // The "-c" tells mount not to canonicalize paths, so that this name is used as it stands and
    // not turned back into a path that may lead elsewhere by then.
    EXPECT_EQ((Argv{"/bin/mount", "-c", "-o", c.options, "-t", c.type, fake::loopAttaches()[0].dev,
                    "/proc/self/fd/" + std::to_string(call.keepFd)}),
              call.argv);
}

// The check option belongs to the iso9660 driver and so is absent from the UDF lines. With no
// advanced options asked for, an administrator's lines differ from alice's in the IDs alone and
// still carry nosuid,nodev.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageMountArgv,
    ::testing::Values(ArgvCase{"UdfAdmin", "admin", IMAGE_FORMAT_UDF,
                               "ro,utf8,uid=1024,gid=101,nosuid,nodev", "udf"},
                      ArgvCase{"IsoAdmin", "admin", IMAGE_FORMAT_ISO9660,
                               "ro,utf8,uid=1024,gid=101,check=relaxed,nosuid,nodev", "iso9660"},
                      ArgvCase{"UdfUser", "alice", IMAGE_FORMAT_UDF,
                               "ro,utf8,uid=1001,gid=100,nosuid,nodev", "udf"},
                      ArgvCase{"IsoUser", "alice", IMAGE_FORMAT_ISO9660,
                               "ro,utf8,uid=1001,gid=100,check=relaxed,nosuid,nodev", "iso9660"}),
    caseName<ArgvCase>);

TEST_F(ISORecordTest, OptionLinesWithoutAnAccount)
{
    // No account: the fallback IDs, and not an administrator either.
    struct {
        const char *actor;
        _image_format_ format;
        const char *line;
    } cases[] = {
        {"ghost", IMAGE_FORMAT_UDF, "-o ro,utf8,uid=1024,gid=100,nosuid,nodev -t udf"},
        {nullptr, IMAGE_FORMAT_ISO9660,
         "-o ro,utf8,uid=1024,gid=100,check=relaxed,nosuid,nodev -t iso9660"},
    };
    // The fallback pair is 1024:100. The group is what shows that it was used, because the account
    // named admin has the same user ID but group 101.
    for (const auto &c : cases) {
        auto rec = makeRecord(kImage, c.actor);
        char opts[4096];
        ASSERT_EQ(0, rec->getOpts(c.format, opts, sizeof opts));
        EXPECT_STREQ(c.line, opts);
    }
    auto rec = makeRecord(kImage, "alice");
    // Filled beforehand so that an empty string afterwards proves the call wrote to the buffer. A
    // format it does not know is answered with 0 and an empty line, not with an error.
    char opts[16] = "untouched";
    // A C caller may pass any int where the format goes.
    int unknown = 7;
    EXPECT_EQ(0, rec->getOpts(static_cast<_image_format_>(unknown), opts, sizeof opts));
    EXPECT_STREQ("", opts);
}

TEST_F(ISORecordTest, AdministratorTestErrorCountsAsOrdinaryUser)
{
    // Only the administrator test fails here, not the account lookup, so the line keeps the
    // account's own group 101 and does not drop to the fallback group 100.
    fake::failAlways("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_IO);
    auto rec = makeRecord(kImage, "admin");
    char opts[4096];
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_UDF, opts, sizeof opts));
    EXPECT_STREQ("-o ro,utf8,uid=1024,gid=101,nosuid,nodev -t udf", opts);
}

TEST_F(ISORecordTest, AccountRecordIsReleased)
{
    auto rec = makeRecord(kImage, "alice");
    char opts[4096];
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_ISO9660, opts, sizeof opts));
    // Equal counts mean that each account record obtained for the line was given back once; a leak
    // or a second release would make them differ.
    EXPECT_EQ(fake::callCount("KOVAUserGet"), fake::callCount("KOVAUserFree"));
}

TEST_F(ISORecordTest, OptionLineThatDoesNotFitIsRefusedNotCut)
{
    auto rec = makeRecord(kImage, "alice");
    const std::string whole = "-o ro,utf8,uid=1001,gid=100,nosuid,nodev -t udf";
    // The line has 47 characters, so 48 bytes are exactly enough with the terminator. The buffers
    // are filled with 'x' so that bytes the call leaves alone would show.
    std::vector<char> buf(whole.size() + 1, 'x');

    // Exactly room for the line and its terminator.
    ASSERT_EQ(0, rec->getOpts(IMAGE_FORMAT_UDF, buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(whole, std::string(buf.data()));

    // One byte less would cut ",nosuid,nodev -t udf" to "... -t ud".
    ZIRKCErrSet(0);
    std::vector<char> small(whole.size(), 'x');
    EXPECT_EQ(-1, rec->getOpts(IMAGE_FORMAT_UDF, small.data(), static_cast<int>(small.size())));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    // The whole refused buffer has to be zero, not just its first byte. A caller that overlooks
    // the return value then finds an empty line and no part of the options.
    EXPECT_EQ(std::string(small.size(), '\0'), std::string(small.data(), small.size()));
}

// ---- mount(): one image descriptor, one loop device, UDF first, then ISO 9660 -----

TEST_F(ImageMountTest, BridgeImageIsTriedAsUdfFirstThenIso9660OnTheSameDeviceAndFolder)
{
    udfStatus = 32;
    // Counted before the record is made and compared at the end, so that a descriptor left open on
    // any path through mount() shows as a difference.
    const int before = fake::openDescriptorCount();
    auto rec = record("alice");
    EXPECT_EQ(0, rec->mount());
    const auto runs = runsOf("/bin/mount");
    ASSERT_EQ(2u, runs.size());
    EXPECT_TRUE(isUdf(runs[0]));
    // By the layout of the vector, index 5 is the type and index 6 the device. The same device and
    // the same keepFd in both runs mean that the second try reuses the binding and the pinned
    // folder of the first.
    EXPECT_EQ("iso9660", runs[1].argv[5]);
    EXPECT_EQ(runs[0].argv[6], runs[1].argv[6]);
    EXPECT_EQ(runs[0].keepFd, runs[1].keepFd);
    EXPECT_EQ(mnt, runs[1].keepTarget);

    // One binding: the image opened once read-only (with the actor's rights), tagged by
    // its file name; every descriptor closed again.
    ASSERT_EQ(1u, fake::loopAttaches().size());
    const fake::LoopAttach &a = fake::loopAttaches()[0];
    EXPECT_EQ(image, a.image);
    // The mask leaves the access mode and O_NONBLOCK. The image is opened with O_NONBLOCK, as
    // checked further down, so this demands that the flag is gone again by the time the descriptor
    // is bound to the loop device.
    EXPECT_EQ(O_RDONLY, a.imageFlags & (O_ACCMODE | O_NONBLOCK));
    EXPECT_EQ("kovamount:" + image, a.fileName);
    // Her rights open the folder, then the file inside that very folder, no link followed.
    const auto opens = fake::callArgs("KOVAUserOpen");
    ASSERT_EQ(2u, opens.size());
    EXPECT_EQ((std::vector<std::string>{"alice", tmp.file("images"),
                                        std::to_string(O_PATH | O_DIRECTORY)}),
              opens[0]);
    ASSERT_EQ(3u, opens[1].size());
    EXPECT_EQ("alice", opens[1][0]);
    // A result of 0 from rfind with start position 0 means "begins with". The second open has the
    // form /proc/self/fd/N/disc.iso, with N the folder opened just before, so a rename of the
    // folder in between cannot lead to another file.
    EXPECT_EQ(0u, opens[1][1].rfind("/proc/self/fd/", 0)) << opens[1][1];
    EXPECT_EQ("/disc.iso", opens[1][1].substr(opens[1][1].rfind('/')));
    EXPECT_EQ(std::to_string(O_RDONLY | O_NOFOLLOW | O_NONBLOCK), opens[1][2]);
    EXPECT_EQ(0, fake::openLoopDescriptors());
    EXPECT_EQ(before, fake::openDescriptorCount());

    // The first try's complaint is nobody's business once the second mounted.
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(ImageMountTest, UdfImageMountsOnTheFirstTryAndAnAdministratorOpensItHimself)
{
    auto rec = record("admin");
    // SetUp left both statuses at 0, so the UDF try succeeds and the ISO 9660 one must not follow,
    // although the bridge image would allow it.
    EXPECT_EQ(0, rec->mount());
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_TRUE(isUdf(fake::execCalls()[0]));
    // For an administrator the image is not opened through the per-user call at all, unlike for
    // alice in the test above.
    EXPECT_EQ(0, fake::callCount("KOVAUserOpen"));
    ASSERT_EQ(1u, fake::loopAttaches().size());
    EXPECT_EQ(image, fake::loopAttaches()[0].image);
}

TEST_F(ImageMountTest, NeitherFormatLogsWhatBothTriesSaid)
{
    udfStatus = 32;
    isoStatus = 32;
    const int before = fake::openDescriptorCount();
    auto rec = record("alice");
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(2u, fake::execCalls().size());
    // Both complaints go into one log line after the second try. Logging each try as it fails
    // would also report the UDF failure of an image that then mounts as ISO 9660.
    ASSERT_EQ(1u, fake::logLines().size());
    EXPECT_TRUE(fake::logged("wrong fs type for udf"));
    EXPECT_TRUE(fake::logged("wrong fs type for iso9660"));
    EXPECT_TRUE(fake::logged(image));
    EXPECT_EQ(0, fake::openLoopDescriptors());
    EXPECT_EQ(before, fake::openDescriptorCount());

    fake::setExecResult("/bin/mount", -1); // the program cannot run at all
    // Once the handler is gone, the fixed result set above decides. A result of -1 means that the
    // program did not run, in contrast to a positive exit status, and the loop device has to be
    // let go in that case too.
    fake::setExecHandler(nullptr);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(0, fake::openLoopDescriptors());
}

TEST_F(ImageMountTest, NoLoopDeviceRunsNothing)
{
    // The binding comes before the mount program, so its failure ends the mount with
    // ZIRKC_ERR_OPEN and neither format is tried.
    fake::failLoopAttach(EBUSY);
    auto rec = record("alice");
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("no loop device"));
}

// ---- the formats the image holds decide what is tried ------------------------------

struct FormatCase {
    const char *name;
    std::string content;
    std::vector<std::string> tried; // the types the mount program runs with, in order
};

// Pseudo-random bytes from a fixed start value, so that a failing run can be repeated with the
// same content. The arithmetic is unsigned and wraps by definition; the byte is taken from bit 16
// upwards because the low bits of such a generator repeat quickly.
std::string randomBytes(size_t n)
{
    std::string out(n, '\0');
    unsigned v = 12345;
    for (char &c : out) {
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return out;
}

class ImageFormats : public ImageMountTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ImageFormats, OnlyTheFormatsPresentAreTriedAndNoImageBindsNothing)
{
    const FormatCase &c = GetParam();
    // Replaces the bridge image that SetUp wrote under the same name, so the record's source path
    // stays valid.
    ASSERT_FALSE(tmp.write("images/disc.iso", c.content).empty());
    udfStatus = c.tried.size() > 1 ? 32 : 0; // a bridge image then goes on to ISO 9660
    auto rec = record("admin");
    // A left-over code must not survive a refusal: the check below wants ZIRKC_ERR_NOT_IMAGE and
    // not this one.
    ZIRKCErrSet(ZIRKC_ERR_NO_SHARE); // left by an earlier step that went well
    const int before = fake::openDescriptorCount();
    const int rc = rec->mount();
    std::vector<std::string> tried;
    for (const fake::ExecCall &call : runsOf("/bin/mount"))
        tried.push_back(isUdf(call) ? "udf" : "iso9660");
    // Compares the whole list, so a wrong order, a repeated try and a try of a format that is not
    // there all fail.
    EXPECT_EQ(c.tried, tried);
    if (c.tried.empty()) {
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ZIRKC_ERR_NOT_IMAGE, ZIRKCErrGet());
        EXPECT_TRUE(fake::loopAttaches().empty()) << "nothing is bound for a file that is no image";
        EXPECT_TRUE(fake::logged(image + " is neither an ISO 9660 nor a UDF image"));
        EXPECT_EQ(1u, fake::logLines().size());
    } else {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(1u, fake::loopAttaches().size());
    }
    EXPECT_EQ(0, fake::openLoopDescriptors());
    EXPECT_EQ(before, fake::openDescriptorCount());
}

// Descriptors start at byte 32768, which is 16 sectors of 2048 bytes, with a type byte followed by
// a five-character identifier. An image cut at 32768 + 4 therefore ends inside the first
// identifier. In the CD001 pairs, 1 is the primary descriptor and 255 ends the set, so a primary
// one that comes after 255 does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFormats,
    ::testing::Values(
        FormatCase{"Iso9660", testsupport::isoImage(), {"iso9660"}},
        // A boot record and a Joliet descriptor before the primary one.
        FormatCase{
            "Iso9660PrimaryAfterOthers",
            testsupport::imageWith({{0, "CD001"}, {2, "CD001"}, {1, "CD001"}, {255, "CD001"}}),
            {"iso9660"}},
        FormatCase{"Udf", testsupport::udfImage(), {"udf"}},
        FormatCase{"UdfNsr02", testsupport::udfImage(2048, "NSR02"), {"udf"}},
        // 4 KiB blocks: one head per block, with zeros between.
        FormatCase{"UdfOf4KiBBlocks", testsupport::udfImage(4096), {"udf"}},
        FormatCase{"UdfOf32KiBBlocks", testsupport::udfImage(32768), {"udf"}},
        FormatCase{"Bridge", testsupport::bridgeImage(), {"udf", "iso9660"}},
        FormatCase{"Empty", "", {}}, FormatCase{"RandomBytes", randomBytes(1 << 20), {}},
        FormatCase{"ShorterThanTheFirstDescriptor", std::string(32768 + 5, '\0'), {}},
        FormatCase{"CutInsideTheHead", testsupport::isoImage().substr(0, 32768 + 4), {}},
        FormatCase{"Iso9660SetWithoutAPrimary",
                   testsupport::imageWith({{2, "CD001"}, {255, "CD001"}}),
                   {}},
        // The primary descriptor after the end of the set, NSR after the end of the sequence.
        FormatCase{"Iso9660PrimaryAfterTheEnd",
                   testsupport::imageWith({{255, "CD001"}, {1, "CD001"}}),
                   {}},
        // (Placed where no wider spacing lands on it either.)
        FormatCase{
            "UdfNsrAfterTea",
            testsupport::imageWith({{0, "BEA01"}, {0, "TEA01"}, {0, "\0\0\0\0\0"}, {0, "NSR03"}}),
            {}},
        FormatCase{
            "UdfNsrAfterNoDescriptor",
            testsupport::imageWith({{0, "BEA01"}, {0, "XXXXX"}, {0, "\0\0\0\0\0"}, {0, "NSR03"}}),
            {}}),
    caseName<FormatCase>);

// ---- what a failed mount tells --------------------------------------------------------

TEST_F(ImageMountTest, ARefusedMountCarriesItsOwnCodeAndTheProgramsWords)
{
    udfStatus = 32;
    isoStatus = 32;
    // doMount() needs more around it than mount(): a share that holds the mount point and a
    // configuration path. The path is mapped to a file that does not exist, so the machine's own
    // configuration stays out of the test.
    fake::addShare("share", tmp.file("share"));
    fake::mapPath("/usr/kova/etc/mount.conf", tmp.file("none.conf"));
    auto rec = record("admin");
    ZIRKCErrSet(ZIRKC_ERR_NO_SHARE); // left by an earlier step that went well
    // The status, the output and the reason checked below belong to the record and are written
    // anew by the following mounts; the same record goes through three failures and one success
    // here.
    EXPECT_EQ(-1, rec->doMount(true, false));
    EXPECT_STREQ("fail", rec->getSection()->getAttr("status"));
    EXPECT_EQ(ZIRKC_ERR_MOUNT_FAIL, ZIRKCErrGet());
    EXPECT_EQ(32, rec->getProgramStatus());
    // The raw output joins the two tries with " | ", while the reason wraps each in a sentence and
    // joins them with "; ". Status 32 is mount's code for a failed mount, which is why the reason
    // blames the kernel and leaves the number out.
    EXPECT_STREQ("mount: wrong fs type for udf | mount: wrong fs type for iso9660",
                 rec->getProgramOutput());
    EXPECT_STREQ("the kernel refused the image as udf: mount: wrong fs type for udf; the kernel "
                 "refused the image as iso9660: mount: wrong fs type for iso9660",
                 rec->getProgramReason());

    // One format alone; a status other than mount's own failure names the program.
    ASSERT_FALSE(tmp.write("images/disc.iso", testsupport::udfImage()).empty());
    // With a UDF image there is a single try, so the reason has a single part. Status 1 is not the
    // failed-mount code, so the sentence names the mount program and gives the number.
    udfStatus = 1;
    ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(ZIRKC_ERR_MOUNT_FAIL, ZIRKCErrGet());
    EXPECT_EQ(1, rec->getProgramStatus());
    EXPECT_STREQ("the mount program refused the image as udf (status 1): mount: wrong fs type "
                 "for udf",
                 rec->getProgramReason());

    // A program that cannot run leaves the platform's code, and says so.
    fake::setExecHandler(nullptr);
    fake::setExecResult("/bin/mount", -1);
    ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
    // Here the code is ZIRKC_ERR_EXEC and not ZIRKC_ERR_MOUNT_FAIL, which lets a caller tell a
    // program that did not run from an image that was refused.
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(ZIRKC_ERR_EXEC, ZIRKCErrGet());
    EXPECT_EQ(-1, rec->getProgramStatus());
    EXPECT_STREQ("the mount program could not run or did not finish (udf)",
                 rec->getProgramReason());

    // A mount that works replaces the last failure's words.
    fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
    udfStatus = 0;
    EXPECT_EQ(0, rec->mount());
    EXPECT_EQ(0, rec->getProgramStatus());
    EXPECT_STREQ("", rec->getProgramReason());
}

// ---- nosuid,nodev: lifted only by an administrator, for an image nobody else can change

enum class Owner { kRoot, kActor, kOther, kRootGroupWritable };
// In the test, kSafe becomes owner 0 with mode 0755, kOthersMayWrite owner 0 with 0777, and
// kOwnedByOther owner 4242 with 0755. The values serve as indexes into the name table below, so a
// new one goes at the same place in both.
enum class Folder { kSafe, kOthersMayWrite, kOwnedByOther };

using LiftCase = std::tuple<const char *, Owner, Folder, const char *>;

// Builds a readable, unique name from the four parts, since gtest does not accept commas. An
// administrator with a root-owned image asking for "suid,dev" gives
// AdminOwnerRootSafeFolderAsks_suid_dev, and an empty request ends in NoOptions.
std::string liftCaseName(const ::testing::TestParamInfo<LiftCase> &info)
{
    const char *actor = std::get<0>(info.param);
    // The order follows the Owner enum, whose values index this table.
    static const char *const owners[] = {"Root", "Actor", "Other", "RootGroupWritable"};
    static const char *const folders[] = {"SafeFolder", "FolderOthersMayWrite", "FolderOfOther"};
    std::string opts = std::get<3>(info.param);
    std::string name = std::string(actor) == "admin" ? "Admin" : "User";
    name += std::string("Owner") + owners[static_cast<int>(std::get<1>(info.param))] +
            folders[static_cast<int>(std::get<2>(info.param))];
    if (opts.empty())
        return name + "NoOptions";
    for (char &ch : opts)
        if (ch == ',')
            ch = '_';
    return name + "Asks_" + opts;
}

class ImageMountLift : public ImageMountTest, public ::testing::WithParamInterface<LiftCase> {};

TEST_P(ImageMountLift, OptionLine)
{
    const char *actor = std::get<0>(GetParam());
    const Owner owner = std::get<1>(GetParam());
    const Folder folder = std::get<2>(GetParam());
    const std::string asked = std::get<3>(GetParam());
    const bool admin = std::string(actor) == "admin";
    const uid_t actorUid = admin ? 1024 : 1001;

    // kRootGroupWritable falls through to user 0 like kRoot. The two differ in the mode alone,
    // 0664 against 0644, so that case tests the group's write bit and nothing else.
    const uid_t fileUid = owner == Owner::kActor ? actorUid : owner == Owner::kOther ? 4242 : 0;
    fake::setFileOwner(image, fileUid, owner == Owner::kRootGroupWritable ? 0664 : 0644);
    fake::setFileOwner(tmp.file("images"), folder == Folder::kOwnedByOther ? 4242 : 0,
                       folder == Folder::kOthersMayWrite ? 0777 : 0755);

    Section stored;
    ASSERT_EQ(0, stored.initSection(mnt.c_str()));
    ASSERT_EQ(0, stored.setAttr("mount point", mnt.c_str()));
    ASSERT_EQ(0, stored.setAttr("source", image.c_str()));
    ASSERT_EQ(0, stored.setAttr("actor", actor));
    ASSERT_EQ(0, stored.setAttr("advance options", asked.c_str()));
    ASSERT_EQ(0, stored.setAttr("type", "iso"));
    ISORecord rec;
    ASSERT_EQ(0, rec.init(&stored));
    // An image with UDF alone gives exactly one run of the program, so the option line can be read
    // from the first call.
    ASSERT_FALSE(tmp.write("images/disc.iso", testsupport::udfImage()).empty());

    ZIRKCErrSet(0);
    const int rc = rec.mount();
    // The refusal depends on the actor and the request, not on who owns the image or the folder:
    // alice is turned down even for an image of root's in a folder of root's.
    if (!admin && !asked.empty()) {
        // Neither is an ordinary user's to give: refused before anything is opened.
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_TRUE(fake::logged("for administrators only"));
        EXPECT_TRUE(fake::loopAttaches().empty());
        EXPECT_TRUE(fake::execCalls().empty());
        return;
    }
    ASSERT_EQ(0, rc);
    // The rule, worked out again from the case: the actor is an administrator, the image belongs
    // to root or to him and its group may not write it, and its folder belongs to root and is
    // closed to others' writing. One condition missing keeps both flags.
    const bool trusted =
        admin && (owner == Owner::kRoot || owner == Owner::kActor) && folder == Folder::kSafe;
    // The commas put around the list make this a match on whole words: "suid,dev" becomes
    // ",suid,dev," and contains both ",suid," and ",dev,", whereas a plain search for "suid" would
    // also hit "nosuid".
    const bool wantsSuid = ("," + asked + ",").find(",suid,") != std::string::npos;
    const bool wantsDev = ("," + asked + ",").find(",dev,") != std::string::npos;
    std::string line =
        "ro,utf8,uid=" + std::to_string(actorUid) + ",gid=" + (admin ? "101" : "100");
    // The two flags are lifted independently. When the conditions hold and only "suid" is asked
    // for, the line ends in ",gid=101,nodev".
    if (!(trusted && wantsSuid))
        line += ",nosuid";
    if (!(trusted && wantsDev))
        line += ",nodev";
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_EQ(line, fake::execCalls()[0].argv[3]);
    // Asked for and not given: the log says why.
    EXPECT_EQ(!trusted && (wantsSuid || wantsDev), fake::logged("with nosuid,nodev"));
}

// All combinations are run: 2 actors, 4 owners, 3 folders and 4 requests make 96 cases. In 36 of
// them alice asks for an option and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageMountLift,
    ::testing::Combine(
        ::testing::Values("admin", "alice"),
        ::testing::Values(Owner::kRoot, Owner::kActor, Owner::kOther, Owner::kRootGroupWritable),
        ::testing::Values(Folder::kSafe, Folder::kOthersMayWrite, Folder::kOwnedByOther),
        ::testing::Values("", "suid", "dev", "suid,dev")),
    liftCaseName);

TEST_F(ImageMountTest, AdvancedOptionsBeyondSuidAndDevAreRefusedNotDropped)
{
    // A list is refused as a whole, even if it contains a permitted word as "suid,rw" does. Empty
    // items count as unknown ("suid,", ",dev", "suid,,dev"), and so does another case of letters
    // ("SUID").
    for (const char *options :
         {"exec", "suid,rw", "suid,", ",dev", "suid,,dev", "uid=0", "SUID", "remount"}) {
        // The fake is reset for each list so that the checks for the log and for empty call lists
        // see this round alone. That is why the account, the administrators and the handler are
        // registered again.
        fake::reset();
        fake::resetLoops();
        fake::addUser("admin", 1024, 101, fake::homePath("/admin"));
        fake::setAdmins({"admin"});
        fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
        Section stored;
        ASSERT_EQ(0, stored.initSection(mnt.c_str()));
        ASSERT_EQ(0, stored.setAttr("mount point", mnt.c_str()));
        ASSERT_EQ(0, stored.setAttr("source", image.c_str()));
        ASSERT_EQ(0, stored.setAttr("actor", "admin"));
        ASSERT_EQ(0, stored.setAttr("advance options", options));
        ASSERT_EQ(0, stored.setAttr("type", "iso"));
        ISORecord rec;
        ASSERT_EQ(0, rec.init(&stored));
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, rec.mount()) << options;
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet()) << options;
        EXPECT_TRUE(fake::logged("takes no advanced option")) << options;
        EXPECT_TRUE(fake::execCalls().empty()) << options;
        EXPECT_TRUE(fake::loopAttaches().empty()) << options;
    }
}

// Images that an ordinary user must not get mounted, and what an administrator still may.
struct ImageCase {
    // A case brings its own function to prepare the image path, because the temporary folder
    // exists only once the test runs. The functions capture nothing, so they fit a plain function
    // pointer.
    const char *name;
    const char *actor;
    // Makes the image path of the case inside the temporary folder.
    std::string (*prepare)(const fake::TempDir &tmp, const std::string &image);
    bool mounts;
    bool refusedForTheFolder = false; // refused before the image is looked at
    int code = ZIRKC_ERR_BAD_ARG;     // of a refusal
};

class ImageAccess : public ImageMountTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageAccess, IsOpenedWithTheActorsRights)
{
    const ImageCase &c = GetParam();
    // Has to run before the record is made and before the descriptors are counted, as it creates
    // the link, folder or FIFO the record then points to.
    const std::string path = c.prepare(tmp, image);
    auto rec = makeRecord(path.c_str(), c.actor, mnt.c_str());
    ZIRKCErrSet(0);
    const int before = fake::openDescriptorCount();
    if (c.mounts) {
        EXPECT_EQ(0, rec->mount());
        EXPECT_EQ(1u, fake::loopAttaches().size());
    } else {
        EXPECT_EQ(-1, rec->mount());
        EXPECT_EQ(c.code, ZIRKCErrGet());
        // A refusal for the mount point names that folder in the log, and a refusal for the image
        // names the path as configured, so for a link it is the link and not its target.
        EXPECT_TRUE(fake::logged(c.refusedForTheFolder ? mnt : path)) << "the log names it";
        EXPECT_TRUE(fake::loopAttaches().empty());
        EXPECT_TRUE(fake::execCalls().empty());
    }
    EXPECT_EQ(before, fake::openDescriptorCount());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageAccess,
    ::testing::Values(ImageCase{"UnreadableForTheUser", "alice",
                                [](const fake::TempDir &, const std::string &img) {
                                    fake::denyUserRead("alice", img);
                                    return img;
                                },
                                false},
                      ImageCase{"UnreadableForTheUserButNotTheAdministrator", "admin",
                                [](const fake::TempDir &, const std::string &img) {
                                    // The denial is for alice while the record's actor is admin,
                                    // so it must have no effect on this mount.
                                    fake::denyUserRead("alice", img);
                                    return img;
                                },
                                true},
                      ImageCase{"LinkToSomeoneElsesImage", "alice",
                                [](const fake::TempDir &dir, const std::string &img) {
                                    // The target is an image alice may read and the link lies in
                                    // the same folder, so the refusal can come only from its being
                                    // a link.
                                    const std::string link = dir.file("images/mine.iso");
                                    EXPECT_EQ(0, symlink(img.c_str(), link.c_str()));
                                    return link;
                                },
                                false},
                      // Not even for an administrator: the link could point anywhere.
                      ImageCase{"AdministratorsLinkIsNotFollowed", "admin",
                                [](const fake::TempDir &dir, const std::string &img) {
                                    const std::string link = dir.file("images/link.iso");
                                    EXPECT_EQ(0, symlink(img.c_str(), link.c_str()));
                                    return link;
                                },
                                false, false, ZIRKC_ERR_OPEN},
                      ImageCase{"Folder", "alice",
                                [](const fake::TempDir &dir, const std::string &) {
                                    return dir.mkdir("images/dir");
                                },
                                false},
                      // Opened without waiting for a writer, then refused as not a regular file.
                      ImageCase{"Fifo", "admin",
                                [](const fake::TempDir &dir, const std::string &) {
                                    const std::string fifo = dir.file("images/fifo");
                                    EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
                                    return fifo;
                                },
                                false},
                      // Nobody to judge the rights of: not even the folder is accepted.
                      ImageCase{"NoAccount", "ghost",
                                [](const fake::TempDir &, const std::string &img) { return img; },
                                false, true}),
    caseName<ImageCase>);

TEST_F(ImageMountTest, CalledAloneItPinsTheFolderItself)
{
    // A link in place of the folder: refused before anything is opened or run.
    const std::string elsewhere = tmp.mkdir("elsewhere");
    // The folder is swapped for a link before the record is used. Both mount() and a direct
    // imageMount() have to notice it, since each can be the first to pin the folder.
    ASSERT_EQ(0, rmdir(mnt.c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), mnt.c_str()));
    auto rec = record("admin");
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet());
    EXPECT_EQ(-1, rec->imageMount(IMAGE_FORMAT_UDF));
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::loopAttaches().empty());

    // A folder the user may not write.
    ASSERT_EQ(0, unlink(mnt.c_str()));
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    // Takes away alice's write access to the mount point and leaves the image readable, so the
    // refusal is about the folder; the log line checked below names it.
    fake::denyUserAccess("alice", mnt, W_OK);
    auto user = record("alice");
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, user->mount());
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("may not write the mount point " + mnt));

    // The administrator may; the folder is closed again afterwards.
    const int before = fake::openDescriptorCount();
    // This is the record that failed while the link was there. That it mounts now shows that the
    // folder is looked up at each mount and no earlier result is kept.
    EXPECT_EQ(0, rec->mount());
    EXPECT_EQ(before, fake::openDescriptorCount());
}

TEST_F(ImageMountTest, EveryFailingPlatformCallOfAMountLeavesNothingBehind)
{
    udfStatus = 32; // both tries run
    fake::addShare("share", tmp.file("share"));
    fake::mapPath("/usr/kova/etc/mount.conf", tmp.file("none.conf"));
    // Builds the whole starting state from nothing, so that each round begins without mounts,
    // locks or bindings of the round before. It runs before the record is made because
    // makeRecord() itself checks its calls and must not meet an old failure.
    const auto setup = [&] {
        fake::reset();
        fake::resetLoops();
        fake::addShare("share", tmp.file("share"));
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        fake::mapPath("/usr/kova/etc/mount.conf", tmp.file("none.conf"));
        fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
    };
    setup();
    std::unique_ptr<ISORecord> rec = record("alice");
    // Taken with a record in existence, because the check below also runs while one exists; the
    // two counts are then comparable.
    const int descriptors = fake::openDescriptorCount();
    fake::walkFailures(
        [&] {
            setup();
            rec = record("alice");
        },
        [&] { return rec->doMount(true, false); },
        [&](const fake::FailurePoint &, int rc) {
            // Some failing calls do not stop a mount, so both results are accepted, but each has
            // its rule: a success has to be in the table, and a failure may leave an entry there
            // only if an unmount was at least attempted.
            const bool listed = !fake::mountTable().empty();
            if (rc == 0) {
                EXPECT_TRUE(listed);
            } else {
                EXPECT_LT(rc, 0);
                EXPECT_TRUE(!listed || !fake::umount2Calls().empty()) << "a failed mount stays";
            }
            EXPECT_EQ(0, fake::lockDepth());
            EXPECT_EQ(0, fake::openLoopDescriptors());
            EXPECT_EQ(descriptors, fake::openDescriptorCount());
        });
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
    // This fixture builds on the plain ISORecordTest, which does not reset the loop devices;
    // without this the check for no bindings could see those of another test.
    fake::resetLoops();
    auto rec = makeRecord(c.source.c_str(), "alice", c.mountPoint.c_str());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->mount());
    EXPECT_EQ(c.code, ZIRKCErrGet());
    // The formats are also tried directly, because imageMount() can be called without mount() and
    // then has to check its arguments itself.
    EXPECT_NE(0, rec->imageMount(IMAGE_FORMAT_UDF));
    EXPECT_NE(0, rec->imageMount(IMAGE_FORMAT_ISO9660));
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::loopAttaches().empty());
    EXPECT_FALSE(fake::logLines().empty());
}

// A value that starts with a dash would be read by mount as an option. The long mount point is 15
// + 4081 = 4096 characters, the first length that no longer fits a 4096-byte buffer with its
// terminator, and it has to be refused, not shortened.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedMountArgs,
    ::testing::Values(BadArgCase{"SourceIsAnOption", "-oremount,rw", kMnt, ZIRKC_ERR_BAD_ARG},
                      BadArgCase{"SourceIsADash", "-", kMnt, ZIRKC_ERR_BAD_ARG},
                      BadArgCase{"EmptySource", "", kMnt, ZIRKC_ERR_BAD_ARG},
                      BadArgCase{"MountPointIsAnOption", kImage, "--bind", ZIRKC_ERR_BAD_ARG},
                      BadArgCase{"SourceTooLong", "/volume1/video/" + std::string(4096, 'a'), kMnt,
                                 ZIRKC_ERR_BUFFER_SMALL},
                      BadArgCase{"MountPointTooLong", kImage,
                                 "/volume1/photo/" + std::string(4081, 'b'),
                                 ZIRKC_ERR_BUFFER_SMALL}),
    caseName<BadArgCase>);

TEST_F(ISORecordTest, SourceOptionIsLoggedOncePerMount)
{
    auto rec = makeRecord("-oloop", "alice");
    // There are two formats to try, but the source is refused before either, so the complaint
    // appears once and not once per format.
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

// ---- getDev ------------------------------------------------------------------------

TEST_F(ISORecordTest, GetDevMatchesTheDirectoryExactly)
{
    // The table surrounds the wanted folder with near misses: loop1 has a longer name with the
    // same beginning, loop2 lies inside the folder. Both come before the exact entries, so a
    // comparison by prefix would return one of them.
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/disc2", "iso9660"},
                         {"/dev/loop2", "/volume1/photo/disc/inner", "udf"},
                         {"/dev/loop3", "/volume1/photo/disc", "iso9660"},
                         {"/dev/loop4", "/volume1/photo/disc", "udf"}});
    char dev[4096];
    // The result is 1 when a device was found, 0 when nothing is mounted there and -1 on an error.
    // On 0 the buffer is set to an empty string, so no device of an earlier call remains in it.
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
    // The entry is given with a plain blank, but the table's lines carry it as an octal escape, so
    // the lookup matches only if the escape is decoded first.
    fake::setMountTable({{"/dev/loop5", "/volume1/photo/my disc", "iso9660"}});
    char dev[64];
    EXPECT_EQ(1, ISORecord::getDev("/volume1/photo/my disc", dev, sizeof dev));
    EXPECT_STREQ("/dev/loop5", dev);
}

TEST_F(ISORecordTest, GetDevReadsLongEscapedLinesWhole)
{
    // Each blank is written as "\\040": this line is far longer than the path.
    const std::string longDir = "/volume1/photo/" + std::string(3500, ' ') + "disc";
    // The same path without its last four characters. It would match if the entry were cut or
    // compared by its beginning. With 3500 blanks at four characters each, the line has over 14000
    // characters, and the entry after it has to be found as well.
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
    // Eight bytes hold seven characters and the terminator, while "/dev/loop12" needs twelve bytes
    // in all.
    char dev[8];
    fake::setMountTable({{"/dev/loop12", kMnt, "iso9660"}});
    ZIRKCErrSet(0);
    // "/dev/loop12" cut to fit would name another device.
    EXPECT_EQ(-1, ISORecord::getDev(kMnt, dev, sizeof dev));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());

    fake::setMountTableUnreadable();
    ZIRKCErrSet(0);
    // An unreadable table gives -1 and not 0, because 0 would tell the caller that nothing is
    // mounted there; umount() depends on that difference.
    EXPECT_EQ(-1, ISORecord::getDev(kMnt, dev, sizeof dev));
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
}

// ---- umount ------------------------------------------------------------------------

// The unmount goes through the pinned parent of the real folder `mnt` (umount2, played by
// the fake: it takes the folder's mount out of the table).
TEST_F(ImageMountTest, UmountGoesThroughThePinnedFolderThenReleasesTheLoopDevice)
{
    fake::setLoopBound("/dev/loop7", 0x801, 42, "kovamount:" + image);
    // A longer path that begins with the mount point is another mount and stays.
    fake::setMountTable({{"/dev/loop1", mnt + "2", "iso9660"}, {"/dev/loop7", mnt, "iso9660"}});
    auto rec = record("alice");
    EXPECT_EQ(0, rec->umount());
    ASSERT_EQ(1u, fake::umount2Calls().size());
    const fake::Umount2Call &call = fake::umount2Calls()[0];
    // The target has the form /proc/self/fd/N/disc, with N the pinned parent folder. Only the last
    // name is looked up at the time of the call, and UMOUNT_NOFOLLOW keeps a link in its place
    // from being followed.
    EXPECT_EQ(0u, call.target.rfind("/proc/self/fd/", 0)) << call.target;
    EXPECT_EQ("/disc", call.target.substr(call.target.rfind('/'))) << call.target;
    EXPECT_EQ(mnt, call.resolved);
    EXPECT_EQ(UMOUNT_NOFOLLOW, call.flags);
    ASSERT_EQ(1u, fake::execCalls().size());
    // The release names the device that the table listed before the unmount; afterwards the table
    // no longer tells which one it was.
    EXPECT_EQ((Argv{"/sbin/losetup", "-d", "/dev/loop7"}), fake::execCalls()[0].argv);
    ASSERT_EQ(1u, fake::mountTable().size());
    EXPECT_EQ(mnt + "2", fake::mountTable()[0].dir);
    EXPECT_EQ(0, rec->getProgramStatus());

    // Nothing mounted there now: nothing to undo, nothing runs.
    EXPECT_EQ(0, rec->umount());
    EXPECT_EQ(1u, fake::umount2Calls().size());
    EXPECT_EQ(1u, fake::execCalls().size());
}

// A link in the folder's place, leading to a mounted folder of root's: the table lists
// the entry's folder, but what the name leads to is not that mount. Nothing is unmounted,
// and the unmount fails with 0x1800 and says why.
TEST_F(ImageMountTest, ALinkInTheFoldersPlaceIsNeverFollowed)
{
    const std::string victim = tmp.mkdir("share/victim");
    ASSERT_EQ(0, rmdir(mnt.c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), mnt.c_str()));
    // The table still lists the mount point itself, so looking up the device succeeds and the
    // refusal has to come from reaching the folder. Following the link would unmount /dev/loop3
    // from the other folder.
    fake::setMountTable({{"/dev/loop3", victim, "iso9660"}, {"/dev/loop7", mnt, "iso9660"}});
    auto rec = record("alice");
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->umount());
    EXPECT_EQ(ZIRKC_ERR_UMOUNT_FAIL, ZIRKCErrGet());
    EXPECT_TRUE(fake::umount2Calls().empty());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_EQ(2u, fake::mountTable().size());
    EXPECT_NE(0, rec->getProgramStatus());
    EXPECT_NE(std::string::npos,
              std::string(rec->getProgramReason()).find("cannot be reached through its folder"))
        << rec->getProgramReason();
    EXPECT_TRUE(fake::logged("Fail to unmount " + mnt));
}

// What is mounted at the folder itself (a device that is no loop device, mounted by hand)
// is unmounted, but only a /dev/loopN name is handed to losetup -d.
TEST_F(ImageMountTest, ANonLoopDeviceIsUnmountedButNotHandedToLosetup)
{
    // Names that come close to a loop device: "/dev/loop" has no number, "/dev/loop1x" has a
    // letter after it, and "-d" would be taken by losetup for an option.
    for (const char *fsname : {"tmpfs", "/dev/sda1", "/dev/loop", "/dev/loop1x", "-d"}) {
        SCOPED_TRACE(fsname);
        fake::reset();
        fake::resetLoops();
        fake::setMountTable({{fsname, mnt, "tmpfs"}});
        auto rec = record("alice");
        EXPECT_EQ(0, rec->umount());
        EXPECT_EQ(1u, fake::umount2Calls().size());
        EXPECT_TRUE(fake::execCalls().empty());
        EXPECT_TRUE(fake::mountTable().empty());
    }
}

TEST_F(ImageMountTest, ARefusedUnmountKeepsTheMountAndTheLoopDeviceAndNamesItsCause)
{
    // Pairs the error of umount2 with what the caller sees: EBUSY has a code of its own, and EIO
    // stands for the rest and gives the general unmount failure with the system's text for the
    // error.
    struct Case {
        int err;
        int code;
        const char *reason;
    };
    for (const Case &c : {Case{EBUSY, ZIRKC_ERR_BUSY_MOUNT, "is busy"},
                          Case{EIO, ZIRKC_ERR_UMOUNT_FAIL, "Input/output error"}}) {
        SCOPED_TRACE(c.reason);
        fake::reset();
        fake::resetLoops();
        fake::setMountTable({{"/dev/loop7", mnt, "iso9660"}});
        fake::setUmount2Handler([&c](const fake::Umount2Call &) { return c.err; });
        auto rec = record("alice");
        const int descriptors = fake::openDescriptorCount();
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, rec->umount());
        EXPECT_EQ(descriptors, fake::openDescriptorCount()) << "the pinned folder is left open";
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_EQ(1u, fake::umount2Calls().size());
        EXPECT_TRUE(fake::execCalls().empty()) << "no losetup -d";
        EXPECT_EQ(1u, fake::mountTable().size());
        // No program runs for an unmount, so the program status carries the errno value of the
        // failed call.
        EXPECT_EQ(c.err, rec->getProgramStatus());
        const std::string reason = rec->getProgramReason();
        EXPECT_NE(std::string::npos, reason.find(mnt)) << reason;
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        EXPECT_TRUE(fake::logged(reason));
    }
}

TEST_F(ImageMountTest, UmountWithUnreadableTableFails)
{
    fake::setMountTableUnreadable();
    auto rec = record("alice");
    // The lookup fails before anything is touched. Taking it for "nothing mounted" would report
    // success while the image stays mounted.
    EXPECT_EQ(-1, rec->umount());
    EXPECT_TRUE(fake::umount2Calls().empty());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("Fail to getDev(" + mnt + ")"));
    EXPECT_TRUE(fake::logged("[0x0900]"));
}

// What the device holds after the unmount decides whether losetup -d runs: only when it
// still holds the image it held before.
struct AfterUmountCase {
    const char *name;
    void (*afterUmount)(const std::string &dev); // what happens to the device meanwhile
    bool released;
};

class UmountRelease : public ImageMountTest,
                      public ::testing::WithParamInterface<AfterUmountCase> {};

TEST_P(UmountRelease, OnlyADeviceStillHoldingTheImageIsReleased)
{
    const AfterUmountCase &c = GetParam();
    // The name on the device is not the record's own source. The release is therefore decided by
    // comparing the device with what it held before the unmount, and not with the configured path.
    fake::setLoopBound("/dev/loop7", 0x801, 42, "kovamount:/volume1/video/images/disc.iso");
    fake::setMountTable({{"/dev/loop7", mnt, "iso9660"}});
    // The handler changes the device at the moment of the unmount, which is between the two looks
    // that umount() takes at it.
    fake::setUmount2Handler([&c](const fake::Umount2Call &) {
        c.afterUmount("/dev/loop7");
        return 0;
    });
    auto rec = record("alice");
    // Succeeds in all three cases: the folder is unmounted, and a device that is free or in other
    // hands needs nothing more, so nothing is logged either.
    EXPECT_EQ(0, rec->umount());
    EXPECT_EQ(1u, fake::umount2Calls().size());
    if (c.released) {
        ASSERT_EQ(1u, fake::execCalls().size());
        EXPECT_EQ((Argv{"/sbin/losetup", "-d", "/dev/loop7"}), fake::execCalls()[0].argv);
        EXPECT_TRUE(fake::execCalls()[0].captured);
    } else {
        EXPECT_TRUE(fake::execCalls().empty());
    }
    EXPECT_TRUE(fake::logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UmountRelease,
    ::testing::Values(AfterUmountCase{"StillBound", [](const std::string &) {}, true},
                      AfterUmountCase{"FreedItself",
                                      [](const std::string &dev) { fake::setLoopFree(dev); },
                                      false},
                      AfterUmountCase{"TakenByAnotherImage",
                                      [](const std::string &dev) {
                                          // Same device name and same first number, but 43 in
                                          // place of 42 and another image name. Detaching by the
                                          // device name alone would take the image away from its
                                          // new user.
                                          fake::setLoopBound(dev, 0x801, 43,
                                                             "kovamount:/other.iso");
                                      },
                                      false}),
    caseName<AfterUmountCase>);

TEST_F(ImageMountTest, AFailedReleaseIsLoggedOnlyWhenTheDeviceStillHoldsTheImage)
{
    for (const bool freedMeanwhile : {false, true}) {
        SCOPED_TRACE(freedMeanwhile ? "freed meanwhile" : "still bound");
        fake::reset();
        fake::resetLoops();
        fake::setLoopBound("/dev/loop7", 0x801, 42, "kovamount:" + image);
        fake::setMountTable({{"/dev/loop7", mnt, "iso9660"}});
        // losetup fails with the same words in both rounds, so the state of the device afterwards
        // is the one thing that can decide whether the failure is logged.
        fake::setExecHandler([freedMeanwhile](const fake::ExecCall &) {
            if (freedMeanwhile)
                fake::setLoopFree("/dev/loop7");
            fake::setCurrentOutput("losetup: /dev/loop7: detach failed\n");
            return 1;
        });
        auto rec = record("alice");
        EXPECT_EQ(0, rec->umount()) << "the unmount stands";
        EXPECT_EQ(!freedMeanwhile, fake::logged("detach failed"));
    }
}

// ---- query_loop --------------------------------------------------------------------

TEST_F(ISORecordTest, QueryLoopOfSomethingElseIsZero)
{
    fake::TempDir dir;
    const std::string plain = dir.write("plain", "not a loop device");
    ISORecord rec;
    struct loop_info64 info = {};
    // An ordinary file, a path that does not exist and a device of another kind all give 0, so the
    // caller cannot tell them apart by the result.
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
        // Leads the fixed configuration path to a file in the temporary folder. The file is not
        // created here, so a test that does not call writeConf() sees none.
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
            // Handed to the configuration below, and nothing here deletes it. The ASSERT lines in
            // this lambda leave the lambda alone and not writeConf().
            auto *s = new Section;
            ASSERT_EQ(0, s->initSection(mp.c_str()));
            ASSERT_EQ(0, s->setAttr("mount point", mp.c_str()));
            ASSERT_EQ(0, s->setAttr("type", type));
            // Even the entry that is not mounted is stored as connected, so a count that believed
            // the stored status and did not ask the mount table would be one too high.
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

    // Rewrites the file and the table under the same record. The new result shows that the count
    // is taken afresh and that 16 itself already reaches the limit.
    writeConf(16);
    EXPECT_EQ(16, rec.getCurrTypeCount());
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::lockDepth());
}

TEST_F(ImageLimit, MissingFileCountsZero)
{
    ISORecord rec;
    // A file that is not there counts as a configuration without images, unlike one that cannot be
    // read, which gives -1 in the last test.
    EXPECT_EQ(0, rec.getCurrTypeCount());
    EXPECT_EQ(0, rec.isReachLimit());
}

TEST_F(ImageLimit, NoFreeLoopDeviceReachesTheLimitWhateverTheCount)
{
    writeConf(0);
    fake::setLosetupOutput("");
    ISORecord rec;
    // The question for a free device comes before the count, so the limit is reported although no
    // image is configured, and the configuration lock is not taken at all.
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::callCount("ZIRKCFileLock")); // no need to count
}

TEST_F(ImageLimit, PipeThatCannotStartReachesTheLimit)
{
    writeConf(0);
    fake::failLosetupRun();
    ZIRKCErrSet(0);
    ISORecord rec;
    // When the query itself cannot run, the limit counts as reached, so that no mount goes ahead
    // without knowing of a free device.
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
}

TEST_F(ImageLimit, BusyLockReachesTheLimitAndIsNotReleased)
{
    writeConf(0);
    fake::setLockBusy(true);
    // Noted after writeConf(), whose own calls must not be counted. An unchanged number later
    // means the file was not read without the lock.
    const int reads = fake::callCount(fake::sectionListCall());
    ISORecord rec;
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_TRUE(fake::logged("isorecord.cpp:"));
    EXPECT_TRUE(fake::logged("System busy"));
    // The lock was not obtained, so it must not be released: that would be an unlock without a
    // matching lock.
    EXPECT_EQ(0, fake::callCount("ZIRKCFileUnlock"));
    EXPECT_EQ(reads, fake::callCount(fake::sectionListCall()));
    EXPECT_EQ(0, fake::lockDepth());
}

TEST_F(ImageLimit, TheFreeDeviceQueryRunsWithoutAShell)
{
    writeConf(0);
    ISORecord rec;
    EXPECT_EQ(0, rec.isReachLimit());
    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &c = fake::execCalls()[0];
    EXPECT_EQ("/sbin/losetup", c.prog);
    EXPECT_EQ((Argv{"/sbin/losetup", "-f"}), c.argv);
    EXPECT_TRUE(c.env.empty());
    EXPECT_TRUE(c.captured);

    // A query that fails says why on the same pipe: no free device whatever it printed.
    fake::setLosetupOutput("losetup: cannot find an unused loop device\n");
    // A wait status keeps the exit code in its second byte, so 1 << 8 is an exit with code 1. The
    // output above is not empty, so the answer has to be judged by the status and not by whether
    // there is text.
    fake::setLosetupStatus(1 << 8);
    const int locks = fake::callCount("ZIRKCFileLock");
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(locks, fake::callCount("ZIRKCFileLock")) << "no need to count";
}

TEST_F(ImageLimit, MountsOfThisLibrarysLoopDevicesCountBeforeAnyoneSavesThem)
{
    writeConf(3); // /dev/loop0..2 at disc0..2, listed and mounted
    fake::resetLoops();
    // Two mounts nobody saved yet, on devices this library bound, one of them stacked on a
    // listed folder (counted once); a loop device bound by someone else; a device that
    // cannot be asked.
    fake::setLoopBound("/dev/loop20", 0x801, 7, "kovamount:/volume1/video/a.iso");
    fake::setLoopBound("/dev/loop21", 0x801, 8, "kovamount:/volume1/video/b.iso");
    fake::setLoopBound("/dev/loop22", 0x801, 9, "/home/someone/c.iso");
    fake::setLoopFree("/dev/loop23");
    fake::setLoopBound("/dev/loop24", 0x801, 10, "kovamount:/volume1/video/d.iso");
    fake::addMount({"/dev/loop20", "/volume1/photo/unsaved", "udf"});
    fake::addMount({"/dev/loop21", "/volume1/photo/disc1", "udf"});
    fake::addMount({"/dev/loop22", "/mnt/other", "iso9660"});
    fake::addMount({"/dev/loop23", "/mnt/gone", "iso9660"});
    fake::addMount({"/dev/loop24", "/volume1/photo/unsaved2", "udf"});
    ISORecord rec;
    // Three listed mounts plus /dev/loop20 and /dev/loop24 make 5. /dev/loop21 sits on disc1,
    // which is already counted; /dev/loop22 lacks the "kovamount:" mark in its name; /dev/loop23
    // holds nothing.
    EXPECT_EQ(5, rec.getCurrTypeCount());
    EXPECT_EQ(0, fake::loopStatusCalls("/dev/loop0")) << "a listed mount needs no question";
    EXPECT_EQ(1, fake::callCount("setmntent")) << "one read of the kernel's table";
    fake::resetLoops();
}

TEST_F(ImageLimit, TheCountReadsTheFileTheCallerLoaded)
{
    writeConf(4);
    const std::string other = dir.file("other.conf");
    ASSERT_EQ(0, rename(confPath.c_str(), other.c_str()));
    ISORecord rec;
    EXPECT_EQ(0, rec.getCurrTypeCount()); // the fixed path holds nothing now
    ASSERT_EQ(0, rec.setConfPath(other.c_str()));
    EXPECT_EQ(4, rec.getCurrTypeCount());

    // Refused paths leave the one set before.
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec.setConfPath(nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(-1, rec.setConfPath(""));
    // One slash and 4095 letters make 4096 characters, one too many for a 4096-byte buffer with
    // its terminator. The path is refused whole, and the count below still reads the file set
    // before.
    EXPECT_EQ(-1, rec.setConfPath(("/" + std::string(4095, 'a')).c_str()));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    EXPECT_EQ(4, rec.getCurrTypeCount());
}

TEST_F(ImageLimit, FileIsReadUnderTheConfigurationLock)
{
    writeConf(3);
    // Marks the end of the log after the set-up, so the reads made by writeConf() do not enter the
    // order checked below.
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
    // Keeps just the three calls of interest. Comparing the complete list then proves a single
    // read with the lock taken before it and released after it, and no second pair around nothing.
    for (size_t i = from; i < fake::callLog().size(); ++i)
        if (const std::string &fn = fake::callLog()[i].fn;
            fn == "ZIRKCFileLock" || fn == "ZIRKCFileUnlock" || fn == fake::sectionListCall())
            order.push_back(fn);
    EXPECT_EQ(
        (std::vector<std::string>{"ZIRKCFileLock", fake::sectionListCall(), "ZIRKCFileUnlock"}),
        order);
}

TEST_F(ImageLimit, UnreadableFileReachesTheLimitAndReleasesTheLock)
{
    writeConf(0);
    fake::failAlways(fake::sectionListCall(), ZIRKC_ERR_IO);
    ISORecord rec;
    // The count reports the failure as -1, and isReachLimit() turns that into 1, so an unknown
    // number of images blocks a further mount. Both ways out have to give the lock back.
    EXPECT_EQ(-1, rec.getCurrTypeCount());
    EXPECT_TRUE(fake::logged("get mount.conf failed"));
    EXPECT_EQ(0, fake::lockDepth());
    EXPECT_EQ(1, rec.isReachLimit());
    EXPECT_EQ(0, fake::lockDepth());
}

} // namespace
