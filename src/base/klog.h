// SPDX-License-Identifier: Apache-2.0
/* The one logging helper of the library and the platform stand-in.
 *
 * KLOG(fmt, ...) writes "<file>:<line> " and the message to the system log at LOG_ERR,
 * where <file> is KLOG_FILE: the base name of the calling source file, unless the file
 * defines KLOG_FILE itself before any include. A file split off one of the main files
 * does so to keep the name its log lines have always had, which readers of the log
 * match on. The message may use "%m" for
 * the text of errno, and errno is left as the caller had it, so a message can be logged
 * before a failure is reported through errno. */
#ifndef KOVA_BASE_KLOG_H
#define KOVA_BASE_KLOG_H

namespace kova {

constexpr const char *baseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

void logError(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace kova

#ifndef KLOG_FILE
#define KLOG_FILE ::kova::baseName(__FILE__)
#endif

#define KLOG(fmt, ...) ::kova::logError(KLOG_FILE, __LINE__, fmt, ##__VA_ARGS__)

#endif
