// SPDX-License-Identifier: Apache-2.0
// Section: attribute storage, the type and status text forms, the typed views, the mounted
// test against a fixture mount table, copying and the diagnostic dump.
#include "section.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "kova_platform.h"

namespace {

// Each test starts with a section that has a name and a table but no attributes. The name alone
// gives no mount point, so getKey() stays null until a test stores one.
class SectionTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // section whose table was not made.
        ASSERT_EQ(0, sec.initSection("/volume1/video/disc"));
    }
    Section sec;
};

// Lists given back to the platform (a release of null does not count).
int listsReleased()
{
    // The count covers every recorded call so far, not just the latest operation. A test that
    // checks several operations in turn has to take the difference, as the copy failure test does.
    int n = 0;
    for (const auto &args : fake::callArgs("ZIRKCSzListFree"))
        if (args.at(0) != "(null)")
            ++n;
    return n;
}

// Captures what a call writes to standard error.
template <typename F> std::string stderrOf(F f)
{
    // The capture is process-wide and gtest allows one at a time, so calls to this helper must not
    // be nested, and f has to return normally for the capture to be closed.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST_F(SectionTest, StoresReplacesAndReadsAttributes)
{
    EXPECT_STREQ("/volume1/video/disc", sec.getSecName());
    ASSERT_NE(nullptr, sec.getDatas());
    // A missing attribute reads as null, while one stored as an empty text reads as "". Callers
    // can tell the two apart, and the checks below hold both cases.
    EXPECT_EQ(nullptr, sec.getAttr("source"));
    EXPECT_EQ(0, sec.setAttr("source", "/volume1/iso/a.iso"));
    EXPECT_EQ(0, sec.setAttr("advance options", ""));
    EXPECT_EQ(0, sec.setAttr("source", "/volume1/iso/b.iso"));
    EXPECT_STREQ("/volume1/iso/b.iso", sec.getAttr("source"));
    EXPECT_STREQ("", sec.getAttr("advance options"));
    // The key comes from the "mount point" attribute, not from the section name, which has been
    // set since SetUp. It appears once that attribute is stored.
    EXPECT_EQ(nullptr, sec.getKey());
    EXPECT_EQ(0, sec.setAttr("mount point", "/volume1/video/disc"));
    EXPECT_STREQ("/volume1/video/disc", sec.getKey());
    EXPECT_EQ(nullptr, sec.getAttr(nullptr));
}

TEST_F(SectionTest, StatusTexts)
{
    struct Case {
        const char *text; // null: no "status" at all
        _mount_status_ status;
    };
    // The match is on the whole text and is case-sensitive: "Connected" and "connected " with a
    // final blank both read as a failed mount. An unknown, empty or absent status gives the same
    // result, so a damaged entry does not pass for a connected one.
    const Case cases[] = {
        {"connected", MOUNT_STATUS_CONNECTED},
        {"disconnected", MOUNT_STATUS_DISCONNECTED},
        {"fail_reach_limit", MOUNT_STATUS_FAIL_REACH_LIMIT},
        {"fail", MOUNT_STATUS_FAIL},
        {"Connected", MOUNT_STATUS_FAIL},
        {"connected ", MOUNT_STATUS_FAIL},
        {"", MOUNT_STATUS_FAIL},
        {nullptr, MOUNT_STATUS_FAIL},
    };
    for (const Case &c : cases) {
        // A fresh section for each row makes the null row really lack the attribute; a shared one
        // would still hold the text of the row before.
        Section s;
        ASSERT_EQ(0, s.initSection("x"));
        if (c.text != nullptr) {
            ASSERT_EQ(0, s.setAttr("status", c.text));
            EXPECT_EQ(c.status, Section::status2mntStatus(c.text)) << c.text;
        }
        EXPECT_EQ(c.status, s.getStatus()) << (c.text ? c.text : "(absent)");
    }

    struct Write {
        // Held as int so that the table can also carry plain numbers such as 7 and -2, which must
        // be written as "fail" and not as some other text.
        int status;
        const char *text;
    };
    const Write writes[] = {
        {MOUNT_STATUS_CONNECTED, "connected"},
        {MOUNT_STATUS_DISCONNECTED, "disconnected"},
        {MOUNT_STATUS_FAIL_REACH_LIMIT, "fail_reach_limit"},
        {MOUNT_STATUS_FAIL, "fail"},
        {7, "fail"},
        {-2, "fail"},
    };
    for (const Write &w : writes) {
        ASSERT_EQ(0, sec.setStatus(static_cast<_mount_status_>(w.status)));
        EXPECT_STREQ(w.text, sec.getAttr("status")) << w.status;
    }
}

TEST_F(SectionTest, TypeTextsAndSelectors)
{
    struct Case {
        const char *text; // null: no "type"
        _mount_type_ type;
        int remote;
        int all, allRemote, iso, nfs, cifs, unknown; // isBelongType of 5, 4, 0, 1, 2, -1
    };
    // An unrecognised type is selected by "all" and by "unknown" but not by "all remote". For
    // "nfs" the selectors 5, 4 and 1 answer 1 and the rest 0; for "smb" only 5 and -1 do. Type
    // texts are case-sensitive too, so "ISO" is not an iso.
    const Case cases[] = {
        {"iso", MOUNT_TYPE_ISO, 0, 1, 0, 1, 0, 0, 0},
        {"nfs", MOUNT_TYPE_NFS, 1, 1, 1, 0, 1, 0, 0},
        {"cifs", MOUNT_TYPE_CIFS, 1, 1, 1, 0, 0, 1, 0},
        {"ISO", MOUNT_TYPE_UNKNOWN, 0, 1, 0, 0, 0, 0, 1},
        {"smb", MOUNT_TYPE_UNKNOWN, 0, 1, 0, 0, 0, 0, 1},
        {"", MOUNT_TYPE_UNKNOWN, 0, 1, 0, 0, 0, 0, 1},
        {nullptr, MOUNT_TYPE_UNKNOWN, 0, 1, 0, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        const std::string label = c.text ? c.text : "(absent)";
        Section s;
        ASSERT_EQ(0, s.initSection("x"));
        if (c.text != nullptr) {
            ASSERT_EQ(0, s.setAttr("type", c.text));
            EXPECT_EQ(c.type, Section::type2mntType(c.text)) << label;
        }
        EXPECT_EQ(c.type, s.getType()) << label;
        EXPECT_EQ(c.remote, s.isRemoteType()) << label;
        EXPECT_EQ(c.all, s.isBelongType(MOUNT_TYPE_ALL)) << label;
        EXPECT_EQ(c.allRemote, s.isBelongType(MOUNT_TYPE_ALL_REMOTE)) << label;
        EXPECT_EQ(c.iso, s.isBelongType(MOUNT_TYPE_ISO)) << label;
        EXPECT_EQ(c.nfs, s.isBelongType(MOUNT_TYPE_NFS)) << label;
        EXPECT_EQ(c.cifs, s.isBelongType(MOUNT_TYPE_CIFS)) << label;
        EXPECT_EQ(c.unknown, s.isBelongType(MOUNT_TYPE_UNKNOWN)) << label;
    }
}

TEST_F(SectionTest, SelectorAllDoesNotReadTheType)
{
    // The count is compared before and after the call, so lookups made earlier do not matter. An
    // equal count shows that the "all" selector is answered without looking up the type.
    const int before = fake::callCount("ZIRKCSzHashGetValue");
    EXPECT_EQ(1, sec.isBelongType(MOUNT_TYPE_ALL));
    EXPECT_EQ(before, fake::callCount("ZIRKCSzHashGetValue"));
}

TEST_F(SectionTest, SetMountPointDropsOneFinalSlash)
{
    struct Case {
        const char *path;
        const char *stored;
    };
    // Exactly one slash is cut and nothing else is normalised: "dir//" keeps one slash, and
    // doubled slashes or dot parts inside the path stay as they are. The root "/" therefore
    // becomes an empty text.
    const Case cases[] = {
        {"/volume1/share/dir/", "/volume1/share/dir"},
        {"/volume1/share/dir//", "/volume1/share/dir/"},
        {"/volume1/share/dir", "/volume1/share/dir"},
        {"/", ""},
        {"", ""},
        {"/volume1//a/./../b", "/volume1//a/./../b"},
        {"relative/dir/", "relative/dir"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, sec.setMountPoint(c.path)) << c.path;
        // The section name and the "mount point" attribute must move together, so both are checked
        // after each change.
        EXPECT_STREQ(c.stored, sec.getSecName()) << c.path;
        EXPECT_STREQ(c.stored, sec.getKey()) << c.path;
    }
}

TEST_F(SectionTest, SetMountPointOfNullFailsWithoutErrorCode)
{
    // Cleared first, so that a zero afterwards proves the refused call set no code of its own. A
    // caller cannot learn the reason for this failure from the error code.
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, sec.setMountPoint(nullptr));
    EXPECT_EQ(0, ZIRKCErrGet());
    EXPECT_STREQ("/volume1/video/disc", sec.getSecName());
}

TEST_F(SectionTest, SetMountPointThatCannotBeStoredChangesNeitherNameNorKey)
{
    ASSERT_EQ(0, sec.setMountPoint("/volume1/video/disc"));
    // Armed after the first mount point is stored, so it hits the second store. The name must not
    // run ahead of the attribute: if the store fails, both still show the old path.
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(-1, sec.setMountPoint("/volume1/video/other"));
    EXPECT_EQ(ZIRKC_ERR_NO_MEMORY, ZIRKCErrGet());
    EXPECT_STREQ("/volume1/video/disc", sec.getSecName());
    EXPECT_STREQ("/volume1/video/disc", sec.getKey());
}

TEST_F(SectionTest, AutoMountIsYesInAnyCase)
{
    struct Case {
        const char *text;
        int expected;
    };
    // Case is ignored but the whole value has to match, so "yes " with a final blank counts as no,
    // as do "true" and an absent attribute.
    const Case cases[] = {{"yes", 1},  {"YES", 1},  {"yEs", 1}, {"no", 0},
                          {"true", 0}, {"yes ", 0}, {"", 0},    {nullptr, 0}};
    for (const Case &c : cases) {
        Section s;
        ASSERT_EQ(0, s.initSection("x"));
        if (c.text) {
            ASSERT_EQ(0, s.setAttr("auto mount", c.text));
        }
        EXPECT_EQ(c.expected, s.isAutoMount()) << (c.text ? c.text : "(absent)");
    }
}

TEST_F(SectionTest, DateIsWrittenAndReadAsSignedDecimal)
{
    // An absent date reads as -1, whereas a stored text without a number reads as 0, as the table
    // further down shows.
    EXPECT_EQ(-1, sec.getDate());

    // The last value is the largest signed 64-bit number, so the test needs a platform where long
    // has 64 bits. It would show any narrowing on the way to text and back.
    const long written[] = {0, -5, 1700000000L, 9223372036854775807L};
    const char *texts[] = {"0", "-5", "1700000000", "9223372036854775807"};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(0, sec.setDate(written[i]));
        EXPECT_STREQ(texts[i], sec.getAttr("date"));
        EXPECT_EQ(written[i], sec.getDate());
    }

    struct Read {
        const char *text;
        long value;
    };
    // Reading skips leading blanks, accepts a sign and stops at the first character that is not a
    // digit, so "12 34" gives 12. Leading zeros do not switch to octal: "-0012" is -12, not -10.
    const Read reads[] = {{"abc", 0}, {"", 0},        {"123abc", 123}, {"  42", 42},
                          {"+7", 7},  {"-0012", -12}, {"12 34", 12}};
    for (const Read &r : reads) {
        ASSERT_EQ(0, sec.setAttr("date", r.text));
        EXPECT_EQ(r.value, sec.getDate()) << '"' << r.text << '"';
    }
}

