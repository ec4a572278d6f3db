// SPDX-License-Identifier: Apache-2.0
// The walk's shared reading of the kernel's mount table, on the real table in a mount
// namespace of the test's own: read once while nothing changes, read again (or brought up to
// date by the mounts added) after every mount and unmount, whoever made it, and never stale:
// at each step the same as a reading of the table of its own.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mount_ids.h"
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

// The table as a reading of its own gives it (the share is for kMountTable only).
std::vector<kova::MountEntry> freshTable()
{
    std::vector<kova::MountEntry> table;
    EXPECT_TRUE(kova::forEachMount(
        [&](const kova::MountEntry &e) {
            table.push_back(e);
            return true;
        },
        "/proc/self/mounts"));
    return table;
}

std::vector<kova::MountEntry> sharedTable()
{
    std::vector<kova::MountEntry> table;
    EXPECT_TRUE(kova::forEachMount([&](const kova::MountEntry &e) {
        table.push_back(e);
        return true;
    }));
    return table;
}

std::string text(const std::vector<kova::MountEntry> &table)
{
    std::string out;
    for (const kova::MountEntry &e : table)
        out += "[" + e.source + "] [" + e.dir + "] [" + e.type + "] [" + e.options + "]\n";
    return out;
}

// Whether the kernel lists mounts by ID with every field of a line, so that an added mount
// is not read whole.
bool updatesInPlace()
{
    std::vector<uint64_t> ids;
    kova::MountEntry entry;
    return kova::listMountIds(ids) && !ids.empty() && kova::statMountEntry(ids.back(), entry) == 1;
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
    // An added mount is taken alone where the kernel can tell it, else the table read again.
    const unsigned inPlace = updatesInPlace() ? 1 : 0;
    EXPECT_EQ(inPlace, kova::MountTableShare::updates());
    EXPECT_EQ(2u - inPlace, kova::MountTableShare::reads());
    {
        // An inner object shares the outer copy.
        const kova::MountTableShare inner;
        EXPECT_TRUE(listed(a));
        EXPECT_EQ(2u - inPlace, kova::MountTableShare::reads());
    }
    // A mount that went is not known by its ID any more: the table is read whole.
    ASSERT_EQ(0, umount2(a.c_str(), MNT_DETACH));
    EXPECT_FALSE(listed(a)) << "an unmount made meanwhile is not seen";
    EXPECT_EQ(3u - inPlace, kova::MountTableShare::reads());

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

// Every field of an added mount as the table writes it: odd names, every flag of the line,
// the file system's own options, a bind mount; a remount and a move, which add no mount;
// and a visitor that walks the copy while it is brought up to date.
TEST_F(MountShare, KeptTheSameAsAReadingOfItsOwn)
{
    const kova::MountTableShare share;
    ASSERT_EQ(text(freshTable()), text(sharedTable()));
    struct Case {
        const char *dir;
        const char *source;
        const char *type;
        unsigned long flags;
        const char *data;
    } cases[] = {
        {"plain", "share", "tmpfs", 0, "size=64k"},
        {"a blank\tand a tab", "src with blank", "tmpfs",
         MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_SYNCHRONOUS | MS_DIRSYNC |
             MS_LAZYTIME,
         "mode=0700"},
        {"back\\slash\nline", "s\\x", "tmpfs", MS_STRICTATIME | MS_NODIRATIME | MS_NOSYMFOLLOW,
         nullptr},
        {"owner", "x", "tmpfs", MS_RELATIME, "uid=5,gid=6,size=10k,nr_inodes=7"},
    };
    for (const Case &c : cases) {
        const std::string dir = tmp.mkdir(c.dir);
        ASSERT_EQ(0, mount(c.source, dir.c_str(), c.type, c.flags, c.data)) << c.dir;
        EXPECT_EQ(text(freshTable()), text(sharedTable())) << "after mounting " << c.dir;
    }
    const std::string bound = tmp.mkdir("bound");
    ASSERT_EQ(0, mount(tmp.file("plain").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, mount(nullptr, bound.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    EXPECT_EQ(text(freshTable()), text(sharedTable())) << "after a bind mount made read-only";
    ASSERT_EQ(0, mount(nullptr, tmp.file("owner").c_str(), nullptr, MS_REMOUNT, "size=20k"));
    EXPECT_EQ(text(freshTable()), text(sharedTable())) << "after a change of options";
    const std::string moved = tmp.mkdir("moved");
    ASSERT_EQ(0, mount(tmp.file("owner").c_str(), moved.c_str(), nullptr, MS_MOVE, nullptr));
    EXPECT_EQ(text(freshTable()), text(sharedTable())) << "after a move";
    if (updatesInPlace()) {
        EXPECT_EQ(4u + 1u, kova::MountTableShare::updates()) << "added mounts read whole";
    }

    // A visitor walks the copy it started with to its end, while a check inside it sees the
    // mount made meanwhile.
    const std::string late = tmp.mkdir("late");
    const size_t before = sharedTable().size();
    size_t visited = 0;
    bool seenInside = false;
    EXPECT_TRUE(kova::forEachMount([&](const kova::MountEntry &) {
        if (++visited == 1) {
            EXPECT_EQ(0, mount("late", late.c_str(), "tmpfs", 0, nullptr));
            seenInside = listed(late);
        }
        return true;
    }));
    EXPECT_TRUE(seenInside);
    EXPECT_EQ(before, visited);
    EXPECT_EQ(text(freshTable()), text(sharedTable()));
}

// A move made at the same time as a mount (between two checks) is not told by the IDs; once
// the copy is a second old it is read whole, and the move is seen, with no change after it.
TEST_F(MountShare, AMoveBesideAMountIsSeenWithinASecond)
{
    const std::string a = tmp.mkdir("a");
    const std::string b = tmp.mkdir("b");
    const std::string c = tmp.mkdir("c");
    const std::string d = tmp.mkdir("d");
    ASSERT_EQ(0, mount("a", a.c_str(), "tmpfs", 0, nullptr));
    const kova::MountTableShare share;
    ASSERT_TRUE(listed(a));
    ASSERT_EQ(0, mount(a.c_str(), b.c_str(), nullptr, MS_MOVE, nullptr));
    ASSERT_EQ(0, mount("c", c.c_str(), "tmpfs", 0, nullptr));
    EXPECT_TRUE(listed(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(listed(a)) << "a move is still not seen a second later";
    EXPECT_TRUE(listed(b));
    EXPECT_EQ(text(freshTable()), text(sharedTable()));
    // Read whole, the copy is not read again while nothing changes, and takes a mount alone.
    const unsigned reads = kova::MountTableShare::reads();
    EXPECT_TRUE(listed(b));
    ASSERT_EQ(0, mount("d", d.c_str(), "tmpfs", 0, nullptr));
    EXPECT_TRUE(listed(d));
    EXPECT_EQ(reads + (updatesInPlace() ? 0 : 1), kova::MountTableShare::reads());
    EXPECT_EQ(text(freshTable()), text(sharedTable()));
}

// More mounts than one listing call takes: the IDs go on after the last one, each once, and
// as many as the table has lines.
TEST_F(MountShare, ListsMountsBeyondOneBatch)
{
    std::vector<uint64_t> ids;
    if (!kova::listMountIds(ids))
        GTEST_SKIP() << "this kernel does not list mounts by ID";
    const std::string many = tmp.mkdir("many");
    ASSERT_EQ(0, mount("many", many.c_str(), "tmpfs", 0, nullptr));
    for (int i = 0; i < 1100; ++i) {
        const std::string dir = tmp.mkdir("many/" + std::to_string(i));
        ASSERT_EQ(0, mount("m", dir.c_str(), "tmpfs", 0, "size=4k")) << dir;
    }
    ASSERT_TRUE(kova::listMountIds(ids));
    EXPECT_EQ(freshTable().size(), ids.size());
    for (size_t i = 1; i < ids.size(); ++i)
        ASSERT_LT(ids[i - 1], ids[i]) << "not ascending, or listed twice, at " << i;
    ASSERT_EQ(0, umount2(many.c_str(), MNT_DETACH));
}

} // namespace
