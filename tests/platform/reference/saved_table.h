// SPDX-License-Identifier: Apache-2.0
/* The configuration whose saved bytes are kept in tests/platform/reference/saved.conf: a
 * general section and entries whose names, keys and values need every kind of escape, and
 * enough plain entries that a save spans many sections and several pages. */
#ifndef KOVA_TESTS_SAVED_TABLE_H
#define KOVA_TESTS_SAVED_TABLE_H

#include <string>
#include <utility>
#include <vector>

namespace savedtable {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Entry {
    std::string name;
    Pairs pairs;
};

/* The general section's pairs, then the entries in list order. */
inline Pairs general()
{
    return {{"iso admin only", "no"}, {"remote admin only", "yes"}, {"odd key", "a=b # c"}};
}

inline std::vector<Entry> entries()
{
    std::string every;
    for (int c = 1; c < 256; ++c)
        every.push_back(static_cast<char>(c));
    std::vector<Entry> out = {
        {"/volume1/share/with space",
         {{"mount point", "/volume1/share/with space"},
          {"type", "iso"},
          {"source", "/volume1/a b.iso"}}},
        {"/volume1/share/]bracket[",
         {{"mount point", "/volume1/share/]bracket["}, {"type", "cifs"}, {"charset", " utf8 "}}},
        {"/volume1/share/every byte",
         {{"mount point", "/volume1/share/every byte"},
          {"type", "cifs"},
          {"comment", every},
          {"=key;#[", "line one\nline two\\"}}},
        {"/volume1/share/\xc3\xa9t\xc3\xa9",
         {{"mount point", "/volume1/share/\xc3\xa9t\xc3\xa9"}, {"type", "iso"}, {"empty", ""}}},
    };
    for (int i = 0; i < 300; ++i) {
        const std::string mp = "/volume1/share/disc" + std::to_string(i);
        out.push_back({mp,
                       {{"mount point", mp},
                        {"type", i % 2 ? "iso" : "cifs"},
                        {"source", i % 2 ? mp + ".iso" : "//server/share" + std::to_string(i)},
                        {"actor", "admin"},
                        {"status", "0"},
                        {"auto mount", i % 3 ? "yes" : "no"},
                        {"mount time", std::to_string(1766534400 + i)}}});
    }
    return out;
}

} // namespace savedtable

#endif
