// SPDX-License-Identifier: Apache-2.0
// /usr/kova/bin/mount.cifs: the appliance's CIFS mount program over cifs-utils' mount.cifs.
//
//   mount.cifs \\HOST\SHARE[\SUB] MOUNTPOINT [-o OPTIONS]       (password in PASSWD)
//
// MOUNTPOINT may be "/proc/self/fd/N", a descriptor of the pinned mount point that the
// caller left open; it stays open, under the same number, in the real program, which changes
// into it and mounts there. Every other descriptor above 2 is closed for the real program,
// which runs with a fixed small environment (PATH, LC_ALL=C and PASSWD only).
//
// The option list is passed on unchanged but for the user field: "user=DOMAIN\name" (also
// "username=") becomes "user=name,domain=DOMAIN", because the real program hands a
// backslash in the user name to the kernel as it is and the login fails. A name without a
// backslash ("name", "name@REALM") stays as it is. The password stays in PASSWD: an option
// "pass=" or "password=" is refused, and so is a "%" in the user field (the real program
// reads "user%password" as both).
//
// Exit status, as the library reads it (0, 6, 13, 22 and 32 are what it tells apart; the
// others it counts as a failure), and the reason word of the last output line:
//
//   status  reason          what happened                                   cifs-utils said
//   0       -               mounted
//   6       no-host         the host name does not resolve                  "could not resolve address", status 1
//   6       unreachable     no route to the host, or it refuses connections mount error(101), (113), (111)
//   6       timeout         the server did not answer in time, or the real  mount error(112), (110); or stopped
//                           program was stopped at its limit                 by this program
//   13      login           the server refused the login                    mount error(13), the kernel's
//                                                                            "Send error in SessSetup" line
//   13      access          login or share access refused (no kernel log)   mount error(13)
//   22      argument        a refused argument or option (also this         mount error(22), status 1
//                           program's own refusals, before anything runs)
//   22      unknown-option  the kernel does not know an option (detail=)    mount error(22), "Unknown parameter"
//   22      unknown-version the protocol version asked for is unknown       mount error(22), "Unknown vers="
//   32      failed          any other failure (error= its errno)
//   33      no-share        the server has no such share                    mount error(2), "BAD_NETWORK_NAME"
//   33      no-folder       the share has no such folder (\\HOST\SHARE\SUB) mount error(2), no BAD_NETWORK_NAME
//   34      share-denied    the login worked, the share refused the user    mount error(13), no SessSetup line
//   35      protocol        the server does not speak the protocol asked    mount error(95) or (93)
//
// On failure the last line of the output is machine-readable:
//
//   mount.cifs: reason=WORD [error=N] [detail=TEXT]
//
// with N the errno of the real program's "mount error(N)" and TEXT the option or version
// the kernel refused. The real program prints only the errno; what the kernel logged about
// the mount meanwhile (its "CIFS" lines in /dev/kmsg, those about this host or none) tells a
// refused login from a refused share and names a refused option. Those lines are passed on
// as "mount.cifs: kernel: ..." lines. Without a readable kernel log a refused 13 is "access".
//
// Nothing outlives this program's limits: the real program runs in this program's process
// group (which the library kills whole at its time limit), under the library's limit of a
// remote mount (the smaller of the platform settings' "exec timeout" and "remote mount
// timeout", 20 s by default) less 5 s, so that a server that never answers is reported here
// as "timeout" before the caller's limit; and a SIGTERM, SIGINT or SIGHUP that stops this
// program stops the real program first.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/cifs_adapter.h"
#include "base/cifs_user.h"
#include "base/fd.h"
#include "base/proc_fd.h"
#include "zirkc_err.h"
#include "zirkc_exec.h"

#ifndef KOVA_REAL_MOUNT_CIFS
#define KOVA_REAL_MOUNT_CIFS "/sbin/mount.cifs"
#endif
#ifndef KOVA_KERNEL_LOG
#define KOVA_KERNEL_LOG "/dev/kmsg"
#endif

