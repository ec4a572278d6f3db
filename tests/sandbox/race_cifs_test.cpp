// SPDX-License-Identifier: Apache-2.0
// A remote share mounted for alice while alice herself swaps her mount point for a symbolic
// link to a folder of root's, as fast as she can: the mount lands on the folder that was
// checked or nowhere. The real library and platform, the sandbox's SMB server and its
// mount.cifs double (which mounts on the folder it is given, "/proc/self/fd/N" included).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <poll.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "section.h"
#include "sandbox_support.h"
#include "zirkc_err.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

using namespace sandbox;

const char kSource[] = "\\\\fileserver\\public";
const char kAliceHome[] = "/volume1/homes/alice";
const uid_t kAliceUid = 1011;
const gid_t kAliceGid = 1011;
// Bounds of the run: rounds, and the time after which no new round starts.
const int kRounds = 200;
const auto kOverallCap = std::chrono::seconds(300);

// The mount directories of the table that carry `tag`, read with getmntent_r: the watcher
// thread reads the table while the test and the library read it too.
std::set<std::string> taggedMountsR(const std::string &tag)
{
    std::set<std::string> out;
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (f == nullptr)
        return out;
    struct mntent entry;
    char buf[8192];
    while (getmntent_r(f, &entry, buf, sizeof buf))
        if (strstr(entry.mnt_dir, tag.c_str()))
            out.insert(entry.mnt_dir);
    endmntent(f);
    return out;
}

// Swaps the two names for as long as it lives, as alice: atomically where the file system
// can (renameat2 RENAME_EXCHANGE), else by two renames through a third name. A swap that
// fails (the folder is a mount point at that moment: EBUSY) is simply tried again.
[[noreturn]] void swapForever(const std::string &folder, const std::string &link)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(600); // whatever happens to the test, this ends
    if (setgroups(0, nullptr) != 0 || setresgid(kAliceGid, kAliceGid, kAliceGid) != 0 ||
        setresuid(kAliceUid, kAliceUid, kAliceUid) != 0)
        _exit(3);
    const std::string aside = folder + ".aside";
    bool exchange = true;
    for (;;) {
        if (exchange) {
            if (syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(),
                        RENAME_EXCHANGE) != 0 &&
                errno == EINVAL)
                exchange = false;
            continue;
        }
        // folder -> aside, link -> folder, folder -> link, aside -> folder
        if (rename(folder.c_str(), aside.c_str()) != 0)
            continue;
        rename(link.c_str(), folder.c_str());
        rename(folder.c_str(), link.c_str());
        rename(aside.c_str(), folder.c_str());
    }
}

class CifsRaceTest : public TaggedTest {
protected:
    CifsRaceTest() : TaggedTest("cifsrace-") {}

