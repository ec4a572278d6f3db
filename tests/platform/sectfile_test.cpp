// SPDX-License-Identifier: Apache-2.0
// Sectioned files through the C interface: round trips of hostile names, keys and values,
// refusal of malformed files with the file and line reported, and the parse cache.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "impl/sectfile.h"
#include "platform_fixture.h"

using platformtest::PlatformTest;
using platformtest::readFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// A section as a test expects to get it back. Pairs are compared as a vector with what pairsOf
// returns, so their order counts and a key may stand only once: the table would fold a repeated
// key into one entry and the comparison would fail.
struct Section {
    std::string name;
    Pairs pairs;
};

// Gives a string of 255 bytes. 0 is left out because the interface takes NUL-terminated strings
// and would end the text there.
std::string allBytes()
{
    std::string s;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 1; c < 256; ++c)
        s.push_back(static_cast<char>(c));
    return s;
}

// Writes the sections with ZIRKCFileAddSection.
void append(const std::string &file, const Section &section)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    // A failed ASSERT returns from this helper only; the test that called it goes on and fails
    // later, on what it reads back.
    ASSERT_NE(nullptr, hash);
    for (const auto &p : section.pairs)
        ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, p.first.c_str(), p.second.c_str()));
    EXPECT_EQ(0, ZIRKCFileAddSection(file.c_str(), section.name.c_str(), hash, 0));
    ZIRKCSzHashFree(hash);
}

// Lists the section names in file order, a repeated name once for each header. The loop runs to
// the list's own count and not to the call's result, so a refused file, whose result is negative,
// gives no bad index; callers that test a refusal look at rc.
std::vector<std::string> names(const std::string &file, int *rc = nullptr)
{
    ZIRKCSzList *list = ZIRKCSzListAlloc(1024);
    const int n = ZIRKCFileEnumSection(file.c_str(), &list);
    if (rc)
        *rc = n;
    std::vector<std::string> out;
    for (int i = 0; i < list->iCount; ++i)
        out.emplace_back(ZIRKCSzListGet(list, i));
    ZIRKCSzListFree(list);
    return out;
}

// The pairs of the first section `name`, in the table's order; rc is the call's result.
Pairs pairsOf(const std::string &file, const std::string &name, int *rc = nullptr)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    // When several sections bear the name, the last one is given and nothing is merged: with "[s]
    // a=1 a=2", "[t]", "[s] b=3", asking for "s" gives b=3 alone.
    const int n = ZIRKCFileGetSection(file.c_str(), name.c_str(), &hash);
    if (rc)
        *rc = n;
    Pairs out;
    ZIRKCSzList *keys = ZIRKCSzListAlloc(1024);
    // Going through the table's keys gives each key once with its last value, even where the file
    // repeats it.
    ZIRKCSzHashEnumKey(hash, &keys);
    for (int i = 0; i < keys->iCount; ++i) {
        const char *k = ZIRKCSzListGet(keys, i);
        out.emplace_back(k, ZIRKCSzHashGetValue(hash, k));
    }
    ZIRKCSzListFree(keys);
    ZIRKCSzHashFree(hash);
    return out;
}

} // namespace

