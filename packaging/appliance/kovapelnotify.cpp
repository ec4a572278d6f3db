// SPDX-License-Identifier: Apache-2.0
// /usr/kova/bin/kovapelnotify: tells the appliance's administrators about an event.
//
//   kovapelnotify GROUP TITLE TEXT
//
// Writes one line, "[GROUP] TITLE: TEXT", to the system log at LOG_ALERT under the name
// "kovapelnotify" (control characters in the fields become blanks, so a field can never
// start a line of its own). When the platform settings name a command ("notify command", an
// absolute path; for mail or a chat hook), runs it with the same three arguments, without a
// shell, as the stand-in runs every program.
//
// Exit status: 0 when the line reached the system log and the command, if any, exited 0;
// 1 for a wrong invocation; 2 otherwise (the line went to standard error instead, or the
// settings could not be read, or the command failed).
//
// The line is sent to the log socket directly rather than through syslog(3), which cannot
// tell whether the line was taken.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "standin_internal.h"
#include "zirkc_err.h"
#include "zirkc_exec.h"

#ifndef KOVA_LOG_SOCKET
#define KOVA_LOG_SOCKET "/dev/log"
#endif

namespace {

constexpr const char *kIdent = "kovapelnotify";
constexpr const char *kCommandKey = "notify command";
constexpr int kOk = 0;
constexpr int kUsage = 1;
constexpr int kFailed = 2;

std::string oneLine(const char *field)
{
    std::string s(field);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return s;
}

bool sendTo(int type, const std::string &packet)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(KOVA_LOG_SOCKET) >= sizeof addr.sun_path)
        return false;
    strcpy(addr.sun_path, KOVA_LOG_SOCKET);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        // A stream socket takes the line with its terminating NUL as the frame's end.
        const size_t len = packet.size() + (type == SOCK_STREAM ? 1 : 0);
        ssize_t put;
        do
            put = send(fd, packet.c_str(), len, MSG_NOSIGNAL);
        while (put < 0 && errno == EINTR);
        sent = put == static_cast<ssize_t>(len);
    }
    close(fd);
    return sent;
}

// Sends "<PRI>Mmm dd hh:mm:ss kovapelnotify[pid]: line" as syslog(3) does; true when the
// log socket took it whole.
bool writeLog(const std::string &line)
{
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%h %e %T", &tm);
    char head[96];
    snprintf(head, sizeof head, "<%d>%s %s[%ld]: ", LOG_USER | LOG_ALERT, stamp, kIdent,
             static_cast<long>(getpid()));
    const std::string packet = head + line;
    return sendTo(SOCK_DGRAM, packet) || sendTo(SOCK_STREAM, packet);
}

// Runs the command of the settings, if there is one; kOk or kFailed.
int runCommand(char *group, char *title, char *text)
{
    std::string command;
    const int code = kova::standin::setting(kCommandKey, "", command);
    if (code < 0) {
        fprintf(stderr, "%s: cannot read the platform settings %s [0x%04X]\n", kIdent,
                kova::standin::settingsPath().c_str(), -code);
        return kFailed;
    }
    if (command.empty())
        return kOk;
    if (command[0] != '/') {
        fprintf(stderr, "%s: the %s \"%s\" is not an absolute path\n", kIdent, kCommandKey,
                command.c_str());
        return kFailed;
    }
    char *argv[] = {&command[0], group, title, text, nullptr};
    const int status = ZIRKCExecv(command.c_str(), argv, 1);
    if (status == 0)
        return kOk;
    if (status < 0)
        fprintf(stderr, "%s: %s did not run to its end [0x%04X]\n", kIdent, command.c_str(),
                ZIRKCErrGet());
    else
        fprintf(stderr, "%s: %s exited with %d\n", kIdent, command.c_str(), status);
    return kFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        fprintf(stderr, "Usage: %s GROUP TITLE TEXT\n", kIdent);
        return kUsage;
    }
    const std::string line =
        "[" + oneLine(argv[1]) + "] " + oneLine(argv[2]) + ": " + oneLine(argv[3]);
    int result = kOk;
    if (!writeLog(line)) {
        fprintf(stderr, "%s: no system log; %s\n", kIdent, line.c_str());
        result = kFailed;
    }
    if (runCommand(argv[1], argv[2], argv[3]) != kOk)
        result = kFailed;
    return result;
}
