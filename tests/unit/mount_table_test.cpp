// SPDX-License-Identifier: Apache-2.0
// The one reader of the kernel's mount table: how a line splits into fields and how its
// escapes decode (one table of good lines, one of bad lines), and the reading of whole
// tables from small fixture files: lines of any length, early stop, and failures.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mount_point.h"
#include "base/mount_table.h"
#include "fake_platform.h"

namespace {

using kova::MountEntry;

TEST(MountLineTest, GoodLinesSplitAndDecode)
{
    struct Case {
        std::string line;
        MountEntry want;
    };
    const Case cases[] = {
        {"/dev/loop0 /volume1/photo/disc iso9660 ro,nosuid 0 0\n",
         {"/dev/loop0", "/volume1/photo/disc", "iso9660", "ro,nosuid"}},
        {"/dev/loop0 /volume1/photo/disc iso9660 ro 0 0", // no end of line
         {"/dev/loop0", "/volume1/photo/disc", "iso9660", "ro"}},
        {"//fs/a\\040b /volume1/x\\040y\\011z\\012w\\134v cifs rw 0 0\n",
         {"//fs/a b", "/volume1/x y\tz\nw\\v", "cifs", "rw"}},
        // Each escape is decoded once: an escaped backslash before "040" is no blank.
        {"s /volume1/a\\134040b t o\n", {"s", "/volume1/a\\040b", "t", "o"}},
        // Runs of blanks and tabs separate; leading ones are skipped; extra fields ignored.
        {"  src \t /dir\t\ttype   opts 0 0 extra\n", {"src", "/dir", "type", "opts"}},
        {"src /dir\n", {"src", "/dir", "", ""}},
        {"src /dir tmpfs\n", {"src", "/dir", "tmpfs", ""}},
        // What is no escape of a byte stays as written: not octal, too short, above 0377,
        // the byte 0, a backslash at the end.
        {"\\x41 /a\\08\\400\\000\\04 t o\\\n", {"\\x41", "/a\\08\\400\\000\\04", "t", "o\\"}},
        // Bytes that are not ASCII pass unchanged.
        {"s /volume1/\xff\xfe\xc3\xa9 t o\n", {"s", "/volume1/\xff\xfe\xc3\xa9", "t", "o"}},
    };
    for (const Case &c : cases) {
        MountEntry got{"old", "old", "old", "old"};
        ASSERT_TRUE(kova::parseMountLine(c.line.data(), c.line.size(), got)) << c.line;
        EXPECT_EQ(c.want.source, got.source) << c.line;
        EXPECT_EQ(c.want.dir, got.dir) << c.line;
        EXPECT_EQ(c.want.type, got.type) << c.line;
        EXPECT_EQ(c.want.options, got.options) << c.line;
    }
}

TEST(MountLineTest, LinesWithoutAFolderOrWithANulAreRefused)
{
    const std::string cases[] = {
        "",
        "\n",
        " \t \n",
        "onlyone\n",
        "  onlyone  \n",
        std::string("src /di\0r t o\n", 14), // the kernel never writes a NUL
    };
    for (const std::string &line : cases) {
        MountEntry got;
        EXPECT_FALSE(kova::parseMountLine(line.data(), line.size(), got)) << line;
    }
    MountEntry got;
    EXPECT_FALSE(kova::parseMountLine(nullptr, 0, got));
}

// Lines of the mount information table: the ID, the device, the mount directory, and type
// and source after the optional fields' "-"; a line that lacks any of them is refused.
TEST(MountInfoLineTest, FieldsUpToTheSourceOrRefused)
{
    const std::string good = "36 35 98:0 / /volume1/x\\040y rw,noatime master:1 shared:7 - cifs "
                             "//fs/a\\040b rw,vers=3.0\n";
    kova::MountInfo info;
    ASSERT_TRUE(kova::parseMountInfoLine(good.data(), good.size(), info));
    EXPECT_EQ(36u, info.id);
    EXPECT_EQ(98u, info.major);
    EXPECT_EQ(0u, info.minor);
    EXPECT_EQ("/volume1/x y", info.dir);
    EXPECT_EQ("cifs", info.type);
    EXPECT_EQ("//fs/a b", info.source);
    const std::string noOptional = "7 1 0:5 / /dev rw - devtmpfs udev rw";
    ASSERT_TRUE(kova::parseMountInfoLine(noOptional.data(), noOptional.size(), info));
    EXPECT_EQ("/dev", info.dir);
    EXPECT_EQ("udev", info.source);

    const std::string bad[] = {
        "",
        "x7 1 0:5 / /dev rw - devtmpfs udev rw",    // an ID that is no number
        "7 1 0-5 / /dev rw - devtmpfs udev rw",     // no major:minor
        "7 1 0:5x / /dev rw - devtmpfs udev rw",    // more after it
        "7 1 0:5 / /dev rw shared:1 devtmpfs udev", // no "-"
        "7 1 0:5 / /dev rw - devtmpfs",             // no source
        std::string("7 1 0:5 / /d\0v rw - devtmpfs udev rw", 36),
    };
    for (const std::string &line : bad)
        EXPECT_FALSE(kova::parseMountInfoLine(line.data(), line.size(), info)) << line;
    EXPECT_FALSE(kova::parseMountInfoLine(nullptr, 0, info));
}

class MountTableReadTest : public fake::Test {
protected:
    // Every entry of the table in `path`, and whether the read succeeded (errno in `error`).
    std::vector<MountEntry> readAll(const std::string &path, bool &ok, int &error)
    {
        std::vector<MountEntry> seen;
        errno = 0;
        ok = kova::forEachMount(
            [&](const MountEntry &e) {
                seen.push_back(e);
                return true;
            },
            path.c_str());
        error = errno;
        return seen;
    }

