// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the mount-table line splitter: arbitrary bytes must never crash it or make
// it read outside the line, an accepted line always names a folder, and an entry written
// back in the kernel's form (blank, tab, newline and backslash as octal escapes) splits into
// the very same fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mount_table.h"

namespace {

std::string escaped(const std::string &field)
{
    std::string out;
    for (char c : field) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[5];
            snprintf(esc, sizeof esc, "\\%03o",
                     static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught by the address sanitizer.
    const std::string input(reinterpret_cast<const char *>(data), size);
    kova::MountEntry first;
    if (!kova::parseMountLine(input.data(), input.size(), first))
        return 0;
    if (first.dir.empty() || first.source.empty())
        abort();
    if (first.type.empty() && !first.options.empty())
        abort();
    for (const std::string *field : {&first.source, &first.dir, &first.type, &first.options})
        if (memchr(field->data(), '\0', field->size()) != nullptr)
            abort();
    // A line without a type or options ends after the last field it has.
    std::string line = escaped(first.source) + " " + escaped(first.dir);
    if (!first.type.empty())
        line += " " + escaped(first.type);
    if (!first.options.empty())
        line += " " + escaped(first.options) + " 0 0";
    line += "\n";
    kova::MountEntry second;
    if (!kova::parseMountLine(line.data(), line.size(), second))
        abort();
    if (second.source != first.source || second.dir != first.dir || second.type != first.type ||
        second.options != first.options)
        abort();
    return 0;
}
