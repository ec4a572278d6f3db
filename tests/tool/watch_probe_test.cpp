// SPDX-License-Identifier: Apache-2.0
// The watcher's probe and lazy unmount on real mounts (tmpfs) in a mount namespace of the
// test's own: a live mount is alive, a missing folder is no reason to detach anything, and
// a symbolic link on the way or at the end never turns the unmount onto another mount.
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mount_namespace.h"
#include "temp_dir.h"
#include "watch_probe.h"

using kovatool::ProbeResult;

namespace {

bool listed(const std::string &dir)
{
    std::ifstream in("/proc/self/mounts");
    std::string src, target, rest;
    while (in >> src >> target && std::getline(in, rest))
        if (target == dir)
            return true;
    return false;
}

// The whole test process gets a private copy of the mount tree: nothing it mounts or
// unmounts reaches the machine.
class WatchMounts : public testsupport::MountNamespaceTest {
protected:
    void TearDown() override
    {
        for (const std::string &m : mounted)
            umount2(m.c_str(), MNT_DETACH);
    }
    std::string mountAt(const std::string &rel)
    {
        const std::string dir = tmp.mkdir(rel);
        EXPECT_EQ(0, mount("watchtest", dir.c_str(), "tmpfs", 0, "size=64k")) << dir;
        mounted.push_back(dir);
        return dir;
    }

    testsupport::TempDir tmp{"kovawatch"};
    std::vector<std::string> mounted;
};

TEST_F(WatchMounts, ALiveMountIsAliveAndADetachedOneIsGone)
{
    const std::string m = mountAt("a/m");
    kovatool::Prober prober(5000);
    const ProbeResult r = prober.probe(m);
    EXPECT_EQ(ProbeResult::kAlive, r.verdict) << r.text();

    std::string error;
    ASSERT_TRUE(kovatool::detachMount(m, error)) << error;
    EXPECT_FALSE(listed(m));
    EXPECT_EQ(0u, prober.reap());
}

// A FUSE mount whose server never answers: every call on it waits in the kernel (killably)
// until the connection is closed. -1 when FUSE is not there.
int hungMount(const std::string &dir)
{
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("hung", dir.c_str(), "fuse", 0, opts.c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(WatchMounts, EveryMountIsProbedAtOnceAndAHungOneHoldsUpNoOther)
{
    // Hung mounts first and last, live ones between them and a missing folder.
    std::vector<std::string> paths;
    std::vector<int> fuse;
    for (const char *name : {"h1", "l1", "h2", "l2", "h3"}) {
        if (name[0] == 'l') {
            paths.push_back(mountAt(name));
            continue;
        }
        const std::string dir = tmp.mkdir(name);
        const int fd = hungMount(dir);
        if (fd < 0)
            GTEST_SKIP() << "no FUSE here to make a mount that hangs";
        fuse.push_back(fd);
        mounted.push_back(dir);
        paths.push_back(dir);
    }
    paths.push_back(tmp.file("missing"));

    kovatool::Prober prober(1000);
    const std::vector<ProbeResult> r = prober.probeAll(paths);
    ASSERT_EQ(paths.size(), r.size());
    for (size_t i : {0u, 2u, 4u}) {
        EXPECT_EQ(ProbeResult::kDead, r[i].verdict) << paths[i];
        EXPECT_TRUE(r[i].timedOut) << paths[i];
    }
    for (size_t i : {1u, 3u})
        EXPECT_EQ(ProbeResult::kAlive, r[i].verdict) << paths[i] << ": " << r[i].text();
    EXPECT_EQ(ProbeResult::kUnsure, r[5].verdict);
    EXPECT_EQ(ENOENT, r[5].error);
    // The killed probes leave the kernel with SIGKILL: none is left to reap.
    EXPECT_EQ(0u, prober.drain(2000));
    for (int fd : fuse)
        close(fd);
}

TEST_F(WatchMounts, DetachingInChildrenTakesEveryMountOffAndRefusesWhatIsNone)
{
    const std::string a = mountAt("d/a");
    const std::string b = mountAt("d/b");
    const std::string none = tmp.mkdir("d/none");
    kovatool::Prober prober(1000);
    const auto done = prober.detachAll({a, none, b}, 1000);
    ASSERT_EQ(3u, done.size());
    EXPECT_EQ(kovatool::Prober::kDetached, done[0]);
    EXPECT_EQ(kovatool::Prober::kFailed, done[1]) << "a folder without a mount was detached";
    EXPECT_EQ(kovatool::Prober::kDetached, done[2]);
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(listed(b));
    EXPECT_EQ(0u, prober.drain(1000));
}

TEST_F(WatchMounts, AMissingFolderIsUnsureNotDead)
{
    kovatool::Prober prober(5000);
    const ProbeResult r = prober.probe(tmp.file("no such folder"));
    EXPECT_EQ(ProbeResult::kUnsure, r.verdict);
    EXPECT_EQ(ENOENT, r.error);
}

TEST_F(WatchMounts, NoLinkTurnsTheUnmountOntoAnotherMount)
{
    const std::string target = mountAt("b/m");
    tmp.mkdir("a");
    ASSERT_EQ(0, symlink(tmp.file("b").c_str(), tmp.file("via").c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), tmp.file("a/last").c_str()));
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {
        {"a link on the way", tmp.file("via/m")},
        {"a link as the last name", tmp.file("a/last")},
        {"a relative path", "b/m"},
        {"a dot at the end", tmp.file("b/m/.")},
        {"a dot-dot at the end", tmp.file("b/m/x/..")},
        {"the root", "/"},
        {"nothing", ""},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(kovatool::detachMount(c.path, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(listed(target)) << c.what;
    }
}

} // namespace
