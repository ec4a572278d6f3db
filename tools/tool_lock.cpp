// SPDX-License-Identifier: Apache-2.0
#include "tool_lock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_conf.h"
#include "tool_text.h"

namespace kovatool {

const char *const kWritersNeedRoot = " (changing the configuration needs root)";

WriterLock::~WriterLock()
{
    if (fd >= 0) {
        // Unlocked before it is closed: a child forked while the lock was held (a probe, a
        // detach stuck in the kernel on a dead server) shares the lock's open file, and a
        // close alone would leave the lock held by it for as long as it lives.
        flock(fd, LOCK_UN);
        close(fd);
    }
}

namespace {

bool isPermissionError(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

/* On a fresh machine nothing has made the appliance's configuration folder yet: the first
 * writer makes it (0755, as the packages make their folders), and every folder missing
 * on the way to it. Only for the default file: a mistyped --conf must fail, not grow
 * folders. */
bool makeDefaultFolder(const std::string &confPath, std::string &error)
{
    if (confPath != kDefaultConf)
        return true;
    const std::string folder = confPath.substr(0, confPath.rfind('/'));
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) == 0 || errno == EEXIST)
            continue;
        error = "cannot create the folder " + printable(part) + ": " + strerror(errno);
        if (isPermissionError(errno))
            error += kWritersNeedRoot;
        return false;
    }
    return true;
}

} // namespace

bool WriterLock::acquire(const std::string &confPath, int timeoutSec, std::string &error)
{
    const std::string path = confPath + ".lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (!makeDefaultFolder(confPath, error))
            return false;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); // flock needs no write
    if (fd < 0) {
        const int err = errno;
        error = "cannot open the lock file " + printable(path) + ": " + strerror(err);
        if (isPermissionError(err))
            error += kWritersNeedRoot;
        return false;
    }
    const long waitStepNs = 100L * 1000 * 1000;
    long waitedNs = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error = "cannot lock " + printable(path) + ": " + strerror(errno);
            break;
        }
        if (waitedNs >= static_cast<long>(timeoutSec) * 1000 * 1000 * 1000) {
            error = "another kovamount is changing the configuration (" + printable(path) +
                    " is locked); gave up after " + std::to_string(timeoutSec) + " s";
            break;
        }
        struct timespec step = {0, waitStepNs};
        nanosleep(&step, nullptr);
        waitedNs += waitStepNs;
    }
    close(fd);
    fd = -1;
    return false;
}
} // namespace kovatool
