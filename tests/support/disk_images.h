// SPDX-License-Identifier: Apache-2.0
// Tiny hand-built disk images for tests that need a file the image record takes for an
// ISO 9660, UDF or bridge image: 16 empty sectors, then the volume descriptors, nothing
// else (no file system behind them; only the mount program could tell).
#ifndef KOVA_TESTS_SUPPORT_DISK_IMAGES_H
#define KOVA_TESTS_SUPPORT_DISK_IMAGES_H

#include <initializer_list>
#include <string>
#include <utility>

namespace testsupport {

// One descriptor head: type, the five-letter name (five bytes, zeros allowed), version 1,
// padded with zeros to `size`.
inline std::string volumeDescriptor(unsigned char type, const char *name, size_t size = 2048)
{
    std::string d(size, '\0');
    d[0] = static_cast<char>(type);
    d.replace(1, 5, name, 5);
    d[6] = 1;
    return d;
}

// The 32 KiB system area, then the given descriptors, each `spacing` bytes apart.
inline std::string imageWith(std::initializer_list<std::pair<unsigned char, const char *>> heads,
                             size_t spacing = 2048)
{
    std::string image(32768, '\0');
    for (const auto &h : heads)
        image += volumeDescriptor(h.first, h.second, spacing);
    return image;
}

// A primary volume descriptor and the end of the set.
inline std::string isoImage()
{
    return imageWith({{1, "CD001"}, {255, "CD001"}});
}

// The volume recognition sequence of a UDF image with blocks of `spacing` bytes (2048 and
// 512 both give 2048: a descriptor is never shorter).
inline std::string udfImage(size_t spacing = 2048, const char *nsr = "NSR03")
{
    return imageWith({{0, "BEA01"}, {0, nsr}, {0, "TEA01"}}, spacing);
}

// Both: the ISO 9660 set, then the UDF sequence.
inline std::string bridgeImage()
{
    return imageWith({{1, "CD001"}, {255, "CD001"}, {0, "BEA01"}, {0, "NSR02"}, {0, "TEA01"}});
}

} // namespace testsupport

#endif
