// SPDX-License-Identifier: Apache-2.0
// Link-time substitutions of the Linux calls the library makes itself (the list of
// tests/fakes/link_wraps.cmake), the mount table fixture, and the temporary folders of tests.
#include "fake_state.h"
#include "impl/sectfile.h"
#include "fake_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <mntent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <iterator>
#include <stdexcept>

extern "C" {
// Puts the library's Linux calls under a test's control. Wrappers such as open, statx and time
// first count the call in the shared fake state, where a planted failure may end it with an errno,
// and then answer from that state or hand on to the real call. Mount entries set by a test are
// rendered into two memory files that setmntent opens in place of the kernel's tables; umount2
// removes entries from the same list and statx reads mount ids from it. Loop devices and recorded
// umount2 calls live in a second state that has its own reset.
FILE *__real_setmntent(const char *file, const char *mode);
time_t __real_time(time_t *t);

FILE *__wrap_setmntent(const char *file, const char *mode);
void __wrap_syslog(int priority, const char *format, ...);
void __wrap___syslog_chk(int priority, int flag, const char *format, ...);
time_t __wrap_time(time_t *t);
int __wrap_kovaLoopAttach(int imageFd, const char *fileName, char *dev, size_t devSize);
int __wrap_kovaLoopStatus(const char *dev, struct loop_info64 *info);
int __wrap_umount2(const char *target, int flags);
int __real_statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf);
int __wrap_statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf);

int __real_open(const char *path, int flags, ...);
ssize_t __real_write(int fd, const void *buf, size_t count);
int __real_fsync(int fd);
int __real_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags);
int __real_rename(const char *oldpath, const char *newpath);
int __real_unlink(const char *path);
DIR *__real_opendir(const char *name);
int __real_fstat(int fd, struct stat *st);
int __wrap_open(const char *path, int flags, ...);
ssize_t __wrap_write(int fd, const void *buf, size_t count);
int __wrap_fsync(int fd);
int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags);
int __wrap_rename(const char *oldpath, const char *newpath);
int __wrap_unlink(const char *path);
DIR *__wrap_opendir(const char *name);
int __wrap_fstat(int fd, struct stat *st);
}

namespace fake {
namespace detail {

namespace {

// The mount table format: fields separated by blanks, with space, tab, newline and
// backslash written as octal escapes, as the kernel does and getmntent decodes.
std::string escapeField(const std::string &f)
{
    std::string out;
    for (char c : f) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // Five bytes hold a backslash, three octal digits and the terminator. A space (32)
            // becomes \040, so "a b" is written as a\040b and still reads back as one field.
            char buf[5];
            snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    // An empty field would leave two blanks in a row and shift the later columns when the line is
    // split, so a placeholder word takes its place.
    return out.empty() ? std::string("none") : out;
}
} // namespace

namespace {
// The mount table fixture lives in an anonymous memory file: nothing is left on disk,
// even when a test process dies. Each setmntent opens it anew through /proc/self/fd.
int mountTableFd()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("kovafake-mounts", MFD_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(std::string("memfd_create: ") + strerror(errno));
    }
    return fd;
}

// The mountinfo text has a file of its own because its columns differ from those of the mounts
// table. Like the other one, its descriptor is opened once and kept for the life of the process.
int mountInfoFd()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("kovafake-mountinfo", MFD_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(std::string("memfd_create: ") + strerror(errno));
    }
    return fd;
}

// Replaces the whole content. The file is cut to zero first so that a shorter table leaves no tail
// of the old one, and pwrite with an explicit offset leaves the descriptor's own position out of
// it.
void writeWhole(int fd, const std::string &text)
{
    bool ok = ftruncate(fd, 0) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t put = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure too; otherwise the loop would spin without
        // making progress.
        ok = put > 0;
        if (ok)
            done += static_cast<size_t>(put);
    }
    if (!ok)
        throw std::runtime_error("cannot write the mount table fixture");
}
} // namespace

std::string mountTablePath()
{
    return "/proc/self/fd/" + std::to_string(mountTableFd());
}

std::string mountInfoPath()
{
    return "/proc/self/fd/" + std::to_string(mountInfoFd());
}

