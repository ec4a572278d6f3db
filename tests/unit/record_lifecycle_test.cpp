// SPDX-License-Identifier: Apache-2.0
// The one road by which every record kind is mounted and unmounted: the checks in their
// order, the outcome written into "status" (and "date"), the index calls, and the empty
// mount-point test on real folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_loop.h"
#include "fake_platform.h"
#include "file_text.h"
#include "kova_platform.h"
#include "record.h"
#include "section.h"

namespace {

// A record kind whose own steps are scripted by the test and counted.
class ScriptedRecord : public Record {
public:
    // A non-zero value makes mount() report failure, and then nothing is added to the mount table.
    int mountResult = 0;
    int umountResult = 0;
    // Handed back by isReachLimit(); 1 makes doMount() end with -2 before the kind's mount step.
    int limit = 0;
    int notReadyCode = 0; // non-zero: the completeness test fails recording this code
    int mounts = 0;
    int umounts = 0;
    int limitTests = 0;
    bool listOnMount = true; // the mount shows in the kernel's table at the stored path
    // Runs inside mount(), so a test can look at the lock depth, the pinned folder or the mount
    // table while doMount() is still under way.
    std::function<void(ScriptedRecord &)> onMount;
    std::function<void()> onLimit;

    int mount() override
    {
        ++mounts;
        // As a mount program would: the kernel lists the folder once the mount is made.
        if (mountResult == 0 && listOnMount)
            fake::addMount({"/dev/loop0", orEmpty(getMountPoint()), "udf"});
        // Called after the table entry is added, so a hook can still spoil the table that
        // doMount() reads next.
        if (onMount)
            onMount(*this);
        return mountResult;
    }
    int umount() override
    {
        ++umounts;
        return umountResult;
    }
    int isReachLimit() override
    {
        ++limitTests;
        // Runs before the limit is returned, while doMount() is still counting.
        if (onLimit)
            onLimit();
        return limit;
    }
    int isRecordReady() override
    {
        // The code goes into the platform's error slot because doMount() picks its return value
        // from there: ZIRKC_ERR_NOT_IN_HOME gives -3, ZIRKC_ERR_NO_SHARE -5, ZIRKC_ERR_IO -1.
        if (notReadyCode != 0) {
            ZIRKCErrSet(notReadyCode);
            return -1;
        }
        // Without a scripted code the real completeness test decides, so a record needs the fields
        // that makeComplete() fills in.
        return Record::isRecordReady();
    }
    // Opens the section to the tests, which can then store a mount point directly, past the checks
    // that Record::setMountPoint() makes.
    Section &sec() { return section; }

    // A record without a mount point returns null, and a std::string must not be built from null.
    static const char *orEmpty(const char *text) { return text ? text : ""; }
    using Record::MountTarget;
};

using testsupport::realPathOf;

// Fixture with real folders under a temporary share and faked platform tables. The record r starts
// complete, of type iso, on the empty folder share/mnt and acting as an administrator, so a test
// changes only the condition it is about.
class LifecycleTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        // A symbolic link in the temporary path would make the mount points below it be refused as
        // non-canonical, and the tests would fail for the wrong reason. GTEST_SKIP returns from
        // SetUp(), so the rest of the setup does not run either.
        if (realPathOf(tmp.path()) != tmp.path())
            GTEST_SKIP() << "the temporary folder " << tmp.path() << " is not canonical";
        shareRoot = tmp.mkdir("share");
        fake::addShare("share", shareRoot);
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        fake::addUser("admin", 1024, 101, fake::homePath("/admin"));
        // As a member of the administrators, the default actor is not put through the folder
        // access test.
        fake::setAdmins({"admin"});
        fake::resetLoops();
        mnt = tmp.mkdir("share/mnt");
        makeComplete(r, mnt);
    }

    // Returns void because the ASSERT macros need it. A failed one leaves only this helper, and
    // the calling test carries on with a half-filled record.
    static void makeComplete(ScriptedRecord &rec, const std::string &mountPoint)
    {
        ASSERT_EQ(rec.init(), 0);
        ASSERT_EQ(rec.setType("iso"), 0);
        // Stored through the section and not through setMountPoint(), so that missing folders and
        // share roots can be set up as well.
        ASSERT_EQ(rec.sec().setMountPoint(mountPoint.c_str()), 0);
        ASSERT_EQ(rec.setSource("/volume1/photo/disc.iso"), 0);
        ASSERT_EQ(rec.setActor("admin"), 0);
        ASSERT_EQ(rec.setAdvanceOpt(""), 0);
    }

    std::string attr(const char *key) const
    {
        // A missing attribute must stay distinguishable from an empty one, hence the marker text.
        const char *v = r.getSection()->getAttr(key);
        return v ? v : "(absent)";
    }

    // Replaces the whole mount table with one entry, whereas fake::addMount() adds to what is
    // there.
    void listAsMounted(const std::string &dir)
    {
        fake::setMountTable({{"/dev/loop0", dir, "iso9660"}});
    }