// Setting "b" again changes its value but not its place, so b, a, b, c enumerate as b, a, c with
// "b" holding "3".
TEST(StringTable, KeepsFirstInsertionOrderAndReplacesEqualKeys)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    ASSERT_NE(nullptr, hash);
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, "b", "1"));
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, "a", "2"));
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, "b", "3"));
    std::string key = "c";
    std::string value = "4";
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, key.c_str(), value.c_str()));
    key[0] = 'x'; // the table holds copies
    value[0] = 'y';
    EXPECT_STREQ("3", ZIRKCSzHashGetValue(hash, "b"));
    EXPECT_STREQ("4", ZIRKCSzHashGetValue(hash, "c"));
    EXPECT_EQ(nullptr, ZIRKCSzHashGetValue(hash, "x"));
    // A null key is refused with a negative result and an error code, and the enumeration below
    // shows that it added nothing.
    EXPECT_LT(ZIRKCSzHashSetValue(&hash, nullptr, "v"), 0);
    EXPECT_EQ(0x0D00, ZIRKCErrGet());

    ZIRKCSzList *list = ZIRKCSzListAlloc(1024);
    ASSERT_EQ(3, ZIRKCSzHashEnumKey(hash, &list));
    ASSERT_EQ(3, list->iCount);
    EXPECT_STREQ("b", ZIRKCSzListGet(list, 0));
    EXPECT_STREQ("a", ZIRKCSzListGet(list, 1));
    EXPECT_STREQ("c", ZIRKCSzListGet(list, 2));
    // Index 3 equals the count, one past the last entry; an index out of range on either side
    // gives null.
    EXPECT_EQ(nullptr, ZIRKCSzListGet(list, 3));
    EXPECT_EQ(nullptr, ZIRKCSzListGet(list, -1));
    ZIRKCSzListFree(list);
    ZIRKCSzHashFree(hash);
    // Freeing null is allowed, for tables and for lists.
    ZIRKCSzHashFree(nullptr);
    ZIRKCSzListFree(nullptr);
}

// Same rules as for the small table, with enough keys that a different way of searching may be in
// use.
TEST(StringTable, LargeTableKeepsOrderAndReplacesInPlace)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, ("key " + std::to_string(i)).c_str(), "old"));
    // Replaces 67 of the 200 values, those of keys 0, 3, 6 up to 198. Afterwards "key 3" holds "3"
    // and "key 4" still holds "old", both at their first places.
    for (int i = 0; i < 200; i += 3)
        ASSERT_EQ(0, ZIRKCSzHashSetValue(&hash, ("key " + std::to_string(i)).c_str(),
                                         std::to_string(i).c_str()));
    ZIRKCSzList *list = ZIRKCSzListAlloc(1024);
    ASSERT_EQ(200, ZIRKCSzHashEnumKey(hash, &list));
    for (int i = 0; i < 200; ++i) {
        const std::string key = "key " + std::to_string(i);
        EXPECT_EQ(key, ZIRKCSzListGet(list, i));
        EXPECT_STREQ(i % 3 ? "old" : std::to_string(i).c_str(),
                     ZIRKCSzHashGetValue(hash, key.c_str()));
    }
    EXPECT_EQ(nullptr, ZIRKCSzHashGetValue(hash, "key 200"));
    ZIRKCSzListFree(list);
    ZIRKCSzHashFree(hash);
}

TEST_F(PlatformTest, TablesReadFromOneFileChangeEachOnItsOwn)
{
    // Tables of one section share the parsed file's entries until one of them is changed;
    // a change never shows in the other, nor in a table read later, and a value handed out
    // stays valid while other keys are set. Also when the file is gone from the cache.
    const std::string file = write("shared.conf", "[s]\na=1\nb=2\na=3\n");
    ZIRKCSzHash *one = ZIRKCSzHashAlloc(1024);
    ZIRKCSzHash *two = ZIRKCSzHashAlloc(1024);
    // The result counts the pairs as written, three here, though "a" is repeated and the table has
    // just two keys, as the enumeration at the end shows.
    ASSERT_EQ(3, ZIRKCFileGetSection(file.c_str(), "s", &one));
    ASSERT_EQ(3, ZIRKCFileGetSection(file.c_str(), "s", &two));
    // Taken before the table is changed, so that the check after the loop reads through a pointer
    // that has lived through a replaced value and 40 new keys.
    const char *b = ZIRKCSzHashGetValue(one, "b");
    ASSERT_STREQ("2", b);
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&one, "a", "changed"));
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(0, ZIRKCSzHashSetValue(&one, ("k" + std::to_string(i)).c_str(), "v"));
    EXPECT_STREQ("2", b);
    EXPECT_STREQ("changed", ZIRKCSzHashGetValue(one, "a"));
    EXPECT_STREQ("v", ZIRKCSzHashGetValue(one, "k39"));
    EXPECT_STREQ("3", ZIRKCSzHashGetValue(two, "a"));
    EXPECT_EQ(nullptr, ZIRKCSzHashGetValue(two, "k0"));
    // Freed while the other table is still in use: what "two" holds must not depend on "one".
    ZIRKCSzHashFree(one);
    platformtest::writeFileAtomic(file,
                                  "[t]\n"); // the parsed form of the old file leaves the cache
    // This read is what makes the reader notice the new file, so it has to come before the checks
    // on "two"; those then show that the table keeps the old entries alive by itself.
    EXPECT_EQ((std::vector<std::string>{"t"}), names(file));
    EXPECT_STREQ("3", ZIRKCSzHashGetValue(two, "a"));
    EXPECT_STREQ("2", ZIRKCSzHashGetValue(two, "b"));
    ZIRKCSzList *keys = ZIRKCSzListAlloc(4);
    ASSERT_EQ(2, ZIRKCSzHashEnumKey(two, &keys));
    EXPECT_STREQ("a", ZIRKCSzListGet(keys, 0));
    EXPECT_STREQ("b", ZIRKCSzListGet(keys, 1));
    ZIRKCSzListFree(keys);
    ZIRKCSzHashFree(two);
}

