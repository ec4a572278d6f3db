// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the remote source splitter (CIFSRecord::getIpShare): any "source" text and
// any buffer sizes. The host and share buffers are heap blocks of exactly the size given, so
// a write or read past either is caught by the address sanitizer. Whatever is accepted must
// be consistent: a non-empty host without a separator that fits its buffer, a non-empty
// share, and host, separator and share joined again give the source after its first two
// characters (the share cut to its buffer when longer; a one-byte share buffer leaves it
// empty). A source holding a "," is always refused (the mount program would read what follows
// as options of its own). A refusal records one of the splitter's codes.
//
// Input: two bytes of host-buffer size and two of share-buffer size (little-endian, signed,
// so zero and negative sizes come up too), then the source text (up to its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cifsrecord.h"
#include "fake_platform.h"
#include "kova_platform.h"

namespace {

int sizeFrom(const uint8_t *p)
{
    // Mostly small sizes near the interesting edges; now and then a large one.
    const int16_t raw = static_cast<int16_t>(p[0] | (p[1] << 8));
    return raw % 4200;
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

// A block of `size` bytes (none for zero or less) filled with a marker byte.
std::unique_ptr<char[]> block(int size)
{
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    std::unique_ptr<char[]> b(new char[n]);
    memset(b.get(), 0x5A, n);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int hostSize = sizeFrom(data);
    const int shareSize = sizeFrom(data + 2);
    const std::string source(reinterpret_cast<const char *>(data + 4),
                             strnlen(reinterpret_cast<const char *>(data + 4), size - 4));

    fake::reset();
    CIFSRecord rec;
    if (rec.init() != 0)
        abort();
    // The base class stores the text as it is, without the self-address check.
    if (rec.Record::setSource(source.c_str()) != 0)
        abort();

    std::unique_ptr<char[]> host = block(hostSize);
    std::unique_ptr<char[]> share = block(shareSize);
    ZIRKCErrSet(0);
    const int rc = rec.getIpShare(host.get(), hostSize, share.get(), shareSize);
    const int code = ZIRKCErrGet();

    if (rc != 0) {
        if (rc != -1)
            abort();
        if (code != ZIRKC_ERR_BAD_SOURCE && code != ZIRKC_ERR_BUFFER_SMALL &&
            code != ZIRKC_ERR_BAD_ARG)
            abort();
        if (source.find(',') != std::string::npos)
            return 0;
        // A well-formed source whose host and share fit is never refused.
        const bool mixed = source.size() >= 2 && isSeparator(source[0]) && isSeparator(source[1]) &&
                           source[0] != source[1];
        if (source.size() >= 3 && isSeparator(source[0]) && isSeparator(source[1]) && !mixed &&
            !isSeparator(source[2])) {
            const size_t sep = source.find_first_of("\\/", 2);
            if (sep != std::string::npos && sep + 1 < source.size() &&
                static_cast<long>(sep - 2) < hostSize && shareSize > 0)
                abort();
        }
        return 0;
    }

    // Accepted: no "," anywhere, and both buffers hold terminated texts within their sizes.
    if (source.find(',') != std::string::npos)
        abort();
    if (hostSize <= 0 || shareSize <= 0)
        abort();
    const char *h = host.get();
    const char *s = share.get();
    const size_t hostLen = strnlen(h, static_cast<size_t>(hostSize));
    const size_t shareLen = strnlen(s, static_cast<size_t>(shareSize));
    if (hostLen == static_cast<size_t>(hostSize) || shareLen == static_cast<size_t>(shareSize))
        abort(); // no terminator inside the buffer
    // A one-byte share buffer holds only the terminator: the share is cut to nothing, which
    // the splitter does not count as a failure (only an empty rest is one).
    if (hostLen == 0 || (shareLen == 0 && shareSize > 1))
        abort();
    for (size_t i = 0; i < hostLen; ++i)
        if (isSeparator(h[i]))
            abort();
    if (source.size() < 3 + hostLen + 1)
        abort();
    const std::string tail = source.substr(2);
    if (tail.compare(0, hostLen, h, hostLen) != 0 || !isSeparator(tail[hostLen]))
        abort();
    const std::string rest = tail.substr(hostLen + 1);
    // The share is the whole rest, or its beginning when the buffer is too small for it.
    if (rest.size() < static_cast<size_t>(shareSize)) {
        if (rest != std::string(s, shareLen))
            abort();
    } else if (shareLen != static_cast<size_t>(shareSize) - 1 ||
               rest.compare(0, shareLen, s, shareLen) != 0) {
        abort();
    }
    return 0;
}
