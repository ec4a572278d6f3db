// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the volume descriptor reader: the descriptor area of an image is whatever
// the file's owner wrote, so arbitrary bytes must never make it read outside them, and the
// answer must not change when zeros follow (a head cut by the end of the file holds fewer
// than five letters and no name has a zero byte, so completing it with zeros names nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "isorecord/image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so the sanitizer sees a read past the end of the input.
    const std::vector<unsigned char> bytes(data, data + size);
    const unsigned formats = kova::imageFormatsIn(bytes.data(), bytes.size());
    if ((formats & ~static_cast<unsigned>(kova::kImageIso9660 | kova::kImageUdf)) != 0)
        abort();
    std::vector<unsigned char> padded(bytes);
    padded.resize(bytes.size() + 4096, 0);
    if (kova::imageFormatsIn(padded.data(), padded.size()) != formats)
        abort();
    return 0;
}