// Section names here must all differ, because the pairs are fetched by name and a repeated name
// would give only its last section.
TEST_F(PlatformTest, HostileNamesKeysAndValuesSurviveAWriteAndARead)
{
    std::vector<Section> sections;
    // Every byte 1..255 alone, as a section name, a key and a value.
    for (int c = 1; c < 256; ++c) {
        // The second pair puts the byte right before and right after the "=", where an unescaped
        // space or tab would be trimmed and an unescaped "=" in the key would split the line too
        // early.
        const std::string b(1, static_cast<char>(c));
        sections.push_back({b, {{b, b}, {"k" + b, b + "v"}}});
    }
    const std::string all = allBytes();
    sections.push_back({all, {{all, all}}});
    sections.push_back(
        {"/volume1/a share/with ] and [", {{"mount point", "/volume1/a share/with ] and ["}}});
    // The empty string is a valid name, key and value, and must come back as such and not as
    // something absent.
    sections.push_back({"", {{"", ""}}});
    sections.push_back({"empties", {{"empty value", ""}, {"", "empty key"}}});
    sections.push_back({" lead and trail ", {{" k ", " v "}, {"  ", "   "}, {"\t", "\t"}}});
    // Texts that look like syntax. The value written here as "\\n" is a backslash and an n and
    // must not come back as a newline; the key "x\\" ends in a backslash that would otherwise
    // escape the "=" after it.
    sections.push_back({"syntax",
                        {{"=", "="},
                         {"a=b", "c=d=e"},
                         {"#c", "#v"},
                         {";c", ";v"},
                         {"[x]", "[y]"},
                         {"\\", "\\n"},
                         {"x\\", "\\"},
                         {"multi\nline\r\n", "line1\nline2\r\n"}}});
    // A value of 100256 bytes, which a reader with a short fixed line buffer would cut.
    sections.push_back({"long", {{"value", std::string(100000, 'x') + "\n" + all}}});
    sections.push_back({"general", {{"iso admin only", "yes"}}});

    const std::string file = path("nasty.conf");
    // Each call adds to the end of the same file, so the file's order is the vector's order, which
    // the comparison by index relies on.
    for (const auto &s : sections)
        append(file, s);

    int rc = 0;
    const std::vector<std::string> got = names(file, &rc);
    ASSERT_EQ(static_cast<int>(sections.size()), rc);
    // Fatal, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(sections.size(), got.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].name, got[i]) << "section " << i;
        EXPECT_EQ(sections[i].pairs, pairsOf(file, sections[i].name)) << "section " << i;
    }
}

