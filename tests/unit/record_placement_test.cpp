// SPDX-License-Identifier: Apache-2.0
// Where a mount point may lie: the checks made when a record takes its mount point, the
// canonical-path rule, and the placement rules tested before mounting (share roots, home
// folders of local, domain and directory accounts, and a home's protected folder).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "file_text.h"
#include "plain_record.h"
#include "kova_platform.h"
#include "record.h"
#include "section.h"

namespace {

using fake::PlainRecord;

using testsupport::realPathOf;

// ---- accepting a mount point -------------------------------------------------------

class SetMountPointTest : public fake::Test {
protected:
    // Kept apart from SetUp() because the failure walk below resets the fake platform and has to
    // build the same tables again. One volume may hold mounts and the USB volume may not; one
    // share refuses them.
    static void addTables()
    {
        fake::addVolume("/volume1", KOVA_VOLUME_ATTR_MOUNTABLE);
        fake::addVolume("/volumeUSB1", KOVA_VOLUME_ATTR_USB);
        fake::addShare("photo", "/volume1/photo");
        fake::addShare("locked", "/volume1/locked", KOVA_SHARE_ATTR_NO_MOUNT);
        fake::addShare("usbshare1", "/volumeUSB1/usbshare1", KOVA_SHARE_ATTR_USB);
    }

    void SetUp() override
    {
        fake::Test::SetUp();
        addTables();
        ASSERT_EQ(r.init(), 0);
        // A good path is stored first, so that a refused one can be shown to leave it in place.
        // This also accounts for one call of each platform function before a test begins.
        ASSERT_EQ(r.setMountPoint("/volume1/photo/before"), 0);
    }

    // The refused path left the record as it was.
    void expectUnchanged()
    {
        // The path is held twice, as the name of the section and as its mount point. Both must
        // stay the same, or the entry would be filed under a path it does not mount.
        EXPECT_STREQ(r.getSecName(), "/volume1/photo/before");
        EXPECT_STREQ(r.getMountPoint(), "/volume1/photo/before");
    }

