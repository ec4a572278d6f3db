// The configuration lock across processes and its nesting inside one process.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_fixture.h"

using platformtest::PlatformTest;

namespace {

constexpr unsigned int kLock = 0x2000005;
constexpr unsigned int kUnlock = 0x2000000;

// A child process that takes the lock, reports on `ready`, and releases it and exits when
// it reads a byte from `go`.
pid_t holder(int ready, int go)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const char ok = ZIRKCFileLock(kLock, 5) == 0 ? 'y' : 'n';
        if (write(ready, &ok, 1) != 1)
            _exit(2);
        char c;
        if (read(go, &c, 1) != 1)
            _exit(3);
        ZIRKCFileUnlock(kUnlock);
        _exit(0);
    }
    return pid;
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