// Renders the entries into both files, so it has to run after every change to the list; the
// setters below do that themselves. It also gives entries without an id their number, which is why
// it walks them by non-const reference.
void writeMountTable()
{
    std::string text;
    std::string info;
    for (MountEntry &e : state().mounts) {
        // Ids are given once and then kept in the entry, so rewriting the table does not renumber
        // mounts that stay. With a counter at 0, two new entries get 1 and 2.
        if (e.id == 0)
            e.id = ++state().nextMountId;
        text += escapeField(e.fsname) + " " + escapeField(e.dir) + " " + escapeField(e.type) + " " +
                escapeField(e.opts) + " 0 0\n";
        // The order is that of /proc/self/mountinfo: id, parent, device, root, mount point,
        // options, optional tags, a lone dash, then type, source and super options. The dash ends
        // the optional tags, so a reader can find the type after it.
        info += std::to_string(e.id) + " 1 0:" + std::to_string(e.id % 256) + " / " +
                escapeField(e.dir) + " " + escapeField(e.opts) + " shared:1 - " +
                escapeField(e.type) + " " + escapeField(e.fsname) + " " + escapeField(e.opts) +
                "\n";
    }
    writeWhole(mountTableFd(), text);
    writeWhole(mountInfoFd(), info);
}

} // namespace detail

using detail::state;

void setSetting(const std::string &key, long value)
{
    state().settings[key] = value;
}

void setUmount2Handler(std::function<int(const Umount2Call &)> handler)
{
    state().umount2Handler = std::move(handler);
}

// Replaces the whole table and makes it readable again, so it also undoes setMountTableUnreadable.
// addMount and removeMount leave that flag as it is.
void setMountTable(const std::vector<MountEntry> &entries)
{
    state().mounts = entries;
    state().mountsUnreadable = false;
    detail::writeMountTable();
}

void addMount(const MountEntry &entry)
{
    state().mounts.push_back(entry);
    detail::writeMountTable();
}

void removeMount(const std::string &dir)
{
    auto &m = state().mounts;
    // Takes away every entry at this folder, stacked mounts included, whereas a wrapped umount2
    // takes only the topmost one. erase returns the next valid position, so the iterator is not
    // advanced in that case.
    for (auto it = m.begin(); it != m.end();)
        it = it->dir == dir ? m.erase(it) : it + 1;
    detail::writeMountTable();
}

const std::vector<MountEntry> &mountTable()
{
    return state().mounts;
}

void setMountTableUnreadable()
{
    state().mountsUnreadable = true;
}

void setLosetupOutput(const std::string &text)
{
    state().losetupOutput = text;
    state().losetupRunFails = false;
}

void failLosetupRun()
{
    state().losetupRunFails = true;
}
void setLosetupStatus(int status)
{
    state().losetupStatus = status;
}

void setTime(time_t t)
{
    state().timeScripted = true;
    state().scriptedTime = t;
}

void resetTime()
{
    state().timeScripted = false;
}

void refuseUnnamedFiles(bool refused)
{
    state().unnamedFilesRefused = refused;
}

// Only a difference between two counts is meaningful, because the standard streams are included.
// The two mount fixture files are included as well once they have been opened, so take the first
// count after the table was written.
int openDescriptorCount()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const struct dirent *entry = readdir(dir))
        n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    // Less the listing's own descriptor, and the few that the stand-in's sectioned-file
    // code keeps for its next append (bounded, and its own, not the library's).
    return n - 1 - static_cast<int>(kova::plat::heldAppendDescriptors());
}

} // namespace fake

using fake::detail::enterLinux;
using fake::detail::state;

extern "C" FILE *__wrap_setmntent(const char *file, const char *mode)
{
    // Only these two exact paths are redirected. Other files go to the real call without being
    // counted, so they do not shift the call number at which a planted failure strikes.
    const bool mounts = file && strcmp(file, "/proc/mounts") == 0;
    const bool info = file && strcmp(file, "/proc/self/mountinfo") == 0;
    if (!mounts && !info)
        return __real_setmntent(file, mode);
    if (enterLinux("setmntent"))
        return nullptr;
    if (state().mountsUnreadable) {
        errno = EACCES;
        return nullptr;
    }
    // Opening through /proc/self/fd gives the reader a file position of its own, so several
    // readers can walk the table at once from its start.
    return __real_setmntent(
        (mounts ? fake::detail::mountTablePath() : fake::detail::mountInfoPath()).c_str(), mode);
}