    PlainRecord r;
};

TEST_F(SetMountPointTest, AcceptsAFolderOfAShareAndDropsOneFinalSlash)
{
    EXPECT_EQ(r.setMountPoint("/volume1/photo/iso/"), 0);
    EXPECT_STREQ(r.getSecName(), "/volume1/photo/iso");
    EXPECT_STREQ(r.getMountPoint(), "/volume1/photo/iso");
    // The platform sees the path exactly as passed in.
    EXPECT_EQ(fake::callArgs("KOVAFSPathIsUnderMntPoint").back().at(0), "/volume1/photo/iso/");
    // The share name is taken from the second component of the path: "/volume1/photo/iso/" is
    // looked up as "photo".
    EXPECT_EQ(fake::callArgs("KOVAShareGet").back().at(0), "photo");

    // The share root passes here; it is refused at mount time.
    EXPECT_EQ(r.setMountPoint("/volume1/photo"), 0);
    EXPECT_STREQ(r.getMountPoint(), "/volume1/photo");
}

TEST_F(SetMountPointTest, PlatformRefusalsGiveTheirCodes)
{
    struct Case {
        const char *path;
        int usb;
        int code;
    } cases[] = {
        {"/volumeUSB1/usbshare1/dir", 0, ZIRKC_ERR_VOLUME_DENIED}, // volume may not hold mounts
        {"/volume9/photo/dir", 0, ZIRKC_ERR_NOT_FOUND},            // no such volume
        {"/volume1", 0, ZIRKC_ERR_NOT_IN_SHARE},                   // no share component
        {"/volume1/nosuch/dir", 0, ZIRKC_ERR_NO_SHARE},            // no such share, no USB
        {"/volume1/nosuch/dir", 1, ZIRKC_ERR_NO_SHARE},            // nor by its path
        {"/volume1/locked/dir", 0, ZIRKC_ERR_NO_MOUNT_SHARE},      // share refuses mounts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Set for each case, so a value from the case before does not carry over. The code is
        // cleared next for the same reason: what is read afterwards belongs to this path.
        fake::setSupport("support_usb_volume", c.usb);
        ZIRKCErrSet(0);
        EXPECT_EQ(r.setMountPoint(c.path), -1);
        EXPECT_EQ(ZIRKCErrGet(), c.code);
        expectUnchanged();
    }
}

TEST_F(SetMountPointTest, VolumeBitIsTestedBeforeAnyShareLookupOnlyWithoutUsbSupport)
{
    EXPECT_EQ(r.setMountPoint("/volumeUSB1/usbshare1/dir"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_VOLUME_DENIED);
    EXPECT_EQ(fake::callCount("KOVAShareGet"), 1) << "only the one of SetUp";

    // The same path now passes. With USB support the missing mountable bit no longer rules the
    // volume out, and the share is found by its name.
    fake::setSupport("support_usb_volume", 1);
    EXPECT_EQ(r.setMountPoint("/volumeUSB1/usbshare1/dir"), 0);
    EXPECT_STREQ(r.getMountPoint(), "/volumeUSB1/usbshare1/dir");
}

TEST_F(SetMountPointTest, UsbSupportFallsBackToTheShareOfThePath)
{
    // Shares whose names differ from their folders are found only by their root paths.
    fake::addShare("album", "/volume1/pictures");
    // The folder is usbdisk1 but the share is called stick, so a lookup of the path's second
    // component finds nothing.
    fake::addShare("stick", "/volumeUSB1/usbdisk1", KOVA_SHARE_ATTR_USB);

    // The volume of this path may hold mounts, so the volume test is passed and the refusal comes
    // from the share lookup by name.
    EXPECT_EQ(r.setMountPoint("/volume1/pictures"), -1) << "no fallback without USB support";
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NO_SHARE);
    EXPECT_EQ(fake::callCount("KOVAShareGetByAttrStr"), 0);

    fake::setSupport("support_usb_volume", 1);
    EXPECT_EQ(r.setMountPoint("/volumeUSB1/usbdisk1"), 0);
    EXPECT_STREQ(r.getMountPoint(), "/volumeUSB1/usbdisk1");
    const auto byPath = fake::callArgs("KOVAShareGetByAttrStr");
    // One lookup by path was made, for the accepted mount point; the refused path above never got
    // that far.
    ASSERT_EQ(byPath.size(), 1u);
    EXPECT_EQ(byPath[0], (std::vector<std::string>{"/volumeUSB1/usbdisk1", "1"}));

    // The fallback knows share roots only.
    EXPECT_EQ(r.setMountPoint("/volumeUSB1/usbdisk1/sub"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NO_SHARE);
    EXPECT_STREQ(r.getMountPoint(), "/volumeUSB1/usbdisk1");
}

TEST_F(SetMountPointTest, PathBelowAnotherMountPointIsRefused)
{
    // The share and the volume of this path are fine. The only thing against it is the platform's
    // answer that it lies under another mount point.
    fake::addUnderMountPoint("/volume1/photo/iso/inner");
    EXPECT_EQ(r.setMountPoint("/volume1/photo/iso/inner"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    expectUnchanged();
}

// A mount over a folder that holds a mount would hide it, and make its later unmount by
// path reach whatever the new content puts there.
TEST_F(SetMountPointTest, AFolderWithAMountBelowItIsRefused)
{
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/iso2", "iso9660"},
                         {"/dev/loop2", "/volume1/photo/iso/@eaDir", "iso9660"}});
    EXPECT_EQ(r.setMountPoint("/volume1/photo/iso"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    expectUnchanged();
    EXPECT_EQ(r.setMountPoint("/volume1/photo/iso/"), -1);
    expectUnchanged();

    // A folder whose name only begins with the mount point's is no folder below it.
    fake::setMountTable({{"/dev/loop1", "/volume1/photo/iso2/x", "iso9660"},
                         {"/dev/loop2", "/volume1/photo/iso", "iso9660"}});
    EXPECT_EQ(r.setMountPoint("/volume1/photo/iso"), 0);

    fake::setMountTableUnreadable();
    EXPECT_EQ(r.setMountPoint("/volume1/photo/other"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_OPEN);
}

TEST_F(SetMountPointTest, PlatformFailuresAreReportedWithTheirCodes)
{
    // The three failures are tried in the order in which the calls are made. Each is used up by
    // one attempt, so the next attempt gets past that point and reaches the following one.
    fake::failCall("VolumePathParse", ZIRKC_ERR_IO);
    EXPECT_EQ(r.setMountPoint("/volume1/photo/x"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_IO);

    fake::failCall("KOVAShareGet", ZIRKC_ERR_IO);
    EXPECT_EQ(r.setMountPoint("/volume1/photo/x"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_IO);

    // Here all checks have passed and storing the path fails. The old mount point must still be
    // there, so a failed write may not leave a half-changed record.
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.setMountPoint("/volume1/photo/x"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NO_MEMORY);
    EXPECT_STREQ(r.getMountPoint(), "/volume1/photo/before");
}

TEST_F(SetMountPointTest, EveryFailingPlatformCallRefusesThePathAndLeavesTheRecord)
{
    // The two rounds take different ways through the code: without USB support the share is found
    // by name, with it the lookup by name fails and the one by root path follows.
    for (int usb : {0, 1}) {
        SCOPED_TRACE(usb);
        // With USB support this share is found by its path after the lookup by name fails.
        const char *path = usb ? "/volumeUSB1/usbdisk1" : "/volume1/photo/iso";
        std::unique_ptr<PlainRecord> rec;
        // The first function rebuilds tables and record, the second makes the call under test, and
        // the third judges its result. The set-up has to start from nothing, or an earlier failure
        // or a path already stored would blur the next round.
        fake::walkFailures(
            [&] {
                fake::reset();
                addTables();
                fake::setSupport("support_usb_volume", usb);
                fake::addShare("stick", "/volumeUSB1/usbdisk1", KOVA_SHARE_ATTR_USB);
                rec = std::make_unique<PlainRecord>();
                ASSERT_EQ(rec->init(), 0);
                ASSERT_EQ(rec->setMountPoint("/volume1/photo/before"), 0);
            },
            [&] { return rec->setMountPoint(path); },
            [&](const fake::FailurePoint &, int rc) {
                // Some failures are answers that still let the path pass (no USB support
                // known, no mount point above, a share found by its path instead).
                if (rc == 0)
                    return;
                // A refusal must carry a reason: -1 with an error code of 0 would leave the caller
                // nothing to report.
                EXPECT_EQ(rc, -1);
                EXPECT_NE(ZIRKCErrGet(), 0);
                EXPECT_STREQ(rec->getMountPoint(), "/volume1/photo/before");
            });
    }
}

TEST_F(SetMountPointTest, NonCanonicalPathsAreRefusedBeforeThePlatformIsAsked)
{
    // One final slash is accepted and dropped, so the last case needs two of them to be refused.
    // The others are empty, relative, the bare root, or hold a dot, a double dot or an empty
    // component.
    const char *cases[] = {
        "",
        "/",
        "volume1/photo/dir",
        "/volume1/photo/./dir",
        "/volume1/photo/../video",
        "/volume1/photo/..",
        "/volume1/photo/.",
        "/volume1//photo/dir",
        "//volume1/photo/dir",
        "/volume1/photo/dir//",
    };
    for (const char *path : cases) {
        SCOPED_TRACE(path);
        // SetUp() has already caused a call, so the count is compared with its value just before
        // this path and not with zero.
        const int parses = fake::callCount("VolumePathParse");
        ZIRKCErrSet(0);
        EXPECT_EQ(r.setMountPoint(path), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
        EXPECT_EQ(fake::callCount("VolumePathParse"), parses);
        expectUnchanged();
    }
}

// Symbolic links on the way, in a real folder tree. The temporary folder's first component
// plays the volume and its second the share.
class CanonicalTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        // The tests below expect real folders to pass, which they cannot do when the temporary
        // folder is itself reached through a link.
        if (realPathOf(tmp.path()) != tmp.path())
            GTEST_SKIP() << "the temporary folder " << tmp.path() << " is not canonical";
        const std::string &p = tmp.path();
        const size_t second = p.find('/', 1);
        ASSERT_NE(second, std::string::npos) << "need a temporary folder two levels deep";
        // For "/var/tmp/x" the slashes are at 4 and 8, which gives the volume "/var" and the share
        // "tmp" at "/var/tmp". For "/tmp/x" there is no third slash, and cutting at npos keeps the
        // whole path as the share root.
        const size_t third = p.find('/', second + 1);
        const std::string shareRoot = p.substr(0, third);
        fake::addVolume(p.substr(0, second), KOVA_VOLUME_ATTR_MOUNTABLE);
        fake::addShare(shareRoot.substr(second + 1), shareRoot);

        real = tmp.mkdir("real");
        tmp.mkdir("real/mnt");
        ASSERT_EQ(symlink(real.c_str(), tmp.file("link").c_str()), 0);
        // The target "gone" is never made, so this link exists but leads nowhere.
        ASSERT_EQ(symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
        ASSERT_EQ(r.init(), 0);
    }

    fake::TempDir tmp;
    std::string real;
    PlainRecord r;
};

TEST_F(CanonicalTest, RealFoldersPassExistingOrNot)
{
    EXPECT_EQ(r.setMountPoint((real + "/mnt").c_str()), 0) << ZIRKCErrGet();
    EXPECT_EQ(r.setMountPoint((real + "/mnt/").c_str()), 0);
    // The check cannot simply resolve the whole path, because that fails for a folder that does
    // not exist. The part that exists has to be free of links, and the rest may be missing.
    EXPECT_EQ(r.setMountPoint((real + "/new/deeper").c_str()), 0) << "not made yet";
    EXPECT_STREQ(r.getMountPoint(), (real + "/new/deeper").c_str());
}

TEST_F(CanonicalTest, SymbolicLinksOnTheWayAreRefused)
{
    // A link is refused as the last component, with or without a final slash, and further up,
    // whether or not what follows exists. A dangling link must not pass as a folder that is simply
    // not made yet.
    const std::string cases[] = {
        tmp.file("link"), // the folder itself is a link
        tmp.file("link/"),
        tmp.file("link/mnt"),     // a link on the way to an existing folder
        tmp.file("link/new"),     // a link on the way to a folder not made yet
        tmp.file("dangling/new"), // a link that leads nowhere
        tmp.file("dangling"),
    };
    for (const auto &path : cases) {
        SCOPED_TRACE(path);
        ZIRKCErrSet(0);
        EXPECT_EQ(r.setMountPoint(path.c_str()), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
        // The record never had a mount point, so after a refusal its section name is an empty
        // string and its mount point is null.
        EXPECT_STREQ(r.getSecName(), "");
        EXPECT_EQ(r.getMountPoint(), nullptr);
    }
    EXPECT_EQ(fake::callCount("VolumePathParse"), 0);
}

TEST_F(CanonicalTest, AFolderReplacedByALinkAfterItWasSetIsRefusedAtMountTime)
{
    const std::string mnt = tmp.mkdir("spot");
    ASSERT_EQ(r.setMountPoint(mnt.c_str()), 0);
    // Accepting a path once is not enough: this passes now and must fail after the swap below, so
    // the links are looked for again at this point and not remembered from setMountPoint().
    EXPECT_EQ(r.isMountPointValid(true), 0);

    ASSERT_EQ(rmdir(mnt.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), mnt.c_str()), 0);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.isMountPointValid(true), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    // Skipping the share-root test or not makes no difference to the link rule.
    EXPECT_EQ(r.isMountPointValid(false), -1);
    EXPECT_EQ(fake::callCount("KOVAShareNamePathGet"), 0) << "refused before any lookup";
}

TEST_F(CanonicalTest, AStoredMountPointMayNotEndInASlash)
{
    // Only a hand-edited entry holds one; the kernel would list the folder without it.
    const std::string mnt = real + "/mnt";
    // The attribute is written directly because setMountPoint() would drop the slash.
    ASSERT_EQ(r.sec().setAttr("mount point", (mnt + "/").c_str()), 0);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.isMountPointValid(true), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    // The same path without the slash passes, so the slash alone was the cause.
    ASSERT_EQ(r.sec().setAttr("mount point", mnt.c_str()), 0);
    EXPECT_EQ(r.isMountPointValid(true), 0);
}

// ---- placement rules before mounting -----------------------------------------------

class PlacementTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        addTables();
        ASSERT_EQ(r.init(), 0);
    }

    // Used by SetUp() and again by the failure walk, which resets the fake platform before each
    // round. No volume is registered, since the placement rules tested here do not ask for one.
    static void addTables()
    {
        fake::addShare("homes", "/volume1/homes");
        fake::addShare("photo", "/volume1/photo");
        // Its name begins with "homes", which catches a comparison of the homes path that does not
        // stop at a whole component.
        fake::addShare("homesick", "/volume1/homesick");
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        // The account name is rebuilt from the path: "@DH-CORP" gives the domain CORP and "bob-7"
        // the user bob, joined as CORP\bob. For an "@LH-" folder the order is turned round, so
        // "carol-1" under "@LH-DIR" gives carol@DIR.
        fake::addUser("CORP\\bob", 2001, 100, fake::homePath("/@DH-CORP/12/bob-7"));
        fake::addUser("carol@DIR", 3001, 100, fake::homePath("/@LH-DIR/3/carol-1"));
        // An ordinary Linux account: its home path is shorter than the home root.
        fake::addUser("dave", 1002, 100, "/home/dave");
    }

    // Stores the path directly in the section, so that places setMountPoint() would refuse can be
    // tested too, then returns the verdict on it.
    int validFor(const char *mountPoint, bool skipShareRootTest)
    {
        EXPECT_EQ(r.sec().setMountPoint(mountPoint), 0);
        return r.isMountPointValid(skipShareRootTest);
    }

    PlainRecord r;
};

// The results are -6 for a home or a folder above homes, -7 for the protected folder and what lies
// below it, and 0 for no objection. "/volume1/homes/@DH-CORP/12/bob-7/data" looks up CORP\bob,
// finds that bob's home is above it and gives 0; with Velmora in place of data it gives -7.
TEST_F(PlacementTest, HomeLayouts)
{
    struct Case {
        const char *path;
        int expected;
        const char *lookedUp; // the account name looked up, "" for no lookup
    } cases[] = {
        // local accounts
        {"/volume1/homes/alice", -6, "alice"},
        {"/volume1/homes/alice/Velmora", -7, "alice"},
        {"/volume1/homes/alice/Velmora/sub", -7, "alice"},
        {"/volume1/homes/alice/VelmoraX", 0, "alice"},
        {"/volume1/homes/alice/velmora", 0, "alice"},
        {"/volume1/homes/alice/music", 0, "alice"},
        {"/volume1/homes/alice/music/Velmora", 0, "alice"},
        {"/volume1/homes/nobody", 0, "nobody"},
        {"/volume1/homes/nobody/Velmora", 0, "nobody"},
        {"/volume1/homes/dave", 0, "dave"},
        {"/volume1/homes/dave/Velmora", 0, "dave"},
        // domain accounts
        {"/volume1/homes/@DH-CORP", -6, ""},
        {"/volume1/homes/@DH-CORP/12", -6, ""},
        {"/volume1/homes/@DH-CORP/12/bob-7", -6, "CORP\\bob"},
        {"/volume1/homes/@DH-CORP/12/bob-7/data", 0, "CORP\\bob"},
        {"/volume1/homes/@DH-CORP/12/bob-7/Velmora", -7, "CORP\\bob"},
        {"/volume1/homes/@DH-CORP/12/bob-7/Velmora/x", -7, "CORP\\bob"},
        {"/volume1/homes/@DH-CORP/1a/bob-7", 0, ""},
        {"/volume1/homes/@DH-CORP/1a", 0, ""},
        {"/volume1/homes/@DH-CORP/12/bob", 0, ""},
        {"/volume1/homes/@DH-CORP/12/-7", 0, ""},
        {"/volume1/homes/@DH-CORP/12/bob-8/Velmora", 0, "CORP\\bob"}, // not bob's home
        {"/volume1/homes/@DH-CORP/99/bob-7/Velmora", 0, "CORP\\bob"}, // not bob's home
        {"/volume1/homes/@DH-OTHER/12/bob-7/Velmora", 0, "OTHER\\bob"},
        {"/volume1/homes/@dh-CORP/12/bob-7", 0, "@dh-CORP"}, // prefix is case-sensitive
        // directory accounts
        {"/volume1/homes/@LH-DIR/3/carol-1/Velmora", -7, "carol@DIR"},
        {"/volume1/homes/@LH-DIR/3/carol-1", -6, "carol@DIR"},
        {"/volume1/homes/@LH-DIR/3", -6, ""},
        {"/volume1/homes/@LH-DIR/3/carol-1/docs", 0, "carol@DIR"},
        // not in the homes share
        {"/volume1/photo/alice", 0, ""},
        {"/volume1/homesick/alice", 0, ""},
    };
    // A name that fits the pattern is not enough: "bob-8" leads to a lookup of CORP\bob, but his
    // home is "bob-7", so the path is nobody's home and passes. "1a", "bob" and "-7" do not fit
    // the pattern and cause no lookup.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = fake::callArgs("KOVAUserGet").size();
        EXPECT_EQ(validFor(c.path, false), c.expected);
        const auto lookups = fake::callArgs("KOVAUserGet");
        if (c.lookedUp[0] == '\0') {
            EXPECT_EQ(lookups.size(), before);
        } else {
            // One lookup per path, no more, and under the exact name expected.
            ASSERT_EQ(lookups.size(), before + 1);
            EXPECT_EQ(lookups.back().at(0), c.lookedUp);
        }
    }
    // An unknown account such as nobody is an ordinary answer and is not logged. The call to
    // front() is evaluated only when the check fails, so it is not made on an empty list.
    EXPECT_TRUE(fake::logLines().empty()) << fake::logLines().front();
}

TEST_F(PlacementTest, EveryFailingLookupGivesAFailureOrNoRefusal)
{
    // When all lookups work these paths give -7 and -6. With one failing, the result must be -1 or
    // 0: a refusal code may not be given on the strength of an answer that was not received.
    for (const char *path : {"/volume1/homes/@DH-CORP/12/bob-7/Velmora", "/volume1/homes/alice"}) {
        SCOPED_TRACE(path);
        std::unique_ptr<PlainRecord> rec;
        fake::walkFailures(
            [&] {
                fake::reset();
                addTables();
                rec = std::make_unique<PlainRecord>();
                ASSERT_EQ(rec->init(), 0);
                ASSERT_EQ(rec->sec().setMountPoint(path), 0);
            },
            [&] { return rec->isMountPointValid(false); },
            [&](const fake::FailurePoint &, int rc) { EXPECT_TRUE(rc == -1 || rc == 0) << rc; });
    }
}

TEST_F(PlacementTest, EmptyComponentsAreRefusedAsNonCanonical)
{
    ZIRKCErrSet(0);
    // The empty component stands where the number should be, but the canonical rule stops the path
    // before the home layout is looked at, so no account is asked for.
    EXPECT_EQ(validFor("/volume1/homes/@DH-CORP//bob-7", false), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    EXPECT_EQ(validFor("/volume1/homes/./alice", true), -1);
    EXPECT_EQ(fake::callCount("KOVAUserGet"), 0);
}

TEST_F(PlacementTest, ShareRootsAreRefusedUnlessTheTestIsSkipped)
{
    EXPECT_EQ(validFor("/volume1/photo", false), -8);
    EXPECT_TRUE(fake::logged("You are trying to mount on [/volume1/photo]. Cannot remote/iso "
                             "mount on a shared folder"));
    EXPECT_EQ(validFor("/volume1/photo", true), 0);
    // The homes share breaks two rules at once. The share-root test comes first and gives -8; when
    // it is skipped, the home rule gives -6.
    EXPECT_EQ(validFor("/volume1/homes", false), -8);
    EXPECT_EQ(validFor("/volume1/homes", true), -6) << "the homes root is above every home";
    // Four paths were tested but two lookups made, because skipping the test also skips the
    // question which share holds the path.
    EXPECT_EQ(fake::callCount("KOVAShareNamePathGet"), 2);

    const auto args = fake::callArgs("KOVAShareNamePathGet");
    EXPECT_EQ(args[0], (std::vector<std::string>{"/volume1/photo", "4096", "4096"}));
}

TEST_F(PlacementTest, LookupFailures)
{
    // The share holding the mount point cannot be told.
    fake::failCall("KOVAShareNamePathGet", ZIRKC_ERR_IO);
    EXPECT_EQ(validFor("/volume1/photo/dir", false), -1);
    EXPECT_TRUE(fake::logged("Failed to KOVAShareNamePathGet. [/volume1/photo/dir][0x0A00]"));

    // An outside path is no share's: the lookup fails.
    EXPECT_EQ(validFor("/elsewhere/dir", false), -1);

    // The homes share cannot be looked up: nothing is refused, both lines are logged.
    fake::failCall("KOVAShareGet", ZIRKC_ERR_IO);
    EXPECT_EQ(validFor("/volume1/homes/alice", true), 0);
    EXPECT_TRUE(fake::logged("KOVAShareGet(homes) fail"));
    EXPECT_TRUE(fake::logged("IsUnderHomes(/volume1/homes/alice, &home) fail"));

    // The account cannot be looked up.
    fake::failCall("KOVAUserGet", ZIRKC_ERR_IO);
    // A failed lookup gives -1, while an account that does not exist gives 0, as for nobody above.
    // The two must stay apart, or an error would open the protected folder for mounting.
    EXPECT_EQ(validFor("/volume1/homes/@DH-CORP/12/bob-7/Velmora", true), -1);
    EXPECT_TRUE(fake::logged("KOVAUserGet(CORP\\bob) fail"));
}

TEST_F(PlacementTest, WithoutAHomesShareOnlyShareRootsAreRefused)
{
    // Clears what SetUp() registered, the homes share above all. The record is not touched and can
    // be used again.
    fake::reset();
    fake::addShare("photo", "/volume1/photo");
    fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
    EXPECT_EQ(validFor("/volume1/photo/alice", false), 0);
    EXPECT_EQ(validFor("/volume1/homes/alice", true), 0);
    EXPECT_EQ(fake::callCount("KOVAUserGet"), 0);
    // A homes share that does not exist is a normal state and leaves no log line, unlike the
    // failed lookup of it in the test before.
    EXPECT_TRUE(fake::logLines().empty());
    EXPECT_EQ(validFor("/volume1/photo", false), -8);
}

TEST_F(PlacementTest, WithoutAMountPoint)
{
    ZIRKCErrSet(0);
    // With nothing stored no placement rule is broken, so the result is 0, but the error code is
    // set. A caller that goes by the result alone will not notice the missing mount point.
    EXPECT_EQ(r.isMountPointValid(true), 0);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.isMountPointValid(false), -1) << "nothing to look up is a failed lookup";
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    EXPECT_EQ(fake::callCount("KOVAShareNamePathGet"), 0);
}

} // namespace
