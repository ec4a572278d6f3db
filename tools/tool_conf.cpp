// SPDX-License-Identifier: Apache-2.0
#include "tool_conf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "common/platform_records.h"
#include "impl/sectformat.h"
#include "tool_errors.h"
#include "tool_lock.h"
#include "tool_secret.h"
#include "tool_text.h"
#include "zirkc_err.h"

namespace kovatool {

const char *const kDefaultConf = "/usr/kova/etc/mount.conf";
const int kLockTimeoutSec = 60;

int accountKnown(const std::string &account)
{
    KOVA_USER *raw = nullptr;
    ZIRKCErrSet(0);
    const int rc = KOVAUserGet(account.c_str(), &raw);
    const kova::UserRecord user(raw);
    if (rc >= 0)
        return 1;
    return ZIRKCErrGet() == ZIRKC_ERR_NO_USER ? 0 : -1;
}

namespace {

/* The first fault of a malformed configuration file, "line N (reason)", found by the
 * platform's own reader of the format, which stops where the load stopped; empty when the
 * file cannot be read again or reads well now. */
std::string malformedAt(const std::string &path)
{
    try {
        std::string bytes;
        if (kova::readWholeFile(path.c_str(), bytes) != 0)
            return std::string();
        kova::plat::SectFile parsed;
        kova::plat::ParseError error;
        if (kova::plat::parseSectioned(bytes.data(), bytes.size(), parsed, &error))
            return std::string();
        return "line " + std::to_string(error.line) + " (" + error.reason + ")";
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

} // namespace

bool loadConf(Conf &conf, const Settings &s)
{
    // A missing file is an empty table, but a --conf whose folder is missing is a mistyped
    // path: listing it as empty would hide the typing error. The default file's folder is
    // made by the first writer on a fresh machine, so its absence means an empty table.
    const size_t slash = s.conf.rfind('/');
    if (s.conf != kDefaultConf && slash != std::string::npos) {
        const std::string folder = slash == 0 ? "/" : s.conf.substr(0, slash);
        struct stat st;
        const int err = stat(folder.c_str(), &st) < 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (err != 0) {
            fail("cannot load " + printable(s.conf) + ": its folder " + printable(folder) +
                 (err == ENOENT ? " does not exist" : std::string(": ") + strerror(err)));
            return false;
        }
    }
    ZIRKCErrSet(0);
    if (conf.init(s.conf.c_str()) < 0) {
        const int code = ZIRKCErrGet();
        std::string cause;
        if (code == ZIRKC_ERR_FORMAT) {
            const std::string at = malformedAt(s.conf);
            if (!at.empty())
                cause = std::string(errorText(code)) + " at " + at;
        } else if (code == ZIRKC_ERR_DENIED) {
            cause = std::string(errorText(code)) + " (it is root's to read and change)";
        }
        failWith("cannot load " + printable(s.conf), cause, code);
        return false;
    }
    return true;
}

bool saveConf(const Conf &conf, const Settings &s)
{
    ZIRKCErrSet(0);
    if (conf.dumpToFile(s.conf.c_str()) < 0) {
        const int code = ZIRKCErrGet();
        fail("cannot save " + printable(s.conf) +
                 (code == ZIRKC_ERR_DENIED ? kWritersNeedRoot : ""),
             code);
        return false;
    }
    return true;
}

int withWriter(const Settings &s, const std::function<int(Conf &, bool &)> &change)
{
    Undumpable guard;
    if (!guard.held()) {
        fail(guard.error());
        return kExitSystem;
    }
    WriterLock lock;
    std::string error;
    if (!lock.acquire(s.conf, kLockTimeoutSec, error)) {
        fail(error);
        return kExitSystem;
    }
    Conf conf;
    if (!loadConf(conf, s))
        return kExitSystem;
    bool changed = false;
    int rc = change(conf, changed);
    if (changed && !saveConf(conf, s))
        return kExitSystem;
    return rc;
}

bool mountTable(MountTable &table)
{
    if (!table.load()) {
        fail("cannot read the kernel's mount table /proc/mounts");
        return false;
    }
    return true;
}

std::string keyOf(const Section *sec)
{
    const char *key = sec->getKey();
    return key ? key : sec->getSecName();
}
} // namespace kovatool
