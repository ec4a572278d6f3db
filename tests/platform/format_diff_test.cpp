// SPDX-License-Identifier: Apache-2.0
// The parser and the writer of sectioned files against their earlier, slower forms (kept in
// reference/old_sectformat.*) on generated inputs: the same sections and pairs, the same
// refusals with the same line and reason, and the same bytes written. The generator favours
// what the fast paths look at: escapes and special bytes at every offset of an 8-byte word,
// lines with and without backslashes next to each other, NUL bytes, a last line without a
// newline.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "impl/sectformat.h"
#include "reference/old_sectformat.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pieces that the lines are made of: syntax, escapes (good and bad), blanks, bytes.
const std::vector<std::string> kPieces = {"[",
                                          "]",
                                          "=",
                                          "#",
                                          ";",
                                          " ",
                                          "\t",
                                          "\r",
                                          "\\",
                                          "\\\\",
                                          "\\n",
                                          "\\s",
                                          "\\=",
                                          "\\[",
                                          "\\]",
                                          "\\#",
                                          "\\;",
                                          "\\t",
                                          "\\r",
                                          "\\x41",
                                          "\\xff",
                                          "\\x00",
                                          "\\x4",
                                          "\\q",
                                          "\\x",
                                          "a",
                                          "b",
                                          "key",
                                          "value",
                                          "/volume1/share",
                                          std::string(1, '\0'),
                                          "\x7f",
                                          "\x01",
                                          "\xc3\xa9",
                                          "\xff",
                                          "0123456",
                                          "abcdefgh",
                                          "ABCDEFGHIJKLMNOP"};

// The pieces that are never a fault inside a section name, key or value.
const std::vector<std::string> kSafePieces = {
    "#",     ";",     " ",        "\t",   "\\\\",    "\\n",      "\\s",
    "\\=",   "\\[",   "\\]",      "\\#",  "\\;",     "\\t",      "\\r",
    "\\x41", "\\xff", "a",        "b",    "key",     "value",    "/volume1/share",
    "\x7f",  "\x01",  "\xc3\xa9", "\xff", "0123456", "abcdefgh", "ABCDEFGHIJKLMNOP"};

std::string randomText(std::mt19937 &rng, size_t maxPieces,
                       const std::vector<std::string> &pieces = kPieces)
{
    std::uniform_int_distribution<size_t> count(0, maxPieces);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::string s;
    for (size_t n = count(rng); n > 0; --n)
        s += pieces[piece(rng)];
    return s;
}

// A file of mostly well-formed lines with some faulty ones among them.
std::string randomFile(std::mt19937 &rng)
{
    std::uniform_int_distribution<int> kind(0, 59);
    std::uniform_int_distribution<int> lines(0, 30);
    const auto &safe = kSafePieces;
    std::string f = kind(rng) < 50 ? "[" + randomText(rng, 6, safe) + "]\n" : "";
    for (int n = lines(rng); n > 0; --n) {
        switch (kind(rng)) {
        case 0: f += "# " + randomText(rng, 4); break;
        case 1: f += " \t"; break;              // a blank line
        case 2: f += randomText(rng, 8); break; // anything at all
        case 3: f += "[" + randomText(rng, 6) + "]"; break;
        case 4: f += randomText(rng, 3) + "=" + randomText(rng, 12); break;
        case 5:
        case 6:
        case 7: f += "[" + randomText(rng, 6, safe) + "]"; break;
        default: f += "x" + randomText(rng, 3, safe) + "=" + randomText(rng, 12, safe); break;
        }
        f += "\n";
    }
    if (!f.empty() && kind(rng) < 5)
        f.pop_back(); // a last line without its newline
    return f;
}

// A name, key or value of any bytes but NUL, with special bytes anywhere.
std::string randomField(std::mt19937 &rng)
{
    static const std::string special = "\\[]=#; \t\r\n\x01\x7f";
    std::uniform_int_distribution<int> len(0, 40);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<size_t> sp(0, special.size() - 1);
    std::string s;
    for (int n = len(rng); n > 0; --n)
        s.push_back(pick(rng) == 0 ? special[sp(rng)] : static_cast<char>(byte(rng) | 0x20));
    return s;
}