TEST_F(SectionTest, TimeStampUsesTheClock)
{
    fake::setTime(1234567890);
    ASSERT_EQ(0, sec.setTimeStamp());
    EXPECT_STREQ("1234567890", sec.getAttr("date"));

    // The value -1 is how time() reports failure. The stamp must then fail and leave the earlier
    // date in place instead of storing "-1".
    fake::setTime(static_cast<time_t>(-1));
    EXPECT_EQ(-1, sec.setTimeStamp());
    EXPECT_STREQ("1234567890", sec.getAttr("date"));
}

TEST_F(SectionTest, MountedOnlyForAnExactMountDirectory)
{
    ASSERT_EQ(0, sec.setMountPoint("/volume1/share/dir"));
    struct Case {
        std::vector<fake::MountEntry> table;
        int mounted;
        const char *label;
    };
    // Directories are compared as whole texts. A prefix match would wrongly accept
    // "/volume1/share/dir2" or the parent, and a final slash in the table is enough to make the
    // paths differ. The search also has to go past entries that do not match, and the file system
    // type plays no part.
    const Case cases[] = {
        {{}, 0, "empty table"},
        {{{"/dev/loop1", "/volume1/share/dir2", "udf"}}, 0, "longer path"},
        {{{"/dev/loop1", "/volume1/share", "udf"}}, 0, "parent"},
        {{{"/dev/loop1", "/volume1/share/dir/", "udf"}}, 0, "with final slash"},
        {{{"/dev/sda1", "/", "ext4"},
          {"/dev/loop1", "/volume1/share/dir2", "udf"},
          {"/dev/loop2", "/volume1/share/dir", "iso9660"}},
         1,
         "after others"},
        {{{"//srv/s", "/volume1/share/dir", "cifs"}}, 1, "remote"},
    };
    for (const Case &c : cases) {
        fake::setMountTable(c.table);
        EXPECT_EQ(c.mounted, sec.isMounted()) << c.label;
    }
}