TEST_F(PlatformTest, FileStaysReadableByHand)
{
    const std::string file = path("plain.conf");
    append(file, {"/volume1/video/disc", {{"type", "iso"}, {"advance options", "uid=1000,ro"}}});
    // Inner spaces, slashes and commas are written as they are, and so is an "=" in a value: a
    // line is split at its first unescaped "=", so "advance options=uid=1000,ro" has the value
    // "uid=1000,ro".
    EXPECT_EQ("[/volume1/video/disc]\ntype=iso\nadvance options=uid=1000,ro\n", readFile(file));

    // And a hand-edited file with comments, blanks and spaces around "=" reads as meant.
    write("hand.conf", "# settings\n\n; more\n  [ general ]  \n  iso admin only = yes \r\n"
                       "remote admin only=no\n\n[x]\n");
    // Spaces around a header and inside its brackets are dropped, so "  [ general ]  " names
    // "general". The carriage return goes with the trailing spaces, so "yes \r" reads as "yes".
    EXPECT_EQ((std::vector<std::string>{"general", "x"}), names(path("hand.conf")));
    EXPECT_EQ((Pairs{{"iso admin only", "yes"}, {"remote admin only", "no"}}),
              pairsOf(path("hand.conf"), "general"));
}

TEST_F(PlatformTest, AppendingStartsANewLineAndCreatesThePrivateFile)
{
    const std::string file = write("noeol.conf", "[a]\nk=v");
    // The file ends without a newline. Had the header been written straight after it, the last
    // line would read "k=v[b]": section "b" would be lost and the value of "k" changed.
    append(file, {"b", {{"x", "y"}}});
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(file));
    EXPECT_EQ((Pairs{{"k", "v"}}), pairsOf(file, "a"));

    const std::string fresh = path("fresh.conf");
    append(fresh, {"s", {}});
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    // The file is created for its owner alone; the mask drops the file type bits from the mode.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    int rc = 0;
    // A section without pairs is a success with result 0, which sets it apart from a section that
    // is not there, whose result is negative.
    EXPECT_TRUE(pairsOf(fresh, "s", &rc).empty());
    EXPECT_EQ(0, rc);

    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(4);
    // An append creates the file but not the folders above it, and fails with the same code as a
    // read of a missing file.
    EXPECT_LT(ZIRKCFileAddSection(path("no/such/folder.conf").c_str(), "s", hash, 0), 0);
    EXPECT_EQ(0x0900, ZIRKCErrGet());
    ZIRKCSzHashFree(hash);
}

