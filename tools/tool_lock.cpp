// SPDX-License-Identifier: Apache-2.0
#include "tool_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/errno_code.h"
#include "base/fd.h"
#include "tool_conf.h"
#include "tool_text.h"

namespace kovatool {

const char *const kWritersNeedRoot = " (changing the configuration needs root)";

namespace {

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
        if (kova::isPermissionErrno(errno))
            error += kWritersNeedRoot;
        return false;
    }
    return true;
}

} // namespace

bool WriterLock::acquire(const std::string &confPath, int timeoutSec, std::string &error)
{
    const std::string path = confPath + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
        if (kova::isPermissionErrno(err))
            error += kWritersNeedRoot;
        return false;
    }
    const int err = lock.take(kova::Fd(fd), static_cast<long>(timeoutSec) * 1000);
    if (err == EWOULDBLOCK)
        error = "another kovamount is changing the configuration (" + printable(path) +
                " is locked); gave up after " + std::to_string(timeoutSec) + " s";
    else if (err != 0)
        error = "cannot lock " + printable(path) + ": " + strerror(err);
    return err == 0;
}

} // namespace kovatool