public: // for the cases of the tables below
    // The lambdas in the case tables reach these members through a LifecycleTest reference. Each
    // test body belongs to a class derived from the fixture, and C++ does not let it use protected
    // members through a reference to the base.
    fake::TempDir tmp;
    std::string shareRoot;
    std::string mnt;
    ScriptedRecord r;
};

TEST_F(LifecycleTest, MountsAndRecordsTheOutcome)
{
    fake::setTime(1700000123);
    // The first argument asks for the mount time to be stored in "date"; the second skips the
    // share-root test.
    EXPECT_EQ(r.doMount(false, false), 0);
    EXPECT_EQ(r.mounts, 1);
    EXPECT_EQ(attr("status"), "connected");
    EXPECT_EQ(attr("date"), "(absent)") << "no date unless asked";
    // A successful mount makes the index drop the folder's old content first and then take in the
    // new one, both under the stored path.
    ASSERT_EQ(fake::indexCalls().size(), 2u);
    EXPECT_EQ(fake::indexCalls()[0].path, mnt);
    EXPECT_EQ(fake::indexCalls()[0].op, ZIRK_INDEX_OP_REMOVE);
    EXPECT_EQ(fake::indexCalls()[1].path, mnt);
    EXPECT_EQ(fake::indexCalls()[1].op, ZIRK_INDEX_OP_ADD);

    // The first mount is still listed. Without clearing the table the next call would take the
    // record as already mounted and return 0 without writing a date.
    fake::setMountTable({}); // unmounted behind the record's back
    EXPECT_EQ(r.doMount(true, false), 0);
    EXPECT_EQ(attr("date"), "1700000123");
    EXPECT_TRUE(fake::logLines().empty());

    // The cached status is left as it was.
    testing::internal::CaptureStderr();
    r.dump();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mnt status: -1\n"), std::string::npos);
}

// The completeness test comes before the already-mounted test and the limit test, so nothing later
// is reached. The return value follows the recorded error code, and a code without a value of its
// own gives -1.
TEST_F(LifecycleTest, IncompleteRecordFailsFirstWithTheReasonOfItsCode)
{
    struct Case {
        int code;
        int expected;
    } cases[] = {
        {ZIRKC_ERR_NOT_IN_HOME, -3},
        {ZIRKC_ERR_NO_SHARE, -5},
        {ZIRKC_ERR_IO, -1},
    };
    listAsMounted(mnt); // not even a mounted entry passes
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        r.notReadyCode = c.code;
        EXPECT_EQ(r.doMount(true, false), c.expected);
        EXPECT_EQ(attr("status"), "fail");
    }
    EXPECT_EQ(r.limitTests, 0);
    EXPECT_EQ(r.mounts, 0);
    EXPECT_TRUE(fake::indexCalls().empty());
    EXPECT_EQ(attr("date"), "(absent)");

    // The base test records nothing: the code an earlier failure left decides.
    ScriptedRecord noActor;
    // Filled in by hand because makeComplete() would also set the actor, the one field left out
    // here.
    ASSERT_EQ(noActor.init(), 0);
    ASSERT_EQ(noActor.setType("iso"), 0);
    ASSERT_EQ(noActor.sec().setMountPoint(mnt.c_str()), 0);
    ASSERT_EQ(noActor.setSource("/volume1/photo/disc.iso"), 0);
    ASSERT_EQ(noActor.setAdvanceOpt(""), 0);
    ZIRKCErrSet(ZIRKC_ERR_NOT_IN_HOME);
    EXPECT_EQ(noActor.doMount(false, false), -3);
    // With the leftover code cleared, the same incomplete record gives the general -1 instead of
    // -3.
    ZIRKCErrSet(0);
    EXPECT_EQ(noActor.doMount(false, false), -1);
    EXPECT_EQ(noActor.getSection()->getStatus(), MOUNT_STATUS_FAIL);
}

