// SPDX-License-Identifier: Apache-2.0
#include "cifsrecord.h"

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/cifs_adapter.h"
#include "base/cifs_user.h"
#include "base/klog.h"
#include "common/actor.h"
#include "common/bounded_text.h"
#include "common/pinned_unmount.h"
#include "common/platform_records.h"
#include "common/program_output.h"
#include "conf/section_keys.h"
#include "kova_account.h"
#include "kova_net.h"
#include "kova_share.h"
#include "zirkc_config.h"
#include "zirkc_err.h"
#include "zirkc_exec.h"

namespace {

const char kMountCifs[] = "/usr/kova/bin/mount.cifs";
// The limit of a forced unmount, in the platform settings; a server that does not answer
// by then has its mount detached.
const char kUmountTimeoutKey[] = "remote umount timeout";
const long kDefaultUmountTimeoutSec = 15;
const char kExports[] = "/etc/exports";

// Buffers of the addressing and mounting steps.
const int kPathSize = 4096;
const int kSharePathSize = 4095;
const int kUserFieldSize = 984;
const int kHostNameSize = 64;
const int kLookupSlots = 20;
const int kLookupSize = kLookupSlots * KOVA_NET_ADDR_SLOT; // 1040

// What a remote share's mount looks like in the kernel's table: a source "//host/share"
// (written with backslashes by some helpers).
bool isRemoteMount(const kova::MountInfo &line)
{
    const std::string &src = line.source;
    return src.size() > 2 && (src[0] == '/' || src[0] == '\\') && (src[1] == '/' || src[1] == '\\');
}

// A remote source as one text to compare: "/" for every "\\", lower case.
std::string shareKey(const char *source)
{
    std::string out = source ? source : "";
    for (char &c : out)
        c = c == '\\' ? '/' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// What a program run here may write that is kept for the log of a failure.
const int kOutputSize = 4096;

// The advanced options that an actor who is not an administrator may give, each with the
// form its value must have. Anything else can redirect the login (ip=, addr=, unc=), read
// files as root (credentials=), take other owners or rights (uid=, setuids, suid, dev,
// noperm ...), and so is an administrator's alone.
enum class ValueForm { kNone, kDigits, kVersion, kCacheMode };
struct UserOption {
    const char *name;
    ValueForm form;
};
const UserOption kUserOptions[] = {
    {"vers", ValueForm::kVersion},   {"cache", ValueForm::kCacheMode},
    {"actimeo", ValueForm::kDigits}, {"rsize", ValueForm::kDigits},
    {"wsize", ValueForm::kDigits},   {"bsize", ValueForm::kDigits},
    {"ro", ValueForm::kNone},
};
const char *const kCacheModes[] = {"strict", "none", "loose", "singleclient", "ro"};
const size_t kMaxDigits = 10;

// 1 to `most` decimal digits, and nothing else, in [begin, end).
bool isDigits(const char *begin, const char *end, size_t most)
{
    const size_t len = static_cast<size_t>(end - begin);
    if (len == 0 || len > most)
        return false;
    for (const char *p = begin; p < end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// A protocol version: up to three numbers of one or two digits joined by ".", as 3, 3.0,
// 3.02 or 3.1.1.
bool isVersion(const char *begin, const char *end)
{
    int parts = 0;
    const char *p = begin;
    for (;;) {
        const char *dot = static_cast<const char *>(memchr(p, '.', static_cast<size_t>(end - p)));
        const char *partEnd = dot ? dot : end;
        if (++parts > 3 || !isDigits(p, partEnd, 2))
            return false;
        if (!dot)
            return true;
        p = dot + 1;
    }
}

bool valueHasForm(ValueForm form, const char *begin, const char *end)
{
    switch (form) {
    case ValueForm::kNone: return false;
    case ValueForm::kDigits: return isDigits(begin, end, kMaxDigits);
    case ValueForm::kVersion: return isVersion(begin, end);
    case ValueForm::kCacheMode:
        for (const char *mode : kCacheModes)
            if (strlen(mode) == static_cast<size_t>(end - begin) &&
                memcmp(mode, begin, static_cast<size_t>(end - begin)) == 0)
                return true;
        return false;
    }
    return false;
}

// One item "name" or "name=value" of an advanced option list, in [begin, end).
bool isUserOption(const char *begin, const char *end)
{
    const char *eq =
        static_cast<const char *>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    const char *nameEnd = eq ? eq : end;
    const size_t nameLen = static_cast<size_t>(nameEnd - begin);
    for (const UserOption &opt : kUserOptions) {
        if (strlen(opt.name) != nameLen || memcmp(opt.name, begin, nameLen) != 0)
            continue;
        if (opt.form == ValueForm::kNone)
            return eq == nullptr;
        return eq != nullptr && valueHasForm(opt.form, eq + 1, end);
    }
    return false;
}

// Whether an actor who is not an administrator may mount with this advanced option list:
// every item is on the list above (names compared exactly, so "UID=0" is no "ro"), and no
// item is empty. The empty list is no options at all.
bool userOptionsAllowed(const char *list)
{
    if (!list || !*list)
        return true;
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        const char *end = comma ? comma : p + strlen(p);
        if (!isUserOption(p, end))
            return false;
        if (!comma)
            return true;
        p = comma + 1;
    }
}

const char *shown(const char *text)
{
    return text ? text : "(null)";
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Splits a UNC-style source into host and share. The share is cut to its buffer when
// longer; *shareCut tells the caller so.
int splitSource(const char *source, char *host, int hostSize, char *share, int shareSize,
                bool *shareCut)
{
    *shareCut = false;
    if (!host || !share) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (!source || strlen(source) < 3) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_SOURCE);
        return -1;
    }
    // The CIFS program hands the target on inside a ","-separated option list, where a ","
    // would start an option of the source's choosing.
    if (strchr(source, ',')) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // Two leading separators of one kind ("//" or "\\\\"). Without them the first two
    // characters of the host would be taken for separators: "fileserver/public" would name
    // the host "leserver".
    if (!isSeparator(source[0]) || source[1] != source[0]) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_SOURCE);
        return -1;
    }
    const char *hostStart = source + 2;
    if (isSeparator(*hostStart)) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_SOURCE);
        return -1;
    }
    const char *sep = hostStart;
    while (*sep && !isSeparator(*sep))
        ++sep;
    if (!*sep) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_SOURCE);
        return -1;
    }
    const long hostLen = sep - hostStart;
    if (hostLen >= hostSize) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    memcpy(host, hostStart, static_cast<size_t>(hostLen));
    host[hostLen] = '\0';

    const char *rest = sep + 1;
    if (!*rest) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_SOURCE);
        return -1;
    }
    if (shareSize <= 0) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    int n = snprintf(share, static_cast<size_t>(shareSize), "%s", rest);
    *shareCut = n < 0 || n >= shareSize;
    return 0;
}

