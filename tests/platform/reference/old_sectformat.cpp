// SPDX-License-Identifier: Apache-2.0
#include "reference/old_sectformat.h"

#include <cstdint>
#include <cstring>
#include <functional>

namespace kova {
namespace oldformat {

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

// Appends the decoded text of [b, e) to out; the text between escapes goes in runs.
bool unescape(const char *s, size_t b, size_t e, std::string &out, const char **reason)
{
    for (size_t i = b; i < e; ++i) {
        const void *bs = memchr(s + i, '\\', e - i);
        const size_t at = bs ? static_cast<size_t>(static_cast<const char *>(bs) - s) : e;
        out.append(s + i, at - i);
        if (at == e)
            return true;
        i = at;
        if (i + 1 >= e) {
            *reason = "backslash at the end of a field";
            return false;
        }
        const char n = s[++i];
        switch (n) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 's': out.push_back(' '); break;
        case '=':
        case '[':
        case ']':
        case '#':
        case ';': out.push_back(n); break;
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
            out.push_back(static_cast<char>(v));
            i += 2;
            break;
        }
        default: *reason = "unknown escape"; return false;
        }
    }
    return true;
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

void escapeByte(std::string &out, unsigned char c, size_t i, size_t n, Field kind)
{
    static const char hex[] = "0123456789ABCDEF";
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
        return;
    }
    if (c == ' ' && (i == 0 || i + 1 == n)) {
        out += "\\s";
        return;
    }
    if (kind == Field::Name && (c == '[' || c == ']')) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    if (kind == Field::Key && (c == '=' || (i == 0 && (c == '[' || c == '#' || c == ';')))) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back(static_cast<char>(c));
}

void escapeField(std::string &out, std::string_view s, Field kind)
{
    const size_t n = s.size();
    if (n == 0)
        return;
    const bool *special = kEscapes.special[static_cast<int>(kind)];
    // The first and the last byte follow every rule; the bytes between are copied in runs
    // up to the next one that needs an escape.
    escapeByte(out, static_cast<unsigned char>(s[0]), 0, n, kind);
    if (n == 1)
        return;
    size_t run = 1;
    for (size_t i = 1; i + 1 < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!special[c])
            continue;
        out.append(s.data() + run, i - run);
        escapeByte(out, c, i, n, kind);
        run = i + 1;
    }
    out.append(s.data() + run, n - 1 - run);
    escapeByte(out, static_cast<unsigned char>(s[n - 1]), n - 1, n, kind);
}

void appendPair(std::string &out, std::string_view key, std::string_view value)
{
    escapeField(out, key, Field::Key);
    out.push_back('=');
    escapeField(out, value, Field::Value);
    out.push_back('\n');
}

void appendHeader(std::string &out, std::string_view name)
{
    out.push_back('[');
    escapeField(out, name, Field::Name);
    out += "]\n";
}

} // namespace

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
        // Only the first section of a name is indexed: a lookup finds the first.
        while (index_[s] != 0 && nameOf(sects_[index_[s] - 1]) != name)
            s = (s + 1) & mask;
        if (index_[s] == 0)
            index_[s] = static_cast<uint32_t>(i + 1);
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
    index_.clear();
    sects_.clear();
    arena_.clear();
}

bool parseSectioned(const char *data, size_t size, SectFile &out, ParseError *err)
{
    out.clear();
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
    // Offsets are 32-bit: the decoded texts and their terminators must stay below 4 GiB.
    if (size > (size_t(1) << 30))
        return fail("file too large");
    std::string &arena = out.arena_;
    // Every decoded text is no longer than its raw form, and its terminator takes the place
    // of the "]", "=" or newline that ended it (only a last line without a newline needs one
    // byte more): the buffer never has to grow.
    arena.reserve(size + 1);
    // Decodes [b, e) into the buffer, terminated; false with `reason` set.
    auto store = [&](size_t b, size_t e) {
        if (!unescape(data, b, e, arena, &reason))
            return false;
        arena.push_back('\0');
        return true;
    };

    while (pos < size) {
        ++lineNo;
        const void *nl = memchr(data + pos, '\n', size - pos);
        size_t e = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) : size;
        size_t b = pos;
        pos = nl ? e + 1 : size;
        if (memchr(data + b, '\0', e - b))
            return fail("NUL byte in line");
        trim(data, b, e);
        if (b == e || data[b] == '#' || data[b] == ';')
            continue;
        if (data[b] == '[') {
            const size_t close = findUnescaped(data, b + 1, e, ']');
            if (close >= e)
                return fail("section header without \"]\"");
            if (close + 1 != e)
                return fail("text after the section header");
            size_t nb = b + 1, ne = close;
            trim(data, nb, ne);
            SectFile::Sect sect;
            sect.nameOff = static_cast<uint32_t>(arena.size());
            if (!store(nb, ne))
                return fail(reason);
            sect.nameLen = static_cast<uint32_t>(arena.size() - 1 - sect.nameOff);
            sect.pairCount = 0;
            out.sects_.push_back(sect);
            continue;
        }
        const size_t eq = findUnescaped(data, b, e, '=');
        if (eq >= e)
            return fail("line is neither a section header, a key=value pair nor a comment");
        if (out.sects_.empty())
            return fail("key=value pair before the first section");
        size_t kb = b, ke = eq, vb = eq + 1, ve = e;
        trim(data, kb, ke);
        trim(data, vb, ve);
        if (!store(kb, ke) || !store(vb, ve))
            return fail(reason);
        ++out.sects_.back().pairCount;
    }
    // A file of blanks and comments leaves much of the reservation unused: give it back.
    if (arena.capacity() - arena.size() > arena.size() / 8 + 64)
        arena.shrink_to_fit();
    if (out.sects_.capacity() - out.sects_.size() > out.sects_.size() / 8 + 4)
        out.sects_.shrink_to_fit();
    // The buffer is complete: views into it stay valid from here on.
    out.buildIndex();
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
    appendHeader(out, name);
    for (size_t i = 0; i < table.size(); ++i)
        appendPair(out, table.key(i), table.value(i));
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

} // namespace oldformat
} // namespace kova
