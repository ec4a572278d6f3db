// SPDX-License-Identifier: Apache-2.0
/* Holding a password in the kovamount tool: read once into a buffer that is wiped, with the
 * process undumpable meanwhile. */
#ifndef KOVAMOUNT_TOOL_SECRET_H
#define KOVAMOUNT_TOOL_SECRET_H

#include <cstddef>
#include <string>

namespace kovatool {

/* A password held in a fixed buffer that is wiped when the object goes, never copied. */
class Secret {
public:
    enum { kCapacity = 767 };
    Secret();
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    /* Reads one line (without its end) from the descriptor. When `prompt` is set and the
     * descriptor is a terminal, prompts on the terminal with echo off. false with a message
     * in `error` for a read failure, no line at all, or a line over kCapacity characters;
     * systemFault() then tells a failing read from a wrong input. */
    bool readLine(int fd, bool prompt, std::string &error);
    /* Opens the file and reads its first line as readLine does; openFailed() tells a file
     * that cannot be opened (missing, not readable) from one that fails while read. */
    bool readFile(const std::string &path, std::string &error);
    const char *text() const { return buf; }
    bool systemFault() const { return fault; }
    bool openFailed() const { return notOpened; }
    /* Wipes the password now (once it has been handed over). */
    void wipe();

private:
    char buf[kCapacity + 2];
    size_t len = 0;
    bool fault = false;
    bool notOpened = false;
};

/* Keeps the process undumpable while it lives: no core file, and no debugger of the same
 * user, can read a password the process holds. The earlier setting comes back at the end
 * (objects may nest). */
class Undumpable {
public:
    Undumpable();
    ~Undumpable();
    Undumpable(const Undumpable &) = delete;
    Undumpable &operator=(const Undumpable &) = delete;
    /* false when the process could not be made undumpable; error() says why. */
    bool held() const { return previous >= 0; }
    std::string error() const;

private:
    int previous = -1; // the setting before, or -1 when it could not be changed
    int savedErrno = 0;
};

} // namespace kovatool

#endif
