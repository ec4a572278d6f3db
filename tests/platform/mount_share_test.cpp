// SPDX-License-Identifier: Apache-2.0
// The walk's shared reading of the kernel's mount table, on the real table in a mount
// namespace of the test's own: read once while nothing changes, read again after every
// mount and unmount (whoever made it), and never stale.
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/mount_table.h"
#include "mount_namespace.h"
#include "temp_dir.h"

namespace {

bool listed(const std::string &dir)
{
    bool found = false;
    EXPECT_TRUE(kova::forEachMount([&](const kova::MountEntry &e) {
        found = e.dir == dir;
        return !found;
    }));
    return found;
}

class MountShare : public testsupport::MountNamespaceTest {
protected:
    testsupport::TempDir tmp{"kovashare"};
};

TEST_F(MountShare, ReadOncePerChangeAndNeverStale)
{
    const std::string a = tmp.mkdir("a");
    const std::string b = tmp.mkdir("b");
    const kova::MountTableShare share;
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(listed(b));
    EXPECT_EQ(1u, kova::MountTableShare::reads()) << "a table that did not change is read again";

    ASSERT_EQ(0, mount("share", a.c_str(), "tmpfs", 0, "size=64k"));
    EXPECT_TRUE(listed(a)) << "a mount made meanwhile is missing from the shared copy";
    EXPECT_FALSE(listed(b));
    EXPECT_EQ(2u, kova::MountTableShare::reads());
    {
        // An inner object shares the outer copy.
        const kova::MountTableShare inner;
        EXPECT_TRUE(listed(a));
        EXPECT_EQ(2u, kova::MountTableShare::reads());
    }
    ASSERT_EQ(0, umount2(a.c_str(), MNT_DETACH));
    EXPECT_FALSE(listed(a)) << "an unmount made meanwhile is not seen";
    EXPECT_EQ(3u, kova::MountTableShare::reads());

    // Another table (a fixture) is never taken for the shared one.
    const std::string fixture = tmp.file("fixture");
    FILE *f = fopen(fixture.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("src /only/here tmpfs rw 0 0\n", f);
    fclose(f);
    bool seen = false;
    EXPECT_TRUE(kova::forEachMount(
        [&](const kova::MountEntry &e) {
            seen = e.dir == "/only/here";
            return true;
        },
        fixture.c_str()));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(listed("/only/here"));
}

} // namespace
