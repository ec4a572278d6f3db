// SPDX-License-Identifier: Apache-2.0
/* The one reader of the kernel's mount table, used by the library, the platform stand-in and
 * the kovamount tool, so that all three see the same entries. */
#ifndef KOVA_BASE_MOUNT_TABLE_H
#define KOVA_BASE_MOUNT_TABLE_H

#include <cstddef>
#include <functional>
#include <string>

namespace kova {

/* The kernel's table of this process's mounts. */
extern const char kMountTable[];
/* The same table with each mount's identity (mount ID, device), one line per mount. */
extern const char kMountInfoTable[];

/* One entry of the table with its fields decoded. The kernel writes a blank, tab, newline or
 * backslash inside a field as a backslash and three octal digits ("\040"); each such escape
 * is decoded exactly once, so "\134040" is the four characters "\040", never a blank. An
 * escape of the byte 0 ("\000") stays as it is written: no path holds that byte. */
struct MountEntry {
    std::string source;  /* what is mounted: a device, a remote share, "tmpfs" ... */
    std::string dir;     /* the mount directory */
    std::string type;    /* the file system type; empty when the line has none */
    std::string options; /* the mount options; empty when the line has none */
};

/* Splits one line of the table (its end of line removed or not) into `entry`. Fields are
 * separated by runs of blanks and tabs; leading ones are skipped, fields after the fourth
 * are ignored. false, with `entry` unspecified, for a line without a mount directory (empty,
 * blanks only, a single field) and for a line that holds a NUL byte, which the kernel never
 * writes. */
bool parseMountLine(const char *line, size_t length, MountEntry &entry);

/* Calls `visit` with each entry of the table at `path` in table order until it returns
 * false. Lines of any length are read whole, so an entry is never cut and a cut line is
 * never taken for a shorter path; lines that parseMountLine refuses are skipped. The table
 * is opened with setmntent, so the unit tests can point "/proc/mounts" at a fixture. false
 * when the table cannot be opened or a read fails part way (errno set); `visit` may have
 * seen some entries by then. The entry passed to `visit` is valid only during the call. */
bool forEachMount(const std::function<bool(const MountEntry &)> &visit,
                  const char *path = kMountTable);

/* A walk's shared reading of the kernel's table. While an object of this class lives, every
 * forEachMount of kMountTable on the same thread visits one copy of the table instead of
 * reading it again, and the copy is taken anew only when the kernel reports that the table
 * changed since it was read (a poll of the open table tells of every mount and unmount in
 * this namespace, the walk's own mounts included). So each check sees the table as it is at
 * that moment, as before, but the table is read once per change instead of once per check.
 * Where the kernel lists its mounts by ID (Linux 6.15 and later), a change that only added
 * mounts (a walk's own mount) is not read whole either: the copy takes the added mounts'
 * lines from the kernel one by one. A mount moved or whose options changed at the same time
 * as mounts were added is not seen that way: a copy brought up to date so is read whole again
 * once its last whole reading is a second old, so such a change is seen within a second.
 * Objects may nest: an inner one shares the outermost one's copy. A table whose changes the
 * kernel does not report (a file other than the procfs table, as a test's fixture) is read
 * every time, as without this object. One thread: the copy belongs to the thread that made
 * the object, which must also destroy it. */
class MountTableShare {
public:
    MountTableShare();
    ~MountTableShare();
    MountTableShare(const MountTableShare &) = delete;
    MountTableShare &operator=(const MountTableShare &) = delete;
    /* How often the table was read whole on this thread while the outermost object lived. */
    static unsigned reads();
    /* How often the copy was brought up to date by the mounts added since instead. */
    static unsigned updates();

private:
    bool outermost_;
};

/* One line of the mount information table (proc_pid_mountinfo(5)), its texts decoded as in
 * MountEntry. */
struct MountInfo {
    unsigned long long id = 0; /* the mount ID, as statx(STATX_MNT_ID) reports it */
    unsigned major = 0;        /* the device of the mounted file system */
    unsigned minor = 0;
    std::string dir;    /* the mount directory */
    std::string type;   /* the file system type */
    std::string source; /* what is mounted */
};

/* Splits one mountinfo line into `info`. false for a line that lacks a field up to the
 * source, or holds a NUL byte. */
bool parseMountInfoLine(const char *line, size_t length, MountInfo &info);

/* As forEachMount, over the mount information table at `path`. */
bool forEachMountInfo(const std::function<bool(const MountInfo &)> &visit,
                      const char *path = kMountInfoTable);

} // namespace kova

#endif
