// SPDX-License-Identifier: Apache-2.0
// The fake loop devices: link-time substitutes of the image record's loop-device calls
// (kovaLoopAttach, kovaLoopStatus) and of umount2, implemented in fake_linux.cpp.
//
// They keep their own state, which fake::reset() does not clear: a test that looks at it
// calls resetLoops() first. By default every attach succeeds with the next free name
// ("/dev/loop0", "/dev/loop1", ...) and hands out a real descriptor (of /dev/null) that the
// caller must close; a device bound by an attach reports the image's device and inode and
// the file name it was given; any other "/dev/loopN" reports a backing file of its own
// (device 0, inode N) and no file name, the same every time; other names fail with ENXIO.
#ifndef KOVA_TESTS_FAKE_LOOP_H
#define KOVA_TESTS_FAKE_LOOP_H

#include <functional>
#include <string>
#include <vector>

namespace fake {

struct LoopAttach {
    std::string image;    // what the image descriptor named (readlink of /proc/self/fd/N)
    int imageFlags;       // its open flags (fcntl F_GETFL)
    std::string fileName; // the file name given for the device
    std::string dev;      // the device handed out, "" when the attach failed
    int fd;               // the descriptor handed out, -1 when it failed
};

void resetLoops();
const std::vector<LoopAttach> &loopAttaches();
// Descriptors handed out by attaches that are still open in this process.
int openLoopDescriptors();
// The next `times` attaches fail with errno err.
void failLoopAttach(int err, int times = 1);
// The status of dev from now: bound to (device, inode) with this file name, or free (ENXIO).
void setLoopBound(const std::string &dev, unsigned long long device, unsigned long long inode,
                  const std::string &fileName);
void setLoopFree(const std::string &dev);
// How often kovaLoopStatus was asked about dev.
int loopStatusCalls(const std::string &dev);

struct Umount2Call {
    std::string target;   // as given
    std::string resolved; // what a "/proc/self/fd/N" or "/proc/self/fd/N/name" target
                          // named at the call, else ""
    int flags;
};
// umount2 records its calls; then the handler (if one is set) returns 0 or an errno. On 0
// the call takes the last mount-table entry at the resolved folder away (if any) and
// succeeds; otherwise it fails with that errno, touching nothing. Calls made in a child
// process are recorded there only.
const std::vector<Umount2Call> &umount2Calls();
void setUmount2Handler(std::function<int(const Umount2Call &)> handler);

} // namespace fake

#endif