    fake::TempDir tmp;
};

TEST_F(MountTableReadTest, LinesOfAnyLengthAreReadWhole)
{
    // A tmpfs whose line is over 10,000 characters (its source is 2,500 escaped blanks),
    // one of a MiB, and ordinary entries before, between and after them.
    const std::string blanks(2500, ' ');
    std::string escaped;
    for (size_t i = 0; i < blanks.size(); ++i)
        escaped += "\\040";
    const std::string longLine = escaped + " /volume1/video/long tmpfs rw,relatime 0 0\n";
    ASSERT_GT(longLine.size(), 10000u);
    const std::string mib(1 << 20, 'x');
    const std::string path = tmp.write(
        "mounts", "proc /proc proc rw 0 0\n" + longLine + "/dev/loop1 /volume1/a fuse ro 0 0\n" +
                      "/dev/loop2 /volume1/" + mib + " fuse ro 0 0\n" +
                      "\n" + // a line without a folder is skipped, the rest still read
                      "/dev/loop3 /volume1/b fuse ro 0 0\n");
    bool ok = false;
    int error = 0;
    const std::vector<MountEntry> seen = readAll(path, ok, error);
    ASSERT_TRUE(ok);
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("/proc", seen[0].dir);
    EXPECT_EQ(blanks, seen[1].source);
    EXPECT_EQ("/volume1/video/long", seen[1].dir);
    EXPECT_EQ("tmpfs", seen[1].type);
    EXPECT_EQ("rw,relatime", seen[1].options);
    EXPECT_EQ("/volume1/a", seen[2].dir);
    EXPECT_EQ("/volume1/" + mib, seen[3].dir);
    EXPECT_EQ("/volume1/b", seen[4].dir);
}

TEST_F(MountTableReadTest, VisitStopsTheRead)
{
    const std::string path =
        tmp.write("mounts", "a /one t o 0 0\nb /two t o 0 0\nc /three t o 0 0\n");
    std::vector<std::string> dirs;
    EXPECT_TRUE(kova::forEachMount(
        [&](const MountEntry &e) {
            dirs.push_back(e.dir);
            return e.dir != "/two";
        },
        path.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/one", "/two"}), dirs);
}

TEST_F(MountTableReadTest, TablesThatCannotBeReadFailWithTheirError)
{
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {tmp.file("missing"), ENOENT}, // cannot be opened
        {tmp.mkdir("folder"), EISDIR}, // opens, but the first read fails
    };
    for (const Case &c : cases) {
        bool ok = true;
        int error = 0;
        EXPECT_TRUE(readAll(c.path, ok, error).empty()) << c.path;
        EXPECT_FALSE(ok) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
}

// "Is this folder mounted": the exact directory only, never a prefix of it nor a folder
// inside it; the answer of one reading (MountedDirs) agrees with the single question; a
// mount is listed by its ID wherever it is; a table that cannot be read is told apart from
// a folder that is not listed.
TEST_F(MountTableReadTest, AFolderIsMountedOnlyWhereTheTableListsItExactly)
{
    fake::setMountTable({{"/dev/loop0", "/volume1/photo/disc", "iso9660", "ro", 41},
                         {"//fs/share", "/volume1/x\040y", "cifs", "rw", 57}});
    kova::MountedDirs dirs;
    ASSERT_TRUE(dirs.load());
    const struct {
        const char *dir;
        int mounted;
    } cases[] = {
        {"/volume1/photo/disc", 1},
        {"/volume1/x y", 1}, // as the kernel's escape decodes
        {"/volume1/photo/disc2", 0},
        {"/volume1/photo", 0},
        {"/volume1/photo/disc/sub", 0},
        {"/volume1/photo/disc/", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.mounted, kova::isMountedAt(c.dir)) << c.dir;
        EXPECT_EQ(c.mounted == 1, dirs.has(c.dir)) << c.dir;
    }
    EXPECT_EQ(0, kova::isMountedAt(nullptr));
    EXPECT_EQ(1, kova::isMountIdListed(41));
    EXPECT_EQ(1, kova::isMountIdListed(57));
    EXPECT_EQ(0, kova::isMountIdListed(42));

    fake::setMountTableUnreadable();
    EXPECT_EQ(-1, kova::isMountedAt("/volume1/photo/disc"));
    EXPECT_EQ(-1, kova::isMountIdListed(41));
    EXPECT_FALSE(dirs.load());
    EXPECT_FALSE(dirs.has("/volume1/photo/disc")) << "a failed reading lists nothing";
}

} // namespace
