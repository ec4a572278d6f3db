// SPDX-License-Identifier: Apache-2.0
#include "image_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kova {

namespace {

const size_t kIsoSector = 2048;
// A descriptor's head: its type (one byte) and its five-letter name.
const size_t kHeadLen = 6;
const unsigned char kIsoPrimary = 1;
const unsigned char kIsoSetEnd = 255;

bool named(const unsigned char *head, const char *name)
{
    return memcmp(head + 1, name, 5) == 0;
}

bool holdsIso9660(const unsigned char *data, size_t len)
{
    for (size_t off = 0; off + kHeadLen <= len; off += kIsoSector) {
        const unsigned char *head = data + off;
        if (!named(head, "CD001"))
            return false;
        if (head[0] == kIsoPrimary)
            return true;
        if (head[0] == kIsoSetEnd)
            return false;
    }
    return false;
}

// The recognition sequence read with heads `step` bytes apart.
bool holdsUdf(const unsigned char *data, size_t len, size_t step)
{
    for (size_t off = 0; off + kHeadLen <= len; off += step) {
        const unsigned char *head = data + off;
        if (named(head, "NSR02") || named(head, "NSR03"))
            return true;
        // A bridge image's ISO 9660 descriptors, the start of the extended area, boot
        // and CD-WO descriptors: the sequence goes on.
        if (!named(head, "CD001") && !named(head, "BEA01") && !named(head, "BOOT2") &&
            !named(head, "CDW02"))
            return false; // "TEA01", or no descriptor at all
    }
    return false;
}

} // namespace

unsigned imageFormatsIn(const unsigned char *data, size_t len)
{
    if (data == nullptr)
        return 0;
    unsigned formats = 0;
    if (holdsIso9660(data, len))
        formats |= kImageIso9660;
    for (size_t step = 2048; step <= 32768; step *= 2)
        if (holdsUdf(data, len, step)) {
            formats |= kImageUdf;
            break;
        }
    return formats;
}

int readImageFormats(int fd)
{
    std::vector<unsigned char> buf(kVolumeDescriptorsSpan);
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = pread(fd, buf.data() + got, buf.size() - got,
                                static_cast<off_t>(kVolumeDescriptorsStart + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break; // the end of the file
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(imageFormatsIn(buf.data(), got));
}

} // namespace kova
