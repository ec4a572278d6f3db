// SPDX-License-Identifier: Apache-2.0
// Saving the configuration with the real library and the real platform stand-in: a save
// killed at any moment leaves the old or the new file whole, a full file system leaves the
// old file and no temporary file, and a leftover at the temporary name is never reused.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mount_conf.h"
#include "section.h"
#include "system_support.h"
#include "unnamed_files.h"

namespace {

using systemtest::exists;
using systemtest::readFile;
using systemtest::writeFile;

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("kovasave") {}
};

// A configuration of `entries` entries, each with a dozen keys; `tag` makes two of them
// differ in every entry.
void fill(Conf &conf, const std::string &missing, int entries, const std::string &tag)
{
    ASSERT_EQ(0, conf.init(missing.c_str()));
    ASSERT_EQ(0, conf.setGeneral("tag", tag.c_str()));
    for (int i = 0; i < entries; ++i) {
        const std::string mp = "/volume1/share/" + tag + "/" + std::to_string(i);
        Section *s = new Section();
        ASSERT_EQ(0, s->initSection(mp.c_str()));
        ASSERT_EQ(0, s->setMountPoint(mp.c_str()));
        ASSERT_EQ(0, s->setAttr("type", "cifs"));
        ASSERT_EQ(0, s->setAttr("status", "connected"));
        ASSERT_EQ(0, s->setAttr("date", "1700000000"));
        ASSERT_EQ(0, s->setAttr("auto mount", "yes"));
        ASSERT_EQ(0, s->setAttr("source", ("//fileserver/" + tag + "/data").c_str()));
        ASSERT_EQ(0, s->setAttr("actor", "alice"));
        ASSERT_EQ(0, s->setAttr("advance options", "vers=3.0"));
        ASSERT_EQ(0, s->setAttr("use default path", "no"));
        ASSERT_EQ(0, s->setAttr("share edit kovaacl", "no"));
        ASSERT_EQ(0, s->setAttr("account", "bob"));
        ASSERT_EQ(0, s->setAttr("password", "AAAAencipheredtextAAAA"));
        ASSERT_EQ(0, s->setAttr("charset", "utf8"));
        conf.addSection(s);
    }
}

std::string tempNameOf(const std::string &path, pid_t pid)
{
    return path + "." + std::to_string(pid);
}

TEST(ConfSave, AKilledSaveLeavesTheOldOrTheNewFileWhole)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("mount.conf");

    Conf small, large;
    fill(small, dir.file("none"), 20, "small");
    fill(large, dir.file("none"), 500, "large");
    ASSERT_EQ(0, small.dumpToFile(dir.file("small.ref").c_str()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, large.dumpToFile(dir.file("large.ref").c_str()));
    const auto largeSaveUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    const std::string smallBytes = readFile(dir.file("small.ref"));
    const std::string largeBytes = readFile(dir.file("large.ref"));
    ASSERT_NE(smallBytes, largeBytes);
    ASSERT_EQ(0, small.dumpToFile(path.c_str()));

    std::mt19937 random(12345);
    // The kills fall within a few saves of the child: 30 ms, or more where one save takes
    // longer (a sanitized build on a loaded machine), so that some land after a whole save.
    std::uniform_int_distribution<int> delayUs(
        0, static_cast<int>(std::max<long long>(30000, 4 * static_cast<long long>(largeSaveUs))));
    int sawSmall = 0, sawLarge = 0;
    const int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i)
                (i % 2 ? small : large).dumpToFile(path.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string now = readFile(path);
        const bool isSmall = now == smallBytes;
        const bool isLarge = now == largeBytes;
        ASSERT_TRUE(isSmall || isLarge) << "round " << round << ": " << now.size() << " bytes";
        sawSmall += isSmall;
        sawLarge += isLarge;
        // A killed save may leave its own temporary file; it never replaces the file.
        unlink(tempNameOf(path, child).c_str());
    }
    // The kills landed at different moments of the loop.
    EXPECT_GT(sawSmall, 0);
    EXPECT_GT(sawLarge, 0);

    Conf loaded;
    ASSERT_EQ(0, loaded.init(path.c_str()));
    EXPECT_TRUE(loaded.getGeneral("tag", nullptr) != nullptr);
}

// Saves of a 1,000-entry file, killed 1,000 times at random moments: the file is always
// one whole save, and what killed saves leave in the folder is removed by the next save
// (with unnamed files a killed save leaves nothing but in the instant between naming its
// file and the rename; without them it leaves its named file until then). The kills land
// within the time of a few saves, so the test takes a few seconds.
class KilledSaves : public ::testing::TestWithParam<bool> {};

