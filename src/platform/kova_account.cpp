// SPDX-License-Identifier: Apache-2.0
// Accounts and the administrators group, through the name service (getpwnam_r,
// getgrnam_r, getgrouplist). While a walk holds KOVAUserLookupShare, the answers found are
// kept on its thread and reused until a name-service file changes or the hold ends.
//
// The home path of an account record is the account's home folder as the name service
// gives it. On the appliance every home folder lies below a fixed root of
// KOVA_HOME_ROOT_LEN (19) characters that leads into the homes share, followed by the home
// folder's path below that share's root; an ordinary Linux account ("/root", "/home/alice")
// has no such root, and the library then finds its home outside the home tree.
#include "kova_account.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "base/file_io.h"
#include "base/klog.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr const char *kDefaultAdminGroup = "administrators";

// Looks `name` up with a reentrant name-service call (getpwnam_r, getgrnam_r), growing
// `buf` as the call asks; 1 found (rec filled, strings in buf), 0 missing, -1 error (errno).
template <typename Rec>
int lookupEntry(int (*call)(const char *, Rec *, char *, size_t, Rec **), int sizeHint,
                const char *name, Rec &rec, std::vector<char> &buf)
{
    const long hint = sysconf(sizeHint);
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        Rec *found = nullptr;
        const int rc = call(name, &rec, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0)
            return found ? 1 : 0;
        // "Not found" is reported in several ways by the name-service modules.
        if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return 0;
        errno = rc;
        return -1;
    }
}

// An account as the name service gives it.
struct Account {
    std::string name;
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The files whose change drops every kept answer: the accounts, the groups, and the choice
// of sources itself.
const char *const kNameServiceFiles[] = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"};
constexpr size_t kNameServiceFileCount = sizeof kNameServiceFiles / sizeof kNameServiceFiles[0];

// The answers kept on a thread while KOVAUserLookupShare is held there. Only found
// accounts and groups are kept: a missing one and a failed lookup are asked again.
struct KeptAnswers {
    unsigned depth = 0;
    kova::FileState stamps[kNameServiceFileCount]; // the files when the answers were taken
    std::map<std::string, Account> users;
    std::map<std::string, gid_t> groups;
    std::map<std::pair<std::string, gid_t>, std::vector<gid_t>> memberships;

    void clear()
    {
        users.clear();
        groups.clear();
        memberships.clear();
    }
};

thread_local KeptAnswers kept;

// Whether a file last changed at `ctime` may still change again without its stamp showing
// it: its change time lies within a second of the clock (file times advance in coarse
// steps, and a change in the same step as the stamp would leave the times as they are; the
// change time, unlike the modification time, cannot be set back).
bool mayChangeUnseen(const struct timespec &ctime)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return true;
    return ctime.tv_sec >= now.tv_sec - 1;
}

// The kept answers, valid at this moment, or null when the thread holds none or they cannot
// be trusted: a change of any name-service file since they were taken drops them all, and
// while a file was modified too recently for its stamp to tell a further change, nothing is
// kept and every question is asked anew.
KeptAnswers *keptAnswers()
{
    if (kept.depth == 0)
        return nullptr;
    bool same = true;
    bool settled = true;
    for (size_t i = 0; i < kNameServiceFileCount; ++i) {
        const kova::FileState now = kova::FileState::ofPath(kNameServiceFiles[i]);
        if (now != kept.stamps[i]) {
            kept.stamps[i] = now;
            same = false;
        }
        if (now.exists && mayChangeUnseen(now.ctim))
            settled = false;
    }
    if (!same || !settled)
        kept.clear();
    return settled ? &kept : nullptr;
}

