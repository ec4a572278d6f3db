// SPDX-License-Identifier: Apache-2.0
// A user who swaps her checked mount point for a symbolic link while the library mounts:
// the mount lands on the folder that was checked, or nowhere. Real loop devices, the real
// library and stand-in, the sandbox's mount program (or the real one on a real kernel).
//
// Each round a process running as alice swaps the mount point for a link to a root-owned
// folder and back in a tight loop while the library mounts her image there; afterwards the
// kernel's table may list a new mount at the mount point alone. The rounds are bounded in
// number and in time, so a hang or a slow machine ends the test instead of stalling it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "isorecord.h"
#include "kova_platform.h"
#include "sandbox_support.h"

namespace {

using namespace sandbox;

const int kRounds = 200;
// No more than this for one image kind, however slow the machine: the test then reports
// the rounds it made.
const std::chrono::seconds kTimeCap(300);

// Every mount of the table as "source dir" lines.
std::multiset<std::string> mountSet()
{
    std::multiset<std::string> out;
    for (const Mount &m : mounts())
        out.insert(m.dev + " " + m.dir);
    return out;
}

// A child running as the account that swaps `dir` for a link to `target` and back, as fast
// as it can, until it is killed.
class Swapper {
public:
    Swapper(uid_t uid, gid_t gid, const std::string &dir, const std::string &parked,
            const std::string &target)
    {
        pid = fork();
        if (pid != 0)
            return;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(120);
        for (;;) {
            if (rename(dir.c_str(), parked.c_str()) != 0)
                continue; // mounted on: it stays a folder
            if (symlink(target.c_str(), dir.c_str()) == 0) {
                sched_yield();
                unlink(dir.c_str());
            }
            rename(parked.c_str(), dir.c_str());
        }
    }
    ~Swapper() { stop(); }
    // True when the child was still swapping (it ends only when killed; one that could not
    // become the account ends at once with status 120).
    bool stop()
    {
        if (pid <= 0)
            return false;
        int st = 0;
        kill(pid, SIGKILL);
        const bool ran = waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        pid = -1;
        return ran;
    }

private:
    pid_t pid = -1;
};

struct RaceCase {
    const char *name;
    const char *image; // one of the sandbox's images
};

std::string caseName(const ::testing::TestParamInfo<RaceCase> &param)
{
    return param.param.name;
}

class SandboxRace : public TaggedTest, public ::testing::WithParamInterface<RaceCase> {
protected:
    SandboxRace() : TaggedTest("racetest") {}

    void SetUp() override
    {
        TaggedTest::SetUp();
        if (!active)
            return;
        struct passwd *pw = getpwnam("alice");
        ASSERT_NE(nullptr, pw) << "the sandbox has no account alice";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }

    void TearDown() override
    {
        if (!active)
            return;
        releaseMounts();
        unlink(parked.c_str());
        rmdir(parked.c_str());
        releaseAll();
    }