TEST_F(SectionTest, MountedCompareDecodedDirectories)
{
    // Mount tables write blanks and tabs as octal escapes such as \040, so the stored path matches
    // only once the table's directory has been decoded.
    ASSERT_EQ(0, sec.setMountPoint("/volume1/my share/a\tb"));
    fake::setMountTable({{"/dev/loop3", "/volume1/my share/a\tb", "udf"}});
    EXPECT_EQ(1, sec.isMounted());

    // A long path of blanks makes a table line four times its length once escaped.
    const std::string longDir = "/volume1/share/" + std::string(3000, ' ');
    // The path has 15 + 3000 characters and its blanks alone take 12000 once escaped. A line cut
    // short by a small buffer would no longer match.
    ASSERT_EQ(0, sec.setMountPoint(longDir.c_str()));
    fake::setMountTable({{"/dev/loop4", longDir, "udf"}});
    EXPECT_EQ(1, sec.isMounted());
}

TEST_F(SectionTest, NotMountedWithoutMountPointOrTable)
{
    // The table already lists a directory equal to the section name, so the 0 below shows that the
    // name is not used in place of a missing mount point.
    fake::setMountTable({{"/dev/loop1", "/volume1/video/disc", "udf"}});
    EXPECT_EQ(0, sec.isMounted()); // no "mount point" yet
    EXPECT_EQ(0, fake::callCount("setmntent"));

    ASSERT_EQ(0, sec.setMountPoint("/volume1/video/disc"));
    EXPECT_EQ(1, sec.isMounted());
    // A table that cannot be read gives 0, the same answer as "not mounted"; callers get no
    // separate error value from isMounted().
    fake::setMountTableUnreadable();
    EXPECT_EQ(0, sec.isMounted());
}