namespace {
void recordLog(const char *format, va_list ap)
{
    ++state().counts["syslog"];
    if (!format)
        return;
    // Messages longer than 4095 characters are cut. glibc's vsnprintf expands %m like syslog does,
    // so the library's formats need no special care.
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    state().logLines.emplace_back(buf);
}
} // namespace

extern "C" void __wrap_syslog(int priority, const char *format, ...)
{
    (void)priority;
    va_list ap;
    va_start(ap, format);
    recordLog(format, ap);
    va_end(ap);
}

// With glibc's fortified headers a syslog call is turned into this one, so both names must be
// wrapped for messages to be recorded whatever the build flags are.
extern "C" void __wrap___syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)priority;
    (void)flag;
    va_list ap;
    va_start(ap, format);
    recordLog(format, ap);
    va_end(ap);
}

extern "C" time_t __wrap_time(time_t *t)
{
    if (enterLinux("time"))
        return static_cast<time_t>(-1);
    if (!state().timeScripted)
        return __real_time(t);
    time_t now = state().scriptedTime;
    // Scripting the value -1 plays a clock that fails: errno is set and the caller's variable is
    // left untouched. In the planted failure above, the errno comes from the failure rule instead.
    if (now == static_cast<time_t>(-1)) {
        errno = EOVERFLOW;
        return now;
    }
    if (t)
        *t = now;
    return now;
}

// ---- loop devices -------------------------------------------------------------------

