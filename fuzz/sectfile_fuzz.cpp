// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the sectioned-file parser: arbitrary bytes must never crash it or make it
// read outside the buffer, and whatever it accepts must come out of the writer in a form
// that parses back to the very same sections, names, keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "impl/sectformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught by the address sanitizer.
    std::string input(reinterpret_cast<const char *>(data), size);
    kova::plat::SectFile first;
    kova::plat::ParseError err;
    if (!kova::plat::parseSectioned(input.data(), input.size(), first, &err)) {
        if (err.line == 0 || err.reason.empty())
            abort();
        return 0;
    }
    const std::string written = kova::plat::serialiseFile(first);
    kova::plat::SectFile second;
    if (!kova::plat::parseSectioned(written.data(), written.size(), second, &err))
        abort(); // the writer produced something its own reader refuses
    if (!(first.toData() == second.toData()))
        abort();
    // Lookups find the last occurrence of each name, in both.
    for (size_t i = 0; i < first.size(); ++i) {
        const std::string_view name = first.section(i).name();
        const size_t at = first.find(name);
        if (at < i || at >= first.size() || first.section(at).name() != name ||
            second.find(name) != at)
            abort();
    }
    // A table that uses a section's entries in place holds what setting its pairs one by
    // one gives: each key once, at its first place, with its last value.
    for (size_t i = 0; i < first.size(); ++i) {
        const kova::plat::SectionView sect = first.section(i);
        kova::plat::StrTable viewed, set;
        viewed.view(nullptr, sect.entries(), sect.keyCount());
        std::string_view key, value;
        for (kova::plat::PairCursor c = sect.pairs(); c.next(key, value);)
            set.set(key, value);
        if (viewed.size() != set.size())
            abort();
        for (size_t k = 0; k < set.size(); ++k)
            if (viewed.key(k) != set.key(k) || viewed.value(k) != set.value(k) ||
                viewed.get(set.key(k)) == nullptr || viewed.get(set.key(k)) != viewed.value(k))
                abort();
    }
    // Writing is stable: the written form of the reparsed file is the same text.
    if (kova::plat::serialiseFile(second) != written)
        abort();
    return 0;
}
