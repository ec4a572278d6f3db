// SPDX-License-Identifier: Apache-2.0
// The watcher's probe and lazy unmount on real mounts (tmpfs) in a mount namespace of the
// test's own: a live mount is alive, a missing folder is no reason to detach anything, and
// a symbolic link on the way or at the end never turns the unmount onto another mount.
#include <cerrno>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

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

class WatchMounts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The whole test process gets a private copy of the mount tree: nothing it mounts
        // or unmounts reaches the machine.
        if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            isolated = true;
    }
    void SetUp() override
    {
        if (!isolated)
            GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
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

    static bool isolated;
    testsupport::TempDir tmp{"kovawatch"};
    std::vector<std::string> mounted;
};

bool WatchMounts::isolated = false;

TEST_F(WatchMounts, ALiveMountIsAliveAndADetachedOneIsGone)
{
    const std::string m = mountAt("a/m");
    kovatool::Prober prober(5000);
    const ProbeResult r = prober.probe(m);
    EXPECT_EQ(ProbeResult::ALIVE, r.verdict) << r.text();

    std::string error;
    ASSERT_TRUE(kovatool::detachMount(m, error)) << error;
    EXPECT_FALSE(listed(m));
    EXPECT_EQ(0u, prober.reap());
}

TEST_F(WatchMounts, AMissingFolderIsUnsureNotDead)
{
    kovatool::Prober prober(5000);
    const ProbeResult r = prober.probe(tmp.file("no such folder"));
    EXPECT_EQ(ProbeResult::UNSURE, r.verdict);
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
