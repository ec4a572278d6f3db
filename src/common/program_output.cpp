// SPDX-License-Identifier: Apache-2.0
#include "program_output.h"

#include <cstring>

namespace kova {

namespace {

const int kMaxOutputLines = 16;
const size_t kMaxOutputLineLen = 400;

// Overwrites every copy of `secret` in the text with "*", and, when the text was cut at
// `size - 1` bytes, a tail that is the start of one.
void maskSecret(char *text, size_t size, const char *secret)
{
    const size_t secretLen = secret ? strlen(secret) : 0;
    // An empty secret would match at every position without moving `from` on, and the loop below
    // would never end.
    if (secretLen == 0)
        return;
    const size_t len = strlen(text);
    char *from = text;
    while (char *hit = static_cast<char *>(
               memmem(from, len - static_cast<size_t>(from - text), secret, secretLen))) {
        memset(hit, '*', secretLen);
        from = hit + secretLen;
    }
    if (len + 1 < size)
        return;
    // Longest tail first; whole copies are masked already, so at most secretLen - 1 bytes can
    // remain. With secret "abcd" and a cut text ending in "xab", k = 3 fails and k = 2 turns the
    // end into "x**".
    for (size_t k = secretLen - 1 < len ? secretLen - 1 : len; k > 0; --k) {
        if (memcmp(text + len - k, secret, k) == 0) {
            memset(text + len - k, '*', k);
            return;
        }
    }
}

} // namespace

void forEachOutputLine(char *out, size_t size, const char *secret,
                       const std::function<void(const char *line)> &visit)
{
    if (out == nullptr || size == 0)
        return;
    out[size - 1] = '\0';
    // Must come before the splitting: a secret that holds a line break or control character would
    // no longer match once those bytes are replaced.
    maskSecret(out, size, secret);
    int visited = 0;
    char *text = out;
    while (*text && visited < kMaxOutputLines) {
        char *end = text + strcspn(text, "\r\n");
        // Kept because the terminator overwrites it; 0 here means the end of the output. In
        // "a\r\nb" the gap between the two breaks is an empty line, neither visited nor counted.
        const char next = *end;
        *end = '\0';
        // Without the unsigned cast, bytes from 0x80 up could compare as negative and UTF-8 text
        // would become "?".
        for (char *c = text; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
                *c = '?';
        if (*text) {
            if (strlen(text) > kMaxOutputLineLen)
                text[kMaxOutputLineLen] = '\0';
            visit(text);
            ++visited;
        }
        if (!next)
            break;
        text = end + 1;
    }
}

std::string outputAsOneLine(char *out, size_t size, const char *secret)
{
    std::string joined;
    forEachOutputLine(out, size, secret, [&](const char *line) {
        if (!joined.empty())
            joined += " | ";
        joined += line;
    });
    return joined;
}

} // namespace kova
