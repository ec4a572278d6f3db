// SPDX-License-Identifier: Apache-2.0
// The file primitives of the ground floor on a real file system: replacing a file in one step
// (with unnamed files and without), the sweep of dead temporaries, placing a file only where
// none is, reading a whole file, the test for a path at which nothing exists, a file's
// state, errno as a code, and the lock with a deadline.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/errno_code.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/lock.h"
#include "file_text.h"
#include "temp_dir.h"
#include "unnamed_files.h"

using testsupport::namesIn;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

bool writeFile(const std::string &path, const std::string &text)
{
    const kova::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && kova::writeAll(fd.get(), text.data(), text.size()) == 0;
}

// Runs `check` in a child whose opens with O_TMPFILE fail as on a file system without
// unnamed files; the child's exit status: 0 when `check` held, else the number it gave.
int withoutUnnamedFiles(const std::function<int()> &check)
{
    const pid_t kid = fork();
    if (kid == 0)
        _exit(!testsupport::refuseUnnamedFiles() ? 99 : check());
    int status = 0;
    if (waitpid(kid, &status, 0) != kid || !WIFEXITED(status))
        return 98;
    return WEXITSTATUS(status);
}

// The pid of a process that has ended (and been reaped).
pid_t deadPid()
{
    const pid_t kid = fork();
    if (kid == 0)
        _exit(0);
    waitpid(kid, nullptr, 0);
    return kid;
}

// Replaces `path` with `text` through an AtomicFile; 0 or the errno of the failed step.
int replace(const std::string &path, const std::string &text, bool *unnamed = nullptr)
{
    kova::AtomicFile file;
    int err = file.prepare(path);
    if (err == 0)
        err = file.create(0640);
    if (err == 0 && unnamed)
        *unnamed = file.unnamed();
    if (err == 0)
        err = kova::writeAll(file.fd(), text.data(), text.size());
    return err != 0 ? err : file.commit();
}

} // namespace

// The commit puts the whole new content at the path with the mode asked for, and nothing
// else is left in the folder, with unnamed files and with the named fallback.
TEST(AtomicFileTest, CommitReplacesTheFileAndLeavesNothingBeside)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without unnamed files" : "with unnamed files");
        TempDir dir;
        const std::string path = dir.file("conf");
        ASSERT_TRUE(writeFile(path, "old content\n"));
        const auto run = [&] {
            bool unnamed = !refused;
            const int err = replace(path, "new\n", &unnamed);
            return err != 0 ? 1 : unnamed == refused ? 2 : 0;
        };
        ASSERT_EQ(0, refused ? withoutUnnamedFiles(run) : run());
        EXPECT_EQ("new\n", readFile(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(0640u & ~mask, st.st_mode & 0777);
        EXPECT_EQ(std::vector<std::string>{"conf"}, namesIn(dir.path()));
    }
}

// An object given up before its commit, or a commit whose rename fails, leaves the old file
// as it was and no temporary file, whichever way the new file was made.
TEST(AtomicFileTest, AFailureBeforeTheCommitLeavesTheOldFileAndNoTemporary)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without unnamed files" : "with unnamed files");
        TempDir dir;
        const std::string path = dir.file("conf");
        ASSERT_TRUE(writeFile(path, "old\n"));
        const std::string folderPath = dir.mkdir("busy"); // a rename over it must fail
        ASSERT_TRUE(writeFile(folderPath + "/inside", "x"));
        const auto run = [&] {
            {
                kova::AtomicFile file;
                if (file.prepare(path) != 0 || file.create(0600) != 0)
                    return 1;
                if (kova::writeAll(file.fd(), "half", 4) != 0)
                    return 2;
                if (refused && namesIn(dir.path()).size() != 3)
                    return 3; // the named fallback is visible while it is written
            }
            kova::AtomicFile file;
            if (file.prepare(folderPath) != 0 || file.create(0600) != 0)
                return 4;
            const int err = file.commit();
            if (err == 0 || file.failedStep() != kova::AtomicFile::kRename)
                return 5;
            return 0;
        };
        ASSERT_EQ(0, refused ? withoutUnnamedFiles(run) : run());
        EXPECT_EQ("old\n", readFile(path));
        EXPECT_EQ((std::vector<std::string>{"busy", "conf"}), namesIn(dir.path()));
        EXPECT_EQ(std::vector<std::string>{"inside"}, namesIn(folderPath));
    }
}