// The account `name` into out: 1 found, 0 missing, -1 error (errno).
int lookupUser(KeptAnswers *keep, const char *name, Account &out)
{
    if (keep != nullptr) {
        const auto at = keep->users.find(name);
        if (at != keep->users.end()) {
            out = at->second;
            return 1;
        }
    }
    struct passwd pw;
    std::vector<char> buf;
    const int found = lookupEntry(getpwnam_r, _SC_GETPW_R_SIZE_MAX, name, pw, buf);
    if (found != 1)
        return found;
    out.name = pw.pw_name;
    out.home = pw.pw_dir ? pw.pw_dir : "";
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    if (keep != nullptr)
        keep->users.emplace(name, out);
    return 1;
}

// The ID of the group `name` into gid: 1 found, 0 missing, -1 error (errno).
int lookupGroup(KeptAnswers *keep, const char *name, gid_t &gid)
{
    if (keep != nullptr) {
        const auto at = keep->groups.find(name);
        if (at != keep->groups.end()) {
            gid = at->second;
            return 1;
        }
    }
    struct group gr;
    std::vector<char> buf;
    const int found = lookupEntry(getgrnam_r, _SC_GETGR_R_SIZE_MAX, name, gr, buf);
    if (found != 1)
        return found;
    gid = gr.gr_gid;
    if (keep != nullptr)
        keep->groups.emplace(name, gid);
    return 1;
}

// Every group of the account (its primary group included) into groups; false on failure.
bool accountGroups(KeptAnswers *keep, const char *account, gid_t primary,
                   std::vector<gid_t> &groups)
{
    if (keep != nullptr) {
        const auto at = keep->memberships.find({account, primary});
        if (at != keep->memberships.end()) {
            groups = at->second;
            return true;
        }
    }
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<size_t>(count));
        int n = count;
        if (getgrouplist(account, primary, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            if (keep != nullptr)
                keep->memberships.emplace(std::make_pair(std::string(account), primary), groups);
            return true;
        }
        count = n > count ? n : count * 2;
    }
    return false;
}

// The file credentials of an account.
struct FileCreds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The account's credentials: 0, or a negated ZIRKC_ERR_* code.
int accountCreds(const char *account, FileCreds &creds)
{
    KeptAnswers *const keep = keptAnswers();
    Account pw;
    const int found = lookupUser(keep, account, pw);
    if (found < 0) {
        KLOG("getpwnam_r(%s) failed: %m", account);
        return -ZIRKC_ERR_IO;
    }
    if (found == 0)
        return -ZIRKC_ERR_NO_USER;
    creds.uid = pw.uid;
    creds.gid = pw.gid;
    if (!accountGroups(keep, pw.name.c_str(), pw.gid, creds.groups)) {
        KLOG("getgrouplist(%s) failed", account);
        return -ZIRKC_ERR_IO;
    }
    return 0;
}

// Runs `act` with the account's file credentials and returns its result (>= 0, or -1 with
// errno in *err). The credentials of the calling thread, and of every other thread, are
// never changed: a short-lived thread takes the account's groups, file group ID and file
// user ID with the raw system calls (the C library's setgroups would apply to every thread
// of the process), acts and ends, and its credentials end with it. Without the privilege
// to change credentials, the caller may act as itself only (else EPERM).
template <typename Act> int actAs(const FileCreds &creds, Act act, int *err)
{
    *err = 0;
    if (geteuid() != 0) {
        if (creds.uid != geteuid()) {
            *err = EPERM;
            return -1;
        }
        const int rc = act();
        if (rc < 0)
            *err = errno;
        return rc;
    }
    int result = -1;
    int error = 0;
    auto body = [&]() {
        if (syscall(SYS_setgroups, creds.groups.size(), creds.groups.data()) != 0) {
            error = errno;
            return;
        }
        // setfsgid and setfsuid report no failure: the value read back tells.
        syscall(SYS_setfsgid, creds.gid);
        syscall(SYS_setfsuid, creds.uid);
        if (static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != creds.gid ||
            static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != creds.uid) {
            error = EPERM;
            return;
        }
        result = act();
        if (result < 0)
            error = errno;
    };
    try {
        std::thread worker(body);
        worker.join();
    } catch (const std::system_error &e) {
        *err = e.code().value() ? e.code().value() : EAGAIN;
        return -2; // the thread could not be started
    }
    *err = error;
    return result;
}