TEST_F(PlatformTest, MissingFileSectionAndDuplicateNames)
{
    int rc = 0;
    names(path("absent.conf"), &rc);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(0x0900, ZIRKCErrGet());

    const std::string file = write("dup.conf", "[s]\na=1\na=2\n[t]\n[s]\nb=3\n");
    EXPECT_EQ((std::vector<std::string>{"s", "t", "s"}), names(file));
    // The later section of a name counts, and in a section the later value of a key.
    EXPECT_EQ((Pairs{{"b", "3"}}), pairsOf(file, "s"));
    // Needs a file of its own, because in the one above the later "[s]" hides the section that
    // repeats "a".
    EXPECT_EQ((Pairs{{"a", "2"}}), pairsOf(write("dup2.conf", "[s]\na=1\na=2\n"), "s"));
    // The file is readable but has no such section, so the code differs from the one for a missing
    // file.
    pairsOf(file, "u", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(0x1300, ZIRKCErrGet());
}

TEST_F(PlatformTest, MalformedFilesAreRefusedWithFileAndLine)
{
    struct Case {
        const char *text;
        // Counted from 1, comment and blank lines included.
        size_t line;
    };
    const Case cases[] = {
        {"[s]\nk=bad \\q escape\n", 2},
        {"[s]\nk=v\nno equals sign\n", 3},
        {"k=v\n[s]\n", 1},
        {"# c\n\n[unterminated\n", 3},
        {"[s] trailing\n", 1},
        {"[s]\nk=ends in backslash\\\n", 2},
        {"[s]\nk=\\x4\n", 2},
        {"[s]\nk=\\xZZ\n", 2},
        {"[s]\nk=\\x00\n", 2},
        {"[s]\n\\==k\nk\\=v\n", 3},
        {"[s\\]\n", 1},
        {"[s]\nk=v\nk2=v\n[t\n", 4},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string file = write("bad" + std::to_string(n++) + ".conf", c.text);
        int rc = 0;
        names(file, &rc);
        EXPECT_LT(rc, 0) << c.text;
        EXPECT_EQ(0x0B00, ZIRKCErrGet()) << c.text;
        pairsOf(file, "s", &rc);
        EXPECT_LT(rc, 0) << c.text;
        EXPECT_EQ(0x0B00, ZIRKCErrGet()) << c.text;
        // The log line comes from the parser that the stand-in is built from; the tests
        // hold their own copy of it, and read back what it logged.
        int code = 0;
        EXPECT_EQ(nullptr, kova::plat::loadSectioned(file.c_str(), &code));
        EXPECT_EQ(0x0B00, code);
        const kova::plat::LastParseError last = kova::plat::lastParseError();
        EXPECT_EQ(file, last.path);
        EXPECT_EQ(c.line, last.line) << c.text;
        EXPECT_NE(std::string::npos, last.message.find(file)) << last.message;
        EXPECT_NE(std::string::npos, last.message.find("line " + std::to_string(c.line)))
            << last.message;
    }
    // A NUL byte, which no name, key or value can hold.
    const std::string nul = write("nul.conf", std::string("[s]\nk=a\0b\n", 10));
    int rc = 0;
    names(nul, &rc);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
    int code = 0;
    EXPECT_EQ(nullptr, kova::plat::loadSectioned(nul.c_str(), &code));
    EXPECT_EQ(2u, kova::plat::lastParseError().line);
}

TEST_F(PlatformTest, ChangedFileOfTheSameSizeIsReadAgain)
{
    const std::string file = path("cache.conf");
    {
        std::ofstream out(file);
        out << "[a]\nk=1\n";
    }
    // Fills the cache, so that there is an old parsed form which the reads below must not be
    // given.
    EXPECT_EQ((Pairs{{"k", "1"}}), pairsOf(file, "a"));
    // Rewritten in place (same inode, same size) with a different modification time.
    {
        std::ofstream out(file, std::ios::trunc);
        out << "[b]\nk=2\n";
    }
    // Set by hand because two writes close together can get the same time from a coarse clock. The
    // first entry is the access time and the second the modification time; both texts are 8 bytes,
    // so the size does not tell them apart.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 123}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    EXPECT_EQ((std::vector<std::string>{"b"}), names(file));
    EXPECT_EQ((Pairs{{"k", "2"}}), pairsOf(file, "b"));

    // An append through the interface is seen at once, whatever the clock says.
    append(file, {"c", {}});
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), names(file));
}

TEST(SectionedParser, SerialisedFormParsesBackToTheSameFile)
{
    // Spaces, a comment, escapes, a repeated name and an empty key with an empty value. The
    // serialised text need not equal this one, so the parsed contents are compared instead.
    const std::string text = "[a]\nk = v\nx=\\ttab\\s\n[ b ]\n;c\n[a]\n=\n";
    kova::plat::SectFile first, second;
    kova::plat::ParseError err;
    ASSERT_TRUE(kova::plat::parseSectioned(text.data(), text.size(), first, &err)) << err.reason;
    const std::string again = kova::plat::serialiseFile(first);
    ASSERT_TRUE(kova::plat::parseSectioned(again.data(), again.size(), second, &err)) << err.reason;
    EXPECT_EQ(first.toData(), second.toData());
    // Sections of the same name stay apart: indexes 0 and 2 are both "a", index 1 is "b".
    ASSERT_EQ(3u, first.size());
    EXPECT_EQ("b", first.section(1).name());
    EXPECT_EQ(2u, first.find("a")); // a repeated name finds its later section
    // A name that is not there gives the number of sections, an index past the last, so the result
    // must be compared with size() before it is used.
    EXPECT_EQ(first.size(), first.find("c"));
    EXPECT_STREQ("v", first.section(0).lastValue("k"));
    EXPECT_EQ(nullptr, first.section(1).lastValue("k"));
}