    void SetUp() override
    {
        TaggedTest::SetUp();
        if (!active)
            return;
        mountPoint = std::string(kAliceHome) + "/" + tag + "-remote";
        link = mountPoint + ".link";
        victim = makeDir(kPhoto, "victim"); // root's, 0755
        ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755)) << strerror(errno);
        ASSERT_EQ(0, chown(mountPoint.c_str(), kAliceUid, kAliceGid));
        ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), kAliceUid, kAliceGid));
    }

    void TearDown() override
    {
        if (!active)
            return;
        stopSwapper();
        releaseMounts();
        EXPECT_TRUE(mountedWith(tag).empty()) << "a mount is left behind";
        // Whichever name the folder and the link ended up under.
        for (const std::string &name : {mountPoint, link, mountPoint + ".aside"}) {
            struct stat st;
            if (lstat(name.c_str(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode))
                unlink(name.c_str());
            else
                rmdir(name.c_str());
        }
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            rmdir(it->c_str());
    }

    void startSwapper()
    {
        swapper = fork();
        ASSERT_GE(swapper, 0) << strerror(errno);
        if (swapper == 0)
            swapForever(mountPoint, link);
    }

    // True when the swapper was still at work (it ends only by this signal; an exit means
    // it could not become alice).
    bool stopSwapper()
    {
        if (swapper <= 0)
            return false;
        kill(swapper, SIGKILL);
        int status = 0;
        while (waitpid(swapper, &status, 0) < 0 && errno == EINTR) {
        }
        swapper = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Whether a mount directory is anything but the folder under test, whichever of its
    // names the swapper left it under at that moment.
    bool elsewhere(const std::string &dir) const
    {
        return dir != mountPoint && dir != link && dir != mountPoint + ".aside";
    }

    std::string mountPoint, link, victim;
    pid_t swapper = -1;
};

TEST_F(CifsRaceTest, MountLandsOnTheCheckedFolderOrNowhere)
{
    // The entry as stored: every check runs at mount time, in doMount.
    CIFSRecord cipher;
    ASSERT_EQ(0, cipher.init());
    ASSERT_EQ(0, cipher.setPlainPasswd(kPassword));
    Section stored;
    ASSERT_EQ(0, stored.initSection(mountPoint.c_str()));
    ASSERT_EQ(0, stored.setMountPoint(mountPoint.c_str()));
    stored.setAttr("type", "cifs");
    stored.setAttr("source", kSource);
    stored.setAttr("actor", "alice");
    stored.setAttr("advance options", "");
    stored.setAttr("account", kAccount);
    stored.setAttr("charset", "utf8");
    stored.setAttr("password", cipher.getSection()->getAttr("password"));

    // Without the swapper the entry mounts: the rounds below are a race, not a refusal.
    {
        CIFSRecord r;
        ASSERT_EQ(0, r.init(&stored));
        ASSERT_EQ(0, r.doMount(false, false)) << std::hex << ZIRKCErrGet();
        ASSERT_EQ(1u, mountsAt(mountPoint).size());
        ASSERT_EQ(0, r.doUmount());
        ASSERT_FALSE(mounted(mountPoint));
    }

    // Watches the kernel's table for the whole run: a mount made elsewhere and undone a
    // moment later by the library's own check afterwards still counts.
    std::atomic<bool> watching{true};
    std::atomic<int> seenElsewhere{0};
    std::thread watcher([&] {
        const int fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        while (watching) {
            for (const std::string &dir : taggedMountsR(tag))
                if (elsewhere(dir))
                    ++seenElsewhere;
            struct pollfd pfd = {fd, POLLPRI, 0};
            poll(&pfd, 1, 100); // wakes at every change of the table
            char buf[4096];
            lseek(fd, 0, SEEK_SET);
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
        close(fd);
    });

    startSwapper();
    int rounds = 0, mountedThere = 0, failedCleanly = 0, leftElsewhere = 0, unclean = 0;
    int renamedAfter = 0;
    const auto until = std::chrono::steady_clock::now() + kOverallCap;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
        CIFSRecord r;
        if (r.init(&stored) != 0) {
            ADD_FAILURE() << "init of the stored entry failed";
            break;
        }
        const size_t roundLog = readFile(kSyslog).size();
        const int result = r.doMount(false, false);
        auto diag = [&](const char *what) {
            std::printf("the round: round %d: %s (result %d, code 0x%04X)\n", rounds, what, result,
                        ZIRKCErrGet());
            printRound(tag, roundLog);
        };
        bool bad = false;
        for (const std::string &dir : mountedWith(tag))
            bad = bad || elsewhere(dir);
        leftElsewhere += bad;
        // The kernel tests that a folder is no mount point when a rename begins, not when
        // it ends: a rename of the swapper's that began before the mount may finish after
        // it and carry the mounted folder to another of its names. The mount is then still
        // on the checked folder, which its owner renamed; the round counts apart.
        auto renamedByItsOwner = [&] {
            return !mounted(mountPoint) && (mounted(link) || mounted(mountPoint + ".aside"));
        };
        if (result == 0) {
            // Mounted: the kernel names it by the stored path, and it comes off again.
            const size_t at = mountsAt(mountPoint).size();
            if (at != 1 && renamedByItsOwner()) {
                ++renamedAfter;
            } else if (at != 1) {
                diag("mounted, but not once at the mount point");
                ++unclean;
            } else if (r.doUmount() != 0) {
                if (renamedByItsOwner()) {
                    ++renamedAfter;
                } else {
                    diag("the unmount failed");
                    ++unclean;
                }
            } else if (mounted(mountPoint)) {
                diag("still mounted after the unmount");
                ++unclean;
            } else {
                ++mountedThere;
            }
        } else if (mountedWith(tag).empty() &&
                   strcmp(r.getSection()->getAttr("status"), "connected") != 0) {
            ++failedCleanly;
        } else {
            diag("refused, but a mount is left or the status says connected");
            ++unclean;
        }
        // Whatever a bad round left, the next one starts from nothing.
        if (!mountedWith(tag).empty())
            releaseMounts();
    }
    const bool swapped = stopSwapper();
    watching = false;
    watcher.join();

    printf("%d rounds: %d mounted on the checked folder (%d more, which its owner renamed "
           "after the mount), %d refused or undone; mounts elsewhere: %d left, %d seen; %d "
           "rounds unclean\n",
           rounds, mountedThere, renamedAfter, failedCleanly, leftElsewhere, seenElsewhere.load(),
           unclean);
    EXPECT_TRUE(swapped) << "the swapper did not run as alice";
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(0, leftElsewhere);
    EXPECT_EQ(0, seenElsewhere.load());
    EXPECT_EQ(0, unclean);
    EXPECT_EQ(rounds, mountedThere + renamedAfter + failedCleanly);
    EXPECT_TRUE(mountedWith(tag).empty());
}

} // namespace
