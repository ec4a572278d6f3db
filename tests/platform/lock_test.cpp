// SPDX-License-Identifier: Apache-2.0
// The named locks across processes and their nesting inside one process.
#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform_fixture.h"

using platformtest::PlatformTest;

namespace {

constexpr unsigned int kLock = 0x2000005;
constexpr unsigned int kUnlock = 0x2000000;

constexpr unsigned int kImageLock = 0x2010005;
constexpr unsigned int kImageUnlock = 0x2010000;
constexpr unsigned int kRemoteLock = 0x2020005;
constexpr unsigned int kRemoteUnlock = 0x2020000;

// A child process that takes the lock `value`, reports on `ready`, and releases it and
// exits when it reads a byte from `go`.
pid_t holder(int ready, int go, unsigned int value = kLock)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const char ok = ZIRKCFileLock(value, 5) == 0 ? 'y' : 'n';
        if (write(ready, &ok, 1) != 1)
            _exit(2);
        char c;
        if (read(go, &c, 1) != 1)
            _exit(3);
        ZIRKCFileUnlock(value & ~0xFFu);
        _exit(0);
    }
    return pid;
}

// Another process holding one lock for the length of a test.
class HeldElsewhere {
public:
    explicit HeldElsewhere(unsigned int value)
    {
        if (pipe(ready_) != 0 || pipe(go_) != 0)
            return;
        pid_ = holder(ready_[1], go_[0], value);
        char ok = 0;
        held_ = pid_ > 0 && read(ready_[0], &ok, 1) == 1 && ok == 'y';
    }
    ~HeldElsewhere() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (pid_ > 0) {
            if (::write(go_[1], "x", 1) != 1)
                kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        for (int *fd : {&ready_[0], &ready_[1], &go_[0], &go_[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

private:
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

// 0 when a fresh child process takes and releases `value` without waiting, 1 when it is
// refused as busy.
int takenByChild(unsigned int value)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (ZIRKCFileLock(value, 0) != 0)
            _exit(ZIRKCErrGet() == 0x0C00 ? 1 : 2);
        _exit(ZIRKCFileUnlock(value & ~0xFFu) == 0 ? 0 : 3);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(PlatformTest, SecondProcessWaitsThenGivesUpAndLaterSucceeds)
{
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    const pid_t pid = holder(ready[1], go[0]);
    ASSERT_GT(pid, 0);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ('y', ok);

    EXPECT_NE(0, ZIRKCFileLock(kLock, 1));
    EXPECT_EQ(0x0C00, ZIRKCErrGet());
    EXPECT_LT(ZIRKCFileUnlock(kUnlock), 0); // nothing held here

    ASSERT_EQ(1, ::write(go[1], "x", 1));
    EXPECT_EQ(0, ZIRKCFileLock(kLock, 10));
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, ZIRKCFileUnlock(kUnlock));
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST_F(PlatformTest, LockNestsInOneProcessAndIsNotInheritedByChildren)
{
    ASSERT_EQ(0, ZIRKCFileLock(kLock, 1));
    ASSERT_EQ(0, ZIRKCFileLock(kLock, 0)); // taken again at once

    // A child made while the lock is held is another process: it must wait like any other.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(ZIRKCFileLock(kLock, 0) == 0 ? 1 : 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took a held lock";

    EXPECT_EQ(0, ZIRKCFileUnlock(kUnlock));
    // Still held once: another process cannot take it.
    const pid_t pid2 = fork();
    if (pid2 == 0)
        _exit(ZIRKCFileLock(kLock, 0) == 0 ? 1 : 0);
    ASSERT_EQ(pid2, waitpid(pid2, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(0, ZIRKCFileUnlock(kUnlock));
    EXPECT_LT(ZIRKCFileUnlock(kUnlock), 0);

    // Released: another process takes it at once.
    const pid_t pid3 = fork();
    if (pid3 == 0)
        _exit(ZIRKCFileLock(kLock, 0) == 0 ? 0 : 1);
    ASSERT_EQ(pid3, waitpid(pid3, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PlatformTest, LockFileThatCannotBeMadeIsReported)
{
    write("blocker", "a file where a folder should be");
    writeSettings("lock file=" + path("blocker/config.lock") + "\n");
    EXPECT_NE(0, ZIRKCFileLock(kLock, 0));
    EXPECT_EQ(0x0900, ZIRKCErrGet());
}

TEST_F(PlatformTest, EachNameIsItsOwnLock)
{
    HeldElsewhere image(kImageLock);
    ASSERT_TRUE(image.held());
    // The same name waits, whatever its low byte; other names are free.
    EXPECT_EQ(1, takenByChild(kImageLock));
    EXPECT_EQ(1, takenByChild(kImageUnlock | 0x01));
    EXPECT_EQ(0, takenByChild(kRemoteLock));
    EXPECT_EQ(0, takenByChild(kLock));
    EXPECT_NE(0, ZIRKCFileLock(kImageLock, 0));
    EXPECT_EQ(0x0C00, ZIRKCErrGet());

    // Holding one name here, this process takes another inside it, and releases both.
    ASSERT_EQ(0, ZIRKCFileLock(kRemoteLock, 0));
    ASSERT_EQ(0, ZIRKCFileLock(kLock, 0));
    EXPECT_EQ(1, takenByChild(kLock));
    EXPECT_EQ(1, takenByChild(kRemoteLock));
    EXPECT_EQ(0, ZIRKCFileUnlock(kUnlock));
    EXPECT_EQ(0, takenByChild(kLock));
    EXPECT_EQ(1, takenByChild(kRemoteLock));     // released the other name only
    EXPECT_LT(ZIRKCFileUnlock(kImageUnlock), 0); // never held here
    EXPECT_EQ(0, ZIRKCFileUnlock(kRemoteUnlock));
    EXPECT_EQ(0, takenByChild(kRemoteLock));

    // The configuration name keeps the configured file; the others lie beside it.
    struct stat st;
    EXPECT_EQ(0, stat(path("run/config.lock").c_str(), &st));
    EXPECT_EQ(0, stat(path("run/config.lock.02010000").c_str(), &st));
    EXPECT_EQ(0, stat(path("run/config.lock.02020000").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// A thread waiting for a name held by another process keeps no other thread of this process
// from taking and releasing other names meanwhile.
TEST_F(PlatformTest, WaitingForOneNameBlocksNoOtherInTheProcess)
{
    HeldElsewhere image(kImageLock);
    ASSERT_TRUE(image.held());
    std::atomic<bool> waiterDone{false};
    int waiterResult = -1;
    std::thread waiter([&]() {
        waiterResult = ZIRKCFileLock(kImageLock, 20);
        waiterDone = true;
    });
    // Give the waiter time to start waiting.
    usleep(100 * 1000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, ZIRKCFileLock(kRemoteLock, 0));
        EXPECT_EQ(0, ZIRKCFileUnlock(kRemoteUnlock));
    }
    EXPECT_FALSE(waiterDone) << "the other name was only granted after the wait ended";
    image.release();
    waiter.join();
    EXPECT_EQ(0, waiterResult);
    EXPECT_EQ(0, ZIRKCFileUnlock(kImageUnlock));
    EXPECT_LT(ZIRKCFileUnlock(kImageUnlock), 0);
}
