// SPDX-License-Identifier: Apache-2.0
// The pinned folder's path "/proc/self/fd/N": written whole or not at all, read back only in
// the form the kernel reads; and the folder above a mount point opened with no link on the
// way, "/" included.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/pinned_folder.h"
#include "temp_dir.h"

namespace {

TEST(ProcFdPathTest, WrittenWholeOrNotAtAll)
{
    char buf[kova::kProcFdPathSize];
    ASSERT_TRUE(kova::pinnedPath(INT_MAX, buf, sizeof buf));
    EXPECT_STREQ("/proc/self/fd/2147483647", buf);
    ASSERT_TRUE(kova::pinnedPath(0, buf, sizeof buf));
    EXPECT_STREQ("/proc/self/fd/0", buf);

    char path[64];
    ASSERT_TRUE(kova::pinnedPath(17, "disc", path, sizeof path));
    EXPECT_STREQ("/proc/self/fd/17/disc", path);
    // Exactly the room for the text and its end, then one byte less: never a cut path.
    const size_t need = sizeof "/proc/self/fd/17/disc";
    EXPECT_TRUE(kova::pinnedPath(17, "disc", path, need));
    EXPECT_FALSE(kova::pinnedPath(17, "disc", path, need - 1));
    EXPECT_STREQ("", path);
    EXPECT_FALSE(kova::pinnedPath(-1, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    EXPECT_FALSE(kova::pinnedPath(3, nullptr, path, sizeof path));
    EXPECT_STREQ("", path);
}

TEST(ProcFdPathTest, ReadOnlyAsTheKernelReadsIt)
{
    struct Case {
        const char *path;
        int fd;
    } cases[] = {
        {"/proc/self/fd/0", 0},
        {"/proc/self/fd/7", 7},
        {"/proc/self/fd/123456789", 123456789},
        {"/proc/self/fd/", -1},
        {"/proc/self/fd/07", -1},         // the kernel has no such name
        {"/proc/self/fd/1234567890", -1}, // more digits than a descriptor has
        {"/proc/self/fd/+7", -1},
        {"/proc/self/fd/-1", -1},
        {"/proc/self/fd/7/", -1},
        {"/proc/self/fd/7/name", -1},
        {"/proc/self/fd/7x", -1},
        {"/proc/self/fdx/7", -1},
        {"/proc/1/fd/7", -1},
        {"proc/self/fd/7", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.fd, kova::procFdNumber(c.path)) << (c.path ? c.path : "(null)");
    // What only looks like a descriptor's path is told apart from any other path.
    EXPECT_TRUE(kova::underProcFd("/proc/self/fd/07"));
    EXPECT_TRUE(kova::underProcFd("/proc/self/fd/"));
    EXPECT_FALSE(kova::underProcFd("/proc/self/fdx/7"));
    EXPECT_FALSE(kova::underProcFd(nullptr));
}

TEST(PinnedParentTest, OpensTheFolderAboveWithNoLinkOnTheWay)
{
    testsupport::TempDir tmp;
    tmp.mkdir("real/disc");
    ASSERT_EQ(0, symlink(tmp.file("real").c_str(), tmp.file("via").c_str()));

    std::string name;
    int fd = kova::openPinnedParent(tmp.file("real/disc"), name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ("disc", name);
    EXPECT_EQ(tmp.file("real"), kova::pinnedRealPath(fd));
    close(fd);

    fd = kova::openPinnedParent("/tmp", name);
    ASSERT_GE(fd, 0) << "the root is a folder above too: " << strerror(errno);
    EXPECT_EQ("tmp", name);
    EXPECT_EQ("/", kova::pinnedRealPath(fd));
    close(fd);

    struct Case {
        const char *what;
        std::string path;
        int error;
    } cases[] = {
        {"a link on the way", tmp.file("via/disc"), ELOOP},
        {"a missing folder", tmp.file("none/disc"), ENOENT},
        {"a final slash", tmp.file("real/disc/"), EINVAL},
        {"a relative path", "real/disc", EINVAL},
        {"the root", "/", EINVAL},
        {"a doubled slash above", tmp.path() + "//real/disc", EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, kova::openPinnedParent(c.path, name)) << c.what;
        EXPECT_EQ(c.error, errno) << c.what;
    }
}

TEST(PinnedParentTest, AFolderRenamedAwayShowsItsNewPath)
{
    testsupport::TempDir tmp;
    tmp.mkdir("a/disc");
    std::string name;
    const int fd = kova::openPinnedParent(tmp.file("a/disc"), name);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, rename(tmp.file("a").c_str(), tmp.file("b").c_str()));
    EXPECT_EQ(tmp.file("b"), kova::pinnedRealPath(fd));
    close(fd);
    EXPECT_EQ("", kova::pinnedRealPath(-1));
}

} // namespace
