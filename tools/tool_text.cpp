// SPDX-License-Identifier: Apache-2.0
#include "tool_text.h"

#include <cstdio>

namespace kovatool {

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed, and be
        // escaped as a control byte.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string stripSlashes(std::string path)
{
    // The size test keeps the root: "///" becomes "/", "/a//" becomes "/a", and an empty path
    // stays empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void say(const std::string &message)
{
    fprintf(stdout, "%s\n", message.c_str());
    fflush(stdout);
}

std::string shown(const char *text)
{
    return text ? printable(text) : std::string("-");
}
} // namespace kovatool