// Without unnamed files the temporary name is taken new: a link planted under it is
// removed, never written through, and what it points to stays as it was.
TEST(AtomicFileTest, TheNamedFallbackNeverWritesThroughALeftover)
{
    TempDir dir;
    const std::string path = dir.file("state");
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFile(victim, "precious\n"));
    const int status = withoutUnnamedFiles([&] {
        // The child's own temporary name: "<path>.<its pid>".
        const std::string temp = path + "." + std::to_string(getpid());
        if (symlink(victim.c_str(), temp.c_str()) != 0)
            return 1;
        return replace(path, "new\n") == 0 ? 0 : 2;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("precious\n", readFile(victim));
    EXPECT_EQ("new\n", readFile(path));
    EXPECT_EQ((std::vector<std::string>{"state", "victim"}), namesIn(dir.path()));
}

// Creating a new file first removes the temporaries of the same path that processes no
// longer alive left, and reports each; a live process's file, this process's own, other
// names, and a folder under such a name stay.
TEST(AtomicFileTest, DeadTemporariesAreSweptAndLiveOnesKept)
{
    TempDir dir;
    const std::string path = dir.file("conf");
    const std::string dead = "conf." + std::to_string(deadPid());
    const std::string deadFolder = "conf." + std::to_string(deadPid());
    const std::string live = "conf." + std::to_string(getppid());
    const std::vector<std::string> kept = {"conf.0123", "conf.x1", "confx.1", "other.1", live};
    ASSERT_TRUE(writeFile(dir.file(dead), "dead\n"));
    ASSERT_EQ(0, mkdir(dir.file(deadFolder).c_str(), 0755));
    for (const std::string &name : kept)
        ASSERT_TRUE(writeFile(dir.file(name), "keep\n"));

    std::vector<std::string> removed;
    {
        kova::AtomicFile file;
        ASSERT_EQ(0, file.prepare(path));
        ASSERT_EQ(0, file.create(0600, 0, [&](const char *name) { removed.push_back(name); }));
        ASSERT_EQ(0, file.commit());
    }
    EXPECT_EQ(std::vector<std::string>{dead}, removed);
    std::vector<std::string> expected = kept;
    expected.push_back("conf");
    expected.push_back(deadFolder);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, namesIn(dir.path()));
}

// commitNew puts a file only where none is: a file that is there stays as it was, the new
// one goes, with unnamed files and without.
TEST(AtomicFileTest, CommitNewNeverReplacesAFile)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without unnamed files" : "with unnamed files");
        TempDir dir;
        const std::string path = dir.file("key");
        const auto place = [&](const char *text) {
            kova::AtomicFile file;
            int err = file.prepare(path);
            if (err == 0)
                err = file.create(0600);
            if (err == 0)
                err = kova::writeAll(file.fd(), text, 4);
            if (err == 0)
                err = file.commitNew();
            return err == EEXIST && file.failedStep() != kova::AtomicFile::kPlace ? -1 : err;
        };
        const auto run = [&] {
            if (place("one\n") != 0)
                return 1;
            return place("two\n") == EEXIST ? 0 : 2;
        };
        ASSERT_EQ(0, refused ? withoutUnnamedFiles(run) : run());
        EXPECT_EQ("one\n", readFile(path));
        EXPECT_EQ(std::vector<std::string>{"key"}, namesIn(dir.path()));
    }
}

TEST(AtomicFileTest, ATemporaryNameThatDoesNotFitIsRefused)
{
    kova::AtomicFile file;
    EXPECT_EQ(ENAMETOOLONG, file.prepare("/tmp/" + std::string(4090, 'a')));
    EXPECT_EQ(kova::AtomicFile::kTempName, file.failedStep());
}

// Only a path at which nothing at all exists is "nothing there"; a link to nothing or a
// path through a file is something that cannot be read.
TEST(FileIoTest, NothingAtPathOnlyWhenLstatSaysSo)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("file"), "x"));
    ASSERT_EQ(0, symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    const struct {
        const char *name;
        bool nothing;
    } cases[] = {{"missing", true},
                 {"no/such/folder", true},
                 {"file", false},
                 {"dangling", false},
                 {"file/below", false}};
    for (const auto &c : cases) {
        errno = EBADF;
        EXPECT_EQ(c.nothing, kova::nothingAtPath(dir.file(c.name).c_str())) << c.name;
        EXPECT_EQ(EBADF, errno) << c.name << ": errno is left as it was";
    }
}