TEST_F(SectionTest, CopyOverwritesSharedKeysAndKeepsTheRest)
{
    ASSERT_EQ(0, sec.setAttr("type", "cifs"));
    ASSERT_EQ(0, sec.setAttr("status", "connected"));
    ASSERT_EQ(0, sec.setAttr("source", "//srv/share"));

    Section target;
    ASSERT_EQ(0, target.initSection("/volume1/other"));
    ASSERT_EQ(0, target.setAttr("status", "fail"));
    ASSERT_EQ(0, target.setAttr("charset", "utf8"));

    // The target keeps its own name and the keys that the source lacks, here "charset". For a key
    // both have, "status", the source's value wins.
    ASSERT_EQ(0, sec.copyTo(target));
    EXPECT_STREQ("/volume1/other", target.getSecName());
    EXPECT_STREQ("connected", target.getAttr("status"));
    EXPECT_STREQ("utf8", target.getAttr("charset"));
    EXPECT_STREQ("cifs", target.getAttr("type"));
    EXPECT_STREQ("//srv/share", target.getAttr("source"));
    // The copy owns its texts: changing the source leaves the target as it was.
    ASSERT_EQ(0, sec.setAttr("source", "//srv/changed"));
    EXPECT_STREQ("//srv/share", target.getAttr("source"));
    EXPECT_EQ(1, listsReleased());
}

