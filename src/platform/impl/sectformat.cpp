// SPDX-License-Identifier: Apache-2.0
#include "impl/sectformat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace kova {
namespace plat {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Index of the first unescaped `stop` in [b, e), or e when there is none (a backslash
// always takes the next character with it, even a final one). Both scans move forward
// only, so a line costs time in proportion to its length however many escapes it holds.
size_t findUnescaped(const char *s, size_t b, size_t e, char stop)
{
    auto next = [&](size_t from) {
        const void *hit = memchr(s + from, stop, e - from);
        return hit ? static_cast<size_t>(static_cast<const char *>(hit) - s) : e;
    };
    size_t i = b;
    size_t at = i < e ? next(i) : e;
    for (;;) {
        const void *bs = memchr(s + i, '\\', at - i);
        if (!bs)
            return at;
        i = static_cast<size_t>(static_cast<const char *>(bs) - s) + 2; // past the escape
        if (i > at) {
            if (i >= e)
                return e;
            at = next(i); // the stop found before was the escaped character
        }
    }
}

void trim(const char *s, size_t &b, size_t &e)
{
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
}

// Writes the decoded text of [b, e) at w and moves w past it; the text between escapes
// goes in runs. The decoded text is never longer than the raw one.
bool unescape(const char *s, size_t b, size_t e, char *&w, const char **reason)
{
    for (size_t i = b; i < e; ++i) {
        const void *bs = memchr(s + i, '\\', e - i);
        const size_t at = bs ? static_cast<size_t>(static_cast<const char *>(bs) - s) : e;
        memmove(w, s + i, at - i); // w may lie in what is read, a little before it
        w += at - i;
        if (at == e)
            return true;
        i = at;
        if (i + 1 >= e) {
            *reason = "backslash at the end of a field";
            return false;
        }
        const char n = s[++i];
        switch (n) {
        case '\\': *w++ = '\\'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 's': *w++ = ' '; break;
        case '=':
        case '[':
        case ']':
        case '#':
        case ';': *w++ = n; break;
        case 'x': {
            if (e - i < 3) {
                *reason = "incomplete \\x escape";
                return false;
            }
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                *reason = "bad \\x escape";
                return false;
            }
            const int v = hi * 16 + lo;
            if (v == 0) {
                *reason = "\\x00 escape (NUL is not allowed)";
                return false;
            }
            *w++ = static_cast<char>(v);
            i += 2;
            break;
        }
        default: *reason = "unknown escape"; return false;
        }
    }
    return true;
}

// Position of the first `c` in [from, size), or size.
size_t findByte(const char *s, size_t from, size_t size, char c)
{
    const void *hit = from < size ? memchr(s + from, c, size - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char *>(hit) - s) : size;
}

// Eight bytes at a time: each test below is non-zero when at least one byte of the word
// matches (which byte is not told exactly, so a hit is looked at byte by byte).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t load8(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint64_t anyBelow(uint64_t v, unsigned n) // n <= 128
{
    return (v - kOnes * n) & ~v & kHighs;
}
uint64_t anyEqual(uint64_t v, unsigned char c)
{
    return anyBelow(v ^ (kOnes * c), 1);
}

enum class Field { Name, Key, Value };

// Bytes that need an escape wherever they stand in a field of each kind (blanks and the
// characters special only at the start of a field are handled apart).
struct EscapeTable {
    bool special[3][256];
    EscapeTable() : special()
    {
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 0x20; ++c)
                special[k][c] = true;
            special[k][0x7F] = true;
            special[k][static_cast<unsigned char>('\\')] = true;
        }
        special[static_cast<int>(Field::Name)][static_cast<unsigned char>('[')] = true;
        special[static_cast<int>(Field::Name)][static_cast<unsigned char>(']')] = true;
        special[static_cast<int>(Field::Key)][static_cast<unsigned char>('=')] = true;
    }
};

const EscapeTable kEscapes;

// Writes byte i of a field of n bytes at o, escaped as the reader needs it; the end of
// what was written. At most four bytes.
char *escapeByte(char *o, unsigned char c, size_t i, size_t n, Field kind)
{
    static const char hex[] = "0123456789ABCDEF";
    char second = 0;
    switch (c) {
    case '\\': second = '\\'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    default: break;
    }
    if (second == 0 && (c < 0x20 || c == 0x7F)) {
        *o++ = '\\';
        *o++ = 'x';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 0xF];
        return o;
    }
    if (second == 0 && c == ' ' && (i == 0 || i + 1 == n))
        second = 's';
    if (second == 0 && kind == Field::Name && (c == '[' || c == ']'))
        second = static_cast<char>(c);
    if (second == 0 && kind == Field::Key &&
        (c == '=' || (i == 0 && (c == '[' || c == '#' || c == ';'))))
        second = static_cast<char>(c);
    if (second != 0)
        *o++ = '\\';
    *o++ = second != 0 ? second : static_cast<char>(c);
    return o;
}