// The mount program's statuses beyond those the results table reads: the adapter's own
// (base/cifs_adapter.h) for causes a caller should tell apart.

// What the program's last "mount.cifs: reason=WORD [error=N] [detail=TEXT]" line says.
struct ProgramReason {
    std::string word;
    long error = -1;
    std::string detail;
};

const char kReasonTag[] = "mount.cifs: reason=";

// The last line of the output `out` that begins with kReasonTag, masked as every logged line
// is ("" when there is none). Taken before the output is cut to the lines that are logged,
// so that a long output cannot hide it.
std::string reasonLine(const char *out, const char *secret)
{
    const char *found = nullptr;
    for (const char *p = out; (p = strstr(p, kReasonTag)) != nullptr; ++p)
        if (p == out || p[-1] == '\n')
            found = p;
    if (!found)
        return std::string();
    std::string line(found, strcspn(found, "\r\n"));
    std::string masked;
    kova::forEachOutputLine(&line[0], line.size() + 1, secret,
                            [&masked](const char *text) { masked = text; });
    return masked;
}

ProgramReason parseReason(const std::string &line)
{
    ProgramReason r;
    {
        if (line.compare(0, sizeof kReasonTag - 1, kReasonTag) != 0)
            return r;
        std::string rest = line.substr(sizeof kReasonTag - 1);
        const size_t detailAt = rest.find(" detail=");
        if (detailAt != std::string::npos) {
            r.detail = rest.substr(detailAt + 8, 80);
            rest.resize(detailAt);
        }
        const size_t errorAt = rest.find(" error=");
        if (errorAt != std::string::npos) {
            r.error = strtol(rest.c_str() + errorAt + 7, nullptr, 10);
            rest.resize(errorAt);
        }
        r.word = rest.substr(0, rest.find(' '));
    }
    return r;
}