TEST(FileIoTest, ReadWholeFileTellsTheStepThatFailed)
{
    TempDir dir;
    std::string big(200000, 'b');
    ASSERT_TRUE(writeFile(dir.file("big"), big));
    ASSERT_TRUE(writeFile(dir.file("empty"), ""));
    ASSERT_EQ(0, symlink(dir.file("big").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600)); // must not hang the read
    dir.mkdir("folder");
    const struct {
        const char *name;
        int extraFlags;
        size_t limit;
        int err;
        kova::ReadStep step;
        const std::string *text;
    } cases[] = {
        {"big", 0, SIZE_MAX, 0, kova::ReadStep::kOpen, &big},
        {"link", 0, SIZE_MAX, 0, kova::ReadStep::kOpen, &big},
        {"link", O_NOFOLLOW, SIZE_MAX, ELOOP, kova::ReadStep::kOpen, nullptr},
        {"missing", 0, SIZE_MAX, ENOENT, kova::ReadStep::kOpen, nullptr},
        {"fifo", 0, SIZE_MAX, EINVAL, kova::ReadStep::kType, nullptr},
        {"folder", 0, SIZE_MAX, EINVAL, kova::ReadStep::kType, nullptr},
        {"big", 0, 199999, EFBIG, kova::ReadStep::kType, nullptr},
        {"big", 0, 200000, 0, kova::ReadStep::kOpen, &big},
    };
    for (const auto &c : cases) {
        std::string out = "stale";
        kova::ReadStep step = kova::ReadStep::kOpen;
        EXPECT_EQ(c.err,
                  kova::readWholeFile(dir.file(c.name).c_str(), out, c.extraFlags, c.limit, &step))
            << c.name;
        if (c.err != 0) {
            EXPECT_EQ(c.step, step) << c.name;
        }
        if (c.text) {
            EXPECT_EQ(*c.text, out) << c.name;
        }
    }
    std::string out = "stale";
    EXPECT_EQ(0, kova::readWholeFile(dir.file("empty").c_str(), out));
    EXPECT_EQ("", out);
}

// A file replaced by a rename, or changed in place, shows another state; the same file left
// alone shows the same, by its path and by a descriptor.
TEST(FileIoTest, FileStateTellsAReplacedOrChangedFile)
{
    TempDir dir;
    const std::string path = dir.file("conf");
    ASSERT_TRUE(writeFile(path, "one\n"));
    const kova::FileState first = kova::FileState::ofPath(path.c_str());
    ASSERT_TRUE(first.exists);
    const kova::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(first, kova::FileState::ofFd(fd.get()));
    EXPECT_EQ(first, kova::FileState::ofPath(path.c_str()));

    ASSERT_EQ(0, replace(path, "one\n"));
    const kova::FileState replaced = kova::FileState::ofPath(path.c_str());
    EXPECT_NE(first, replaced);
    EXPECT_FALSE(first.sameFile(replaced));
    EXPECT_TRUE(first.sameFile(kova::FileState::ofFd(fd.get()))) << "the open file is the old one";

    ASSERT_TRUE(writeFile(path, "two\n"));
    const kova::FileState changed = kova::FileState::ofPath(path.c_str());
    EXPECT_TRUE(changed.sameFile(replaced));
    EXPECT_NE(replaced, changed);
    EXPECT_FALSE(kova::FileState::ofPath(dir.file("missing").c_str()).exists);
}

TEST(ErrnoCodeTest, EachKindOfFailureGetsItsCode)
{
    const kova::ErrnoCodes codes = {1, 2, 3, 4};
    const struct {
        int err;
        int code;
    } cases[] = {{ENOENT, 1}, {EACCES, 2}, {EPERM, 2},  {EROFS, 2},
                 {ENOMEM, 3}, {EIO, 4},    {ENOSPC, 4}, {ELOOP, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(c.code, kova::codeOfErrno(c.err, codes)) << c.err;
}

// A lock held by another open file is waited for up to the deadline and then refused with
// EWOULDBLOCK; once released it is taken. Released means unlocked before the close: a child
// that shares the open file (forked while the lock was held) does not keep it.
TEST(FileLockTest, WaitsUntilTheDeadlineAndIsFreeOnceReleased)
{
    TempDir dir;
    const std::string path = dir.file("conf.lock");
    const auto openLock = [&] {
        return kova::Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    };
    auto holder = std::make_unique<kova::FileLock>();
    ASSERT_EQ(0, holder->take(openLock(), 0));
    ASSERT_TRUE(holder->held());

    kova::FileLock other;
    EXPECT_EQ(EWOULDBLOCK, other.take(openLock(), 0));
    EXPECT_EQ(EWOULDBLOCK, other.take(openLock(), 150));
    EXPECT_FALSE(other.held());

    // A child that inherits the held open file and outlives the holder.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t kid = fork();
    if (kid == 0) {
        close(ready[1]);
        char byte;
        (void)!read(ready[0], &byte, 1); // until the parent is done
        _exit(0);
    }
    close(ready[0]);
    holder.reset();
    EXPECT_EQ(0, other.take(openLock(), 0)) << "the child's copy of the open file kept it";
    close(ready[1]);
    waitpid(kid, nullptr, 0);
}
