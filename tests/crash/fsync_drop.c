/* SPDX-License-Identifier: Apache-2.0
 * A planted fault for the crash level, loaded with LD_PRELOAD into the saving program:
 * fsync and fdatasync do nothing (and report success) for the descriptors that
 * CRASH_DROP_FSYNC names, "folder" (folders: the flush after a rename) or "file" (regular
 * files: the flush before it). The level must then find lost or torn states. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int dropped(int fd)
{
    const char *which = getenv("CRASH_DROP_FSYNC");
    struct stat st;
    if (which == NULL || fstat(fd, &st) != 0)
        return 0;
    if (strcmp(which, "folder") == 0)
        return S_ISDIR(st.st_mode);
    if (strcmp(which, "file") == 0)
        return S_ISREG(st.st_mode);
    return 0;
}

/* Exported whatever the build's default visibility. */
__attribute__((visibility("default"))) int fsync(int fd)
{
    static int (*real)(int);
    if (dropped(fd))
        return 0;
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static int (*real)(int);
    if (dropped(fd))
        return 0;
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}
