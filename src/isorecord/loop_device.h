// SPDX-License-Identifier: Apache-2.0
/* The loop-device calls of the image record, kept in one small file so that unit tests can
 * substitute them at link time (-Wl,--wrap=kovaLoopAttach,--wrap=kovaLoopStatus). */
#ifndef KOVAMOUNT_ISORECORD_LOOP_DEVICE_H
#define KOVAMOUNT_ISORECORD_LOOP_DEVICE_H

#include <cstddef>

struct loop_info64;

extern "C" {

/* Binds the open image `imageFd` to a free loop device: read-only, clearing itself once the
 * last user (a mount, the returned descriptor) lets go of it, with `fileName` as its file
 * name (cut to fit the kernel's 64 bytes). When another process takes the same free device
 * first, another one is tried, a few times. Returns an open descriptor of the device (the
 * caller closes it; a device that nothing mounted is then free again) and its name
 * ("/dev/loopN") in dev; -1 with errno when no device could be bound (dev is then ""). */
int kovaLoopAttach(int imageFd, const char *fileName, char *dev, size_t devSize);

/* The kernel's status record of the loop device `dev`: 0, or -1 with errno (ENXIO for a
 * device that is not bound to a file). The device is opened read-only and closed again. */
int kovaLoopStatus(const char *dev, struct loop_info64 *info);

} // extern "C"

#endif
