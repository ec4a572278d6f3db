// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the two mount-point splitters, Record::getSharePath and
// Record::getShareName: any path and any buffer size. The output buffer is a heap block of
// exactly the size given (none for zero), so a write past it is caught by the address
// sanitizer. On success the text written is the path's beginning up to the end of its
// second component (getSharePath) or that second component itself (getShareName), ended
// inside the buffer; on failure not one byte of the buffer changes and one of the
// splitters' codes is recorded.
//
// Input: two bytes of buffer size (little-endian, signed, so zero and negative sizes come up
// too), then the path (up to its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fake_platform.h"
#include "kova_platform.h"
#include "record.h"

namespace {

const unsigned char kMarker = 0xA5;

struct Buffer {
    explicit Buffer(int size) : n(size > 0 ? static_cast<size_t>(size) : 0), bytes(new char[n])
    {
        memset(bytes.get(), kMarker, n);
    }
    bool untouched() const
    {
        for (size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(bytes[i]) != kMarker)
                return false;
        return true;
    }
    // The terminated text written into the buffer; aborts when there is no terminator.
    std::string text() const
    {
        const size_t len = strnlen(bytes.get(), n);
        if (len == n)
            abort();
        return std::string(bytes.get(), len);
    }
    size_t n;
    std::unique_ptr<char[]> bytes;
};

bool knownCode(int code)
{
    return code == ZIRKC_ERR_BAD_ARG || code == ZIRKC_ERR_NOT_IN_SHARE ||
           code == ZIRKC_ERR_BUFFER_SMALL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int bufSize = static_cast<int16_t>(data[0] | (data[1] << 8)) % 4200;
    const std::string path(reinterpret_cast<const char *>(data + 2),
                           strnlen(reinterpret_cast<const char *>(data + 2), size - 2));
    fake::reset();

    // The second component's bounds, if the path has one: after the first "/" that follows
    // the first character, up to the next "/" or the end.
    size_t nameStart = std::string::npos;
    size_t nameEnd = std::string::npos;
    if (!path.empty()) {
        const size_t first = path.find('/', 1);
        if (first != std::string::npos) {
            nameStart = first + 1;
            nameEnd = path.find('/', nameStart);
            if (nameEnd == std::string::npos)
                nameEnd = path.size();
        }
    }

    {
        // A negative size reaches getSharePath as a huge unsigned one: give it a block big
        // enough for any path instead of lying about the block's size.
        const unsigned usize = static_cast<unsigned>(bufSize);
        Buffer out(bufSize >= 0 ? bufSize : static_cast<int>(path.size() + 1));
        const unsigned given = bufSize >= 0 ? usize : static_cast<unsigned>(out.n);
        ZIRKCErrSet(0);
        const int rc = Record::getSharePath(path.c_str(), out.bytes.get(), given);
        if (rc == 1) {
            if (path[0] != '/' || nameStart == std::string::npos)
                abort();
            if (out.text() != path.substr(0, nameEnd))
                abort();
        } else {
            if (rc != 0 || !out.untouched() || !knownCode(ZIRKCErrGet()))
                abort();
            // Refused only for a bad path, a path without a share component or a small buffer.
            if (!path.empty() && path[0] == '/' && given > 0 && nameStart != std::string::npos &&
                nameEnd + 1 <= given)
                abort();
        }
    }

    {
        Buffer out(bufSize);
        ZIRKCErrSet(0);
        const int rc = Record::getShareName(path.c_str(), out.bytes.get(), bufSize);
        if (rc == 0) {
            if (nameStart == std::string::npos)
                abort();
            if (out.text() != path.substr(nameStart, nameEnd - nameStart))
                abort();
        } else {
            if (rc != -1 || !out.untouched() || !knownCode(ZIRKCErrGet()))
                abort();
            if (bufSize >= 0 && nameStart != std::string::npos &&
                nameEnd - nameStart < static_cast<size_t>(bufSize))
                abort();
        }
    }
    return 0;
}