std::string wordForStatus(int status)
{
    switch (status) {
    case kova::cifsstatus::kLogin: return "login";
    case kova::cifsstatus::kUnreachable: return "unreachable";
    case kova::cifsstatus::kArgument: return "argument";
    case kova::cifsstatus::kNoShare: return "no-share";
    case kova::cifsstatus::kShareDenied: return "share-denied";
    case kova::cifsstatus::kProtocol: return "protocol";
    default: return "failed";
    }
}

// The cause of a failed run in plain words, naming what the entry names: the host as
// stored, the share and folder, the account.
std::string reasonText(const ProgramReason &why, int status, const std::string &host,
                       const std::string &share, const char *account)
{
    const std::string word = why.word.empty() ? wordForStatus(status) : why.word;
    const std::string who = account ? account : "";
    const size_t sub = share.find_first_of("\\/");
    const std::string shareName = share.substr(0, sub);
    const std::string folder = sub == std::string::npos ? "" : share.substr(sub + 1);
    std::string text;
    if (word == "login")
        text = "the server refused the login of " + who;
    else if (word == "access")
        text =
            "the server refused the login of " + who + " or its access to the share " + shareName;
    else if (word == "share-denied")
        text = "the server refused " + who + " access to the share " + shareName;
    else if (word == "no-share")
        text = "the server has no share " + shareName;
    else if (word == "no-folder")
        text = "the share " + shareName + " has no folder " + folder;
    else if (word == "protocol")
        text = "the server does not speak the protocol asked for";
    else if (word == "unknown-version")
        text = "the protocol version " + why.detail + " is not known";
    else if (word == "unknown-option")
        text = "the option " + why.detail + " is not known";
    else if (word == "argument")
        text = "the mount program refused an argument or option";
    else if (word == "no-host")
        text = "the server name " + host + " cannot be resolved";
    else if (word == "unreachable" && why.error == ECONNREFUSED)
        text = "the server " + host + " refuses connections";
    else if (word == "unreachable")
        text = "the server " + host + " cannot be reached";
    else if (word == "timeout")
        text = why.error >= 0 ? "the server " + host + " does not answer"
                              : "the server " + host + " did not answer in time";
    else if (why.error >= 0)
        text = std::string("the mount failed: ") + strerror(static_cast<int>(why.error));
    else
        text = "the mount program failed with exit status " + std::to_string(status);
    if (why.error >= 0)
        text += " (mount error " + std::to_string(why.error) + ")";
    return text;
}

// The code of a failed run: the program's own cause, never what an earlier step left.
int codeForStatus(int status)
{
    switch (status) {
    case kova::cifsstatus::kLogin: return ZIRKC_ERR_LOGIN;
    case kova::cifsstatus::kUnreachable: return ZIRKC_ERR_UNREACHABLE;
    default: return ZIRKC_ERR_MOUNT_FAIL;
    }
}

// The mount program's command line: the program, the share, the pinned folder, the options.
const int kArgvSlots = 64;

void fillArgv(char *(&argv)[kArgvSlots], char *target, const char *folder,
              const std::list<std::string> &opts)
{
    memset(argv, 0, sizeof argv);
    int argc = 0;
    argv[argc++] = const_cast<char *>(kMountCifs);
    argv[argc++] = target;
    argv[argc++] = const_cast<char *>(folder);
    for (const std::string &opt : opts)
        argv[argc++] = const_cast<char *>(opt.c_str());
    argv[argc] = nullptr;
}

// The mount program's environment entry that carries the password to it alone.
const char kPassEnvPrefix[] = "PASSWD=";
const size_t kPassEnvSize = sizeof kPassEnvPrefix - 1 + IdentRecord::PLAIN_PASSWD_SIZE;

void formatPassEnv(char (&passEnv)[kPassEnvSize], const char *plain)
{
    const size_t plainLen = strnlen(plain, IdentRecord::PLAIN_PASSWD_SIZE - 1);
    memcpy(passEnv, kPassEnvPrefix, sizeof kPassEnvPrefix - 1);
    memcpy(passEnv + sizeof kPassEnvPrefix - 1, plain, plainLen);
    passEnv[sizeof kPassEnvPrefix - 1 + plainLen] = '\0';
}

