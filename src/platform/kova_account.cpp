// Accounts and the administrators group, through the name service (getpwnam_r,
// getgrnam_r, getgrouplist).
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
#include <grp.h>
#include <new>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "common/klog.h"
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

int lookupUser(const char *name, struct passwd &pw, std::vector<char> &buf)
{
    return lookupEntry(getpwnam_r, _SC_GETPW_R_SIZE_MAX, name, pw, buf);
}

int lookupGroup(const char *name, struct group &gr, std::vector<char> &buf)
{
    return lookupEntry(getgrnam_r, _SC_GETGR_R_SIZE_MAX, name, gr, buf);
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
    if (code)
        return standin::fail(code);
    struct group gr;
    std::vector<char> grBuf;
    const int g = lookupGroup(groupName.c_str(), gr, grBuf);
    if (g < 0)
        return standin::fail(ZIRKC_ERR_IO);
    if (g == 0)
        return 0; // no administrators group: nobody is an administrator
    const gid_t adminGid = gr.gr_gid;
    struct passwd pw;
    std::vector<char> pwBuf;
    const int u = lookupUser(account, pw, pwBuf);
    if (u < 0)
        return standin::fail(ZIRKC_ERR_IO);
    if (u == 0)
        return 0;
    int count = 32;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<size_t>(count));
        int n = count;
        if (getgrouplist(account, pw.pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            for (gid_t gid : groups)
                if (gid == adminGid)
                    return 1;
            return 0;
        }
        count = n > count ? n : count * 2;
    }
    return standin::fail(ZIRKC_ERR_IO);
}

int KOVAUserGet(const char *account, KOVA_USER **ppUser)
{
    if (!account || !*account || !ppUser)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *ppUser = nullptr;
    struct passwd pw;
    std::vector<char> buf;
    const int found = lookupUser(account, pw, buf);
    if (found < 0) {
        KLOG("getpwnam_r(%s) failed: %m", account);
        return standin::fail(ZIRKC_ERR_IO);
    }
    if (found == 0)
        return standin::fail(ZIRKC_ERR_NO_USER);
    auto *user = static_cast<KOVA_USER *>(calloc(1, sizeof(KOVA_USER)));
    if (!user)
        return standin::fail(ZIRKC_ERR_NO_MEMORY);
    const char *home = pw.pw_dir ? pw.pw_dir : "";
    if (!standin::copyText(user->szName, sizeof user->szName, pw.pw_name) ||
        !standin::copyText(user->szHome, sizeof user->szHome, home)) {
        free(user);
        return standin::fail(ZIRKC_ERR_BUFFER_SMALL);
    }
    user->uid = pw.pw_uid;
    user->gid = pw.pw_gid;
    *ppUser = user;
    return 0;
}

void KOVAUserFree(KOVA_USER *pUser)
{
    free(pUser);
}

} // extern "C"