// Whether one of the 8 bytes may need an escape inside a field of this kind.
[[gnu::always_inline]] inline bool wordMayNeedEscape(uint64_t w, Field kind)
{
    uint64_t hit = anyBelow(w, 0x20) | anyEqual(w, 0x7F) | anyEqual(w, '\\');
    if (kind == Field::Name)
        hit |= anyEqual(w, '[') | anyEqual(w, ']');
    else if (kind == Field::Key)
        hit |= anyEqual(w, '=');
    return hit != 0;
}

// Whether the first or the last byte of a field needs an escape: the bytes that do
// anywhere, a blank, and at the start of a key the characters that would make the line
// a header or a comment.
[[gnu::always_inline]] inline bool edgeNeedsEscape(unsigned char c, bool first, Field kind)
{
    return kEscapes.special[static_cast<int>(kind)][c] || c == ' ' ||
           (first && kind == Field::Key && (c == '[' || c == '#' || c == ';'));
}

// The index of the first byte of the field that needs an escape, or n when none does.
[[gnu::always_inline]] inline size_t firstToEscape(const char *d, size_t n, Field kind)
{
    if (edgeNeedsEscape(static_cast<unsigned char>(d[0]), true, kind))
        return 0;
    const bool *special = kEscapes.special[static_cast<int>(kind)];
    const size_t end = n - 1;
    size_t i = 1;
    while (i + 8 <= end && !wordMayNeedEscape(load8(d + i), kind))
        i += 8;
    // Fewer than eight bytes left before the last one, with eight or more before them: one
    // word ending there (it overlaps bytes already found clean, all inside the field).
    if (i < end && i + 8 > end && end >= 9 && !wordMayNeedEscape(load8(d + end - 8), kind))
        i = end;
    for (; i < end; ++i)
        if (special[static_cast<unsigned char>(d[i])])
            return i;
    return end > 0 && edgeNeedsEscape(static_cast<unsigned char>(d[end]), false, kind) ? end : n;
}

// The most a field of n bytes takes written: every byte as \xHH.
constexpr size_t fieldRoom(size_t n)
{
    return 4 * n;
}

// Writes bytes i.. of the field d of n bytes at o, escaped where needed; the end of what
// was written. Out of line: most fields need no escape and never come here.
char *writeEscapedRest(char *o, const char *d, size_t i, size_t n, Field kind)
{
    const bool *special = kEscapes.special[static_cast<int>(kind)];
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (i == 0 || i + 1 == n || special[c])
            o = escapeByte(o, c, i, n, kind);
        else
            *o++ = static_cast<char>(c);
    }
    return o;
}

// Writes the field at o, escaped; the end of what was written (at most fieldRoom bytes).
// Inlined where it is called, so each call is made for its kind of field.
[[gnu::always_inline]] inline char *writeField(char *o, std::string_view s, Field kind)
{
    const size_t n = s.size();
    if (n == 0)
        return o;
    const char *d = s.data();
    const size_t i = firstToEscape(d, n, kind);
    memcpy(o, d, i);
    if (i == n) // the usual case: the field as it is
        return o + n;
    return writeEscapedRest(o + i, d, i, n, kind);
}

constexpr size_t pairRoom(size_t keyLen, size_t valueLen)
{
    return fieldRoom(keyLen) + fieldRoom(valueLen) + 2;
}

char *writePair(char *o, std::string_view key, std::string_view value)
{
    o = writeField(o, key, Field::Key);
    *o++ = '=';
    o = writeField(o, value, Field::Value);
    *o++ = '\n';
    return o;
}

constexpr size_t headerRoom(size_t nameLen)
{
    return fieldRoom(nameLen) + 3;
}

char *writeHeader(char *o, std::string_view name)
{
    *o++ = '[';
    o = writeField(o, name, Field::Name);
    *o++ = ']';
    *o++ = '\n';
    return o;
}