struct Parsed {
    bool ok = false;
    size_t line = 0;
    std::string reason;
    std::vector<std::pair<std::string, Pairs>> sections;
};

template <class File, class Error, class Parse>
Parsed parseWith(const std::string &text, Parse parse)
{
    File file;
    Error err;
    Parsed p;
    p.ok = parse(text.data(), text.size(), file, &err);
    p.line = err.line;
    p.reason = err.reason;
    if (p.ok)
        for (size_t i = 0; i < file.size(); ++i) {
            const auto d = file.section(i).toData();
            p.sections.emplace_back(d.name, d.pairs);
        }
    return p;
}

std::string printable(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(ch);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

TEST(FormatAgainstTheEarlierOne, ParsesGeneratedFilesAlikeWithTheSameRefusals)
{
    std::mt19937 rng(20261224);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomFile(rng);
        const Parsed now = parseWith<kova::plat::SectFile, kova::plat::ParseError>(
            text, kova::plat::parseSectioned);
        const Parsed before = parseWith<kova::oldformat::SectFile, kova::oldformat::ParseError>(
            text, kova::oldformat::parseSectioned);
        ASSERT_EQ(before.ok, now.ok) << printable(text);
        if (!now.ok) {
            ++refused;
            ASSERT_EQ(before.line, now.line) << printable(text);
            ASSERT_EQ(before.reason, now.reason) << printable(text);
        } else {
            ASSERT_EQ(before.sections, now.sections) << printable(text);
        }
    }
    // Both kinds of outcome were tried often.
    EXPECT_GT(refused, 2000);
    EXPECT_LT(refused, 18000);
}

TEST(FormatAgainstTheEarlierOne, WritesGeneratedSectionsToTheSameBytesThatReadBack)
{
    std::mt19937 rng(1224);
    for (int round = 0; round < 5000; ++round) {
        const std::string name = randomField(rng);
        Pairs pairs;
        for (int n = static_cast<int>(rng() % 6); n > 0; --n)
            pairs.emplace_back(randomField(rng), randomField(rng));
        std::string now, before;
        kova::plat::serialiseSection(now, name, pairs);
        kova::oldformat::serialiseSection(before, name, pairs);
        ASSERT_EQ(before, now) << printable(name);

        kova::plat::SectFile back;
        ASSERT_TRUE(kova::plat::parseSectioned(now.data(), now.size(), back, nullptr))
            << printable(now);
        ASSERT_EQ(1u, back.size());
        EXPECT_EQ(name, back.section(0).toData().name);
        EXPECT_EQ(pairs, back.section(0).toData().pairs);
    }
}

// Long fields are looked at eight bytes at a time, the bytes left before the last one with
// one word that overlaps the step before: a byte that needs an escape, put at each place of
// fields of each length around those steps, is escaped as before, from pairs and from a
// table alike.
TEST(FormatAgainstTheEarlierOne, EscapesAByteWhereverItStandsInAFieldOfAnyLength)
{
    const char needy[] = {'\\', '\n', '\x01', '\x7f', '=', '[', ']', '#', ';', ' '};
    for (size_t len = 1; len <= 26; ++len) {
        for (size_t at = 0; at < len; ++at) {
            for (const char c : needy) {
                std::string field(len, 'a');
                field[at] = c;
                const Pairs pairs{{field, field}};
                std::string now, before, fromTable;
                kova::plat::serialiseSection(now, field, pairs);
                kova::oldformat::serialiseSection(before, field, pairs);
                ASSERT_EQ(before, now) << printable(field);
                kova::plat::StrTable table;
                table.set(field, field);
                kova::plat::serialiseSection(fromTable, field, table);
                ASSERT_EQ(before, fromTable) << printable(field);
            }
        }
    }
}

} // namespace
