// SPDX-License-Identifier: Apache-2.0
// The watcher's probe and lazy unmount on real mounts (tmpfs) in a mount namespace of the
// test's own: a live mount is alive, a missing folder is no reason to detach anything, and
// a symbolic link on the way or at the end never turns the unmount onto another mount. The
// probes run in the test's own children, through the prober program, and with a prober that
// cannot be started; a prober that dies part way leaves no folder unjudged and no child.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mount_namespace.h"
#include "temp_dir.h"
#include "watch_probe.h"

using kovatool::ProbeResult;

namespace {

// Where the probe children come from.
struct Mode {
    const char *what;
    std::string prober;
} const kModes[] = {
    {"in this process", ""},
    {"through the prober", KOVA_TEST_PROBER},
    {"with a prober that cannot be started", "/nonexistent/kovamount-probe"},
};

// The processes whose parent is `parent`, with their names (from /proc/PID/stat).
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent)
{
    std::vector<std::pair<pid_t, std::string>> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (const dirent *e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.emplace_back(pid, line.substr(open + 1, close - open - 1));
    }
    closedir(proc);
    return out;
}

// Whether `pid` has ended (gone, or a zombie that is another process's to reap).
bool ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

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
        for (int fd : fuse)
            close(fd);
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

    /* A live tmpfs for each name that starts with 'l', a mount that never answers for the
     * others, their folders appended to `paths` in order; false where FUSE is missing. */
    bool mountMix(std::initializer_list<const char *> names, std::vector<std::string> &paths);

    testsupport::TempDir tmp{"kovawatch"};
    std::vector<std::string> mounted;
    std::vector<int> fuse; // the hung mounts' FUSE descriptors, closed at the end
};

TEST_F(WatchMounts, ALiveMountIsAliveAndADetachedOneIsGone)
{
    const std::string m = mountAt("a/m");
    kovatool::Prober prober(5000);
    for (const Mode &mode : kModes) {
        kovatool::Prober by(5000, mode.prober, 1);
        const ProbeResult r = by.probe(m);
        EXPECT_EQ(ProbeResult::kAlive, r.verdict) << mode.what << ": " << r.text();
        EXPECT_EQ(0u, by.drain(1000)) << mode.what;
    }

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

bool WatchMounts::mountMix(std::initializer_list<const char *> names,
                           std::vector<std::string> &paths)
{
    for (const char *name : names) {
        if (name[0] == 'l') {
            paths.push_back(mountAt(name));
            continue;
        }
        const std::string dir = tmp.mkdir(name);
        const int fd = hungMount(dir);
        if (fd < 0)
            return false;
        fuse.push_back(fd);
        mounted.push_back(dir);
        paths.push_back(dir);
    }
    return true;
}

TEST_F(WatchMounts, EveryMountIsProbedAtOnceAndAHungOneHoldsUpNoOther)
{
    // Hung mounts first and last, live ones between them and a missing folder.
    std::vector<std::string> paths;
    if (!mountMix({"h1", "l1", "h2", "l2", "h3"}, paths))
        GTEST_SKIP() << "no FUSE here to make a mount that hangs";
    paths.push_back(tmp.file("missing"));

    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.what);
        kovatool::Prober prober(1000, mode.prober, 1);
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
        EXPECT_TRUE(childrenOf(getpid()).empty()) << "a probe or the prober is left";
    }
}

TEST_F(WatchMounts, AProberThatDiesPartWayLeavesNoFolderUnjudgedAndNoChild)
{
    std::vector<std::string> paths;
    if (!mountMix({"h1", "l1", "h2", "l2"}, paths))
        GTEST_SKIP() << "no FUSE here to make a mount that hangs";
    kovatool::Prober prober(1000, KOVA_TEST_PROBER, 1);
    std::vector<ProbeResult> r;
    std::thread pass([&] { r = prober.probeAll(paths); });
    // The prober, once its probes of the hung mounts wait in the kernel.
    pid_t proberPid = -1;
    std::vector<pid_t> probes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (proberPid < 0 && std::chrono::steady_clock::now() < until) {
        for (const auto &c : childrenOf(getpid())) {
            if (c.second != "kovamount-probe")
                continue;
            probes.clear();
            for (const auto &g : childrenOf(c.first))
                probes.push_back(g.first);
            if (probes.size() >= 2)
                proberPid = c.first;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (proberPid > 0)
        kill(proberPid, SIGKILL);
    pass.join();
    ASSERT_GT(proberPid, 0) << "the prober with its probes was not seen";

    // The folders it had not reported are probed again here, with the same verdicts.
    ASSERT_EQ(paths.size(), r.size());
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(ProbeResult::kDead, r[i].verdict) << paths[i];
        EXPECT_TRUE(r[i].timedOut) << paths[i];
    }
    for (size_t i : {1u, 3u})
        EXPECT_EQ(ProbeResult::kAlive, r[i].verdict) << paths[i] << ": " << r[i].text();
    EXPECT_EQ(0u, prober.drain(2000));
    EXPECT_TRUE(childrenOf(getpid()).empty()) << "a probe or the prober is left";
    // The dead prober's own probes ended with it.
    for (const pid_t pid : probes) {
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ended(pid) && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ended(pid)) << "probe " << pid << " of the dead prober still runs";
    }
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
    for (const Mode &mode : kModes) {
        kovatool::Prober prober(5000, mode.prober, 1);
        const ProbeResult r = prober.probe(tmp.file("no such folder"));
        EXPECT_EQ(ProbeResult::kUnsure, r.verdict) << mode.what;
        EXPECT_EQ(ENOENT, r.error) << mode.what;
    }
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
