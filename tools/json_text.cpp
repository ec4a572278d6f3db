// SPDX-License-Identifier: Apache-2.0
#include "json_text.h"

#include <cstdio>

namespace kovatool {

namespace {

/* The length of the UTF-8 sequence at `at` (at most `left` bytes), or 0 when the bytes there
 * are no well-formed one: no overlong forms, no surrogates, nothing above U+10FFFF. */
size_t utf8Length(const unsigned char *at, size_t left)
{
    const unsigned char c = at[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms; like a stray
    // continuation byte (80 to BF), they end in the last branch with 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes; ED A0 and up
        // would be surrogates.
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test must come first: it keeps the reads of the later bytes inside `left`.
    if (left < length || at[1] < low || at[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF)
            return 0;
    return length;
}

} // namespace

// Replaces each byte that is not part of well-formed UTF-8 with the four characters \xNN, so a
// lone FF byte becomes \xff. A backslash already followed by x becomes \x5c, which keeps such text
// distinct from an escaped byte.
std::string jsonSafe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const size_t length = utf8Length(bytes + i, size - i);
        const bool escapeBackslash = bytes[i] == '\\' && i + 1 < size && bytes[i + 1] == 'x';
        if (length == 0 || escapeBackslash) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", bytes[i]);
            out += esc;
            // Only one byte is consumed, so a valid sequence right after a bad byte is still
            // found.
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Bytes from 80 up are copied unchecked, so the result is well-formed UTF-8 only if `text` is.
void appendJsonString(std::string &out, std::string_view text)
{
    out += '"';
    size_t run = 0; // the start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 80 up would be negative where char is signed and be taken
        // for control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        }
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

// Members are indented two blanks deeper than the closing brace: depth 1 gives 4 and 2. `depth`
// must not be negative, since close() subtracts 2 from the pad's size.
JsonObjectText::JsonObjectText(std::string &out, int depth)
    : out_(out), pad_(static_cast<size_t>(depth + 1) * 2, ' ')
{
    out_ += '{';
}

// The comma goes before every member but the first, so none trails when close() follows.
void JsonObjectText::member(const char *key)
{
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += pad_;
    appendJsonString(out_, key);
    out_ += ": ";
}

void JsonObjectText::text(const char *key, const char *value)
{
    member(key);
    if (value == nullptr)
        out_ += "null";
    else
        appendJsonString(out_, value);
}

void JsonObjectText::flag(const char *key, bool value)
{
    member(key);
    out_ += value ? "true" : "false";
}

void JsonObjectText::number(const char *key, long long value)
{
    member(key);
    out_ += std::to_string(value);
}

void JsonObjectText::null(const char *key)
{
    member(key);
    out_ += "null";
}

void JsonObjectText::close()
{
    out_ += '\n';
    out_.append(pad_.size() - 2, ' ');
    out_ += '}';
}

} // namespace kovatool