TEST_F(SectionTest, CopyOfEmptySectionChangesNothing)
{
    Section target;
    ASSERT_EQ(0, target.initSection("t"));
    ASSERT_EQ(0, target.setAttr("charset", "utf8"));
    EXPECT_EQ(0, sec.copyTo(target));
    EXPECT_STREQ("utf8", target.getAttr("charset"));
    // Copying a section onto itself is accepted as well, here with no attributes in it.
    EXPECT_EQ(0, sec.copyTo(sec));
}

TEST_F(SectionTest, CopyFailuresReleaseTheList)
{
    ASSERT_EQ(0, sec.setAttr("a", "1"));
    ASSERT_EQ(0, sec.setAttr("b", "2"));
    ASSERT_EQ(0, sec.setAttr("c", "3"));

    struct Case {
        const char *fn;
        int nth;
        int lists;  // lists made by the copy, each to be released
        int copied; // keys that reached the target
        int code;   // the error code left for the caller
    };
    // With keys a, b and c, a failure at the third store leaves a and b in the target: a failed
    // copy is not rolled back. When the list itself cannot be made there is nothing to release.
    // The last row fails the read of b, so only a arrives, and the code the caller sees is the bad
    // argument one, not the injected one.
    const Case cases[] = {
        {"ZIRKCSzListAlloc", 1, 0, 0, ZIRKC_ERR_NO_MEMORY},
        {"ZIRKCSzHashEnumKey", 1, 1, 0, ZIRKC_ERR_NO_MEMORY},
        {"ZIRKCSzHashSetValue", 1, 1, 0, ZIRKC_ERR_NO_MEMORY},
        {"ZIRKCSzHashSetValue", 3, 1, 2, ZIRKC_ERR_NO_MEMORY},
        // a value that cannot be read is not stored as anything
        {"ZIRKCSzHashGetValue", 2, 1, 1, ZIRKC_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        Section target;
        ASSERT_EQ(0, target.initSection("t"));
        // Earlier rows have released lists too, so each row is judged by the difference from this
        // count.
        const int released = listsReleased();
        // The nth call is counted from here: the three stores that filled the source do not use it
        // up. Arming after the target's initSection also keeps that call out of the count.
        fake::failCall(c.fn, ZIRKC_ERR_NO_MEMORY, c.nth);
        EXPECT_EQ(-1, sec.copyTo(target)) << c.fn << " " << c.nth;
        EXPECT_EQ(c.code, ZIRKCErrGet()) << c.fn << " " << c.nth;
        EXPECT_EQ(c.lists, listsReleased() - released) << c.fn << " " << c.nth;
        const char *keys[] = {"a", "b", "c"};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(k < c.copied, target.getAttr(keys[k]) != nullptr)
                << c.fn << " " << c.nth << " key " << keys[k];
    }
}

TEST_F(SectionTest, DumpWritesNameThenPairsInTableOrder)
{
    ASSERT_EQ(0, sec.setAttr("type", "iso"));
    ASSERT_EQ(0, sec.setAttr("status", "connected"));
    // Pairs come out in the order they were stored: "type" before "status", which is not
    // alphabetical.
    EXPECT_EQ("[/volume1/video/disc]\ntype=iso\nstatus=connected\n", stderrOf([&] { sec.dump(); }));

    Section empty;
    ASSERT_EQ(0, empty.initSection("/volume1/empty"));
    EXPECT_EQ("[/volume1/empty]\n", stderrOf([&] { empty.dump(); }));
}

TEST_F(SectionTest, DumpWritesNothingWhenKeysCannotBeListed)
{
    ASSERT_EQ(0, sec.setAttr("type", "iso"));
    // Not even the name line appears, so the keys have to be listed before anything is written. In
    // the first round no list exists; in the second one does and must still be released.
    for (const char *fn : {"ZIRKCSzListAlloc", "ZIRKCSzHashEnumKey"}) {
        fake::failCall(fn, ZIRKC_ERR_NO_MEMORY);
        EXPECT_EQ("", stderrOf([&] { sec.dump(); })) << fn;
    }
    EXPECT_EQ(1, listsReleased()); // the list whose keys could not be listed
}

TEST_F(SectionTest, StoreFailureKeepsTheOldValue)
{
    ASSERT_EQ(0, sec.setAttr("status", "connected"));
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    // The failed store must not remove the old value first: the status still reads as connected,
    // and the platform's error code reaches the caller.
    EXPECT_EQ(-1, sec.setStatus(MOUNT_STATUS_DISCONNECTED));
    EXPECT_EQ(ZIRKC_ERR_NO_MEMORY, ZIRKCErrGet());
    EXPECT_EQ(MOUNT_STATUS_CONNECTED, sec.getStatus());
}

// ---- initialisation ---------------------------------------------------------------------

TEST(SectionInit, NullNameIsRefused)
{
    // These tests use no fixture, so they reset the fake platform themselves. The call counts
    // below are absolute and would otherwise include calls from earlier tests.
    fake::reset();
    Section s;
    EXPECT_EQ(-1, s.initSection(nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(nullptr, s.getDatas());
    // The null name is refused before a table is requested, so nothing has to be released.
    EXPECT_EQ(0, fake::callCount("ZIRKCSzHashAlloc"));
}

TEST(SectionInit, TableAllocationFailure)
{
    fake::reset();
    fake::failCall("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    Section s;
    EXPECT_EQ(-1, s.initSection("general"));
    EXPECT_EQ(ZIRKC_ERR_NO_MEMORY, ZIRKCErrGet());
    EXPECT_EQ(nullptr, s.getDatas());
    // The recorded arguments are texts, hence "1024" in quotes; the section asks for its table
    // with this single argument.
    EXPECT_EQ((std::vector<std::string>{"1024"}), fake::callArgs("ZIRKCSzHashAlloc").at(0));
}

TEST(SectionInit, SecondInitReleasesTheFirstTable)
{
    fake::reset();
    {
        // The inner block ends the section's life before the counts are read. One release comes
        // from the second initSection and one from the destructor, which makes two for two tables.
        Section s;
        ASSERT_EQ(0, s.initSection("a"));
        ASSERT_EQ(0, s.setAttr("k", "v"));
        ASSERT_EQ(0, s.initSection("b"));
        EXPECT_STREQ("b", s.getSecName());
        EXPECT_EQ(nullptr, s.getAttr("k"));
    }
    EXPECT_EQ(2, fake::callCount("ZIRKCSzHashAlloc"));
    EXPECT_EQ(2, fake::callCount("ZIRKCSzHashFree"));
}

TEST(SectionInit, WithoutTableReadsNothingAndStoresNothing)
{
    fake::reset();
    // Without initSection there is no table. Reads then fall back to the same values as for absent
    // attributes, while writes fail with an error code.
    Section s;
    EXPECT_STREQ("", s.getSecName());
    EXPECT_EQ(nullptr, s.getDatas());
    EXPECT_EQ(nullptr, s.getAttr("type"));
    EXPECT_EQ(nullptr, s.getKey());
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, s.getType());
    EXPECT_EQ(MOUNT_STATUS_FAIL, s.getStatus());
    EXPECT_EQ(-1, s.getDate());
    EXPECT_EQ(0, s.isAutoMount());
    EXPECT_EQ(0, s.isMounted());

    EXPECT_EQ(-1, s.setAttr("type", "iso"));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(-1, s.setStatus(MOUNT_STATUS_CONNECTED));
    EXPECT_EQ(-1, s.setDate(5));
    EXPECT_EQ(-1, s.setMountPoint("/volume1/a"));

    Section target;
    ASSERT_EQ(0, target.initSection("t"));
    // A source without a table counts as empty, so the copy succeeds and leaves the target alone.
    EXPECT_EQ(0, s.copyTo(target));
    EXPECT_EQ("[]\n", stderrOf([&] { s.dump(); })) << "a refused mount point names nothing";
    // The refused writes stop before they reach the platform, and the copy stores nothing either.
    EXPECT_EQ(0, fake::callCount("ZIRKCSzHashSetValue"));
}

class SectionFileTest : public fake::Test {
protected:
    // gtest builds a new fixture object for each test, so each one gets its own directory object.
    fake::TempDir dir;
};

TEST_F(SectionFileTest, ReadsOneSectionOfAFile)
{
    const std::string path = dir.write("mount.conf", "[general]\n"
                                                     "iso admin only=yes\n"
                                                     "[/volume1/video/disc]\n"
                                                     "mount point=/volume1/video/disc\n"
                                                     "type=iso\n");
    Section s;
    // This form takes the file first and the section second, and the section name becomes the name
    // of the object.
    ASSERT_EQ(0, s.initSection(path.c_str(), "/volume1/video/disc"));
    EXPECT_STREQ("/volume1/video/disc", s.getSecName());
    EXPECT_STREQ("/volume1/video/disc", s.getKey());
    EXPECT_EQ(MOUNT_TYPE_ISO, s.getType());
    // Keys of the other sections in the file must not leak into this one.
    EXPECT_EQ(nullptr, s.getAttr("iso admin only"));

    // Redirects the fixed system path to the temporary file, so the test can open it by its usual
    // name.
    fake::mapPath("/usr/kova/etc/mount.conf", path);
    Section general;
    ASSERT_EQ(0, general.initSection("/usr/kova/etc/mount.conf", "general"));
    EXPECT_STREQ("yes", general.getAttr("iso admin only"));
}

TEST_F(SectionFileTest, ReadFailures)
{
    const std::string path = dir.write("mount.conf", "[general]\niso admin only=no\n");
    {
        Section s;
        // Either null argument is refused before the object changes: even with a valid section
        // name given, the name stays empty and no table is made.
        EXPECT_EQ(-1, s.initSection(nullptr, "general"));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_EQ(-1, s.initSection(path.c_str(), nullptr));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_STREQ("", s.getSecName());
        EXPECT_EQ(nullptr, s.getDatas());
    }
    {
        Section s;
        // The name and the table are set up before the file is read, so both remain after this
        // failure. A non-null getDatas() therefore does not prove that the load worked; the return
        // value does.
        EXPECT_EQ(-1, s.initSection(dir.file("missing.conf").c_str(), "general"));
        EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
        EXPECT_STREQ("general", s.getSecName());
        EXPECT_NE(nullptr, s.getDatas()); // the table stays with the section
    }
    {
        Section s;
        // The file opens but lacks the section, which gives a different code from a file that
        // cannot be opened.
        EXPECT_EQ(-1, s.initSection(path.c_str(), "/volume1/none"));
        EXPECT_EQ(ZIRKC_ERR_NOT_FOUND, ZIRKCErrGet());
    }
    {
        Section s;
        // An unchanged read count shows that the table comes first: if it cannot be allocated, the
        // file is not read at all.
        const int reads = fake::callCount("ZIRKCFileGetSection");
        fake::failCall("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
        EXPECT_EQ(-1, s.initSection(path.c_str(), "general"));
        EXPECT_EQ(reads, fake::callCount("ZIRKCFileGetSection"));
    }
}

} // namespace
