// SPDX-License-Identifier: Apache-2.0
#include "klog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace kova {

void logError(const char *file, int line, const char *fmt, ...)
{
    const int savedErrno = errno;
    char message[2048];
    int used = snprintf(message, sizeof message, "%s:%d ", file, line);
    if (used < 0 || static_cast<size_t>(used) >= sizeof message)
        used = 0;
    va_list ap;
    va_start(ap, fmt);
    errno = savedErrno; // "%m" in fmt reads errno; snprintf above must not disturb it
    vsnprintf(message + used, sizeof message - static_cast<size_t>(used), fmt, ap);
    va_end(ap);
    syslog(LOG_ERR, "%s", message);
    errno = savedErrno;
}

} // namespace kova