// Appends to `out` what `write` writes into `room` bytes at most.
template <typename Write> void appendWritten(std::string &out, size_t room, Write write)
{
    const size_t at = out.size();
    out.resize(at + room);
    char *const end = write(&out[at]);
    out.resize(static_cast<size_t>(end - out.data()));
}

void escapeField(std::string &out, std::string_view s, Field kind)
{
    appendWritten(out, fieldRoom(s.size()), [&](char *o) { return writeField(o, s, kind); });
}

void appendPair(std::string &out, std::string_view key, std::string_view value)
{
    appendWritten(out, pairRoom(key.size(), value.size()),
                  [&](char *o) { return writePair(o, key, value); });
}

void appendHeader(std::string &out, std::string_view name)
{
    appendWritten(out, headerRoom(name.size()), [&](char *o) { return writeHeader(o, name); });
}

} // namespace

std::string printableName(std::string_view name)
{
    std::string out;
    escapeField(out, name, Field::Name);
    return out;
}

bool PairCursor::next(std::string_view &key, std::string_view &value)
{
    if (left_ == 0)
        return false;
    --left_;
    const size_t keyLen = strlen(at_);
    key = std::string_view(at_, keyLen);
    const char *v = at_ + keyLen + 1;
    const size_t valueLen = strlen(v);
    value = std::string_view(v, valueLen);
    at_ = v + valueLen + 1;
    return true;
}

std::string_view SectionView::name() const
{
    return file_->nameOf(file_->sects_[index_]);
}

size_t SectionView::size() const
{
    return file_->sects_[index_].pairCount;
}

PairCursor SectionView::pairs() const
{
    const SectFile::Sect &s = file_->sects_[index_];
    return PairCursor(file_->arena_.data() + s.nameOff + s.nameLen + 1, s.pairCount);
}

const TextEntry *SectionView::entries() const
{
    const SectFile::Sect &s = file_->sects_[index_];
    return s.entries;
}

size_t SectionView::keyCount() const
{
    return file_->sects_[index_].entryCount;
}

const char *SectionView::lastValue(std::string_view wanted) const
{
    const char *found = nullptr;
    std::string_view key, value;
    for (PairCursor c = pairs(); c.next(key, value);)
        if (key == wanted)
            found = value.data();
    return found;
}

SectData SectionView::toData() const
{
    SectData d;
    d.name = std::string(name());
    d.pairs.reserve(size());
    std::string_view key, value;
    for (PairCursor c = pairs(); c.next(key, value);)
        d.pairs.emplace_back(std::string(key), std::string(value));
    return d;
}

size_t SectFile::find(std::string_view name) const
{
    if (index_.empty())
        return sects_.size();
    const size_t mask = index_.size() - 1;
    for (size_t s = std::hash<std::string_view>()(name) & mask;; s = (s + 1) & mask) {
        const uint32_t slot = index_[s];
        if (slot == 0)
            return sects_.size();
        if (nameOf(sects_[slot - 1]) == name)
            return slot - 1;
    }
}

void SectFile::buildIndex()
{
    size_t slots = 16;
    while (slots < sects_.size() + sects_.size() / 2 + 1)
        slots *= 2;
    index_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < sects_.size(); ++i) {
        const std::string_view name = nameOf(sects_[i]);
        size_t s = std::hash<std::string_view>()(name) & mask;
        // The last section of a name is indexed: a lookup finds the later one, as a key
        // given twice in one section keeps its later value.
        while (index_[s] != 0 && nameOf(sects_[index_[s] - 1]) != name)
            s = (s + 1) & mask;
        if (index_[s] != 0)
            repeats_.push_back(Repeat{index_[s] - 1, static_cast<uint32_t>(i), 0, 0});
        index_[s] = static_cast<uint32_t>(i + 1);
    }
}

void SectFile::numberRepeats(const std::vector<uint32_t> &headerLines)
{
    for (Repeat &r : repeats_) {
        r.earlierLine = r.earlier < headerLines.size() ? headerLines[r.earlier] : 0;
        r.laterLine = r.later < headerLines.size() ? headerLines[r.later] : 0;
    }
}

std::vector<SectData> SectFile::toData() const
{
    std::vector<SectData> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back(section(i).toData());
    return out;
}

void SectFile::clear()
{
    repeats_.clear();
    index_.clear();
    entryBlocks_.clear();
    sects_.clear();
    arena_.clear();
}

