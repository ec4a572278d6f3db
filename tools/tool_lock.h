// SPDX-License-Identifier: Apache-2.0
/* The writers' lock of the kovamount tool. */
#ifndef KOVAMOUNT_TOOL_LOCK_H
#define KOVAMOUNT_TOOL_LOCK_H

#include <string>

#include "base/lock.h"

namespace kovatool {

/* The words added to a failure that changing the configuration needs root for. */
extern const char *const kWritersNeedRoot;

/* The writers' lock: an exclusive flock on "<conf>.lock", taken by every command that
 * changes the configuration file, around its whole load-change-save. It is a lock of the
 * tool alone, distinct from the appliance's configuration lock, which the library takes
 * itself while it counts mounted images. The first writer of the default configuration
 * makes its folder (and the folders above) when it is missing. */
class WriterLock {
public:
    /* Waits up to timeoutSec seconds. true when held; false with a message in `error`. */
    bool acquire(const std::string &confPath, int timeoutSec, std::string &error);

private:
    kova::FileLock lock; // unlocked before it is closed (children share its open file)
};

} // namespace kovatool

#endif
