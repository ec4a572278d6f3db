// SPDX-License-Identifier: Apache-2.0
// Checks of folders on remote file systems: which folders the kernel's table puts on one,
// the child that makes a check under a limit (its answer, what it hands back, and a check
// that never ends), and the record's checks of a folder there, made in that child with the
// answers they give locally.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/remote_fs.h"
#include "fake_platform.h"
#include "plain_record.h"
#include "zirkc_err.h"

namespace {

using fake::PlainRecord;

class RemoteFsTest : public fake::Test {
protected:
    // The temporary folder, as the kernel's table would name a mount there.
    std::string real(const std::string &path)
    {
        char buf[PATH_MAX];
        return realpath(path.c_str(), buf) ? std::string(buf) : path;
    }
    fake::TempDir tmp;
};

TEST_F(RemoteFsTest, TheInnermostMountAtOrAboveAFolderDecides)
{
    fake::setMountTable({
        {"/dev/sda1", "/", "ext4"},
        {"/dev/md0", "/volume1", "btrfs"},
        {"//srv/share", "/volume1/homes/alice/remote", "cifs"},
        {"tmpfs", "/volume1/homes/alice/remote/local", "tmpfs"},
        {"srv:/x", "/volume2", "nfs4"},
        {"alice@host:", "/volume1/photo/sshfs", "fuse.sshfs"},
        {"tmpfs", "/volume1/photo/sshfs", "tmpfs"}, // mounted over it
    });
    struct Case {
        const char *path;
        int remote;
    } const cases[] = {
        {"/volume1/homes/alice/remote", 1},
        {"/volume1/homes/alice/remote/sub/deeper", 1},
        {"/volume1/homes/alice/remotes", 0}, // a name that only begins like the mount
        {"/volume1/homes/alice", 0},
        {"/volume1/homes/alice/remote/local/x", 0},
        {"/volume2/media", 1},
        {"/volume1/photo/sshfs/x", 0},
        {"/srv", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.remote, kova::liesOnRemoteFileSystem(c.path));
    }
    fake::setMountTableUnreadable();
    EXPECT_EQ(-1, kova::liesOnRemoteFileSystem("/volume2/media"));
}

TEST_F(RemoteFsTest, ChildAnswersAndHandsBackNamesAndADescriptor)
{
    const std::string dir = tmp.mkdir("folder");
    const kova::ChildAnswer a = kova::runInChild(
        [&dir](kova::ChildReply &reply) {
            reply.name("first", 5);
            const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            reply.descriptor(fd);
            errno = EXDEV;
            return 7;
        },
        5000);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(7, a.value);
    EXPECT_EQ(EXDEV, a.error);
    EXPECT_EQ(std::vector<std::string>{"first"}, a.names);
    ASSERT_GE(a.fd, 0);
    struct stat got, want;
    ASSERT_EQ(0, fstat(a.fd, &got));
    ASSERT_EQ(0, stat(dir.c_str(), &want));
    EXPECT_TRUE(got.st_ino == want.st_ino && got.st_dev == want.st_dev);
    EXPECT_NE(0, fcntl(a.fd, F_GETFD) & FD_CLOEXEC);
    close(a.fd);
}

// A check that never ends (a call stuck on a dead server) is given up at the limit, and
// the caller is left with no child of its own to wait for.
TEST_F(RemoteFsTest, ChildPastTheLimitIsGivenUpAndLeavesNoChildBehind)
{
    const kova::ChildAnswer a = kova::runInChild(
        [](kova::ChildReply &reply) {
            reply.name("before", 6);
            for (;;)
                pause();
            return 0;
        },
        200);
    EXPECT_FALSE(a.answered);
    EXPECT_TRUE(a.timedOut);
    EXPECT_TRUE(a.names.empty()) << "what an unfinished check handed back counts for nothing";
    EXPECT_EQ(-1, a.fd);
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// Whatever way the child ends, the caller keeps no descriptor of it: not its socket, not a
// descriptor it handed back that the answer does not carry (an earlier one replaced by a
// later, or one of a check that never answered), and only the one the answer carries.
TEST_F(RemoteFsTest, ChildLeavesNoDescriptorBehindWhateverWayItEnds)
{
    const std::string dir = tmp.mkdir("folder");
    auto handBack = [&dir](kova::ChildReply &reply) {
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        reply.descriptor(fd);
        close(fd);
    };
    struct Case {
        const char *name;
        std::function<int(kova::ChildReply &)> check;
        bool carriesFd;
    } const cases[] = {
        {"answered with one", [&](kova::ChildReply &r) { return handBack(r), 0; }, true},
        {"answered with two", [&](kova::ChildReply &r) { return handBack(r), handBack(r), 0; },
         true},
        {"answered with none", [](kova::ChildReply &) { return 0; }, false},
        {"ended without an answer", [&](kova::ChildReply &r) -> int { handBack(r), _exit(0); },
         false},
        {"past the limit",
         [&](kova::ChildReply &r) {
             handBack(r);
             for (;;)
                 pause();
             return 0;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = fake::openDescriptorCount();
        const kova::ChildAnswer a = kova::runInChild(c.check, 300);
        EXPECT_EQ(c.carriesFd, a.fd >= 0);
        if (a.fd >= 0)
            close(a.fd);
        EXPECT_EQ(before, fake::openDescriptorCount()) << "a descriptor was left open";
    }
}

// On a remote file system the record's checks of its mount point run in the child and say
// what they say locally: an empty folder (hidden names only), one with content, a link on
// the way.
TEST_F(RemoteFsTest, ChecksOfAFolderOnARemoteFileSystemGiveTheirLocalAnswers)
{
    const std::string share = real(tmp.mkdir("share"));
    fake::setMountTable({{"/dev/sda1", "/", "ext4"}, {"//srv/share", share, "cifs"}});
    fake::setSetting("watch probe timeout", 5);
    const std::string empty = share + "/empty";
    const std::string full = share + "/full";
    ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
    ASSERT_EQ(0, mkdir((empty + "/@eaDir").c_str(), 0755));
    ASSERT_EQ(0, mkdir(full.c_str(), 0755));
    close(open((full + "/file").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(0, symlink(empty.c_str(), (share + "/link").c_str()));
    fake::setHiddenNames({".", "..", "@eaDir"});

    struct Case {
        std::string mountPoint;
        int empty;
    } const cases[] = {{empty, 1}, {full, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        PlainRecord r;
        ASSERT_EQ(0, r.init());
        ASSERT_EQ(0, r.sec().setMountPoint(c.mountPoint.c_str()));
        EXPECT_EQ(c.empty, r.isMountPointEmpty());
    }
    EXPECT_EQ(fake::callCount("ZIRKCSettingNumberGet"), 4) << "a pin and a listing each";

    PlainRecord r;
    ASSERT_EQ(0, r.init());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, r.setMountPoint((share + "/link/sub").c_str()));
    EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet());
}

} // namespace
