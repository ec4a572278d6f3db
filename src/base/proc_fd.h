// SPDX-License-Identifier: Apache-2.0
/* "/proc/self/fd/N": the path by which a process names what its own descriptor N holds (a
 * pinned folder, a file made without a name), written and read in one place. */
#ifndef KOVA_BASE_PROC_FD_H
#define KOVA_BASE_PROC_FD_H

#include <cstddef>
#include <string>

namespace kova {

/* Room for "/proc/self/fd/<fd>" and its end: enough for every descriptor. */
constexpr size_t kProcFdPathSize = 32;

/* Writes "/proc/self/fd/<fd>" into buf (size bytes; kProcFdPathSize are always enough).
 * false when it does not fit or fd is negative (buf is then ""). */
bool pinnedPath(int fd, char *buf, size_t size);

/* Writes "/proc/self/fd/<fd>/<name>" into buf: `name` inside the folder open on fd. false
 * when it does not fit, fd is negative or name is null (buf is then ""). Calls no library
 * function that may take a lock, so a child forked from a process with threads may use it. */
bool pinnedPath(int fd, const char *name, char *buf, size_t size);

/* What descriptor fd names now, as the kernel tells it (the readlink of "/proc/self/fd/<fd>"):
 * for a folder or file its real path, a renamed one's new path. "" when it cannot be read. */
std::string pinnedRealPath(int fd);

/* The descriptor N of exactly "/proc/self/fd/N", with N written as the kernel reads it
 * (decimal, no sign, no leading zero, at most nine digits); -1 for any other path, null
 * included. Whether N is open is not looked at. */
int procFdNumber(const char *path);

/* Whether `path` begins with "/proc/self/fd/": a descriptor's path, or text that only looks
 * like one (procFdNumber tells which). false for null. */
bool underProcFd(const char *path);

} // namespace kova

#endif