// What the mount program wrote, with the password masked: the lines that are logged, and
// the same lines joined by "\n" for the caller.
struct MaskedOutput {
    std::vector<std::string> lines;
    std::string joined;
};

MaskedOutput maskOutput(char *out, size_t size, const char *secret)
{
    MaskedOutput masked;
    kova::forEachOutputLine(out, size, secret,
                            [&masked](const char *line) { masked.lines.emplace_back(line); });
    for (const std::string &line : masked.lines)
        masked.joined += (masked.joined.empty() ? "" : "\n") + line;
    return masked;
}

// The caller's words for a failed run of the mount program and the code it leaves.
// `why` is the program's reason line, `savedErrno` the error of a run that did not end.
std::string failureReason(int exitStatus, int savedErrno, const std::string &why,
                          const char *source, const char *account, int *code)
{
    char host[kPathSize];
    char share[kPathSize];
    memset(host, 0, sizeof host);
    memset(share, 0, sizeof share);
    bool shareCut = false;
    splitSource(source, host, sizeof host, share, sizeof share, &shareCut);
    if (exitStatus < 0) {
        // The program did not run to its end: stopped at its time limit (a server that
        // never answered), or it could not start (the platform's own code stays).
        const bool timedOut = savedErrno == ETIMEDOUT;
        *code = timedOut ? ZIRKC_ERR_UNREACHABLE : ZIRKC_ERR_EXEC;
        return timedOut ? "the server " + std::string(host) +
                              " did not answer: the mount program was stopped at its time limit"
                        : "the mount program " + std::string(kMountCifs) +
                              " could not run or did not run to its end";
    }
    *code = codeForStatus(exitStatus);
    return reasonText(parseReason(why), exitStatus, host, share, account);
}

// What mount() returns for a status of the program that is not 0.
int resultForStatus(int exitStatus)
{
    switch (exitStatus) {
    case kova::cifsstatus::kLogin: return -3;
    case kova::cifsstatus::kArgument: return 1;
    case kova::cifsstatus::kUnreachable: return -4;
    default: return -1;
    }
}

} // namespace

CIFSRecord::CIFSRecord() = default;

CIFSRecord::~CIFSRecord() = default;

int CIFSRecord::init(const Section *stored)
{
    int ret = IdentRecord::init(stored);
    if (ret < 0)
        return ret;
    return setType("cifs");
}

int CIFSRecord::init()
{
    int ret = IdentRecord::init();
    if (ret < 0)
        return ret;
    return setType("cifs");
}

int CIFSRecord::getIpShare(char *host, int hostSize, char *share, int shareSize) const
{
    bool cut = false;
    return splitSource(getSource(), host, hostSize, share, shareSize, &cut);
}

int CIFSRecord::setSource(const char *source)
{
    if (Record::setSource(source) < 0) {
        KLOG("Fail to setSource(%s)[0x%04X]", shown(source), ZIRKCErrGet());
        return -1;
    }

    char host[kPathSize];
    char share[kPathSize];
    memset(host, 0, sizeof host);
    memset(share, 0, sizeof share);
    if (getIpShare(host, sizeof host, share, sizeof share) < 0) {
        KLOG("Fail to getIpShare(%s)[0x%04X]", shown(source), ZIRKCErrGet());
        return -1;
    }

    // Any spelling of one of the appliance's own addresses, loopback and the shorthand forms
    // the resolver accepts included (127.2, 2130706434, [::1], ::ffff:127.0.0.1).
    const int self = KOVANetIsSelfAddress(host);
    if (self < 0) {
        KLOG("No net interface found.[0x%04X]", ZIRKCErrGet());
        return -1;
    }
    if (self == 1) {
        ZIRKCErrSet(ZIRKC_ERR_SELF_SOURCE);
        return -1;
    }
    int ip[4] = {0, 0, 0, 0};
    if (cZIRKISepIP(host, ip) == 4)
        return 0;

    // A name is compared as text, never resolved; "localhost." is "localhost".
    ZIRKCErrSet(ZIRKC_ERR_NONE);
    char hostname[kHostNameSize];
    memset(hostname, 0, sizeof hostname);
    if (KOVALnxGetHostname(hostname, sizeof hostname) < 0) {
        KLOG("Fail to get hostname[0x%04X]", ZIRKCErrGet());
        return -1;
    }
    hostname[sizeof hostname - 1] = '\0';
    char localName[kHostNameSize];
    memset(localName, 0, sizeof localName);
    // Cut to fit, as the host name itself is bounded by the same size.
    if (snprintf(localName, sizeof localName, "%s.local", hostname) < 0)
        localName[0] = '\0';
    const size_t hostLen = strlen(host);
    if (hostLen > 1 && host[hostLen - 1] == '.')
        host[hostLen - 1] = '\0';
    if (strcasecmp(host, "localhost") == 0 || strcasecmp(host, hostname) == 0 ||
        strcasecmp(host, localName) == 0) {
        ZIRKCErrSet(ZIRKC_ERR_SELF_SOURCE);
        return -1;
    }
    return 0;
}