namespace {

// The statuses of the table above, as the library reads them.
using namespace kova::cifsstatus;

// The real program's limit: the caller's limit of a remote mount less this, so that this
// program reports a server that never answers before the caller's own limit stops it.
constexpr long kLimitMarginSec = 5;
// At most this many kernel lines are passed on.
constexpr size_t kMaxKernelLines = 8;

// The real program while it runs (0 otherwise), for the signal handler.
volatile sig_atomic_t g_realPid = 0;

extern "C" void stopRealProgram(int sig)
{
    const pid_t pid = static_cast<pid_t>(g_realPid);
    if (pid > 0)
        kill(pid, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The real program's status for a wrong invocation (also a target it cannot parse or a
// host name it cannot resolve).
constexpr int kRealUsage = 1;

__attribute__((format(printf, 1, 2))) int refuse(const char *fmt, ...)
{
    fputs("mount.cifs: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\nmount.cifs: reason=argument\n", stderr);
    return kArgument;
}

std::vector<std::string> splitOptions(const std::string &opts)
{
    std::vector<std::string> items;
    size_t at = 0;
    for (;;) {
        const size_t comma = opts.find(',', at);
        items.push_back(opts.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos)
            return items;
        at = comma + 1;
    }
}

std::string optionName(const std::string &item)
{
    return item.substr(0, item.find('='));
}

bool nameIs(const std::string &name, const char *what)
{
    return strcasecmp(name.c_str(), what) == 0;
}

// The option list for the real program; kArgument (with a message) when it is refused.
int rewriteOptions(const std::string &in, std::string &out, bool &guest)
{
    std::vector<std::string> items = splitOptions(in);
    std::vector<std::string> result;
    bool splitDomain = false, namedDomain = false;
    guest = false;
    for (const std::string &item : items) {
        const std::string name = optionName(item);
        if (nameIs(name, "pass") || nameIs(name, "password"))
            return refuse("%s: a password is taken from PASSWD only, never from the options",
                          name.c_str());
        if (nameIs(name, "dom") || nameIs(name, "domain") || nameIs(name, "workgroup"))
            namedDomain = true;
        if (nameIs(name, "guest"))
            guest = true;
        if (!(nameIs(name, "user") || nameIs(name, "username")) || name.size() == item.size()) {
            result.push_back(item);
            continue;
        }
        const std::string value = item.substr(name.size() + 1);
        if (value.find('%') != std::string::npos)
            return refuse("%s: a \"%%\" in the user field would be read as a password",
                          name.c_str());
        std::string domain, account;
        const int split = kova::splitCifsUser(value, domain, account);
        if (split == 0) {
            result.push_back(item);
            continue;
        }
        if (split < 0)
            return refuse("%s: the user field is not DOMAIN\\name", name.c_str());
        result.push_back(name + "=" + account);
        result.push_back("domain=" + domain);
        splitDomain = true;
    }
    if (splitDomain && namedDomain)
        return refuse("%s", "a domain both in the user field and as an option");
    out.clear();
    for (size_t i = 0; i < result.size(); ++i)
        out += (i ? "," : "") + result[i];
    return kMounted;
}

// The descriptor named by "/proc/self/fd/N": -1 when the mount point is an ordinary path,
// -2 when it names no open folder descriptor the real program may keep.
int pinnedDescriptor(const std::string &mountPoint)
{
    if (!kova::underProcFd(mountPoint.c_str()))
        return -1;
    const int fd = kova::procFdNumber(mountPoint.c_str());
    struct stat st;
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return -2;
    return fd;
}

// The errno of the last "mount error(N):" line of the real program's output, or -1.
long mountErrno(const std::string &output)
{
    static const char kTag[] = "mount error(";
    const size_t at = output.rfind(kTag);
    if (at == std::string::npos)
        return -1;
    const char *digits = output.c_str() + at + sizeof kTag - 1;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(digits, &end, 10);
    if (errno != 0 || end == digits || *end != ')' || n < 0)
        return -1;
    return n;
}

// A message of the kernel's log as it was logged: the log writes a backslash and every
// byte that is not printable as "\xHH".
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The kernel's log from the moment begin() is called: the messages about the mount that
// the real program's errno alone does not tell apart.
class KernelLog {
public:
    // Opens the log and skips what it holds so far. False when it cannot be read.
    bool begin()
    {
        fd_.reset(open(KOVA_KERNEL_LOG, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd_ && lseek(fd_.get(), 0, SEEK_END) < 0)
            fd_.reset();
        return readable();
    }
    bool readable() const { return static_cast<bool>(fd_); }

    // The CIFS client's messages since begin() that name this host or no host at all.
    std::vector<std::string> cifsLines(const std::string &host)
    {
        std::vector<std::string> lines;
        if (!fd_)
            return lines;
        std::string text;
        char buf[8192];
        for (int reads = 0; reads < 4096; ++reads) {
            const ssize_t got = read(fd_.get(), buf, sizeof buf);
            if (got > 0) {
                text.append(buf, static_cast<size_t>(got));
                continue;
            }
            // EPIPE: records were overwritten meanwhile; the read goes on after them.
            if (got < 0 && (errno == EINTR || errno == EPIPE))
                continue;
            break;
        }
        size_t at = 0;
        while (at < text.size() && lines.size() < kMaxKernelLines) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string record = text.substr(at, end - at);
            at = end + 1;
            // "PRIORITY,SEQUENCE,TIME,FLAGS;MESSAGE"; lines that begin with a blank are the
            // record's key=value continuation.
            const size_t semi = record.find(';');
            if (record.empty() || record[0] == ' ' || semi == std::string::npos)
                continue;
            const std::string message = unescape(record.substr(semi + 1));
            // Notes that every mount with uid= gets tell nothing about a failure.
            if (strncasecmp(message.c_str(), "cifs", 4) != 0 ||
                message.find("implicitly because") != std::string::npos)
                continue;
            // "\\HOST" followed by a blank, a "\" or the end names a server.
            const size_t server = message.find("\\\\");
            if (server != std::string::npos) {
                const size_t after = server + 2 + host.size();
                if (message.compare(server + 2, host.size(), host) != 0 ||
                    (after < message.size() && message[after] != ' ' && message[after] != '\\'))
                    continue;
            }
            std::string shown;
            for (const char c : message)
                shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
            lines.push_back(shown);
        }
        return lines;
    }

private:
    kova::Fd fd_;
};

struct Outcome {
    int status;
    const char *reason;
    std::string detail;
};

bool anyHas(const std::vector<std::string> &lines, const char *what)
{
    return std::any_of(lines.begin(), lines.end(), [what](const std::string &line) {
        return line.find(what) != std::string::npos;
    });
}

// The text after `tag` in the first line that holds it, up to a quote, blank or the end.
std::string valueAfter(const std::vector<std::string> &lines, const char *tag)
{
    for (const std::string &line : lines) {
        const size_t at = line.find(tag);
        if (at == std::string::npos)
            continue;
        const size_t from = at + strlen(tag);
        const size_t end = line.find_first_of("' \t", from);
        return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    return std::string();
}

// What a finished run of the real program comes to. kernelRead: the kernel log could be
// read, so the absence of a line means something.
Outcome outcomeOf(int status, long n, const std::string &output,
                  const std::vector<std::string> &kernel, bool kernelRead, bool hasSubfolder)
{
    if (status == 0)
        return {kMounted, "", ""};
    switch (n) {
    case EACCES:
        if (anyHas(kernel, "SessSetup") || anyHas(kernel, "LOGON_FAILURE"))
            return {kLogin, "login", ""};
        if (kernelRead && anyHas(kernel, "cifs_mount failed"))
            return {kShareDenied, "share-denied", ""};
        return {kLogin, "access", ""};
    case ENOENT:
        if (hasSubfolder && kernelRead && !anyHas(kernel, "BAD_NETWORK_NAME"))
            return {kNoShare, "no-folder", ""};
        return {kNoShare, "no-share", ""};
    case EOPNOTSUPP:
    case EPROTONOSUPPORT: return {kProtocol, "protocol", ""};
    case EINVAL: {
        const std::string version = valueAfter(kernel, "Unknown vers= option specified: ");
        if (!version.empty())
            return {kArgument, "unknown-version", version};
        const std::string option = valueAfter(kernel, "Unknown parameter '");
        if (!option.empty())
            return {kArgument, "unknown-option", option};
        return {kArgument, "argument", ""};
    }
    case EHOSTDOWN:
    case ETIMEDOUT: return {kUnreachable, "timeout", ""};
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN: return {kUnreachable, "unreachable", ""};
    default: break;
    }
    if (n >= 0)
        return {kFailed, "failed", ""};
    if (status == kRealUsage)
        return output.find("could not resolve address") != std::string::npos
                   ? Outcome{kUnreachable, "no-host", ""}
                   : Outcome{kArgument, "argument", ""};
    return {kFailed, "failed", ""};
}

void printReason(const Outcome &o, long n)
{
    fprintf(stderr, "mount.cifs: reason=%s", o.reason);
    if (n >= 0)
        fprintf(stderr, " error=%ld", n);
    if (!o.detail.empty())
        fprintf(stderr, " detail=%s", o.detail.c_str());
    fputc('\n', stderr);
}

// The host part of "\\HOST\SHARE[\SUB]" (or with "/"), and whether a folder follows the
// share.
std::string targetHost(const std::string &target, bool &hasSubfolder)
{
    const size_t start = target.find_first_not_of("\\/");
    const size_t hostEnd = target.find_first_of("\\/", start == std::string::npos ? 0 : start);
    hasSubfolder = false;
    if (start == std::string::npos || hostEnd == std::string::npos)
        return std::string();
    const size_t shareEnd = target.find_first_of("\\/", hostEnd + 1);
    hasSubfolder = shareEnd != std::string::npos && shareEnd + 1 < target.size();
    return target.substr(start, hostEnd - start);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!(argc == 3 || (argc == 5 && strcmp(argv[3], "-o") == 0))) {
        fprintf(stderr, "Usage: mount.cifs \\\\HOST\\SHARE[\\PATH] MOUNTPOINT [-o OPTIONS]\n"
                        "       (the password in the environment variable PASSWD)\n"
                        "mount.cifs: reason=argument\n");
        return kArgument;
    }
    const std::string target = argv[1];
    const std::string mountPoint = argv[2];
    // Neither may be read as an option, and a "," in the target would end the unc= option
    // that the real program builds from it.
    if (target.empty() || target[0] == '-' || target.find(',') != std::string::npos)
        return refuse("bad target \"%s\"", target.c_str());
    if (mountPoint.empty() || mountPoint[0] != '/')
        return refuse("the mount point \"%s\" is not an absolute path", mountPoint.c_str());
    const int keepFd = pinnedDescriptor(mountPoint);
    if (keepFd == -2)
        return refuse("%s names no open folder descriptor", mountPoint.c_str());

    std::string options;
    bool guest = false;
    if (argc == 5 && rewriteOptions(argv[4], options, guest) != kMounted)
        return kArgument;

    const char *password = getenv("PASSWD");
    if (!password && !guest) {
        // The real program would ask on a terminal, and the caller has none.
        fprintf(stderr, "mount.cifs: no password in PASSWD\nmount.cifs: reason=login\n");
        return kLogin;
    }
    std::string passwd = password ? std::string("PASSWD=") + password : std::string();
    char *envAdd[] = {password ? &passwd[0] : nullptr, nullptr};

    std::vector<char *> args = {const_cast<char *>(KOVA_REAL_MOUNT_CIFS),
                                const_cast<char *>(target.c_str()),
                                const_cast<char *>(mountPoint.c_str())};
    if (argc == 5) {
        args.push_back(const_cast<char *>("-o"));
        args.push_back(&options[0]);
    }
    args.push_back(nullptr);

    bool hasSubfolder = false;
    const std::string host = targetHost(target, hasSubfolder);
    KernelLog kernel;
    kernel.begin();

    // A stop of this program stops the real program first (a kill of the whole group, as
    // the library's at its limit, reaches both anyway).
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stopRealProgram;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);

    ZIRKCExecLimitSet(kova::kRemoteMountTimeoutKey, kova::kRemoteMountTimeoutSec);
    ZIRKC_EXEC_OPT opt;
    memset(&opt, 0, sizeof opt);
    opt.inCallerGroup = 1;
    opt.timeoutSec = -kLimitMarginSec;
    opt.childPid = &g_realPid;
    std::vector<char> out(64 * 1024);
    const int status = ZIRKCExecvOutOpt(KOVA_REAL_MOUNT_CIFS, args.data(), envAdd, keepFd,
                                        out.data(), static_cast<int>(out.size()), &opt);
    const int savedErrno = errno;
    explicit_bzero(&passwd[0], passwd.size());
    const std::string output(out.data());
    fputs(output.c_str(), stderr);
    if (!output.empty() && output.back() != '\n')
        fputc('\n', stderr);
    const std::vector<std::string> kernelLines =
        status == 0 ? std::vector<std::string>() : kernel.cifsLines(host);
    for (const std::string &line : kernelLines)
        fprintf(stderr, "mount.cifs: kernel: %s\n", line.c_str());
    if (status < 0) {
        const bool timedOut = savedErrno == ETIMEDOUT;
        fprintf(stderr, "mount.cifs: %s %s [0x%04X]\n", KOVA_REAL_MOUNT_CIFS,
                timedOut ? "did not finish in time and was stopped" : "did not run to its end",
                ZIRKCErrGet());
        const Outcome o =
            timedOut ? Outcome{kUnreachable, "timeout", ""} : Outcome{kFailed, "failed", ""};
        printReason(o, -1);
        return o.status;
    }
    const long n = mountErrno(output);
    const Outcome o = outcomeOf(status, n, output, kernelLines, kernel.readable(), hasSubfolder);
    if (o.status != kMounted)
        printReason(o, n);
    return o.status;
}