TextEntry *SectFile::roomForEntry()
{
    // 64 KiB a block: small enough to come from the heap and to be used again by the next
    // parse, large enough that there are few.
    constexpr size_t kBlockEntries = 4096;
    Sect &sect = sects_.back();
    if (entryBlocks_.empty() || entryBlocks_.back().size() == entryBlocks_.back().capacity()) {
        const size_t sofar = sect.entryCount;
        PodArray<TextEntry> block;
        block.reserve(std::max(kBlockEntries, 2 * sofar));
        block.resize(sofar);
        if (sofar > 0)
            memcpy(block.data(), sect.entries, sofar * sizeof(TextEntry));
        if (entryBlocks_.size() == entryBlocks_.capacity())
            entryBlocks_.reserve(std::max<size_t>(8, 2 * entryBlocks_.size()));
        if (!entryBlocks_.empty() && sofar > 0)
            entryBlocks_.back().truncate(entryBlocks_.back().size() - sofar);
        entryBlocks_.push_back(std::move(block));
        sect.entries = entryBlocks_.back().data();
    }
    PodArray<TextEntry> &last = entryBlocks_.back();
    if (sect.entryCount == 0)
        sect.entries = last.data() + last.size();
    last.resize(last.size() + 1);
    return last.data() + last.size() - 1;
}

void SectFile::finishSection()
{
    if (sects_.empty() || sects_.back().entryCount == 0)
        return;
    Sect &sect = sects_.back();
    const size_t kept = keepEachKeyOnce(sect.entries, sect.entryCount);
    PodArray<TextEntry> &last = entryBlocks_.back();
    last.truncate(last.size() - (sect.entryCount - kept));
    sect.entryCount = static_cast<uint32_t>(kept);
}

void SectFile::giveBackSpareRoom(size_t used)
{
    // A file of blanks and comments leaves much of the buffer unused: give it back (in
    // place; should the block move, the entries follow their texts). A little is kept
    // rather than given back, so that the next parse of a file of this size finds the
    // same room again in the heap.
    arena_.truncate(used);
    if (arena_.capacity() - arena_.size() > arena_.size() / 8 + 64) {
        const uintptr_t before = reinterpret_cast<uintptr_t>(arena_.data());
        arena_.shrinkTo(arena_.size());
        const uintptr_t after = reinterpret_cast<uintptr_t>(arena_.data());
        if (after != before)
            for (PodArray<TextEntry> &block : entryBlocks_)
                for (size_t i = 0; i < block.size(); ++i)
                    block[i].text =
                        arena_.data() + (reinterpret_cast<uintptr_t>(block[i].text) - before);
    }
    if (sects_.capacity() - sects_.size() > sects_.size() / 8 + 4)
        sects_.shrink_to_fit();
}

namespace {

// Offsets are 32-bit: the decoded texts and their terminators must stay below 4 GiB.
constexpr size_t kLargestFile = size_t(1) << 30;

bool refuseTooLarge(SectFile &out, ParseError *err)
{
    if (err) {
        err->line = 1;
        err->reason = "file too large";
    }
    out.clear();
    return false;
}

} // namespace

bool parseSectioned(const char *data, size_t size, SectFile &out, ParseError *err)
{
    if (size > kLargestFile)
        return refuseTooLarge(out, err);
    PodArray<char> bytes;
    bytes.resize(size);
    if (size > 0)
        memcpy(bytes.data(), data, size);
    return parseSectionedInPlace(std::move(bytes), out, err);
}

