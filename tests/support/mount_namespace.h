// SPDX-License-Identifier: Apache-2.0
// Mount namespaces of the tests' own, for tests that mount for real (tmpfs, FUSE): nothing
// they mount or unmount reaches the machine. Needs root; the tests skip without it.
#ifndef KOVA_TESTS_MOUNT_NAMESPACE_H
#define KOVA_TESTS_MOUNT_NAMESPACE_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace testsupport {

// The exit status of a child that found no mount namespace or no tmpfs: the test skips.
constexpr int kNoMountNamespace = 77;

// Moves the whole test process into a private copy of the mount tree, once (before it
// starts a thread: a process with threads may not leave its namespace). True when it is
// root and the kernel allowed it.
inline bool ownMountNamespace()
{
    static const bool isolated = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return isolated;
}

// A fixture base: every test runs in the process's own mount namespace, or is skipped.
class MountNamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ownMountNamespace(); }
    void SetUp() override
    {
        if (!ownMountNamespace())
            GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
};

// Runs `body` in a child with a mount namespace of its own, so that nothing it mounts
// outlives it: the child's exit status (body's result), kNoMountNamespace when the child
// could not have one, -1 when it could not start or did not exit.
inline int inChildMountNamespace(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kNoMountNamespace);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace testsupport

#endif
