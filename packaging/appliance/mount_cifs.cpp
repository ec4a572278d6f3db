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
// Exit status, as the library reads it: 0 mounted; 13 the login was refused (or there is no
// password); 6 the host cannot be reached; 22 a refused argument; 32 any other failure. The
// real program exits 32 for most kernel errors and prints "mount error(N): ..." with the
// errno N of mount(2); its output is passed through to standard error and N decides.
#include <algorithm>
#include <cerrno>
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

#include "zirkc_err.h"
#include "zirkc_exec.h"

#ifndef KOVA_REAL_MOUNT_CIFS
#define KOVA_REAL_MOUNT_CIFS "/sbin/mount.cifs"
#endif

namespace {

constexpr int kMounted = 0;
constexpr int kLoginRefused = 13;
constexpr int kUnreachable = 6;
constexpr int kBadArgument = 22;
constexpr int kFailed = 32;

// The real program's status for a wrong invocation (also a target it cannot parse or a
// host name it cannot resolve).
constexpr int kRealUsage = 1;

constexpr const char *kProcFd = "/proc/self/fd/";

__attribute__((format(printf, 1, 2))) int refuse(const char *fmt, ...)
{
    fputs("mount.cifs: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return kBadArgument;
}

bool startsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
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

// The option list for the real program; kBadArgument (with a message) when it is refused.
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
        const size_t slash = value.find('\\');
        if (slash == std::string::npos) {
            result.push_back(item);
            continue;
        }
        const std::string domain = value.substr(0, slash);
        const std::string account = value.substr(slash + 1);
        if (domain.empty() || account.empty() || account.find('\\') != std::string::npos)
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
    if (!startsWith(mountPoint, kProcFd))
        return -1;
    const std::string digits = mountPoint.substr(strlen(kProcFd));
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -2;
    const int fd = atoi(digits.c_str());
    struct stat st;
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return -2;
    return fd;
}

bool isUnreachableErrno(long n)
{
    switch (n) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case ENOTCONN: return true;
    default: return false;
    }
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

int exitStatusFor(int status, const std::string &output)
{
    if (status == 0)
        return kMounted;
    const long n = mountErrno(output);
    if (n == EACCES)
        return kLoginRefused;
    if (isUnreachableErrno(n))
        return kUnreachable;
    if (n == EINVAL)
        return kBadArgument;
    if (n >= 0)
        return kFailed;
    if (status == kRealUsage)
        return output.find("could not resolve address") != std::string::npos ? kUnreachable
                                                                             : kBadArgument;
    return kFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!(argc == 3 || (argc == 5 && strcmp(argv[3], "-o") == 0))) {
        fprintf(stderr, "Usage: mount.cifs \\\\HOST\\SHARE[\\PATH] MOUNTPOINT [-o OPTIONS]\n"
                        "       (the password in the environment variable PASSWD)\n");
        return kBadArgument;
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
        return kBadArgument;

    const char *password = getenv("PASSWD");
    if (!password && !guest) {
        // The real program would ask on a terminal, and the caller has none.
        fprintf(stderr, "mount.cifs: no password in PASSWD\n");
        return kLoginRefused;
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

    std::vector<char> out(64 * 1024);
    const int status = ZIRKCExecvOut(KOVA_REAL_MOUNT_CIFS, args.data(), envAdd, keepFd, out.data(),
                                     static_cast<int>(out.size()));
    explicit_bzero(&passwd[0], passwd.size());
    const std::string output(out.data());
    fputs(output.c_str(), stderr);
    if (status < 0) {
        fprintf(stderr, "mount.cifs: %s did not run to its end [0x%04X]\n", KOVA_REAL_MOUNT_CIFS,
                ZIRKCErrGet());
        return kFailed;
    }
    return exitStatusFor(status, output);
}
