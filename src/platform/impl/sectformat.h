// SPDX-License-Identifier: Apache-2.0
/* The sectioned-file format: its parser and its writer.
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
 *   the last, as a key repeated inside one section keeps its last value when the section
 *   is read into a table. Loading such a file logs, once per parse, the file and the line
 *   of each earlier section with the line of the one that follows it.
 * - A malformed file (a bad escape, a line that is neither a header, a pair, a comment nor
 *   blank, a pair before the first section, a header without its "]" or with text after
 *   it, a NUL byte) is refused as a whole: loading it (impl/sectfile.h) fails with
 *   ZIRKC_ERR_FORMAT, and one LOG_ERR line of the system log names the file and the line number. */
#ifndef KOVA_PLATFORM_IMPL_SECTFORMAT_H
#define KOVA_PLATFORM_IMPL_SECTFORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impl/strtab.h"

namespace kova {
namespace plat {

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
    /* Each key of the section once, at its first place with its last value, as
     * StrTable::view takes them (valid while the file lives); their number is keyCount(). */
    const TextEntry *entries() const;
    size_t keyCount() const;
    /* The value of the last pair with this key (a table keeps the last), or null. */
    const char *lastValue(std::string_view key) const;
    SectData toData() const;

private:
    const SectFile *file_;
    size_t index_;
};

/* A growing array of plain values (bytes, entries) in one block from malloc: new elements
 * are not filled in, and the unused end is given back in place (realloc) rather than by
 * copying the values to a smaller block. Movable, not copyable. */
template <typename T> class PodArray {
    static_assert(std::is_trivially_copyable<T>::value, "values moved by realloc");

public:
    PodArray() = default;
    ~PodArray() { std::free(data_); }
    PodArray(const PodArray &) = delete;
    PodArray &operator=(const PodArray &) = delete;
    PodArray(PodArray &&o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_)
    {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    PodArray &operator=(PodArray &&o) noexcept
    {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }

    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    T &operator[](size_t i) { return data_[i]; }
    /* Room for n values in all. Throws std::bad_alloc and then leaves the array as it was. */
    void reserve(size_t n)
    {
        if (n <= capacity_)
            return;
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void *grown = std::realloc(data_, n * sizeof(T));
        if (grown == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<T *>(grown);
        capacity_ = n;
    }
    /* n values; those beyond the old size are not filled in. Throws as reserve does. */
    void resize(size_t n)
    {
        reserve(n);
        size_ = n;
    }
    /* Keeps the first n values (n <= size()), the room beyond them kept too. */
    void truncate(size_t n) { size_ = n; }
    /* Keeps the first n values (n <= size()) and gives back the room beyond them. */
    void shrinkTo(size_t n)
    {
        size_ = n;
        if (n == capacity_)
            return;
        if (n == 0) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
            return;
        }
        // Shrinking in place; should it fail, the larger block is simply kept.
        if (void *smaller = std::realloc(data_, n * sizeof(T))) {
            data_ = static_cast<T *>(smaller);
            capacity_ = n;
        }
    }
    void clear() { shrinkTo(0); }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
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
    /* The last section of that name, or size() when there is none. */
    size_t find(std::string_view name) const;
    /* A name given to two sections: the earlier and the later one, by index and line. */
    struct Repeat {
        uint32_t earlier;
        uint32_t later;
        size_t earlierLine;
        size_t laterLine;
    };
    const std::vector<Repeat> &repeats() const { return repeats_; }
    std::vector<SectData> toData() const;
    void clear();

private:
    friend class SectionView;
    friend bool parseSectionedInPlace(PodArray<char> &&, SectFile &, ParseError *);
    struct Sect {
        uint32_t nameOff; // the pairs' texts follow the name's terminator
        uint32_t nameLen;
        uint32_t pairCount;
        uint32_t entryCount;
        TextEntry *entries; // the section's keys, each once, in entryBlocks_
    };
    std::string_view nameOf(const Sect &s) const
    {
        return std::string_view(arena_.data() + s.nameOff, s.nameLen);
    }
    void buildIndex(); // throws std::bad_alloc only
    // Room for one more entry of the last section, next to its others: a new block when
    // the last one is full (the section's entries so far move into it). Throws
    // std::bad_alloc only.
    TextEntry *roomForEntry();
    // Keeps each key of the last section once (see keepEachKeyOnce).
    void finishSection();
    // Ends the texts after their first `used` bytes and gives back the room of the texts
    // and sections that a parse left unused.
    void giveBackSpareRoom(size_t used);
    // The lines of the repeated sections, from the line of every header.
    void numberRepeats(const std::vector<uint32_t> &headerLines);

    PodArray<char> arena_; // decoded texts, each followed by a NUL
    std::vector<Sect> sects_;
    // Of every section, each key once at its first place with its last value, pointing into
    // arena_: what a table of the section holds, so that a table can use them in place. In
    // blocks of a fixed size that never move, a section's entries side by side in one.
    std::vector<PodArray<TextEntry>> entryBlocks_;
    // Open addressing over the last section of each name: a slot holds a section index
    // plus one, 0 for a free slot; the slot count is a power of two above the section count.
    std::vector<uint32_t> index_;
    std::vector<Repeat> repeats_;
};

/* Parses `size` bytes at `data` (need not be terminated). true with `out` filled, or false
 * with *err describing the first fault (err may be null). Never reads outside the buffer.
 * Throws std::bad_alloc only. */
bool parseSectioned(const char *data, size_t size, SectFile &out, ParseError *err);
/* The same for bytes read into `bytes`, which the parse decodes in place (they become the
 * file's texts, without a second buffer) and then belong to `out`. */
bool parseSectionedInPlace(PodArray<char> &&bytes, SectFile &out, ParseError *err);

/* Appends the on-disk form of one section to `out`. */
void serialiseSection(std::string &out, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>> &pairs);
void serialiseSection(std::string &out, std::string_view name, const StrTable &table);
/* The same through a pointer: the most bytes the section takes written, and the writing
 * of it at `o` (with at least that much room), which returns the end of what it wrote. */
size_t sectionRoom(std::string_view name, const StrTable &table);
char *writeSection(char *o, std::string_view name, const StrTable &table);
/* The on-disk form of a whole file. */
std::string serialiseFile(const SectFile &file);
/* A section name as it can go into a log line: its on-disk form, escapes and all. */
std::string printableName(std::string_view name);

} // namespace plat
} // namespace kova

#endif
