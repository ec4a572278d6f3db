// SPDX-License-Identifier: Apache-2.0
/* Which file systems a disk image holds, read from its volume descriptors before anything
 * is bound or mounted, so that the mount program is run only for a format that is there.
 *
 * Both formats keep their descriptors from byte 32768 on (sector 16 of 2048-byte sectors):
 * - ISO 9660: descriptors of 2048 bytes, each "type, 'CD001', version"; the set ends with
 *   type 255. The image is ISO 9660 when a primary volume descriptor (type 1) comes before
 *   the end of the set.
 * - UDF: the volume recognition sequence, the same 7-byte heads ("BEA01", "NSR02" or
 *   "NSR03", "TEA01"; "CD001" descriptors of a bridge image may come first), one at the
 *   start of each sector, or 2048 bytes apart when sectors are smaller. The image is UDF
 *   when "NSR02" or "NSR03" comes before a head that ends the sequence ("TEA01" or one
 *   that is no descriptor). Sectors of 4096 bytes and more put the heads that far apart,
 *   so each spacing from 2048 to 32768 bytes is tried. */
#ifndef KOVAMOUNT_ISORECORD_IMAGE_FORMAT_H
#define KOVAMOUNT_ISORECORD_IMAGE_FORMAT_H

#include <cstddef>

namespace kova {

enum ImageFormatBits : unsigned {
    kImageIso9660 = 1u << 0,
    kImageUdf = 1u << 1,
};

/* Where the descriptors begin, and how much after it is read (enough for 64 descriptors of
 * 2048 bytes, or 8 spaced 32768 bytes apart). */
constexpr size_t kVolumeDescriptorsStart = 32768;
constexpr size_t kVolumeDescriptorsSpan = 256 * 1024;

/* The formats (ImageFormatBits) whose descriptors `data` holds: the `len` bytes of an image
 * from kVolumeDescriptorsStart on (fewer than kVolumeDescriptorsSpan for a short file).
 * 0 for neither. */
unsigned imageFormatsIn(const unsigned char *data, size_t len);

/* Reads the descriptors of the image open at `fd` (with pread: the file offset is left
 * alone) and returns imageFormatsIn of them: 0 also for a file too short to hold any. -1
 * with errno when the file cannot be read. */
int readImageFormats(int fd);

} // namespace kova

#endif