int CIFSRecord::getRemoteTarget(char *buf, int size) const
{
    if (!buf || size <= 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    char host[kPathSize];
    char share[kPathSize];
    memset(host, 0, sizeof host);
    memset(share, 0, sizeof share);
    bool shareCut = false;
    if (splitSource(getSource(), host, sizeof host, share, sizeof share, &shareCut) < 0)
        return -1;

    char addresses[kLookupSize];
    memset(addresses, 0, sizeof addresses);
    if (KOVANetLookupIP(host, addresses, kLookupSlots, 0) < 1) {
        KLOG("Fail to KOVANetLookupIP(%s)[0x%04X]", host, ZIRKCErrGet());
        return -1;
    }
    addresses[KOVA_NET_ADDR_SLOT - 1] = '\0';

    // A dotted name or an address is used as written; a bare name by its first address.
    const char *hostPart = (strchr(host, '.') || strchr(host, ':')) ? host : addresses;

    // A cut share or target would name another share: refuse it whole.
    const size_t need = 2 + strlen(hostPart) + 1 + strlen(share);
    if (shareCut || need >= static_cast<size_t>(size)) {
        KLOG("The target of %s does not fit its buffer[0x%04X]", getSource(),
             ZIRKC_ERR_BUFFER_SMALL);
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "\\\\%s\\%s", hostPart, share);
    return 0;
}

int CIFSRecord::setMountPoint(const char *path)
{
    if (Record::setMountPoint(path) < 0) {
        KLOG("Fail to setMountPoint(%s)[0x%04X]", shown(path), ZIRKCErrGet());
        return -1;
    }

    char sharePath[kSharePathSize];
    memset(sharePath, 0, sizeof sharePath);
    if (Record::getSharePath(path, sharePath, sizeof sharePath) == 0) {
        KLOG("Fail to getSharePath(%s)[0x%04X]", shown(path), ZIRKCErrGet());
        return -1;
    }

    KOVA_NFS_RULE *raw = nullptr;
    int ret = 0;
    const int found = KOVANFSRuleGet(kExports, sharePath, &raw);
    const kova::NfsRulesRecord rules(raw);
    if (found < 0) {
        KLOG("Failed to get NFS rule by %s", sharePath);
        ret = -1;
    } else if (found > 0) {
        ZIRKCErrSet(ZIRKC_ERR_NFS_EXPORTED);
        ret = -1;
    }
    return ret;
}

int CIFSRecord::isRecordReady()
{
    if (IdentRecord::isRecordReady() < 0) {
        KLOG("The record is not ready");
        return -1;
    }
    if (type != MOUNT_TYPE_CIFS) {
        KLOG("The record's type is not cifs");
        return -1;
    }

    const char *actor = getActor();
    const kova::AdminAnswer admin = kova::administratorAnswer(actor);
    if (admin == kova::AdminAnswer::kYes)
        return 0;
    // The appliance's log readers know this line by the older name of the platform's test.
    if (admin == kova::AdminAnswer::kTestFailed)
        KLOG("Fail to KOVAGroupIsAdminGroupMem(%s)[0x%04X]", actor, ZIRKCErrGet());

    KOVA_USER *raw = nullptr;
    const int got = KOVAUserGet(actor, &raw);
    const kova::UserRecord user(raw);
    if (got < 0) {
        KLOG("Fail to get user(%s)[0x%04X]", actor, ZIRKCErrGet());
        return -1;
    }

    int ret = 0;
    user->szHome[sizeof user->szHome - 1] = '\0';
    char *home = realpath(user->szHome, nullptr);
    if (!home) {
        // The line the appliance's log readers know for a home path that does not resolve.
        KLOG("Fail to readlink(%s) [%m]", user->szHome);
        ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
        ret = -1;
    } else {
        const char *mountPoint = getMountPoint();
        const size_t homeLen = strlen(home);
        bool inside = mountPoint && strncmp(mountPoint, home, homeLen) == 0 &&
                      (mountPoint[homeLen] == '\0' || mountPoint[homeLen] == '/');
        if (!inside) {
            ZIRKCErrSet(ZIRKC_ERR_NOT_IN_HOME);
            ret = -1;
        }
    }
    free(home);
    if (ret == 0 && !userOptionsAllowed(section.getAttr(kova::keys::kAdvanceOpt))) {
        KLOG("The advanced options of %s are not allowed for %s", shown(getMountPoint()),
             shown(actor));
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        ret = -1;
    }
    return ret;
}

int CIFSRecord::getOpts(std::list<std::string> &args)
{
    const char *account = getAccount();
    const char *charset = getCharset();
    // A "," would end the value and start an option of the caller's choosing; a "%" in the
    // account would be read as the start of a password. Stored entries never passed the
    // setters, so this is checked here again.
    if (!account || !charset || strpbrk(account, ",%") || strchr(charset, ',')) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }

    const char *actor = getActor();
    const kova::ActorIds ids = kova::actorIds(actor);
    const bool admin = kova::isAdministrator(actor);

    const char *advance = section.getAttr(kova::keys::kAdvanceOpt);
    const bool withAdvance = advance && *advance;
    // Only an administrator's options go to the program unchecked (a failed test counts as
    // no administrator).
    if (!admin && !userOptionsAllowed(advance)) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }

    char userField[kUserFieldSize];
    if (kova::formatWhole(userField, sizeof userField, "%s", kova::cifsUserField(account).c_str()) <
        0)
        return -1;

    char opts[kPathSize];
    // Mounts for users carry nosuid,nodev last, so nothing before them can lift them.
    if (kova::formatWhole(opts, sizeof opts,
                          "soft,user=%s,iocharset=%s,uid=%u,gid=%u,nounix,file_mode=0777,"
                          "dir_mode=0777,nocase%s%s%s",
                          userField, charset, ids.uid, ids.gid, withAdvance ? "," : "",
                          withAdvance ? advance : "", admin ? "" : ",nosuid,nodev") < 0)
        return -1;

    args.push_back("-o");
    args.push_back(opts);
    return 0;
}