TEST_F(LifecycleTest, AlreadyMountedIsConnectedWithoutMountingAgain)
{
    listAsMounted(mnt);
    // The limit and the file below would each make a mount fail. A result of 0 shows that the
    // mount table is consulted before both.
    r.limit = 1;
    tmp.write("share/mnt/content", "x");
    EXPECT_EQ(r.doMount(true, false), 0);
    EXPECT_EQ(attr("status"), "connected");
    // The date was asked for, but it is written only after a mount made by this call.
    EXPECT_EQ(attr("date"), "(absent)");
    EXPECT_EQ(r.mounts, 0);
    EXPECT_EQ(r.limitTests, 0);
    EXPECT_TRUE(fake::indexCalls().empty());
}

TEST_F(LifecycleTest, IsMountedComparesTheWholePath)
{
    // One entry merely begins with the mount point's path and the other is its parent. A prefix
    // comparison in either direction would wrongly match.
    fake::setMountTable({{"/dev/loop0", mnt + "2", "iso9660"}, {"/dev/loop1", shareRoot, "ext4"}});
    EXPECT_EQ(r.isMounted(), 0);
    listAsMounted(mnt);
    EXPECT_EQ(r.isMounted(), 1);
}

// Both failures are set up at once, and -2 instead of -1 tells which test comes first. The empty
// log confirms it, since a non-empty mount point would have been logged.
TEST_F(LifecycleTest, LimitIsTestedBeforeTheMountPoint)
{
    r.limit = 1;
    tmp.write("share/mnt/content", "x");
    EXPECT_EQ(r.doMount(true, false), -2);
    EXPECT_EQ(attr("status"), "fail_reach_limit");
    EXPECT_EQ(r.mounts, 0);
    EXPECT_TRUE(fake::logLines().empty());
}

// A folder that cannot be opened counts as not empty and gets the same log line. Only the error
// code ZIRKC_ERR_OPEN tells the missing folder apart.
TEST_F(LifecycleTest, NonEmptyOrMissingMountPointFails)
{
    tmp.write("share/mnt/content", "x");
    EXPECT_EQ(r.doMount(false, false), -1);
    EXPECT_EQ(attr("status"), "fail");
    EXPECT_TRUE(fake::logged("Fail to mount. The mount point " + mnt + " is not empty."));
    EXPECT_EQ(r.mounts, 0);

    ScriptedRecord missing;
    makeComplete(missing, tmp.file("share/missing"));
    EXPECT_EQ(missing.doMount(false, false), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_OPEN);
    EXPECT_EQ(missing.getSection()->getStatus(), MOUNT_STATUS_FAIL);
    EXPECT_TRUE(fake::logged("Fail to mount. The mount point " + tmp.file("share/missing") +
                             " is not empty."));
    EXPECT_EQ(missing.mounts, 0);
}

TEST_F(LifecycleTest, PlacementRefusalsArePassedOn)
{
    // An empty share root: refused unless the share-root test is skipped.
    const std::string emptyRoot = tmp.mkdir("bare");
    // The new folder becomes a share of its own, since the fixture's share already holds mnt and
    // is therefore not empty.
    fake::addShare("bare", emptyRoot);
    ScriptedRecord onRoot;
    makeComplete(onRoot, emptyRoot);
    EXPECT_EQ(onRoot.doMount(false, false), -8);
    EXPECT_EQ(onRoot.getSection()->getStatus(), MOUNT_STATUS_FAIL);
    EXPECT_TRUE(
        fake::logged("Fail to mount. The mount point " + emptyRoot + " is invalid path. (err=-8)"));
    EXPECT_EQ(onRoot.mounts, 0);
    EXPECT_EQ(onRoot.doMount(false, true), 0);
    EXPECT_EQ(onRoot.mounts, 1);

    // A home's protected folder.
    const std::string homes = tmp.mkdir("homes");
    fake::addShare("homes", homes);
    fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
    const std::string protectedDir = tmp.mkdir("homes/alice/Velmora");
    ScriptedRecord inHome;
    makeComplete(inHome, protectedDir);
    // Skipping the share-root test does not skip the home rules: the protected folder still gives
    // -7.
    EXPECT_EQ(inHome.doMount(false, true), -7);
    EXPECT_TRUE(fake::logged("is invalid path. (err=-7)"));
    EXPECT_EQ(inHome.mounts, 0);

    // The placement rules and the mount road log under the one name the appliance's log
    // readers know the record by.
    ASSERT_TRUE(fake::logged("You are trying to mount on [" + emptyRoot + "]"));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test on
    // each line.
    for (const std::string &line : fake::logLines())
        EXPECT_EQ(0u, line.rfind("record.cpp:", 0)) << line;
}

