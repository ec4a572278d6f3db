// SPDX-License-Identifier: Apache-2.0
#include "common/bounded_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zirkc_err.h"

namespace kova {

int formatWhole(char *buf, size_t size, const char *fmt, ...)
{
    int n = -1;
    if (size > 0) {
        va_list ap;
        va_start(ap, fmt);
        n = vsnprintf(buf, size, fmt, ap);
        va_end(ap);
    }
    // vsnprintf returns the length the whole text needs, terminator not counted: with size 8,
    // seven characters fit, while eight give n == 8 and are refused.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            memset(buf, 0, size);
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    return 0;
}

} // namespace kova
