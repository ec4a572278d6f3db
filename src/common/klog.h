/* The library's one logging helper.
 *
 * KLOG(fmt, ...) writes "<file>:<line> " and the message to the system log at LOG_ERR,
 * where <file> is the base name of the calling source file. The message may use "%m" for
 * the text of errno, and errno is left as the caller had it, so a message can be logged
 * before a failure is reported through errno. */
#ifndef KOVAMOUNT_COMMON_KLOG_H
#define KOVAMOUNT_COMMON_KLOG_H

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

#define KLOG(fmt, ...) ::kova::logError(::kova::baseName(__FILE__), __LINE__, fmt, ##__VA_ARGS__)

#endif