TEST_F(LifecycleTest, ALinkPutInPlaceOfTheMountPointIsAnInvalidPath)
{
    // The link leads to an empty folder of the same share, so neither its content nor its share
    // can be the cause of the refusal, only the link itself.
    const std::string target = tmp.mkdir("share/target");
    ASSERT_EQ(rmdir(mnt.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), mnt.c_str()), 0);
    EXPECT_EQ(r.doMount(false, true), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    EXPECT_EQ(attr("status"), "fail");
    EXPECT_TRUE(
        fake::logged("Fail to mount. The mount point " + mnt + " is invalid path. (err=-1)"));
    EXPECT_EQ(r.mounts, 0);
}

TEST_F(LifecycleTest, AMountBelowTheFolderIsAnInvalidPath)
{
    // Only hidden names inside, so the folder counts as empty: one of them is mounted on.
    const std::string inner = tmp.mkdir("share/mnt/@eaDir");
    // Without this, @eaDir would count as content and the mount would fail as not empty, before
    // showing anything about the mount below.
    fake::setHiddenNames({"@eaDir"});
    fake::addMount({"/dev/loop3", inner, "iso9660"});
    EXPECT_EQ(r.doMount(false, true), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    EXPECT_EQ(attr("status"), "fail");
    EXPECT_TRUE(fake::logged("Another mount lies below it."));
    EXPECT_EQ(r.mounts, 0);
}

TEST_F(LifecycleTest, KindMountFailureIsPassedOnUnchanged)
{
    // Any non-zero result counts as failure, the positive 1 included, and comes back as it is. A
    // failed mount lists nothing, so the table needs no clearing between rounds and mount() runs
    // four times.
    for (int result : {-1, -3, -4, 1}) {
        SCOPED_TRACE(result);
        r.mountResult = result;
        EXPECT_EQ(r.doMount(true, false), result);
        EXPECT_EQ(attr("status"), "fail");
    }
    EXPECT_EQ(r.mounts, 4);
    EXPECT_TRUE(fake::indexCalls().empty());
    EXPECT_EQ(attr("date"), "(absent)");
}

TEST_F(LifecycleTest, FailuresToStoreTheOutcomeAreLoggedNotReturned)
{
    // time() reports failure as -1, so no date can be stored. The mount itself stands, and the
    // call still returns 0.
    fake::setTime(static_cast<time_t>(-1));
    EXPECT_EQ(r.doMount(true, false), 0);
    EXPECT_EQ(attr("status"), "connected");
    EXPECT_TRUE(fake::logged("Fail to setTimeStamp()[0x"));

    fake::setMountTable({});
    // From here on each attempt to store an attribute fails, on the success path as well as on the
    // failure path.
    fake::failAlways("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.doMount(false, false), 0);
    EXPECT_TRUE(fake::logged("Fail to setStatus(0)[0x0200]"));
    // The mount just made is listed although its status could not be stored, so it has to go
    // before the failing mount can be tried.
    fake::setMountTable({});
    r.mountResult = -4;
    EXPECT_EQ(r.doMount(false, false), -4);
    EXPECT_TRUE(fake::logged("Fail to setStatus(-1)[0x0200]"));
}

TEST_F(LifecycleTest, Unmount)
{
    ASSERT_EQ(r.sec().setStatus(MOUNT_STATUS_CONNECTED), 0);
    // Unlike a mount result, which is passed on unchanged, a non-zero unmount result of 1 becomes
    // -1. The status and the index stay untouched.
    r.umountResult = 1;
    EXPECT_EQ(r.doUmount(), -1);
    EXPECT_EQ(attr("status"), "connected");
    EXPECT_TRUE(fake::indexCalls().empty());

    // The stored status does not decide whether an unmount is tried: a record marked as failed is
    // still unmounted and then becomes disconnected.
    ASSERT_EQ(r.sec().setStatus(MOUNT_STATUS_FAIL), 0);
    r.umountResult = 0;
    EXPECT_EQ(r.doUmount(), 0);
    EXPECT_EQ(attr("status"), "disconnected");
    ASSERT_EQ(fake::indexCalls().size(), 2u);
    EXPECT_EQ(fake::indexCalls()[0].op, ZIRK_INDEX_OP_REMOVE);
    EXPECT_EQ(fake::indexCalls()[1].op, ZIRK_INDEX_OP_ADD);
    EXPECT_EQ(fake::indexCalls()[1].path, mnt);

    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.doUmount(), -1) << "unmounted, but the status could not be stored";
    // The three calls are the refused one, the successful one and the one whose status could not
    // be stored; in the last the kind's unmount had already run.
    EXPECT_EQ(r.umounts, 3);
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(LifecycleTest, EmptyMeansOnlyHiddenEntries)
{
    fake::setHiddenNames({".DS_Store", "@eaDir"});
    // Only names on the platform's hidden list are ignored. A leading dot is not enough, so
    // ".hidden" makes a folder non-empty, and one ordinary file outweighs any number of hidden
    // names.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        int expected;
    } cases[] = {
        {{}, {}, 1},          {{".DS_Store"}, {"@eaDir"}, 1},
        {{".hidden"}, {}, 0}, {{"file"}, {}, 0},
        {{}, {"sub"}, 0},     {{".DS_Store", "x"}, {"@eaDir"}, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        // mkdir() returns the full path, while the helpers below take names relative to the
        // temporary folder. Cutting off the temporary path and its slash turns "/tmp/a/case0" into
        // "case0", for which 6 + 1 characters are dropped.
        const std::string dir = tmp.mkdir("case" + std::to_string(n++));
        for (const auto &f : c.files)
            tmp.write(dir.substr(tmp.path().size() + 1) + "/" + f, "x");
        for (const auto &d : c.dirs)
            tmp.mkdir(dir.substr(tmp.path().size() + 1) + "/" + d);
        SCOPED_TRACE(dir);
        ScriptedRecord rec;
        makeComplete(rec, dir);
        EXPECT_EQ(rec.isMountPointEmpty(), c.expected);
    }
}

TEST_F(LifecycleTest, EmptyTestLeavesNoDescriptorOpen)
{
    const int before = fake::openDescriptorCount();
    // A count of zero or less would mean that counting failed, and the comparison at the end would
    // prove nothing.
    ASSERT_GT(before, 0);
    // One descriptor lost per call would raise the count by 20. Both answers are tried, the empty
    // folder here and the non-empty one below.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(r.isMountPointEmpty(), 1);
    tmp.write("share/mnt/content", "x");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(r.isMountPointEmpty(), 0);
    EXPECT_EQ(fake::openDescriptorCount(), before);

    ScriptedRecord noMountPoint;
    ASSERT_EQ(noMountPoint.init(), 0);
    // Cleared first so that the code checked below must come from this call. A record without a
    // mount point answers "not empty", which keeps a caller from mounting.
    ZIRKCErrSet(0);
    EXPECT_EQ(noMountPoint.isMountPointEmpty(), 0);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_OPEN);
}

// ---- the pinned mount point ---------------------------------------------------------

TEST_F(LifecycleTest, TheKindMountsThroughTheFolderThatWasChecked)
{
    // Not a valid descriptor, so the check after the mount fails if the hook never ran.
    int seenFd = -1;
    std::string seenPath, seenTarget;
    r.onMount = [&](ScriptedRecord &rec) {
        ScriptedRecord::MountTarget target(rec);
        seenFd = target.fd();
        seenPath = target.path();
        // Resolved inside the hook because the /proc/self/fd entry leads to the folder only while
        // the descriptor is open, and doMount() closes it before returning.
        seenTarget = realPathOf(seenPath);
    };
    const int before = fake::openDescriptorCount();
    ASSERT_EQ(r.doMount(false, false), 0);
    ASSERT_GE(seenFd, 0);
    EXPECT_EQ(seenPath, "/proc/self/fd/" + std::to_string(seenFd));
    EXPECT_EQ(seenTarget, mnt);
    EXPECT_EQ(fake::openDescriptorCount(), before) << "the pinned folder is closed again";
    // The mount was listed at the stored path, so there was nothing to undo.
    EXPECT_TRUE(fake::umount2Calls().empty());
}

TEST_F(LifecycleTest, CalledAloneTheTargetPinsTheStoredFolder)
{
    // Each target below lives in a block of its own: its destructor closes the folder, and that
    // must happen before the descriptors are counted again.
    const int before = fake::openDescriptorCount();
    {
        ScriptedRecord::MountTarget target(r);
        ASSERT_GE(target.fd(), 0);
        EXPECT_EQ(realPathOf(target.path()), mnt);
    }
    EXPECT_EQ(fake::openDescriptorCount(), before);

    // The same refusals as doMount: a link, a missing folder, a folder the user may not write.
    const std::string elsewhere = tmp.mkdir("share/elsewhere");
    ASSERT_EQ(rmdir(mnt.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), mnt.c_str()), 0);
    {
        ScriptedRecord::MountTarget target(r);
        // A refused target does not throw. It holds descriptor -1 and an empty path, and the error
        // code carries the reason.
        EXPECT_EQ(target.fd(), -1);
        EXPECT_STREQ(target.path(), "");
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    }
    // Removes only the link, so the stored path now names nothing and the code changes from "not
    // in share" to "cannot open".
    ASSERT_EQ(unlink(mnt.c_str()), 0);
    {
        ScriptedRecord::MountTarget target(r);
        EXPECT_EQ(target.fd(), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_OPEN);
    }
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // An administrator would not be asked for access, so the denial takes effect only with an
    // ordinary user.
    ASSERT_EQ(r.setActor("alice"), 0);
    fake::denyUserAccess("alice", mnt, X_OK);
    {
        ScriptedRecord::MountTarget target(r);
        EXPECT_EQ(target.fd(), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    }
    EXPECT_EQ(fake::openDescriptorCount(), before);
}

TEST_F(LifecycleTest, ALinkOnTheWayIsAnInvalidPathAndNothingIsMounted)
{
    // The folder above the mount point replaced by a link to an identical tree.
    tmp.mkdir("other/mnt");
    const std::string parent = tmp.file("share");
    // The share folder is moved aside and a link takes its name. The stored path still leads to an
    // empty real folder, and only the link one level up gives the swap away.
    ASSERT_EQ(rename(parent.c_str(), tmp.file("share.away").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("other").c_str(), parent.c_str()), 0);
    EXPECT_EQ(r.doMount(false, true), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    EXPECT_EQ(attr("status"), "fail");
    EXPECT_TRUE(fake::logged("The mount point " + mnt + " is invalid path."));
    EXPECT_EQ(r.mounts, 0);
    // The limit is counted before the folder is examined, so it was asked once even though nothing
    // was mounted.
    EXPECT_EQ(r.limitTests, 1);
    EXPECT_EQ(fake::lockDepth(), 0);
}

TEST_F(LifecycleTest, AMountTheKernelDoesNotListAtTheStoredPathIsUndone)
{
    // As when the folder was swapped after it was pinned: the kernel lists it elsewhere.
    r.listOnMount = false;
    // The kind's mount reports success, but the table shows it at another path. doMount() must not
    // trust the result alone.
    r.onMount = [&](ScriptedRecord &) { fake::addMount({"/dev/loop0", mnt + ".away", "udf"}); };
    EXPECT_EQ(r.doMount(true, false), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NOT_IN_SHARE);
    EXPECT_EQ(attr("status"), "fail");
    EXPECT_EQ(attr("date"), "(absent)");
    EXPECT_TRUE(fake::indexCalls().empty());
    ASSERT_EQ(fake::umount2Calls().size(), 1u);
    const fake::Umount2Call &undo = fake::umount2Calls()[0];
    // The undo names the folder by its descriptor, because after a swap the stored path could lead
    // to a different folder.
    EXPECT_EQ(undo.target.rfind("/proc/self/fd/", 0), 0u) << undo.target;
    EXPECT_EQ(undo.resolved, mnt) << "undone through the pinned folder";
    EXPECT_EQ(undo.flags, MNT_DETACH);
    EXPECT_TRUE(fake::logged("does not list the mount point " + mnt));
    EXPECT_EQ(fake::lockDepth(), 0);

    // A table that cannot be read proves nothing either.
    fake::setMountTable({});
    r.listOnMount = true;
    // The hook runs after the entry was added, so the mount is made and only the check that
    // follows finds no readable table. It is undone like an unlisted one.
    r.onMount = [](ScriptedRecord &) { fake::setMountTableUnreadable(); };
    EXPECT_EQ(r.doMount(false, false), -1);
    EXPECT_EQ(fake::umount2Calls().size(), 2u);
}

TEST_F(LifecycleTest, AUserMountsOnlyOnAFolderSheMayWriteAndSearch)
{
    ASSERT_EQ(r.setActor("alice"), 0);
    for (int mode : {W_OK, X_OK}) {
        SCOPED_TRACE(mode);
        // Drops the denial of the previous round and the recorded calls, so that exactly one
        // access call is counted below. Shares and users are dropped too and have to be added
        // again; the record r keeps its fields.
        fake::reset();
        fake::addShare("share", shareRoot);
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        fake::denyUserAccess("alice", mnt, mode);
        EXPECT_EQ(r.doMount(false, false), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
        EXPECT_EQ(attr("status"), "fail");
        EXPECT_TRUE(fake::logged("alice may not write the mount point " + mnt));
        EXPECT_EQ(r.mounts, 0);
        ASSERT_EQ(fake::callArgs("KOVAUserAccessFd").size(), 1u);
        // Writing and searching are asked for in one call: W_OK | X_OK is 2 | 1, so the recorded
        // argument is "3". Lacking either one is enough for refusal.
        EXPECT_EQ(fake::callArgs("KOVAUserAccessFd")[0][2], std::to_string(W_OK | X_OK));
    }

    // An administrator is not asked; a failed administrator test counts as a user.
    fake::reset();
    fake::addShare("share", shareRoot);
    fake::addUser("admin", 1024, 101, fake::homePath("/admin"));
    fake::setAdmins({"admin"});
    // This denial would stop the mount if the administrator were asked, so the 0 below shows that
    // the question is skipped.
    fake::denyUserAccess("admin", mnt, W_OK);
    ASSERT_EQ(r.setActor("admin"), 0);
    EXPECT_EQ(r.doMount(false, false), 0);
    EXPECT_EQ(fake::callCount("KOVAUserAccessFd"), 0);
    fake::setMountTable({});
    // If membership cannot be determined, the actor gets the stricter treatment of a user, and the
    // denial set above now takes effect.
    fake::failAlways("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_IO);
    EXPECT_EQ(r.doMount(false, false), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    EXPECT_EQ(r.mounts, 1);
}

// ---- the kind's lock around count, mount and check ---------------------------------

TEST_F(LifecycleTest, TheKindsLockIsHeldFromTheCountThroughTheCheck)
{
    struct Case {
        const char *type;
        unsigned lock;
    } cases[] = {{"iso", 0x2010005u}, {"cifs", 0x2020005u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Both kinds use the same folder. The mount of the previous round would otherwise make
        // this one end as already mounted, without taking the lock.
        fake::setMountTable({});
        ScriptedRecord rec;
        makeComplete(rec, mnt);
        ASSERT_EQ(rec.setType(c.type), 0);
        int depthAtCount = -1, depthAtMount = -1;
        // The starting value -1 is no possible depth, so a hook that never ran would show up in
        // the checks below.
        rec.onLimit = [&] { depthAtCount = fake::lockDepth(); };
        rec.onMount = [&](ScriptedRecord &) { depthAtMount = fake::lockDepth(); };
        // Lock calls pile up over the rounds; this is the index of the first one belonging to this
        // mount.
        const size_t from = fake::lockCalls().size();
        ASSERT_EQ(rec.doMount(false, false), 0);
        EXPECT_EQ(depthAtCount, 1);
        EXPECT_EQ(depthAtMount, 1);
        ASSERT_EQ(fake::lockCalls().size(), from + 2);
        const fake::LockCall &take = fake::lockCalls()[from];
        const fake::LockCall &release = fake::lockCalls()[from + 1];
        EXPECT_TRUE(take.lock);
        EXPECT_EQ(take.value, c.lock);
        EXPECT_EQ(take.timeoutSec, 30);
        EXPECT_FALSE(release.lock);
        // The release uses the lock value with its lowest byte cleared: 0x2010005 becomes
        // 0x2010000 and 0x2020005 becomes 0x2020000.
        EXPECT_EQ(release.value, c.lock & ~0xFFu);
        EXPECT_EQ(fake::lockDepth(), 0);
    }
    // A kind without a lock of its own takes none.
    fake::setMountTable({});
    ASSERT_EQ(r.setType("nfs"), 0);
    const size_t from = fake::lockCalls().size();
    EXPECT_EQ(r.doMount(false, false), 0);
    EXPECT_EQ(fake::lockCalls().size(), from);
}

TEST_F(LifecycleTest, TheLockIsReleasedOnEveryPath)
{
    // Each case sets one cause of failure up on a fresh record and names what it gives.
    struct Case {
        const char *name;
        // Runs after makeComplete(), so it can override single fields of the record or change the
        // folder on disk.
        std::function<void(LifecycleTest &, ScriptedRecord &)> prepare;
        int expected;
    } cases[] = {
        {"limit", [](LifecycleTest &, ScriptedRecord &rec) { rec.limit = 1; }, -2},
        {"not empty",
         [](LifecycleTest &t, ScriptedRecord &) { t.tmp.write("share/mnt/content", "x"); }, -1},
        {"missing", [](LifecycleTest &t, ScriptedRecord &) { rmdir(t.mnt.c_str()); }, -1},
        {"link",
         [](LifecycleTest &t, ScriptedRecord &) {
             rmdir(t.mnt.c_str());
             EXPECT_EQ(symlink(t.shareRoot.c_str(), t.mnt.c_str()), 0);
         },
         -1},
        {"share root",
         [](LifecycleTest &t, ScriptedRecord &rec) {
             const std::string bare = t.tmp.mkdir("bare");
             fake::addShare("bare", bare);
             rec.sec().setMountPoint(bare.c_str());
         },
         -8},
        {"user may not write",
         [](LifecycleTest &t, ScriptedRecord &rec) {
             rec.setActor("alice");
             // The denial stays in place for the later cases but does not touch them, because
             // their records act as admin again.
             fake::denyUserAccess("alice", t.mnt, W_OK);
         },
         -1},
        {"kind fails", [](LifecycleTest &, ScriptedRecord &rec) { rec.mountResult = -4; }, -4},
        {"not listed", [](LifecycleTest &, ScriptedRecord &rec) { rec.listOnMount = false; }, -1},
        {"mounted", [](LifecycleTest &, ScriptedRecord &) {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::setMountTable({});
        // Restores the mount point after the previous case. If it is missing, it is made again; if
        // it was replaced by a link, unlink() succeeds and a folder takes its place. On a real
        // folder unlink() fails and the folder is kept.
        if (access(mnt.c_str(), F_OK) != 0 || unlink(mnt.c_str()) == 0)
            mkdir(mnt.c_str(), 0755);
        // Clears the file left by the "not empty" case; in the other rounds there is nothing to
        // remove and the failure does not matter. The folder has to be restored first, or the path
        // would run through the link.
        unlink(tmp.file("share/mnt/content").c_str());
        ScriptedRecord rec;
        makeComplete(rec, mnt);
        c.prepare(*this, rec);
        const size_t from = fake::lockCalls().size();
        EXPECT_EQ(rec.doMount(false, false), c.expected);
        // One take and one release, whatever the outcome; a missing or doubled release would
        // change the count.
        ASSERT_EQ(fake::lockCalls().size(), from + 2);
        EXPECT_FALSE(fake::lockCalls()[from + 1].lock);
        EXPECT_EQ(fake::lockDepth(), 0);
    }
}

// Without the lock the count could change between the test and the mount, so neither is tried and
// the caller gets the same -2 and status as for a reached limit.
TEST_F(LifecycleTest, ALockThatCannotBeHadIsTheLimitReached)
{
    fake::failCall("ZIRKCFileLock", ZIRKC_ERR_BUSY);
    EXPECT_EQ(r.doMount(true, false), -2);
    EXPECT_EQ(attr("status"), "fail_reach_limit");
    EXPECT_TRUE(fake::logged("System busy"));
    EXPECT_EQ(r.limitTests, 0);
    EXPECT_EQ(r.mounts, 0);
    // A lock that was never taken must not be released either.
    EXPECT_EQ(fake::callCount("ZIRKCFileUnlock"), 0);
    EXPECT_EQ(fake::lockDepth(), 0);
}

} // namespace
