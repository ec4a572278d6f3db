// SPDX-License-Identifier: Apache-2.0
#include "loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"

namespace {

const char kLoopControl[] = "/dev/loop-control";
// Two processes asking for a free device at once are handed the same one; the loser asks
// again. More than this many losses in a row means something else is wrong.
const int kAttachTries = 8;

} // namespace

extern "C" int kovaLoopAttach(int imageFd, const char *fileName, char *dev, size_t devSize)
{
    if (dev == nullptr || devSize == 0 || imageFd < 0) {
        errno = EINVAL;
        return -1;
    }
    dev[0] = '\0';
    // Every failure below leaves errno as its step set it: the holders close keeping it.
    const kova::Fd control(open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control)
        return -1;

    struct loop_config config;
    memset(&config, 0, sizeof config);
    config.fd = static_cast<unsigned>(imageFd);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (fileName != nullptr)
        snprintf(reinterpret_cast<char *>(config.info.lo_file_name),
                 sizeof config.info.lo_file_name, "%s", fileName);

    for (int attempt = 0; attempt < kAttachTries; ++attempt) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            return -1;
        char name[32];
        snprintf(name, sizeof name, "/dev/loop%d", number);
        // Read-only is enough for a read-only binding, and works on a read-only /dev too.
        kova::Fd fd(open(name, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT || errno == ENXIO)
                continue; // removed meanwhile
            return -1;
        }
        if (ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
            const int n = snprintf(dev, devSize, "%s", name);
            if (n < 0 || static_cast<size_t>(n) >= devSize) {
                dev[0] = '\0';
                // Closing the only user frees the device again.
                fd.reset();
                errno = ENAMETOOLONG;
                return -1;
            }
            return fd.release();
        }
        if (errno != EBUSY)
            return -1;
    }
    errno = EBUSY;
    return -1;
}

extern "C" int kovaLoopStatus(const char *dev, struct loop_info64 *info)
{
    if (dev == nullptr || info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const kova::Fd fd(open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    return ioctl(fd.get(), LOOP_GET_STATUS64, info) == 0 ? 0 : -1;
}
