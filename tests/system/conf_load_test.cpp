// SPDX-License-Identifier: Apache-2.0
// Loading a configuration that is not there, or is there but cannot be read, with the real
// library and the real platform stand-in: only a path at which nothing exists is an empty
// configuration. Every other case fails with its own code, and a save of that Conf refuses
// to replace the file (a writer that may not read the file, or has run out of
// descriptors, must not wipe it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_platform.h"
#include "mount_conf.h"
#include "system_support.h"

namespace {

using systemtest::readFile;
using systemtest::writeFile;

// What is at the path: a regular file's content, or else its kind (a FIFO is never opened,
// which would block; a link is told by its target).
std::string whatIsAt(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "nothing";
    if (S_ISREG(st.st_mode))
        return readFile(path);
    std::string what = "mode " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        what += " to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return what;
}

const std::string kThreeEntries =
    "[general]\niso admin only=no\nremote admin only=yes\n"
    "[/volume1/photo/a]\nmount point=/volume1/photo/a\ntype=iso\nactor=root\n"
    "[/volume1/photo/b]\nmount point=/volume1/photo/b\ntype=iso\nactor=alice\n"
    "[/volume1/photo/c]\nmount point=/volume1/photo/c\ntype=cifs\nactor=bob\n";

// What init and the save after it gave, as seen by the process that ran them.
struct Outcome {
    int initRc = 99, initCode = 0, entries = -1, saveRc = 99, saveCode = 0;
};

// Runs the load and the save in a child (which may drop its rights or its descriptors
// first) and hands the outcome back through a pipe.
Outcome loadAndSave(const std::string &path, const std::function<bool()> &prepare)
{
    int fds[2];
    if (pipe(fds) != 0)
        return Outcome();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Outcome o;
        if (prepare()) {
            Conf conf;
            ZIRKCErrSet(0);
            o.initRc = conf.init(path.c_str());
            o.initCode = ZIRKCErrGet();
            o.entries = 0;
            for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
                ++o.entries;
            ZIRKCErrSet(0);
            o.saveRc = conf.dumpToFile(path.c_str());
            o.saveCode = ZIRKCErrGet();
        }
        const bool sent = write(fds[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Outcome o;
    const bool got = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got ? o : Outcome();
}

bool asNobody()
{
    // An account that may not read the root-owned file of mode 0600 (as root: drop to
    // nobody; otherwise the file's mode already keeps this account out).
    if (geteuid() == 0)
        return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
    return true;
}

bool withoutDescriptors()
{
    // Every descriptor taken: the next open fails with EMFILE.
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    lim.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    return errno == EMFILE;
}

struct LoadCase {
    const char *name;
    std::function<void(const systemtest::TempDir &, const std::string &)> make;
    std::function<bool()> prepare;
    int initRc, initCode, entries, saveRc, saveCode;
};

class ConfLoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfLoadFailure, OnlyAMissingFileIsEmptyAndOnlyItIsSaved)
{
    const LoadCase &c = GetParam();
    systemtest::TempDir dir("kovaload");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755)); // another account may look inside
    const std::string path = dir.file("mount.conf");
    c.make(dir, path);
    const std::string before = whatIsAt(path);
    const std::vector<std::string> namesBefore = dir.names();

    const Outcome o = loadAndSave(path, c.prepare);
    // A code is shown for a failure only.
    const auto code = [](int rc, int value) {
        char text[16];
        std::snprintf(text, sizeof text, "[0x%04X]", static_cast<unsigned>(value));
        return rc < 0 ? std::string(text) : std::string("        ");
    };
    std::printf("%-14s init %2d %s entries %d, then save %2d %s\n", c.name, o.initRc,
                code(o.initRc, o.initCode).c_str(), o.entries, o.saveRc,
                code(o.saveRc, o.saveCode).c_str());
    // A code is what a failure leaves; after a success it is not read.
    EXPECT_EQ(c.initRc, o.initRc);
    if (c.initRc < 0) {
        EXPECT_EQ(c.initCode, o.initCode);
    }
    EXPECT_EQ(c.entries, o.entries);
    EXPECT_EQ(c.saveRc, o.saveRc);
    if (c.saveRc < 0) {
        EXPECT_EQ(c.saveCode, o.saveCode);
    }
    if (c.saveRc == 0) {
        EXPECT_NE(std::string::npos, readFile(path).find("[general]"));
    } else {
        EXPECT_EQ(before, whatIsAt(path));
        EXPECT_EQ(namesBefore, dir.names());
    }
}

const auto kNothing = [] { return true; };

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfLoadFailure,
    ::testing::Values(
        LoadCase{"Missing", [](const systemtest::TempDir &, const std::string &) {}, kNothing, 0, 0,
                 0, 0, 0},
        LoadCase{"MayNotRead",
                 [](const systemtest::TempDir &, const std::string &p) {
                     writeFile(p, kThreeEntries);
                     chmod(p.c_str(), 0600);
                 },
                 asNobody, -1, ZIRKC_ERR_DENIED, 0, -1, ZIRKC_ERR_BAD_ARG},
        LoadCase{
            "NoDescriptors",
            [](const systemtest::TempDir &, const std::string &p) { writeFile(p, kThreeEntries); },
            withoutDescriptors, -1, ZIRKC_ERR_IO, 0, -1, ZIRKC_ERR_BAD_ARG},
        LoadCase{"Folder",
                 [](const systemtest::TempDir &, const std::string &p) { mkdir(p.c_str(), 0755); },
                 kNothing, -1, ZIRKC_ERR_NOT_FILE, 0, -1, ZIRKC_ERR_BAD_ARG},
        LoadCase{"Fifo",
                 [](const systemtest::TempDir &, const std::string &p) { mkfifo(p.c_str(), 0600); },
                 kNothing, -1, ZIRKC_ERR_NOT_FILE, 0, -1, ZIRKC_ERR_BAD_ARG},
        LoadCase{"DanglingLink",
                 [](const systemtest::TempDir &d, const std::string &p) {
                     symlink(d.file("on-a-volume-not-mounted").c_str(), p.c_str());
                 },
                 kNothing, -1, ZIRKC_ERR_NOT_FILE, 0, -1, ZIRKC_ERR_BAD_ARG},
        LoadCase{"Malformed",
                 [](const systemtest::TempDir &, const std::string &p) {
                     writeFile(p, kThreeEntries + "a line that is no pair\n");
                 },
                 kNothing, -1, ZIRKC_ERR_FORMAT, 0, -1, ZIRKC_ERR_BAD_ARG}),
    [](const ::testing::TestParamInfo<LoadCase> &p) { return std::string(p.param.name); });

// The writer of the fault report: a save as an account that may not write the folder
// names the problem with its code instead of saving elsewhere or half.
TEST(ConfSaveRights, AnAccountThatMayNotWriteTheFolderIsRefusedWithTheCode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    systemtest::TempDir dir("kovaload");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string path = dir.file("mount.conf");
    writeFile(path, kThreeEntries);
    chmod(path.c_str(), 0644); // readable, so the load succeeds
    const Outcome o = loadAndSave(path, asNobody);
    EXPECT_EQ(0, o.initRc);
    EXPECT_EQ(3, o.entries);
    EXPECT_EQ(-1, o.saveRc);
    EXPECT_EQ(ZIRKC_ERR_DENIED, o.saveCode);
    EXPECT_EQ(kThreeEntries, readFile(path));
    EXPECT_EQ(std::vector<std::string>{"mount.conf"}, dir.names());
}

} // namespace
