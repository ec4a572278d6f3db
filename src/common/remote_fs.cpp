// SPDX-License-Identifier: Apache-2.0
#include "remote_fs.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/clock.h"
#include "base/mount_table.h"
#include "kova_platform.h"

namespace kova {

namespace {

const long kDefaultProbeSec = 10;

// The file system types whose calls may wait on a server (or on a process, for FUSE).
bool isRemoteType(const std::string &type)
{
    static const char *const kTypes[] = {"cifs", "smb3", "smbfs", "nfs", "nfs4",
                                         "ceph", "9p",   "afs",   "fuse"};
    for (const char *t : kTypes)
        if (type == t)
            return true;
    return type.compare(0, 5, "fuse.") == 0;
}

// Whether `dir` is `path` or a folder above it.
bool isAtOrAbove(const std::string &dir, const char *path, size_t pathLen)
{
    if (dir.size() == 1 && dir[0] == '/')
        return true;
    return dir.size() <= pathLen && memcmp(dir.data(), path, dir.size()) == 0 &&
           (path[dir.size()] == '\0' || path[dir.size()] == '/');
}

enum MsgKind { kPid = 1, kName = 2, kFd = 3, kDone = 4 };

struct Msg {
    int kind;
    int value;
    int error;
    unsigned length;
    char data[256];
};

// Sends one message (and a descriptor with it when fd >= 0); the child's end only. A
// closed parent end is no signal: MSG_NOSIGNAL.
void sendMsg(int sock, const Msg &msg, int fd)
{
    struct iovec iov;
    iov.iov_base = const_cast<Msg *>(&msg);
    iov.iov_len = sizeof msg;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof control);
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (sendmsg(sock, &mh, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The child's side of runInChild. The child that is waited for ends at once; its own child
// makes the check, so a check stuck in the kernel past the limit is the system's to reap,
// never a zombie of the caller's.
[[noreturn]] void serveCheck(int sock, const std::function<int(ChildReply &)> &check)
{
    // The checker's pid is sent before this child ends, so the caller, which waits for this
    // child first, always knows whom to stop at the limit however late the checker runs.
    const pid_t checker = fork();
    if (checker != 0) {
        Msg msg;
        memset(&msg, 0, sizeof msg);
        if (checker > 0) {
            msg.kind = kPid;
            msg.value = static_cast<int>(checker);
        } else {
            msg.kind = kDone; // no checker: the check failed with fork's errno
            msg.value = -1;
            msg.error = errno;
        }
        sendMsg(sock, msg, -1);
        _exit(0);
    }
    Msg msg;
    ChildReply reply(sock);
    errno = 0;
    const int value = check(reply);
    memset(&msg, 0, sizeof msg);
    msg.kind = kDone;
    msg.value = value;
    msg.error = errno;
    sendMsg(sock, msg, -1);
    _exit(0);
}

// Reads one message of the child into `answer` (the checker's pid into `checker`); false
// once the exchange has ended: the answer came, or the child ended without one.
bool receive(int sock, ChildAnswer &answer, pid_t &checker)
{
    Msg msg;
    memset(&msg, 0, sizeof msg);
    struct iovec iov = {&msg, sizeof msg};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0)
        return false; // the child ended without an answer
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (answer.fd >= 0)
                close(answer.fd);
            answer.fd = fd;
        }
    }
    if (msg.kind == kPid) {
        checker = static_cast<pid_t>(msg.value);
    } else if (msg.kind == kName) {
        answer.names.emplace_back(msg.data, msg.length < sizeof msg.data ? msg.length : 0);
    } else if (msg.kind == kDone) {
        answer.answered = true;
        answer.value = msg.value;
        answer.error = msg.error;
        return false;
    }
    return true;
}

} // namespace

int liesOnRemoteFileSystem(const char *path)
{
    if (path == nullptr || path[0] != '/')
        return 0;
    const size_t pathLen = strlen(path);
    size_t best = 0;
    bool remote = false;
    // Later entries lie over earlier ones on the same folder.
    const bool read = forEachMount([&](const MountEntry &entry) {
        if (isAtOrAbove(entry.dir, path, pathLen) && entry.dir.size() >= best) {
            best = entry.dir.size();
            remote = isRemoteType(entry.type);
        }
        return true;
    });
    if (!read)
        return -1;
    return remote ? 1 : 0;
}

long probeLimitMs()
{
    long sec = kDefaultProbeSec;
    if (ZIRKCSettingNumberGet("watch probe timeout", kDefaultProbeSec, &sec) < 0)
        sec = kDefaultProbeSec;
    if (sec < 1)
        sec = 1;
    return sec * 1000;
}

void ChildReply::name(const char *text, size_t length)
{
    Msg msg;
    memset(&msg, 0, sizeof msg);
    msg.kind = kName;
    msg.length = static_cast<unsigned>(length < sizeof msg.data ? length : sizeof msg.data - 1);
    memcpy(msg.data, text, msg.length);
    sendMsg(sock_, msg, -1);
}

void ChildReply::descriptor(int fd)
{
    Msg msg;
    memset(&msg, 0, sizeof msg);
    msg.kind = kFd;
    sendMsg(sock_, msg, fd);
}

ChildAnswer runInChild(const std::function<int(ChildReply &)> &check, long limitMs)
{
    ChildAnswer answer;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        answer.error = errno;
        return answer;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        answer.error = errno;
        close(sv[0]);
        close(sv[1]);
        return answer;
    }
    if (pid == 0) {
        close(sv[0]);
        serveCheck(sv[1], check);
    }
    close(sv[1]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }

    pid_t checker = -1;
    const int64_t deadline = monotonicMs() + limitMs;
    for (;;) {
        const int left = msLeft(deadline);
        if (left == 0) {
            answer.timedOut = true;
            break;
        }
        struct pollfd p = {sv[0], POLLIN, 0};
        const int n = poll(&p, 1, left);
        if (n <= 0)
            continue; // interrupted, or nothing yet: the deadline decides
        if (!receive(sv[0], answer, checker))
            break;
    }
    close(sv[0]);
    if (!answer.answered) {
        // Killed where it waits; it ends once the kernel lets it go. One that ended by
        // itself is not signalled: its pid may be another process's by now.
        if (answer.timedOut && checker > 0)
            kill(checker, SIGKILL);
        if (answer.fd >= 0)
            close(answer.fd);
        answer.fd = -1;
        answer.names.clear();
    }
    return answer;
}

} // namespace kova