int CIFSRecord::mount()
{
    const char *mp = getMountPoint();
    char mountPoint[kPathSize];
    // A mount point is an absolute path: anything else could be read as an option.
    if (!mp || mp[0] != '/') {
        KLOG("Invalid mount point %s", shown(mp));
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (kova::formatWhole(mountPoint, sizeof mountPoint, "%s", mp) < 0) {
        KLOG("The mount point %s does not fit its buffer[0x%04X]", mp, ZIRKCErrGet());
        return -1;
    }

    char target[kPathSize];
    memset(target, 0, sizeof target);
    if (getRemoteTarget(target, sizeof target) < 0)
        return -1;

    std::list<std::string> opts;
    if (getOpts(opts) < 0) {
        KLOG("Fail to build the mount options of %s[0x%04X]", mountPoint, ZIRKCErrGet());
        return -1;
    }

    // The program mounts on the folder that was checked, through a descriptor of it that
    // stays open in the child, never by the name, which could lead elsewhere by now.
    MountTarget folder(*this);
    if (folder.fd() < 0)
        return -1;

    char *argv[kArgvSlots];
    fillArgv(argv, target, folder.path(), opts);

    // The password goes to this child alone, through its environment.
    char passEnv[kPassEnvSize];
    const char *plain = getPlainPasswd();
    formatPassEnv(passEnv, plain);
    char *envAdd[] = {passEnv, nullptr};

    char out[kOutputSize];
    memset(out, 0, sizeof out);
    // A server that does not answer holds the program in the kernel: the try gets a bound
    // of its own, well under the limit of every other program.
    ZIRKCExecLimitSet(kova::kRemoteMountTimeoutKey, kova::kRemoteMountTimeoutSec);
    const int exitStatus = ZIRKCExecvOut(kMountCifs, argv, envAdd, folder.fd(), out, sizeof out);
    const int savedErrno = errno;
    ZIRKCExecLimitSet(nullptr, 0);
    explicit_bzero(passEnv, sizeof passEnv);

    // What the program wrote, with the password masked: kept for the caller, and logged
    // when the mount failed. Without a reason line (another program at the path) the
    // status alone tells the cause.
    const std::string why = reasonLine(out, plain);
    const MaskedOutput shown = maskOutput(out, sizeof out, plain);
    explicit_bzero(out, sizeof out);

    if (exitStatus == 0) {
        setProgramResult(0, shown.joined.c_str(), "");
        return 0;
    }
    errno = savedErrno;
    KLOG("Fail to mount.cifs %s %s (%m [%d])", target, mountPoint, exitStatus);
    for (const std::string &line : shown.lines)
        KLOG("mount.cifs: %s", line.c_str());

    int code = ZIRKC_ERR_MOUNT_FAIL;
    const std::string reason =
        failureReason(exitStatus, savedErrno, why, getSource(), getAccount(), &code);
    setProgramResult(exitStatus, shown.joined.c_str(), reason.c_str());
    ZIRKCErrSet(code);
    return resultForStatus(exitStatus);
}

int CIFSRecord::umount()
{
    const char *mp = getMountPoint();
    // Only an absolute path names a folder to unmount.
    if (!mp || mp[0] != '/') {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // The mount standing at the entry's folder, reached through its pinned parent, must be
    // the one the kernel lists there. Nothing mounted there is nothing to undo (as for disk
    // images): an entry that was never mounted can then still be unmounted and dropped, and
    // the remote kind made administrator-only. isSame tells the entry's own share mounted
    // anywhere: where the way to the folder has changed, the entry's mount may stand there
    // under another name.
    const std::string share = shareKey(getSource());
    const auto isSame = [&share](const kova::MountInfo &line) {
        const std::string other = shareKey(line.source.c_str());
        return isRemoteMount(line) && !share.empty() &&
               (other == share || other.compare(0, share.size() + 1, share + "/") == 0);
    };
    kova::PinnedMount mount;
    const int found = mount.find(mp, isSame);
    if (found < 0) {
        ZIRKCErrSet(mount.tableUnreadable() ? ZIRKC_ERR_OPEN : ZIRKC_ERR_UMOUNT_FAIL);
        KLOG("Fail to unmount %s: %s", mp, mount.reason().c_str());
        setProgramResult(-1, "", mount.reason().c_str());
        return -1;
    }
    if (found == 0)
        return 0;

    // Forced, and bounded: a server that does not answer must not hold the caller for
    // longer than the setting allows.
    long limit = kDefaultUmountTimeoutSec;
    if (ZIRKCSettingNumberGet(kUmountTimeoutKey, kDefaultUmountTimeoutSec, &limit) != 0) {
        KLOG("Fail to read the setting \"%s\"[0x%04X]; using %ld s", kUmountTimeoutKey,
             ZIRKCErrGet(), kDefaultUmountTimeoutSec);
        limit = kDefaultUmountTimeoutSec;
    }
    const kova::UnmountOutcome outcome = mount.unmount(true, limit);
    if (outcome == kova::UnmountOutcome::kBusy || outcome == kova::UnmountOutcome::kFailed) {
        ZIRKCErrSet(outcome == kova::UnmountOutcome::kBusy ? ZIRKC_ERR_BUSY_MOUNT
                                                           : ZIRKC_ERR_UMOUNT_FAIL);
        KLOG("Fail to unmount %s: %s", mp, mount.reason().c_str());
        setProgramResult(mount.error() != 0 ? mount.error() : -1, "", mount.reason().c_str());
        return -1;
    }
    if (outcome == kova::UnmountOutcome::kDetached)
        KLOG("%s", mount.reason().c_str());
    setProgramResult(0, "", mount.reason().c_str());
    return 0;
}
