// SPDX-License-Identifier: Apache-2.0
#include "json_text.h"

#include <cstdio>

namespace kovatool {

// Builds JSON as text at the end of a string the caller owns. JsonObjectText writes its opening
// brace on construction, each value method goes through member() for the separator, indent and
// key, and close() must be called by hand, since no destructor does it. Keys and text values share
// one escaping routine, which expects UTF-8 and does not check it.
void appendJsonString(std::string &out, std::string_view text)
{
    out += '"';
    size_t run = 0; // the start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Plain bytes are copied as one run; the byte at i is left out of it and written escaped
        // instead.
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

JsonObjectText::JsonObjectText(std::string &out, int depth)
    : out_(out), pad_(static_cast<size_t>(depth + 1) * 2, ' ')
{
    out_ += '{';
}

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
    // The closing brace stands one level further out than the members: depth 2 gives a pad of 6
    // and a brace after 4 blanks.
    out_.append(pad_.size() - 2, ' ');
    out_ += '}';
}

} // namespace kovatool
