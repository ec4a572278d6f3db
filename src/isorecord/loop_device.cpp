// SPDX-License-Identifier: Apache-2.0
#include "loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kLoopControl[] = "/dev/loop-control";
// Two processes asking for a free device at once are handed the same one; the loser asks
// again. More than this many losses in a row means something else is wrong.
const int kAttachTries = 8;

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

extern "C" int kovaLoopAttach(int imageFd, const char *fileName, char *dev, size_t devSize)
{
    if (dev == nullptr || devSize == 0 || imageFd < 0) {
        errno = EINVAL;
        return -1;
    }
    dev[0] = '\0';
    const int control = open(kLoopControl, O_RDWR | O_CLOEXEC);
    if (control < 0)
        return -1;

    struct loop_config config;
    memset(&config, 0, sizeof config);
    config.fd = static_cast<unsigned>(imageFd);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (fileName != nullptr)
        snprintf(reinterpret_cast<char *>(config.info.lo_file_name),
                 sizeof config.info.lo_file_name, "%s", fileName);

    for (int attempt = 0; attempt < kAttachTries; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            return closeKeepingErrno(control);
        char name[32];
        snprintf(name, sizeof name, "/dev/loop%d", number);
        // Read-only is enough for a read-only binding, and works on a read-only /dev too.
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENXIO)
                continue; // removed meanwhile
            return closeKeepingErrno(control);
        }
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            close(control);
            const int n = snprintf(dev, devSize, "%s", name);
            if (n < 0 || static_cast<size_t>(n) >= devSize) {
                dev[0] = '\0';
                // Closing the only user frees the device again.
                close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
            return fd;
        }
        const int failure = errno;
        close(fd);
        if (failure != EBUSY) {
            close(control);
            errno = failure;
            return -1;
        }
    }
    close(control);
    errno = EBUSY;
    return -1;
}

extern "C" int kovaLoopStatus(const char *dev, struct loop_info64 *info)
{
    if (dev == nullptr || info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(dev, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = ioctl(fd, LOOP_GET_STATUS64, info);
    return rc == 0 ? (close(fd), 0) : closeKeepingErrno(fd);
}
