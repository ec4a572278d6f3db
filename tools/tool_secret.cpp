// SPDX-License-Identifier: Apache-2.0
#include "tool_secret.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "tool_text.h"

namespace kovatool {

namespace {

// The terminal settings to restore when a signal ends a prompt with echo off.
struct termios savedTerm;
volatile sig_atomic_t termFd = -1;

void restoreTermAndExit(int sig)
{
    if (termFd >= 0)
        tcsetattr(termFd, TCSAFLUSH, &savedTerm);
    _exit(128 + sig);
}

/* A prompt for a password on a terminal, with its echo off while the object lives: the
 * settings come back at the end, and also when SIGINT or SIGTERM ends the process
 * meanwhile. Nothing is done unless `prompt` is set and the descriptor is a terminal. */
class QuietPrompt {
public:
    QuietPrompt(int fd, bool prompt) : fd_(fd)
    {
        if (!prompt || !isatty(fd) || tcgetattr(fd, &savedTerm) != 0)
            return;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restoreTermAndExit;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
        struct termios quiet = savedTerm;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        termFd = fd;
        echoOff_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        fputs("Password: ", stderr);
        fflush(stderr);
    }
    ~QuietPrompt()
    {
        if (echoOff_)
            tcsetattr(fd_, TCSAFLUSH, &savedTerm);
        if (termFd >= 0) {
            termFd = -1;
            sigaction(SIGINT, &oldInt_, nullptr);
            sigaction(SIGTERM, &oldTerm_, nullptr);
        }
    }
    QuietPrompt(const QuietPrompt &) = delete;
    QuietPrompt &operator=(const QuietPrompt &) = delete;

private:
    int fd_;
    bool echoOff_ = false;
    struct sigaction oldInt_, oldTerm_;
};

} // namespace

Secret::Secret()
{
    memset(buf, 0, sizeof buf);
}

Secret::~Secret()
{
    explicit_bzero(buf, sizeof buf);
}

bool Secret::readLine(int fd, bool prompt, std::string &error)
{
    explicit_bzero(buf, sizeof buf);
    len = 0;
    fault = false;

    bool ok = true;
    bool gotAny = false;
    bool tooLong = false;
    const QuietPrompt quiet(fd, prompt);
    // One byte at a time: nothing of the secret is left in a stdio buffer, and nothing after
    // the line is taken from the descriptor.
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("cannot read the password: ") + strerror(errno);
            fault = true;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        gotAny = true;
        if (c == '\n')
            break;
        if (len >= kCapacity) {
            tooLong = true; // keep reading to the end of the line, storing nothing
            continue;
        }
        buf[len++] = c;
        c = 0;
    }

    if (ok && !gotAny) {
        error = "no password given";
        ok = false;
    }
    if (ok && tooLong) {
        error = "the password is longer than " + std::to_string(kCapacity) + " characters";
        ok = false;
    }
    if (!ok) {
        explicit_bzero(buf, sizeof buf);
        len = 0;
    }
    return ok;
}

void Secret::wipe()
{
    explicit_bzero(buf, sizeof buf);
    len = 0;
}

bool Secret::readFile(const std::string &path, std::string &error)
{
    notOpened = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + printable(path) + ": " + strerror(errno);
        fault = true;
        notOpened = true;
        return false;
    }
    bool ok = readLine(fd, false, error);
    close(fd);
    return ok;
}

Undumpable::Undumpable()
{
    const int before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (before < 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        savedErrno = errno;
        return;
    }
    previous = before;
}

Undumpable::~Undumpable()
{
    // Only an outermost guard of a dumpable process has something to give back.
    if (previous > 0)
        prctl(PR_SET_DUMPABLE, previous, 0, 0, 0);
}

std::string Undumpable::error() const
{
    return std::string("cannot keep the password out of core dumps: ") + strerror(savedErrno);
}
} // namespace kovatool