TEST_P(KilledSaves, LeaveNoTornFileAndNothingAfterTheNextSave)
{
    const bool refused = GetParam();
    TempDir dir, refs;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_FALSE(refs.path().empty());
    const std::string path = dir.file("mount.conf");

    Conf one, two;
    fill(one, refs.file("none"), 1000, "one");
    fill(two, refs.file("none"), 1000, "two");
    ASSERT_EQ(0, one.dumpToFile(refs.file("one").c_str()));
    ASSERT_EQ(0, two.dumpToFile(refs.file("two").c_str()));
    const std::string oneBytes = readFile(refs.file("one"));
    const std::string twoBytes = readFile(refs.file("two"));
    ASSERT_EQ(0, one.dumpToFile(path.c_str()));
    writeFile(dir.file("mount.conf.lock"), "");

    // How long one save takes here: the kills land anywhere in the first few saves.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, (i % 2 ? one : two).dumpToFile(path.c_str()));
    const long saveUs =
        std::max<long>(100, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count() /
                                              5));

    std::mt19937 random(20261224);
    std::uniform_int_distribution<long> delayUs(0, 3 * saveUs);
    int torn = 0, rounds = 0;
    const auto began = std::chrono::steady_clock::now();
    for (; rounds < 1000; ++rounds) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A saver outlives nothing: if this test is stopped (a time limit), it goes too.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1)
                _exit(4);
            if (refused && !testsupport::refuseUnnamedFiles())
                _exit(3);
            for (unsigned i = 0;; ++i)
                (i % 2 ? one : two).dumpToFile(path.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own: " << status;
        const std::string now = readFile(path);
        torn += now != oneBytes && now != twoBytes;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const auto leftovers = [&] {
        int n = 0;
        for (const std::string &name : dir.names())
            n += name != "mount.conf" && name != "mount.conf.lock";
        return n;
    };
    const int leftAfterKills = leftovers();
    // The saves that were killed were made with or without unnamed files; the one that
    // clears up after them is an ordinary save.
    ASSERT_EQ(0, one.dumpToFile(path.c_str()));
    const int leftAfterNextSave = leftovers();

    std::printf("%s: %d kills of saves of 1000 entries (%ld us a save) in %.1f s: %d torn "
                "files, %d files left beside the file and its lock, %d after the next save\n",
                refused ? "without unnamed files" : "with unnamed files", rounds, saveUs, seconds,
                torn, leftAfterKills, leftAfterNextSave);
    RecordProperty("torn", torn);
    RecordProperty("left_after_kills", leftAfterKills);
    RecordProperty("left_after_next_save", leftAfterNextSave);
    EXPECT_EQ(0, torn);
    // Every save clears what the savers killed before it left: at most the last one's.
    EXPECT_LE(leftAfterKills, 1);
    EXPECT_EQ(0, leftAfterNextSave);
}

INSTANTIATE_TEST_SUITE_P(Ways, KilledSaves, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "WithoutUnnamedFiles"
                                                        : "WithUnnamedFiles");
                         });

TEST(ConfSave, AFullFileSystemLeavesTheOldFileAndNoTemporaryFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string fsDir = dir.file("small");
    ASSERT_EQ(0, mkdir(fsDir.c_str(), 0700));

    // A private mount namespace for a child: the tmpfs goes away with it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto check = [](bool ok, int code) {
            if (!ok)
                _exit(code);
        };
        check(unshare(CLONE_NEWNS) == 0, 10);
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 11);
        check(mount("tmpfs", fsDir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0, 12);
        const std::string path = fsDir + "/mount.conf";

        Conf old;
        fill(old, fsDir + "/none", 2, "old");
        check(old.dumpToFile(path.c_str()) == 0, 13);
        const std::string before = readFile(path);

        Conf big;
        fill(big, fsDir + "/none", 2000, "big"); // far more than 64 KiB
        check(big.dumpToFile(path.c_str()) == -1, 14);
        check(readFile(path) == before, 15);
        check(!exists(tempNameOf(path, getpid())), 16);
        // Space is back: the next save of the small one succeeds.
        check(old.dumpToFile(path.c_str()) == 0, 17);
        check(readFile(path) == before, 18);
        umount2(fsDir.c_str(), MNT_DETACH);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed (see the test's check codes)";
}

TEST(ConfSave, ALeftoverAtTheTemporaryNameIsNeverReused)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("mount.conf");
    const std::string temp = tempNameOf(path, getpid());
    const std::string victim = dir.file("victim");
    writeFile(victim, "[victim]\nkeep=me\n");

    Conf conf;
    fill(conf, dir.file("none"), 3, "new");
    ASSERT_EQ(0, conf.dumpToFile(dir.file("ref").c_str()));
    const std::string expected = readFile(dir.file("ref"));

    // A longer stale file: never appended to.
    writeFile(temp, "[stale]\nkey=" + std::string(100000, 'x') + "\n");
    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    EXPECT_EQ(expected, readFile(path));
    EXPECT_FALSE(exists(temp));

    // A link to another file: never followed.
    ASSERT_EQ(0, symlink(victim.c_str(), temp.c_str()));
    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    EXPECT_EQ(expected, readFile(path));
    EXPECT_EQ("[victim]\nkeep=me\n", readFile(victim));
    EXPECT_FALSE(exists(temp));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // A folder at the temporary name cannot be removed: the save fails, the file stays.
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    Conf other;
    fill(other, dir.file("none"), 1, "other");
    EXPECT_EQ(-1, other.dumpToFile(path.c_str()));
    EXPECT_EQ(expected, readFile(path));
    rmdir(temp.c_str());
}

} // namespace