bool parseSectionedInPlace(PodArray<char> &&bytes, SectFile &out, ParseError *err)
{
    out.clear();
    const size_t size = bytes.size();
    size_t pos = 0;
    size_t lineNo = 0;
    const char *reason = nullptr;

    auto fail = [&](const char *why) {
        if (err) {
            err->line = lineNo ? lineNo : 1;
            err->reason = why;
        }
        out.clear();
        return false;
    };
    if (size > kLargestFile)
        return refuseTooLarge(out, err);
    // The texts are decoded into the very buffer that holds the file. Every decoded text is
    // no longer than its raw form, and its terminator takes the place of the "]", "=" or
    // newline that ended it (only a last line without a newline needs one byte more, which
    // the buffer is given): so what has been written never reaches what is still to be
    // read, which is read where it is, and the buffer never grows.
    bytes.reserve(size + 1);
    out.arena_ = std::move(bytes);
    char *const base = out.arena_.data();
    const char *const data = base;
    std::vector<uint32_t> headerLines; // of every section, for telling of a repeated name
    char *w = base;
    // Decodes [b, e) to w, terminated; false with `reason` set. A line without a backslash
    // is moved as it is (to where it is, or a little before).
    auto store = [&](size_t b, size_t e, bool plain) {
        if (plain) {
            memmove(w, data + b, e - b);
            w += e - b;
        } else if (!unescape(data, b, e, w, &reason)) {
            return false;
        }
        *w++ = '\0';
        return true;
    };
    auto offset = [&] { return static_cast<uint32_t>(w - base); };
    // Where the next backslash and the next NUL byte stand: every line that ends before the
    // next backslash is parsed in one pass with no escape to look for, and a line is
    // searched for a NUL only when it holds the next one. (Both are looked for only in
    // what is still to be read.)
    size_t nextEscape = findByte(data, 0, size, '\\');
    const size_t firstNul = findByte(data, 0, size, '\0');

    while (pos < size) {
        ++lineNo;
        const size_t lineStart = pos;
        size_t e = findByte(data, pos, size, '\n');
        size_t b = pos;
        pos = e < size ? e + 1 : size;
        if (firstNul < e)
            return fail("NUL byte in line");
        if (nextEscape < lineStart)
            nextEscape = findByte(data, lineStart, size, '\\');
        const bool plain = nextEscape >= e;
        trim(data, b, e);
        if (b == e || data[b] == '#' || data[b] == ';')
            continue;
        if (data[b] == '[') {
            const size_t close =
                plain ? findByte(data, b + 1, e, ']') : findUnescaped(data, b + 1, e, ']');
            if (close >= e)
                return fail("section header without \"]\"");
            if (close + 1 != e)
                return fail("text after the section header");
            size_t nb = b + 1, ne = close;
            trim(data, nb, ne);
            out.finishSection();
            SectFile::Sect sect;
            sect.nameOff = offset();
            if (!store(nb, ne, plain))
                return fail(reason);
            sect.nameLen = offset() - 1 - sect.nameOff;
            sect.pairCount = 0;
            sect.entryCount = 0;
            sect.entries = nullptr;
            out.sects_.push_back(sect);
            headerLines.push_back(static_cast<uint32_t>(lineNo));
            continue;
        }
        const size_t eq = plain ? findByte(data, b, e, '=') : findUnescaped(data, b, e, '=');
        if (eq >= e)
            return fail("line is neither a section header, a key=value pair nor a comment");
        if (out.sects_.empty())
            return fail("key=value pair before the first section");
        size_t kb = b, ke = eq, vb = eq + 1, ve = e;
        trim(data, kb, ke);
        trim(data, vb, ve);
        TextEntry entry;
        entry.text = w;
        if (!store(kb, ke, plain))
            return fail(reason);
        entry.keyLen = static_cast<uint32_t>(w - entry.text - 1);
        const char *const value = w;
        if (!store(vb, ve, plain))
            return fail(reason);
        entry.valueLen = static_cast<uint32_t>(w - value - 1);
        *out.roomForEntry() = entry;
        ++out.sects_.back().pairCount;
        ++out.sects_.back().entryCount;
    }
    out.finishSection();
    out.giveBackSpareRoom(static_cast<size_t>(w - base));
    // The buffer is complete: views into it stay valid from here on.
    out.buildIndex();
    out.numberRepeats(headerLines);
    return true;
}

void serialiseSection(std::string &out, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>> &pairs)
{
    appendHeader(out, name);
    for (const auto &p : pairs)
        appendPair(out, p.first, p.second);
}

void serialiseSection(std::string &out, std::string_view name, const StrTable &table)
{
    appendWritten(out, sectionRoom(name, table),
                  [&](char *o) { return writeSection(o, name, table); });
}

size_t sectionRoom(std::string_view name, const StrTable &table)
{
    size_t room = headerRoom(name.size());
    for (size_t i = 0; i < table.size(); ++i)
        room += pairRoom(table.key(i).size(), table.value(i).size());
    return room;
}

char *writeSection(char *o, std::string_view name, const StrTable &table)
{
    o = writeHeader(o, name);
    for (size_t i = 0; i < table.size(); ++i)
        o = writePair(o, table.key(i), table.value(i));
    return o;
}

std::string serialiseFile(const SectFile &file)
{
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        const SectionView s = file.section(i);
        appendHeader(out, s.name());
        std::string_view key, value;
        for (PairCursor c = s.pairs(); c.next(key, value);)
            appendPair(out, key, value);
    }
    return out;
}

} // namespace plat
} // namespace kova