// The failure of an account's file access: -1 with 0x0900 and errno telling why (0x0200
// when the worker thread could not be started).
int actFailure(int rc, int err)
{
    standin::fail(rc == -2 ? ZIRKC_ERR_NO_MEMORY : ZIRKC_ERR_OPEN);
    errno = err ? err : EACCES;
    return -1;
}

} // namespace

extern "C" {

int ZIRKGroupIsAdminGroupMem(const char *account, int flags)
{
    (void)flags;
    if (!account || !*account)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    std::string groupName;
    const int code = standin::setting("admin group", kDefaultAdminGroup, groupName);
    if (code < 0)
        return standin::fail(-code);
    KeptAnswers *const keep = keptAnswers();
    gid_t adminGid = 0;
    const int g = lookupGroup(keep, groupName.c_str(), adminGid);
    if (g < 0)
        return standin::fail(ZIRKC_ERR_IO);
    if (g == 0)
        return 0; // no administrators group: nobody is an administrator
    Account pw;
    const int u = lookupUser(keep, account, pw);
    if (u < 0)
        return standin::fail(ZIRKC_ERR_IO);
    if (u == 0)
        return 0;
    std::vector<gid_t> groups;
    if (!accountGroups(keep, account, pw.gid, groups))
        return standin::fail(ZIRKC_ERR_IO);
    for (gid_t gid : groups)
        if (gid == adminGid)
            return 1;
    return 0;
}

int KOVAUserGet(const char *account, KOVA_USER **ppUser)
{
    if (!account || !*account || !ppUser)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *ppUser = nullptr;
    Account pw;
    const int found = lookupUser(keptAnswers(), account, pw);
    if (found < 0) {
        KLOG("getpwnam_r(%s) failed: %m", account);
        return standin::fail(ZIRKC_ERR_IO);
    }
    if (found == 0)
        return standin::fail(ZIRKC_ERR_NO_USER);
    auto *user = static_cast<KOVA_USER *>(calloc(1, sizeof(KOVA_USER)));
    if (!user)
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    if (!standin::copyText(user->szName, sizeof user->szName, pw.name) ||
        !standin::copyText(user->szHome, sizeof user->szHome, pw.home)) {
        free(user);
        return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
    }
    user->uid = pw.uid;
    user->gid = pw.gid;
    *ppUser = user;
    return 0;
}

void KOVAUserFree(KOVA_USER *pUser)
{
    free(pUser);
}

int KOVAUserLookupShare(int hold)
{
    if (hold) {
        ++kept.depth;
    } else if (kept.depth > 0 && --kept.depth == 0) {
        kept.clear();
        for (kova::FileState &stamp : kept.stamps)
            stamp = kova::FileState();
    }
    return 0;
}

int KOVAUserOpen(const char *account, const char *path, int flags)
{
    if (!account || !*account || !path || !*path)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    FileCreds creds;
    const int code = accountCreds(account, creds);
    if (code < 0)
        return standin::fail(-code);
    int err = 0;
    const int fd = actAs(
        creds, [&]() { return open(path, flags | O_CLOEXEC, 0600); }, &err);
    return fd >= 0 ? fd : actFailure(fd, err);
}

int KOVAUserAccessFd(const char *account, int fd, int mode)
{
    if (!account || !*account || fd < 0 || (mode & ~(R_OK | W_OK | X_OK)) != 0)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    FileCreds creds;
    const int code = accountCreds(account, creds);
    if (code < 0)
        return standin::fail(-code);
    int err = 0;
    // AT_EACCESS: judged with the file credentials just taken, not the real IDs.
    const int rc = actAs(
        creds,
        [&]() {
            return static_cast<int>(
                syscall(SYS_faccessat2, fd, "", mode, AT_EACCESS | AT_EMPTY_PATH));
        },
        &err);
    return rc == 0 ? 0 : actFailure(rc, err);
}

} // extern "C"
