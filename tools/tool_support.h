// SPDX-License-Identifier: Apache-2.0
/* Helpers of the kovamount tool: exit statuses, the writers' lock, passwords, the kernel's
 * mount table, error-code texts and safe printing, and the steps every command shares
 * (messages, loading and saving the configuration under the lock). */
#ifndef KOVAMOUNT_TOOL_SUPPORT_H
#define KOVAMOUNT_TOOL_SUPPORT_H

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "kovamount.h"

namespace kovatool {

/* Exit statuses in the manner of mount(8). */
enum Exit {
    EXIT_OK = 0,
    EXIT_USAGE = 1,  /* wrong usage, unknown entry, permission refused */
    EXIT_SYSTEM = 2, /* the configuration or a file cannot be read or written */
    EXIT_MOUNT = 32, /* a mount or unmount failed, or was refused by the rules */
    EXIT_SOME = 64   /* a bulk operation succeeded for some entries only */
};

/* 0 when every attempt succeeded (or none was made), 32 when none did, 64 otherwise. */
int bulkExit(unsigned attempted, unsigned succeeded);

/* The meaning of a platform error code; "unknown error" for a code without one. */
const char *errorText(int code);
/* "[0x%04X] meaning" of the code, or the empty text for 0. */
std::string errorSuffix(int code);

/* Printable form of outside text for a terminal: bytes below 0x20 and 0x7F are written as
 * \xHH, so a name can neither break a line nor send terminal controls. Backslashes stay as
 * they are: remote sources are written with them. */
std::string printable(const std::string &text);

/* The form of outside text for a JSON string, which must be UTF-8: every byte that is not
 * part of a well-formed UTF-8 sequence becomes the four characters \xNN (lower-case hex), as
 * findmnt writes it, and so does a backslash followed by "x" (\x5c), so that the text can be
 * read back byte for byte; every other byte stays as it is. */
std::string jsonSafe(const std::string &text);

/* Removes the final "/" characters of a path (but keeps "/" itself). */
std::string stripSlashes(std::string path);

/* The writers' lock: an exclusive flock on "<conf>.lock", taken by every command that
 * changes the configuration file, around its whole load-change-save. It is a lock of the
 * tool alone, distinct from the appliance's configuration lock, which the library takes
 * itself while it counts mounted images. */
class WriterLock {
public:
    WriterLock() = default;
    ~WriterLock();
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    /* Waits up to timeoutSec seconds. true when held; false with a message in `error`. */
    bool acquire(const std::string &confPath, int timeoutSec, std::string &error);

private:
    int fd = -1;
};

/* A password held in a fixed buffer that is wiped when the object goes, never copied. */
class Secret {
public:
    enum { CAPACITY = 767 };
    Secret();
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    /* Reads one line (without its end) from the descriptor. When `prompt` is set and the
     * descriptor is a terminal, prompts on the terminal with echo off. false with a message
     * in `error` for a read failure, no line at all, or a line over CAPACITY characters;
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
    char buf[CAPACITY + 2];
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

/* The mount directories the kernel lists now, read once. */
class MountTable {
public:
    /* false when the table cannot be read (then nothing is listed). */
    bool load();
    bool has(const std::string &dir) const { return dirs.count(dir) != 0; }

private:
    std::set<std::string> dirs;
};

/* ---- shared by the commands ---- */

extern const char *const DEFAULT_CONF;
/* How long a writing command waits for the writers' lock. */
extern const int LOCK_TIMEOUT_SEC;

/* What every command takes from the command line. */
struct Settings {
    std::string conf = DEFAULT_CONF;
    bool json = false;
};

/* "kovamount: message" on standard error, with the code and its meaning when it is not 0. */
void fail(const std::string &message, int code = 0);
/* "kovamount: what: cause" on standard error, as one statement: the code follows the cause
 * in brackets, with its meaning only when the cause does not say it already (and never with
 * `withMeaning` false: a program's own reason says more than the code's general text); an
 * empty cause is the code's meaning itself. */
void failWith(const std::string &what, const std::string &cause, int code,
              bool withMeaning = true);
/* "what: cause" as failWith prints it, without the program's name; failureCause is the part
 * after "what: " (empty when there is neither cause nor code). */
std::string failureText(const std::string &what, const std::string &cause, int code,
                        bool withMeaning = true);
std::string failureCause(const std::string &cause, int code, bool withMeaning = true);

/* One line in the system log (identifier "kovamount") for a change the tool made or tried:
 * the action, the entry, the entry's actor, the account that ran the tool and the result,
 * as key=value pairs. Never carries a password: nothing given here holds one. */
void journal(const std::string &action, const std::string &entry, const std::string &actor,
             const std::string &result);
/* Opens the system log under the tool's identifier; once, at the start. */
void openJournal();

/* Whether the platform knows the account: 1 yes, 0 no such account, -1 the lookup failed
 * (the code is left for ZIRKCErrGet). */
int accountKnown(const std::string &account);
/* One line on standard output, flushed. */
void say(const std::string &message);
/* The printable form of an attribute, "-" for a missing one. */
std::string shown(const char *text);
/* The entry's key: its mount point. */
std::string keyOf(const Section *sec);

/* Load and save of the configuration the tool works on; false with the failure reported. */
bool loadConf(Conf &conf, const Settings &s);
bool saveConf(const Conf &conf, const Settings &s);
/* Runs a change under the writers' lock: load, change, and save when `changed` was set.
 * A change may make records of remote entries, which hold the deciphered password: the
 * process stays undumpable until they are gone. */
int withWriter(const Settings &s, const std::function<int(Conf &, bool &)> &change);
/* Loads the kernel's mount table; false with the failure reported. */
bool mountTable(MountTable &table);

} // namespace kovatool

#endif