namespace {

struct LoopDevice {
    bool bound;
    unsigned long long device;
    unsigned long long inode;
    std::string fileName;
};

// Kept apart from the shared fake state. next is the number to try for the next attach and only
// grows until resetLoops, so a device name is not handed out twice in between.
struct LoopState {
    std::vector<fake::LoopAttach> attaches;
    std::map<std::string, LoopDevice> devices;
    std::map<std::string, int> statusCalls;
    std::set<int> handedOut;
    int failErrno = 0;
    int failTimes = 0;
    int next = 0;
    std::vector<fake::Umount2Call> umount2Calls;
};

LoopState &loops()
{
    static LoopState *s = new LoopState();
    return *s;
}

// Names what a descriptor refers to, or gives an empty string when the link cannot be read, for
// instance because the descriptor is not open. readlink adds no terminator, so the returned length
// bounds the string.
std::string fdTarget(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// "/dev/loopN" with N decimal: N, else -1.
long loopNumber(const char *dev)
{
    static const char prefix[] = "/dev/loop";
    if (strncmp(dev, prefix, sizeof prefix - 1) != 0 || dev[sizeof prefix - 1] == '\0')
        return -1;
    char *end = nullptr;
    const long n = strtol(dev + sizeof prefix - 1, &end, 10);
    // Text after the digits makes the name invalid: "/dev/loop7" gives 7, while "/dev/loop7p1"
    // stops at the p and gives -1.
    return *end == '\0' && n >= 0 ? n : -1;
}

} // namespace

namespace fake {

void resetLoops()
{
    // Descriptors the code under test left open are closed before the set that names them is
    // dropped, so they do not add to a later descriptor count.
    for (int fd : loops().handedOut)
        if (fcntl(fd, F_GETFD) >= 0)
            close(fd);
    loops() = LoopState();
}

const std::vector<LoopAttach> &loopAttaches()
{
    return loops().attaches;
}

int openLoopDescriptors()
{
    // A handed-out number that is open again may have been reused by something else; the
    // attach records its target, /dev/null.
    int n = 0;
    for (int fd : loops().handedOut)
        if (fcntl(fd, F_GETFD) >= 0 && fdTarget(fd) == "/dev/null")
            ++n;
    return n;
}

// Overwrites an earlier request instead of adding to it. The counter goes down by one with each
// attach that fails this way.
void failLoopAttach(int err, int times)
{
    loops().failErrno = err;
    loops().failTimes = times;
}

void setLoopBound(const std::string &dev, unsigned long long device, unsigned long long inode,
                  const std::string &fileName)
{
    loops().devices[dev] = LoopDevice{true, device, inode, fileName};
}

void setLoopFree(const std::string &dev)
{
    loops().devices[dev] = LoopDevice{false, 0, 0, {}};
}

int loopStatusCalls(const std::string &dev)
{
    return loops().statusCalls[dev];
}

const std::vector<Umount2Call> &umount2Calls()
{
    return loops().umount2Calls;
}

} // namespace fake

extern "C" int __wrap_kovaLoopAttach(int imageFd, const char *fileName, char *dev, size_t devSize)
{
    LoopState &s = loops();
    // The record is filled before any check, so a refused attach is logged too, with an empty
    // device and descriptor -1.
    fake::LoopAttach rec{fdTarget(imageFd), fcntl(imageFd, F_GETFL), fileName ? fileName : "", "",
                         -1};
    if (dev && devSize > 0)
        dev[0] = '\0';
    if (s.failTimes > 0) {
        --s.failTimes;
        s.attaches.push_back(rec);
        errno = s.failErrno;
        return -1;
    }
    struct stat st;
    if (fstat(imageFd, &st) != 0 || !dev) {
        s.attaches.push_back(rec);
        errno = EBADF;
        return -1;
    }
    std::string name;
    // Names a test has bound itself are skipped: with "/dev/loop0" bound by setLoopBound, the
    // first attach gets "/dev/loop1". A device known as free may be handed out.
    do
        name = "/dev/loop" + std::to_string(s.next++);
    while (s.devices.count(name) && s.devices[name].bound);
    // The terminator needs a byte as well: "/dev/loop0" has 10 characters, so devSize must be at
    // least 11.
    if (name.size() >= devSize) {
        s.attaches.push_back(rec);
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    memcpy(dev, name.c_str(), name.size() + 1);
    // The device keeps the file name cut to what lo_file_name can hold with its terminator, while
    // the attach record keeps it whole, so a test can compare the two.
    s.devices[name] = LoopDevice{true, static_cast<unsigned long long>(st.st_dev),
                                 static_cast<unsigned long long>(st.st_ino),
                                 rec.fileName.substr(0, LO_NAME_SIZE - 1)};
    s.handedOut.insert(fd);
    rec.dev = name;
    rec.fd = fd;
    s.attaches.push_back(rec);
    return fd;
}

extern "C" int __wrap_kovaLoopStatus(const char *dev, struct loop_info64 *info)
{
    if (!dev || !info) {
        errno = EINVAL;
        return -1;
    }
    LoopState &s = loops();
    // Counted before the lookup, so queries that end in ENXIO are included.
    ++s.statusCalls[dev];
    memset(info, 0, sizeof *info);
    auto it = s.devices.find(dev);
    if (it == s.devices.end()) {
        const long n = loopNumber(dev);
        if (n < 0) {
            errno = ENXIO;
            return -1;
        }
        info->lo_number = static_cast<__u32>(n);
        info->lo_inode = static_cast<__u64>(n);
        return 0;
    }
    if (!it->second.bound) {
        errno = ENXIO;
        return -1;
    }
    info->lo_device = it->second.device;
    info->lo_inode = it->second.inode;
    info->lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    snprintf(reinterpret_cast<char *>(info->lo_file_name), sizeof info->lo_file_name, "%s",
             it->second.fileName.c_str());
    return 0;
}

extern "C" int __wrap_umount2(const char *target, int flags)
{
    std::string resolved;
    static const char prefix[] = "/proc/self/fd/";
    if (target && strncmp(target, prefix, sizeof prefix - 1) == 0) {
        char *rest = nullptr;
        // For "/proc/self/fd/5/sub", rest points at "/sub", which is appended to what descriptor 5
        // names. A target of another form leaves resolved empty, and then no table entry is
        // removed.
        const long fd = strtol(target + sizeof prefix - 1, &rest, 10);
        resolved = fdTarget(static_cast<int>(fd));
        if (!resolved.empty() && *rest == '/')
            resolved += rest;
    }
    const fake::Umount2Call call{target ? target : "", resolved, flags};
    // Recorded before the handler is asked, so calls it refuses are in the list too.
    loops().umount2Calls.push_back(call);
    if (state().umount2Handler)
        if (const int err = state().umount2Handler(call)) {
            errno = err;
            return -1;
        }
    auto &m = state().mounts;
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (!resolved.empty() && it->dir == resolved) {
            // erase needs a forward iterator, and the base of a reverse iterator lies one element
            // behind it, hence the step with next. Searching from the end removes the topmost of
            // several mounts at one folder. The loop must stop afterwards, since the erase
            // invalidates its iterators.
            m.erase(std::next(it).base());
            fake::detail::writeMountTable();
            break;
        }
    return 0;
}

extern "C" int __wrap_statx(int dirfd, const char *path, int flags, unsigned int mask,
                            struct statx *buf)
{
    if (enterLinux("statx"))
        return -1;
    // The real answer is fetched first and only amended below, so errors and non-folders come back
    // as the kernel gave them.
    const int rc = __real_statx(dirfd, path, flags, mask, buf);
    if (rc != 0 || !S_ISDIR(buf->stx_mode) || !path)
        return rc;
    std::string full;
    // Builds an absolute path: an absolute one is used as is, and an empty path with a descriptor
    // stands for the descriptor's own folder. A path relative to the current folder is not looked
    // up and keeps the kernel's answer.
    if (path[0] == '/')
        full = path;
    else if (dirfd != AT_FDCWD)
        full = fdTarget(dirfd) + (path[0] ? "/" + std::string(path) : std::string());
    char real[PATH_MAX];
    if (full.empty() || !realpath(full.c_str(), real))
        return rc;
    const auto &m = state().mounts;
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (it->dir == real && it->id != 0) {
            // The id equals the first column of the mountinfo fixture, so both sources agree on
            // which mount the folder is. The mask bits must be set too, since they tell the caller
            // that the values are filled in.
            buf->stx_mnt_id = it->id;
            buf->stx_mask |= STATX_MNT_ID;
            buf->stx_attributes |= STATX_ATTR_MOUNT_ROOT;
            buf->stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
            break;
        }
    return rc;
}

// ---- file calls -----------------------------------------------------------------------
// Passed through, counted, and failing with errno when a failure is asked for.

extern "C" int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    // The mode argument may be read only when the flags say it was passed. O_TMPFILE contains the
    // O_DIRECTORY bit, so the whole pattern is compared; a plain test for common bits would take
    // opening a folder for creating an unnamed file.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (enterLinux("open"))
        return -1;
    if ((flags & O_TMPFILE) == O_TMPFILE && state().unnamedFilesRefused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
    // A planted failure returns before the real call, so nothing reaches the file.
    if (enterLinux("write"))
        return -1;
    return __real_write(fd, buf, count);
}

extern "C" int __wrap_fsync(int fd)
{
    if (enterLinux("fsync"))
        return -1;
    return __real_fsync(fd);
}

extern "C" int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                             int flags)
{
    if (enterLinux("linkat"))
        return -1;
    return __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int __wrap_rename(const char *oldpath, const char *newpath)
{
    if (enterLinux("rename"))
        return -1;
    return __real_rename(oldpath, newpath);
}

extern "C" int __wrap_unlink(const char *path)
{
    if (enterLinux("unlink"))
        return -1;
    return __real_unlink(path);
}

extern "C" DIR *__wrap_opendir(const char *name)
{
    if (enterLinux("opendir"))
        return nullptr;
    return __real_opendir(name);
}

// Not recorded and never failed: only the owners set with setFileOwner are changed.
extern "C" int __wrap_fstat(int fd, struct stat *st)
{
    const int rc = __real_fstat(fd, st);
    if (rc != 0 || state().fileOwners.empty())
        return rc;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return rc;
    target[n] = '\0';
    // The link text is a resolved path, which is why setFileOwner stores its key resolved as well.
    const auto it = state().fileOwners.find(target);
    if (it != state().fileOwners.end()) {
        st->st_uid = it->second.uid;
        // Only the permission bits are replaced and the file type stays: 0100644 with a scripted
        // mode of 0600 becomes 0100600. A mode of -1 changes the owner alone.
        if (it->second.mode != static_cast<mode_t>(-1))
            st->st_mode = (st->st_mode & ~static_cast<mode_t>(07777)) | (it->second.mode & 07777);
    }
    return rc;
}
