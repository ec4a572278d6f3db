#include "zirkc_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "common/klog.h"
#include "impl/sectfile.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr const char *kDefaultLockFile = "/run/kova/config.lock";

// The process's hold of the configuration lock. flock belongs to an open file description,
// so one descriptor serves every nested hold; a child made by fork() inherits the
// structure but not the right to release the parent's hold, hence the owner pid.
struct LockState {
    pid_t owner = 0;
    int fd = -1;
    int depth = 0;
    std::map<unsigned int, int> holds; // lock name -> nested holds
};

std::mutex g_lockMutex;
LockState g_lock;

double monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void adoptAfterFork()
{
    const pid_t self = getpid();
    if (g_lock.owner == self)
        return;
    if (g_lock.fd >= 0)
        close(g_lock.fd); // closing an inherited copy leaves the parent's lock in place
    g_lock = LockState();
    g_lock.owner = self;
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

int ZIRKCFileAddSection(const char *path, const char *section, const ZIRKCSzHash *pHash,
                        int flags)
{
    (void)flags;
    const int rc = plat::addSection(path, section, pHash);
    return rc < 0 ? standin::fail(-rc) : 0;
}

int ZIRKCFileLock(unsigned int lockValue, int timeoutSec)
{
    const unsigned int name = lockValue & ~0xFFu;
    std::lock_guard<std::mutex> guard(g_lockMutex);
    adoptAfterFork();
    if (g_lock.depth > 0) {
        ++g_lock.depth;
        ++g_lock.holds[name];
        return 0;
    }
    std::string path;
    int code = standin::setting("lock file", kDefaultLockFile, path);
    if (code)
        return standin::fail(code);
    standin::makeDirs(standin::parentDir(path), 0755);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        KLOG("Cannot open the lock file %s: %m", path.c_str());
        return standin::fail(ZIRKC_ERR_OPEN);
    }
    const double deadline = monotonicNow() + (timeoutSec > 0 ? timeoutSec : 0);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            KLOG("flock of %s failed: %m", path.c_str());
            close(fd);
            return standin::fail(ZIRKC_ERR_IO);
        }
        if (monotonicNow() >= deadline) {
            close(fd);
            return standin::fail(ZIRKC_ERR_BUSY);
        }
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    g_lock.fd = fd;
    g_lock.depth = 1;
    g_lock.holds[name] = 1;
    return 0;
}

int ZIRKCFileUnlock(unsigned int lockValue)
{
    const unsigned int name = lockValue & ~0xFFu;
    std::lock_guard<std::mutex> guard(g_lockMutex);
    adoptAfterFork();
    auto it = g_lock.holds.find(name);
    if (it == g_lock.holds.end() || it->second <= 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    if (--it->second == 0)
        g_lock.holds.erase(it);
    if (--g_lock.depth == 0) {
        flock(g_lock.fd, LOCK_UN);
        close(g_lock.fd);
        g_lock.fd = -1;
    }
    return 0;
}

} // extern "C"
