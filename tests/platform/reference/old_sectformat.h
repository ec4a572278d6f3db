// SPDX-License-Identifier: Apache-2.0
/* The sectioned-file parser and writer as they were before the faster ones, kept unchanged
 * (only the namespace differs) as the reference that tests/platform/format_diff_test.cpp
 * compares the current ones with. Not built into anything but that test.
 *
 * The sectioned-file format: its parser and its writer.
 *
 * On-disk form (UTF-8 or any other bytes but NUL; lines end with "\n"):
 *
 *     # a comment: "#" or ";" as the first character of a line that is not blank
 *     [section name]
 *     key=value
 *
 * - Blank lines and comment lines may appear anywhere. Blanks (space, tab, carriage
 *   return) at the start and end of a line, around a section name inside its brackets, and
 *   around the key and the value are not part of them, so "key = value" written by hand
 *   reads as key "key", value "value".
 * - A pair belongs to the section above it; a pair before any section is an error.
 * - A key ends at the first "=" that is not escaped; the value is the rest of the line and
 *   may hold "=" unescaped.
 * - Escapes, valid in names, keys and values alike:
 *       \\  backslash        \n  newline           \r  carriage return    \t  tab
 *       \s  space            \=  "="               \[  "["                \]  "]"
 *       \#  "#"              \;  ";"               \xHH the byte 0xHH (two hex digits, not 00)
 *   Any other character after a backslash, or a backslash ending the line, is an error.
 * - The writer escapes backslashes, every control byte (below 0x20, and 0x7F) and, where the
 *   reader would otherwise take them as syntax: a blank at the start or end of a field (\s),
 *   "[" and "]" in section names, "=" in keys, and "[", "#" or ";" as the first character of
 *   a key. Bytes 0x80..0xFF are written as they are. So every name, key and value made of
 *   bytes 1..255 (the empty text included) reads back exactly as it was written.
 * - Section names may repeat: enumeration lists each occurrence; a lookup by name finds
 *   the first. A key repeated inside one section keeps its last value when the section is
 *   read into a table.
 * - A malformed file (a bad escape, a line that is neither a header, a pair, a comment nor
 *   blank, a pair before the first section, a header without its "]" or with text after
 *   it, a NUL byte) is refused as a whole: loading it (impl/sectfile.h) fails with
 *   ZIRKC_ERR_FORMAT, and one LOG_ERR line of the system log names the file and the line number. */
#ifndef KOVA_TESTS_OLD_SECTFORMAT_H
#define KOVA_TESTS_OLD_SECTFORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impl/strtab.h"

namespace kova {
namespace oldformat {

using plat::StrTable;

struct ParseError {
    size_t line = 0;    // 1-based line number
    std::string reason; // short English text, such as "bad escape"
};

/* One section copied out of a parsed file (for tests and tools; the file itself keeps a
 * compact form). */
struct SectData {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs; // in file order, repeats kept
    bool operator==(const SectData &o) const { return name == o.name && pairs == o.pairs; }
};

class SectFile;

/* The pairs of one section in file order, repeats included. Keys and values are views of
 * NUL-terminated texts, so data() may be used as a C string. */
class PairCursor {
public:
    /* The next pair; false after the last one. */
    bool next(std::string_view &key, std::string_view &value);

private:
    friend class SectionView;
    PairCursor(const char *at, size_t left) : at_(at), left_(left) {}
    const char *at_; // the next key
    size_t left_;    // pairs still to come
};

/* A section of a parsed file, valid while the file lives. The name is a view of a
 * NUL-terminated text, so data() may be used as a C string. */
class SectionView {
public:
    SectionView(const SectFile &file, size_t index) : file_(&file), index_(index) {}
    std::string_view name() const;
    size_t size() const; // number of pairs, repeats included
    PairCursor pairs() const;
    /* The value of the last pair with this key (a table keeps the last), or null. */
    const char *lastValue(std::string_view key) const;
    SectData toData() const;

private:
    const SectFile *file_;
    size_t index_;
};

/* A parsed sectioned file, kept as decoded text only: one buffer holds, section after
 * section, the name and then each key and value, every text followed by a NUL; a section
 * records where its name starts and how many pairs follow it. Pairs are found by walking
 * the texts, so the parsed form takes about as much memory as the file, plus 12 bytes per
 * section and a hash index of 4-byte slots for finding a section by name. Neither copyable
 * nor movable: parse into place. */
class SectFile {
public:
    SectFile() = default;
    SectFile(const SectFile &) = delete;
    SectFile &operator=(const SectFile &) = delete;

    size_t size() const { return sects_.size(); }
    SectionView section(size_t i) const { return SectionView(*this, i); }
    /* The first section of that name, or size() when there is none. */
    size_t find(std::string_view name) const;
    std::vector<SectData> toData() const;
    void clear();

private:
    friend class SectionView;
    friend bool parseSectioned(const char *, size_t, SectFile &, ParseError *);
    struct Sect {
        uint32_t nameOff; // the pairs' texts follow the name's terminator
        uint32_t nameLen;
        uint32_t pairCount;
    };
    std::string_view nameOf(const Sect &s) const
    {
        return std::string_view(arena_.data() + s.nameOff, s.nameLen);
    }
    void buildIndex(); // throws std::bad_alloc only

    std::string arena_; // decoded texts, each followed by a NUL
    std::vector<Sect> sects_;
    // Open addressing over the first section of each name: a slot holds a section index
    // plus one, 0 for a free slot; the slot count is a power of two above the section count.
    std::vector<uint32_t> index_;
};

/* Parses `size` bytes at `data` (need not be terminated). true with `out` filled, or false
 * with *err describing the first fault (err may be null). Never reads outside the buffer.
 * Throws std::bad_alloc only. */
bool parseSectioned(const char *data, size_t size, SectFile &out, ParseError *err);

/* Appends the on-disk form of one section to `out`. */
void serialiseSection(std::string &out, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>> &pairs);
void serialiseSection(std::string &out, std::string_view name, const StrTable &table);
/* The on-disk form of a whole file. */
std::string serialiseFile(const SectFile &file);

} // namespace oldformat
} // namespace kova

#endif
