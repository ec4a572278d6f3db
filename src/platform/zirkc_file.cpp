// SPDX-License-Identifier: Apache-2.0
#include "zirkc_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/klog.h"
#include "base/lock.h"
#include "impl/sectfile.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr const char *kDefaultLockFile = "/run/kova/config.lock";
// The name whose lock file is the "lock file" setting itself; every other name has a file
// of its own beside it.
constexpr unsigned int kConfigLockName = 0x2000000u;

// The process's holds of the named locks. flock belongs to an open file description, so
// one descriptor per name serves every nested hold of that name; a child made by fork()
// inherits the structure but not the right to release the parent's holds, hence the owner
// pid.
struct NameHold {
    int fd = -1;
    int depth = 0;
};
struct LockState {
    pid_t owner = 0;
    std::map<unsigned int, NameHold> holds; // lock name -> its descriptor and nested holds
};

std::mutex g_lockMutex;
LockState g_lock;

void adoptAfterFork()
{
    const pid_t self = getpid();
    if (g_lock.owner == self)
        return;
    for (auto &entry : g_lock.holds)
        if (entry.second.fd >= 0)
            close(entry.second.fd); // closing an inherited copy leaves the parent's lock
    g_lock = LockState();
    g_lock.owner = self;
}

// The lock file of a name: 0, or a negated ZIRKC_ERR_* code.
int lockPathOf(unsigned int name, std::string &path)
{
    const int code = standin::setting("lock file", kDefaultLockFile, path);
    if (code == 0 && name != kConfigLockName) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%08x", name);
        path += suffix;
    }
    return code;
}

// Takes one more hold of a name this process holds already; false when it holds none.
bool nestHold(unsigned int name)
{
    auto it = g_lock.holds.find(name);
    if (it == g_lock.holds.end() || it->second.depth <= 0)
        return false;
    ++it->second.depth;
    return true;
}

} // namespace

extern "C" {

int ZIRKCFileEnumSection(const char *path, ZIRKCSzList **ppList)
{
    const int rc = plat::enumSections(path, ppList);
    return rc < 0 ? standin::fail(-rc) : rc;
}

int ZIRKCFileGetSection(const char *path, const char *section, ZIRKCSzHash **ppHash)
{
    const int rc = plat::getSection(path, section, ppHash);
    return rc < 0 ? standin::fail(-rc) : rc;
}

int ZIRKCFileAddSection(const char *path, const char *section, const ZIRKCSzHash *pHash, int flags)
{
    (void)flags;
    const int rc = plat::addSection(path, section, pHash);
    return rc < 0 ? standin::fail(-rc) : 0;
}

int ZIRKCFileGetAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx)
{
    bool stopped = false;
    const int rc = plat::getAllSections(path, fn, ctx, &stopped);
    if (stopped)
        return -1;
    return rc < 0 ? standin::fail(-rc) : rc;
}

int ZIRKCFileAddSections(const char *path, int count, const char *const *names,
                         const ZIRKCSzHash *const *tables, int flags)
{
    (void)flags;
    if (count < 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    const int rc = plat::addSections(path, static_cast<size_t>(count), names, tables);
    return rc < 0 ? standin::fail(-rc) : 0;
}

int ZIRKCFileLock(unsigned int lockValue, int timeoutSec)
{
    const unsigned int name = lockValue & ~0xFFu;
    std::unique_lock<std::mutex> guard(g_lockMutex);
    adoptAfterFork();
    if (nestHold(name))
        return 0;
    std::string path;
    const int code = lockPathOf(name, path);
    if (code < 0)
        return standin::fail(-code);
    standin::makeDirs(standin::parentDir(path), 0755);
    kova::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd) {
        KLOG("Cannot open the lock file %s: %m", path.c_str());
        return standin::fail(ZIRKC_ERR_OPEN);
    }
    // Wait without the process's lock table, so that other threads take and release other
    // names (and release this one) meanwhile; another thread of this process may have taken
    // the name while this one slept, which ends the wait.
    const int err = kova::lockWithin(fd.get(), timeoutSec > 0 ? timeoutSec * 1000L : 0, [&] {
        guard.unlock();
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        guard.lock();
        adoptAfterFork();
        return !nestHold(name);
    });
    if (err == ECANCELED)
        return 0;
    if (err == EWOULDBLOCK)
        return standin::fail(ZIRKC_ERR_BUSY);
    if (err != 0) {
        errno = err;
        KLOG("flock of %s failed: %m", path.c_str());
        return standin::fail(ZIRKC_ERR_IO);
    }
    g_lock.holds[name] = NameHold{fd.release(), 1};
    return 0;
}

int ZIRKCFileUnlock(unsigned int lockValue)
{
    const unsigned int name = lockValue & ~0xFFu;
    std::lock_guard<std::mutex> guard(g_lockMutex);
    adoptAfterFork();
    auto it = g_lock.holds.find(name);
    if (it == g_lock.holds.end() || it->second.depth <= 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    if (--it->second.depth == 0) {
        flock(it->second.fd, LOCK_UN);
        close(it->second.fd);
        g_lock.holds.erase(it);
    }
    return 0;
}

} // extern "C"