    // Puts the folder back in its place after a round, whatever state the swapper left.
    std::string restore(const std::string &mp)
    {
        std::string did;
        struct stat st;
        if (lstat(mp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            unlink(mp.c_str());
            did += "unlinked the link;";
        }
        if (lstat(mp.c_str(), &st) != 0) {
            did += rename(parked.c_str(), mp.c_str()) == 0 ? "moved parked back;" : "no folder;";
        }
        return did;
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::string parked;
};

TEST_P(SandboxRace, ALinkSwappedInNeverMovesTheMount)
{
    const RaceCase &c = GetParam();
    const std::string image = copyImage(c.image);
    ASSERT_EQ(0, chown(image.c_str(), uid, gid));
    // The folder the link points to: root's, empty, so that nothing but the pin can keep
    // a mount off it.
    const std::string victim = makeDir(kPhoto, "victim");
    const std::string mp = makeDir(kPhoto, "mp");
    ASSERT_EQ(0, chown(mp.c_str(), uid, gid));
    parked = mp + ".parked";

    const std::multiset<std::string> before = mountSet();
    const size_t logFrom = readFile(kSyslog).size();
    std::map<std::string, int> outcomes;
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + kTimeCap;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        ISORecord rec;
        ASSERT_EQ(0, rec.init());
        ASSERT_EQ(0, rec.setSource(image.c_str()));
        ASSERT_EQ(0, rec.setMountPoint(mp.c_str()));
        ASSERT_EQ(0, rec.setActor("alice"));
        ASSERT_EQ(0, rec.setAdvanceOpt(""));

        int rc;
        bool swapped = false;
        const size_t roundLog = readFile(kSyslog).size();
        const size_t roundMountLog = readFile(kMountLog).size();
        ZIRKCErrSet(0);
        {
            Swapper swapper(uid, gid, mp, parked, victim);
            rc = rec.doMount(false, false);
            swapped = swapper.stop();
        }
        ASSERT_TRUE(swapped) << "the swapper did not run as alice";
        const std::string restored = restore(mp);

        // Whatever is new in the table lies at the mount point, and only when it mounted.
        std::multiset<std::string> added = mountSet();
        for (const std::string &m : before) {
            auto it = added.find(m);
            if (it != added.end())
                added.erase(it);
        }
        const std::vector<Mount> atMp = mountsAt(mp);
        // The kernel tests that a folder is no mount point when a rename begins, not when it
        // ends: a rename of the swapper's that began before the mount may finish after it
        // (also after the kill) and carry the mounted folder to its parked name. The mount
        // is then still on the checked folder, which its owner renamed; the round counts
        // apart, and the folder is put back once it is unmounted.
        if (rc == 0 && atMp.empty() && mountsAt(parked).size() == 1 && added.size() == 1) {
            ++outcomes["mounted, then renamed by its owner"];
            ASSERT_EQ(0, umount2(parked.c_str(), MNT_DETACH)) << strerror(errno);
            restore(mp);
            ASSERT_FALSE(mounted(victim)) << "the mount landed on the link's target";
            continue;
        }
        if (rc == 0 && atMp.size() != 1) {
            // What the round left, to tell a lost mount from one listed under another name.
            printRound(tag, roundLog);
            for (const std::string &l : linesSince(kMountLog, roundMountLog))
                std::printf("the round: mount.log %s\n", l.c_str());
            std::printf("the round: restore %s\n", restored.c_str());
        }
        if (rc == 0) {
            ++outcomes["mounted"];
            ASSERT_EQ(1u, atMp.size()) << "mounted, but not at " << mp;
            ASSERT_EQ(1u, added.size());
            EXPECT_EQ(atMp[0].dev + " " + mp, *added.begin());
            ASSERT_EQ(0, rec.doUmount());
        } else {
            // 0x0900: the folder was away; 0xBE00: a link in its place, or a mount that
            // went where the folder had been moved and was undone.
            char why[64];
            snprintf(why, sizeof why, "refused %d [0x%04X]", rc, ZIRKCErrGet());
            ++outcomes[why];
            EXPECT_EQ("fail", std::string(rec.getSection()->getAttr("status")));
            for (const std::string &m : added)
                ADD_FAILURE() << "a refused mount left " << m;
            ASSERT_TRUE(added.empty());
        }
        ASSERT_FALSE(mounted(victim)) << "the mount landed on the link's target";
        ASSERT_FALSE(mounted(parked)) << "the mount landed where the folder was moved to";
    }

    std::string summary;
    for (const auto &o : outcomes)
        summary += " " + o.first + ": " + std::to_string(o.second);
    // Mounts that went where the folder had been moved to and were taken off again.
    size_t undone = 0;
    for (const std::string &l : linesSince(kSyslog, logFrom))
        if (l.find("does not list the mount point " + mp) != std::string::npos)
            ++undone;
    std::printf("%s: %d rounds;%s; of them undone after the mount: %zu\n", c.name, rounds,
                summary.c_str(), undone);
    RecordProperty("rounds", rounds);
    EXPECT_GT(rounds, 0);
    EXPECT_TRUE(waitForLoops(tag, 0).empty()) << "loop devices left attached";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SandboxRace,
                         ::testing::Values(RaceCase{"Iso9660", "disc.iso"},
                                           RaceCase{"Udf", "disc.udf"}),
                         caseName);

} // namespace
