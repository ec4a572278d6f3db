// SPDX-License-Identifier: Apache-2.0
#include "tool_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "base/mount_table.h"
#include "common/platform_records.h"
#include "impl/sectformat.h"
#include "zirkc_err.h"

namespace kovatool {

// The first test comes before the zero test, so an empty run (0 of 0) counts as success; 3 of 3
// gives 0, 0 of 3 gives 32 and 2 of 3 gives 64.
int bulkExit(unsigned attempted, unsigned succeeded)
{
    if (succeeded >= attempted)
        return EXIT_OK;
    return succeeded == 0 ? EXIT_MOUNT : EXIT_SOME;
}

const char *errorText(int code)
{
    switch (code) {
    case ZIRKC_ERR_NONE: return "no error";
    case ZIRKC_ERR_BUFFER_SMALL: return "a text is too long for its buffer";
    case ZIRKC_ERR_NOT_IN_HOME: return "the mount point lies outside the actor's home folder";
    case ZIRKC_ERR_OPEN: return "a file, folder or program cannot be opened, or is missing";
    case ZIRKC_ERR_BAD_ARG: return "bad argument";
    case ZIRKC_ERR_BAD_SOURCE: return "malformed remote source";
    case ZIRKC_ERR_SELF_SOURCE: return "the remote source is this appliance itself";
    case ZIRKC_ERR_NO_MOUNT_SHARE: return "the shared folder does not accept mounts";
    case ZIRKC_ERR_NO_SHARE: return "a needed shared folder or home folder is missing";
    case ZIRKC_ERR_NOT_IMAGE: return "the file is neither an ISO 9660 nor a UDF image";
    case ZIRKC_ERR_MOUNT_FAIL: return "the mount program refused the mount";
    case ZIRKC_ERR_BUSY_MOUNT: return "the folder is busy: a process holds it";
    case ZIRKC_ERR_UMOUNT_FAIL: return "the unmount failed or did not finish";
    case ZIRKC_ERR_NO_USER: return "no such account";
    case ZIRKC_ERR_NFS_EXPORTED: return "the shared folder is exported over NFS";
    case ZIRKC_ERR_VOLUME_DENIED: return "the volume may not hold mounts";
    case ZIRKC_ERR_NOT_IN_SHARE:
        return "the path is not inside a shared folder, is not canonical, or lies below "
               "another mount point";
    case ZIRKC_ERR_NO_MEMORY: return "out of memory";
    case ZIRKC_ERR_DENIED: return "permission denied";
    case ZIRKC_ERR_NOT_FILE: return "the path is not a regular file";
    case ZIRKC_ERR_IO: return "reading or writing a file failed";
    case ZIRKC_ERR_FORMAT: return "a configuration file is malformed";
    case ZIRKC_ERR_BUSY: return "a lock could not be taken in time";
    case ZIRKC_ERR_EXEC: return "a program could not run or did not finish";
    case ZIRKC_ERR_CRYPT: return "enciphering or deciphering failed";
    case ZIRKC_ERR_NOT_FOUND: return "a name or address does not exist";
    case ZIRKC_ERR_UNREACHABLE: return "the server does not answer or cannot be reached";
    case ZIRKC_ERR_LOGIN: return "the server refused the login";
    default: return "unknown error";
    }
}

std::string errorSuffix(int code)
{
    if (code == 0)
        return std::string();
    char head[16];
    // The mask keeps a negative or wide code to four hex digits, so -1 prints as [0xFFFF]; the ten
    // bytes needed, with the closing zero, fit in head.
    snprintf(head, sizeof head, "[0x%04X] ", static_cast<unsigned>(code) & 0xFFFFu);
    return head + std::string(errorText(code));
}

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under the
        // control-byte test; the cast keeps UTF-8 bytes as they are.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

/* The length of the UTF-8 sequence at `at` (at most `left` bytes), or 0 when the bytes there
 * are no well-formed one: no overlong forms, no surrogates, nothing above U+10FFFF. */
size_t utf8Length(const unsigned char *at, size_t left)
{
    // The caller must pass at least one byte, since the first is read before left is looked at.
    const unsigned char c = at[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could start nothing but overlong forms of ASCII, as
    // C1 BF for U+007F.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would spell a value under U+0800, which fits in two
        // bytes; after ED one above 9F would spell a surrogate, from U+D800 on.
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // After F0 the range starts at 90, as F0 90 80 80 is U+10000, the first four-byte value;
        // after F4 it ends at 8F, as F4 8F BF BF is U+10FFFF.
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is compared first, so a sequence cut off at the end of the text is refused before
    // its missing bytes are read.
    if (left < length || at[1] < low || at[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string jsonSafe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const size_t length = utf8Length(bytes + i, size - i);
        // A literal \x41 in the text comes out as \x5cx41, so a reader can tell it from an escape
        // made here.
        const bool escapeBackslash = bytes[i] == '\\' && i + 1 < size && bytes[i + 1] == 'x';
        if (length == 0 || escapeBackslash) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", bytes[i]);
            out += esc;
            // A malformed byte is escaped alone and the scan goes on at the next one: C3 41
            // becomes \xc3A, with the A kept.
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string stripSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

WriterLock::~WriterLock()
{
    // acquire sets fd back to -1 after a failed wait, so a descriptor it has closed is not closed
    // a second time here.
    if (fd >= 0) {
        // Unlocked before it is closed: a child forked while the lock was held (a probe, a
        // detach stuck in the kernel on a dead server) shares the lock's open file, and a
        // close alone would leave the lock held by it for as long as it lives.
        flock(fd, LOCK_UN);
        close(fd);
    }
}

namespace {

const char *const kWritersNeedRoot = " (changing the configuration needs root)";

bool isPermissionError(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

/* On a fresh machine nothing has made the appliance's configuration folder yet: the first
 * writer makes it (0755, as the packages make their folders), and every folder missing
 * on the way to it. Only for the default file: a mistyped --conf must fail, not grow
 * folders. */
bool makeDefaultFolder(const std::string &confPath, std::string &error)
{
    if (confPath != DEFAULT_CONF)
        return true;
    const std::string folder = confPath.substr(0, confPath.rfind('/'));
    // The scan starts past the leading slash and cuts at each later one and at the end: /usr, then
    // /usr/kova, then /usr/kova/etc.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) == 0 || errno == EEXIST)
            continue;
        error = "cannot create the folder " + printable(part) + ": " + strerror(errno);
        if (isPermissionError(errno))
            error += kWritersNeedRoot;
        return false;
    }
    return true;
}

} // namespace

bool WriterLock::acquire(const std::string &confPath, int timeoutSec, std::string &error)
{
    // The lock file is left in place after use: removing it would let one writer lock the old file
    // and another a new one of the same name.
    const std::string path = confPath + ".lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (!makeDefaultFolder(confPath, error))
            return false;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); // flock needs no write
    if (fd < 0) {
        const int err = errno;
        error = "cannot open the lock file " + printable(path) + ": " + strerror(err);
        if (isPermissionError(err))
            error += kWritersNeedRoot;
        return false;
    }
    const long waitStepNs = 100L * 1000 * 1000;
    long waitedNs = 0;
    for (;;) {
        // A blocking flock has no time limit, so the lock is polled: try, then sleep 100 ms. With
        // 60 s that makes up to 600 sleeps, and a timeout of 0 still gets one try.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error = "cannot lock " + printable(path) + ": " + strerror(errno);
            break;
        }
        if (waitedNs >= static_cast<long>(timeoutSec) * 1000 * 1000 * 1000) {
            error = "another kovamount is changing the configuration (" + printable(path) +
                    " is locked); gave up after " + std::to_string(timeoutSec) + " s";
            break;
        }
        struct timespec step = {0, waitStepNs};
        nanosleep(&step, nullptr);
        waitedNs += waitStepNs;
    }
    close(fd);
    fd = -1;
    return false;
}

namespace {

// The terminal settings to restore when a signal ends a prompt with echo off.
struct termios savedTerm;
volatile sig_atomic_t termFd = -1;

// Calls just tcsetattr and _exit, which are allowed in a signal handler; the status follows the
// shell's custom, 130 for SIGINT (128 + 2) and 143 for SIGTERM.
void restoreTermAndExit(int sig)
{
    if (termFd >= 0)
        tcsetattr(termFd, TCSAFLUSH, &savedTerm);
    _exit(128 + sig);
}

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

    bool echoOff = false;
    struct sigaction oldInt, oldTerm;
    if (prompt && isatty(fd) && tcgetattr(fd, &savedTerm) == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restoreTermAndExit;
        sigemptyset(&sa.sa_mask);
        // The handlers go in before echo is turned off, and termFd is set before it too, so a
        // signal during the prompt finds what it needs to restore the terminal.
        sigaction(SIGINT, &sa, &oldInt);
        sigaction(SIGTERM, &sa, &oldTerm);
        struct termios quiet = savedTerm;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL shows the line feed though ECHO is off, so that the cursor leaves the prompt's
        // line on Enter.
        quiet.c_lflag |= ECHONL;
        termFd = fd;
        echoOff = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        fputs("Password: ", stderr);
        fflush(stderr);
    }

    bool ok = true;
    // Tells an empty line from no input: a lone line feed succeeds with an empty password, while
    // an immediate end of input fails as "no password given".
    bool gotAny = false;
    bool tooLong = false;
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
        // 767 bytes are stored and the 768th sets tooLong. The bytes behind them are still zero
        // from the wipe at the start, which ends the string text() returns. The rest of the line
        // is consumed, so it is not left as input for the next reader.
        if (len >= CAPACITY) {
            tooLong = true; // keep reading to the end of the line, storing nothing
            continue;
        }
        buf[len++] = c;
        c = 0;
    }

    if (echoOff)
        tcsetattr(fd, TCSAFLUSH, &savedTerm);
    // termFd still set means the handlers were installed and oldInt and oldTerm hold the former
    // ones; without a prompt both are uninitialised and must not be used.
    if (termFd >= 0) {
        termFd = -1;
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
    }

    if (ok && !gotAny) {
        error = "no password given";
        ok = false;
    }
    if (ok && tooLong) {
        error = "the password is longer than " + std::to_string(CAPACITY) + " characters";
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

// previous is stored only after both calls succeeded, so held() stays false when either fails. A
// nested guard finds 0 and stores 0: it counts as held, but its destructor changes nothing, and
// the outer guard puts the setting back.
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

bool MountTable::load()
{
    dirs.clear();
    return kova::forEachMount([this](const kova::MountEntry &entry) {
        dirs.insert(entry.dir);
        return true;
    });
}

const char *const DEFAULT_CONF = "/usr/kova/etc/mount.conf";
const int LOCK_TIMEOUT_SEC = 60;

void fail(const std::string &message, int code)
{
    std::string line = "kovamount: " + message;
    std::string suffix = errorSuffix(code);
    if (!suffix.empty())
        line += ": " + suffix;
    fprintf(stderr, "%s\n", line.c_str());
}

// Neither cause nor code gives the empty text, no cause gives the code with its meaning, and code
// 0 gives the cause alone. With both, a cause x becomes "x ([code] meaning)", or "x [code]" when
// the meaning is unwanted or already in it.
std::string failureCause(const std::string &cause, int code, bool withMeaning)
{
    if (cause.empty())
        return errorSuffix(code);
    if (code == 0)
        return cause;
    char head[16];
    snprintf(head, sizeof head, "[0x%04X]", static_cast<unsigned>(code) & 0xFFFFu);
    // One statement: the meaning is left out when the cause says it already.
    if (!withMeaning || cause.find(errorText(code)) != std::string::npos)
        return cause + " " + head;
    return cause + " (" + head + " " + errorText(code) + ")";
}

std::string failureText(const std::string &what, const std::string &cause, int code,
                        bool withMeaning)
{
    const std::string told = failureCause(cause, code, withMeaning);
    return told.empty() ? what : what + ": " + told;
}

void failWith(const std::string &what, const std::string &cause, int code, bool withMeaning)
{
    fprintf(stderr, "kovamount: %s\n", failureText(what, cause, code, withMeaning).c_str());
}

namespace {

/* A value of a journal line: as it is when it holds no blank, quote or backslash, else in
 * double quotes with those escaped; control bytes as \xHH in any case. */
std::string journalValue(const std::string &text)
{
    // printable runs first, so a tab arrives as \x09; its backslash then forces the quotes and is
    // doubled, giving "\\x09" in the line. A = forces quotes as well, and an empty text becomes -,
    // so no key is left without a value.
    const std::string shownText = printable(text.empty() ? std::string("-") : text);
    if (shownText.find_first_of(" \t\"\\=") == std::string::npos)
        return shownText;
    std::string out = "\"";
    for (char c : shownText) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string invokingAccount()
{
    struct passwd pw, *found = nullptr;
    char buf[4096];
    const uid_t uid = getuid();
    // A return of 0 with found left null means no such account; the number is then logged instead.
    // The name points into buf, so it must be copied into the returned string.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

} // namespace

void openJournal()
{
    // openlog keeps the pointer it is given, so the identifier must be a string that lasts, as a
    // literal does.
    openlog("kovamount", LOG_PID, LOG_USER);
}

void journal(const std::string &action, const std::string &entry, const std::string &actor,
             const std::string &result)
{
    const std::string line = "action=" + journalValue(action) + " entry=" + journalValue(entry) +
                             " actor=" + journalValue(actor) +
                             " by=" + journalValue(invokingAccount()) +
                             " result=" + journalValue(result);
    // "ok" must be the whole result or be followed by a blank, colon or comma: "ok: mounted again"
    // is logged as a notice, "okay" or "failed: ..." as a warning.
    const bool ok = result == "ok" || result.compare(0, 3, "ok ") == 0 ||
                    result.compare(0, 3, "ok:") == 0 || result.compare(0, 3, "ok,") == 0;
    // The line goes in as an argument and not as the format, because names in it may hold a %
    // sign.
    syslog((ok ? LOG_NOTICE : LOG_WARNING), "%s", line.c_str());
}

int accountKnown(const std::string &account)
{
    KOVA_USER *raw = nullptr;
    // Cleared first, so that a stale code from an earlier call cannot pass for "no such account"
    // below.
    ZIRKCErrSet(0);
    const int rc = KOVAUserGet(account.c_str(), &raw);
    const kova::UserRecord user(raw);
    if (rc >= 0)
        return 1;
    return ZIRKCErrGet() == ZIRKC_ERR_NO_USER ? 0 : -1;
}

void say(const std::string &message)
{
    fprintf(stdout, "%s\n", message.c_str());
    fflush(stdout);
}

std::string shown(const char *text)
{
    return text ? printable(text) : std::string("-");
}

namespace {

/* The first fault of a malformed configuration file, "line N (reason)", found by the
 * platform's own reader of the format, which stops where the load stopped; empty when the
 * file cannot be read again or reads well now. */
std::string malformedAt(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    try {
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
    if (s.conf != DEFAULT_CONF && slash != std::string::npos) {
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
        // The cause begins with errorText, so failWith adds the code without saying the meaning
        // again; if the position is unknown, the cause stays empty and the general meaning is
        // printed.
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
    // Locals are destroyed in reverse order: conf first, then the lock, then the guard. The
    // configuration is gone before the process becomes dumpable again, so the guard must stay the
    // first one declared.
    Undumpable guard;
    if (!guard.held()) {
        fail(guard.error());
        return EXIT_SYSTEM;
    }
    WriterLock lock;
    std::string error;
    if (!lock.acquire(s.conf, LOCK_TIMEOUT_SEC, error)) {
        fail(error);
        return EXIT_SYSTEM;
    }
    // Loaded after the lock is taken, so the change works on what the last writer saved.
    Conf conf;
    if (!loadConf(conf, s))
        return EXIT_SYSTEM;
    bool changed = false;
    int rc = change(conf, changed);
    // The changed flag decides about saving, whatever status the change returned; a failed save
    // replaces that status with EXIT_SYSTEM.
    if (changed && !saveConf(conf, s))
        return EXIT_SYSTEM;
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
