// SPDX-License-Identifier: Apache-2.0
/* Checks of folders that may lie on a remote file system.
 *
 * A call on a folder of a CIFS, NFS or FUSE mount whose server stopped answering waits in
 * the kernel, in uninterruptible sleep, until the client gives up (minutes), and no signal
 * ends it. The library makes such checks of a user's folders (does it exist, is there a link
 * on the way, is it empty, opening it), so where the kernel's table puts a folder on such a
 * file system the check runs in a child process waited for under the probe limit (the
 * platform setting "watch probe timeout", 10 s by default). A child that passes the limit is
 * killed and left to the system, which reaps it once the kernel lets it go: the caller never
 * waits for it. */
#ifndef KOVAMOUNT_COMMON_REMOTE_FS_H
#define KOVAMOUNT_COMMON_REMOTE_FS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kova {

/* Whether the folder `path` (absolute) lies on a file system whose calls may wait on a
 * server: 1 when the innermost entry of the kernel's table at or above it is of type cifs,
 * smb3, smbfs, nfs, nfs4, ceph, 9p, afs, fuse or fuse.*, 0 when not, -1 (errno set) when the
 * table cannot be read, which the callers take as a failure of their check. */
int liesOnRemoteFileSystem(const char *path);

/* The probe limit in milliseconds ("watch probe timeout" of the platform settings, seconds,
 * at least 1; 10 s when it cannot be read). */
long probeLimitMs();

/* What a check run in a child may hand back besides its result, from inside the child. Only
 * system calls are made here: the child of a process with threads may take no lock. */
class ChildReply {
public:
    explicit ChildReply(int sock) : sock_(sock) {}
    /* Hands back a name (cut to 255 bytes). */
    void name(const char *text, size_t length);
    /* Hands back a copy of the descriptor fd. */
    void descriptor(int fd);

private:
    int sock_;
};

/* The outcome of runInChild. */
struct ChildAnswer {
    bool answered = false; /* false: no answer within the limit, or no child could be made */
    bool timedOut = false; /* the limit passed (the child was killed) */
    int value = -1;        /* what the check returned */
    int error = 0;         /* errno when the check ended */
    int fd = -1;           /* the descriptor it handed back (the caller closes it), or -1 */
    std::vector<std::string> names;
};

/* Runs `check` in a child process and waits for its answer at most `limitMs`. The check
 * runs in a copy of this process made by fork, so it may make system calls only (no
 * allocation, no standard I/O, no lock; raw syscall() is fine), and it returns its result
 * with errno set. */
ChildAnswer runInChild(const std::function<int(ChildReply &)> &check, long limitMs);

} // namespace kova

#endif
