// SPDX-License-Identifier: Apache-2.0
// The fake platform: state, failure injection, the setters of fake_platform.h, and the
// platform services answered from the tables.
#include "fake_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "impl/netaddr.h"
#include "kova_platform.h"

namespace fake {

// Answers the platform's C calls from tables that a test fills through the setters here. A
// platform call first goes through enter, which numbers and logs it and applies planted failures;
// only then are arguments checked and the tables consulted. Calls that cannot fail use note
// instead, and wrapped Linux calls use enterLinux, which reports through errno. Because these
// share one set of counters, walkFailures can run an operation once, list the calls it made and
// repeat it with one of them failing at a time. reset puts the tables, counters and logs back to
// their start.
const char *const kHomeRoot = "/var/services/homes"; // 19 characters

namespace detail {

State &state()
{
    static State *s = new State(); // never destroyed: wrapped calls may come late at exit
    return *s;
}

namespace {
// The error code belongs to the thread that made the call, so a failure in one thread does not
// show up in another. It lives outside State, which is why reset has to clear it separately.
thread_local int tError = 0;

// n is the 1-based number of the current call. Both ends of a rule's range are included, and when
// ranges overlap the rule added first supplies the code. code is written only on a match.
bool hits(const std::string &fn, int n, int *code)
{
    auto it = state().failures.find(fn);
    if (it == state().failures.end())
        return false;
    for (const FailRule &r : it->second)
        if (n >= r.first && n <= r.last) {
            *code = r.code;
            return true;
        }
    return false;
}
} // namespace

void setError(int code)
{
    tError = code;
}
int getError()
{
    return tError;
}

std::string arg(const char *s)
{
    return s ? std::string(s) : std::string("(null)");
}

// Returns true when the call must fail, with the error code already set, so a caller only has to
// return its own failure value. The call is logged either way, which lets a test see the attempt.
// The false in walkable marks a platform call as opposed to a Linux one.
bool enter(const char *fn, std::vector<std::string> args)
{
    State &s = state();
    int n = ++s.counts[fn];
    s.calls.emplace_back(fn);
    s.callLog.push_back(Call{fn, std::move(args)});
    s.walkable.emplace_back(fn, false);
    int code = 0;
    if (!hits(fn, n, &code))
        return false;
    tError = code;
    return true;
}

// Logs like enter but looks at no failure rule and adds nothing to walkable, so these calls can
// neither be failed nor become a point of walkFailures.
void note(const char *fn, std::vector<std::string> args)
{
    State &s = state();
    ++s.counts[fn];
    s.calls.emplace_back(fn);
    s.callLog.push_back(Call{fn, std::move(args)});
}

// Linux calls are counted and can be walked, but they stay out of calls() and callLog(). The code
// of a matching rule goes to errno and the platform's error code is left alone.
bool enterLinux(const char *fn)
{
    int n = ++state().counts[fn];
    state().walkable.emplace_back(fn, true);
    int code = 0;
    if (!hits(fn, n, &code))
        return false;
    errno = code;
    return true;
}

std::string mapped(const char *path)
{
    // Only a path equal to the mapped text is replaced; a path below a mapped folder is returned
    // unchanged. path must not be null, so callers check it first.
    auto it = state().pathMap.find(path);
    return it == state().pathMap.end() ? std::string(path) : it->second;
}

} // namespace detail

using detail::arg;
using detail::enter;
using detail::state;

void reset()
{
    detail::State &s = state();
    s = detail::State();
    detail::setError(0);
    // The memory files outlive the state object, so they must be rewritten or a reader would still
    // see the mounts of the previous test.
    detail::writeMountTable();
}

void failCall(const std::string &fn, int code, int nth, int times)
{
    if (nth < 1 || times < 1)
        return;
    // nth counts from now, not from the start of the test. With 2 calls already made, nth 1 and
    // times 3 give the range 3 to 5.
    int done = state().counts[fn];
    // Summed in a wider type and capped, so that a very large times means "until the end" instead
    // of overflowing.
    long long last = static_cast<long long>(done) + nth + times - 1;
    state().failures[fn].push_back(
        detail::FailRule{done + nth, last > INT_MAX ? INT_MAX : static_cast<int>(last), code});
}

void failAlways(const std::string &fn, int code)
{
    // Starts at the next call; the ones already made are not affected. The rule holds until
    // clearFailures or reset.
    state().failures[fn].push_back(detail::FailRule{state().counts[fn] + 1, INT_MAX, code});
}

bool canFail(const std::string &fn)
{
    // These are the calls that go through note. A failure planted for one of them would never
    // strike, so walking it would only repeat the successful run.
    return fn != "ZIRKCErrSet" && fn != "ZIRKCErrGet" && fn != "ZIRKCFileUnlock" && fn.size() > 4 &&
           fn.compare(fn.size() - 4, 4, "Free") != 0;
}

void clearFailures()
{
    state().failures.clear();
}

std::vector<FailurePoint> walkFailures(const std::function<void()> &setup,
                                       const std::function<int()> &op,
                                       const std::function<void(const FailurePoint &, int)> &check)
{
    setup();
    // Taken after setup so that only the calls of op are walked. Reading the size at this point
    // also works when setup itself calls reset and empties the list.
    const size_t start = state().walkable.size();
    op();
    // A copy is needed because the runs below append to walkable, and a reset in setup would clear
    // it.
    const std::vector<std::pair<std::string, bool>> seen(
        state().walkable.begin() + static_cast<long>(start), state().walkable.end());

    std::vector<FailurePoint> points;
    // Numbers the calls per function: open, write, write gives open #1, write #1 and write #2. op
    // has to make the same calls after each setup for these numbers to hit the same places again.
    std::map<std::string, int> nth;
    // A lookup in a table cannot fail: its null is the answer "no such key", so failing
    // it would only walk a table that changes under the reader, not a failure.
    for (const auto &call : seen)
        if (call.second || (canFail(call.first) && call.first != "ZIRKCSzHashGetValue"))
            points.push_back(FailurePoint{call.first, ++nth[call.first], call.second});
    for (const FailurePoint &point : points) {
        SCOPED_TRACE(point.fn + " #" + std::to_string(point.nth));
        // Each point starts from a fresh setup, and the failure is planted after it, since
        // failCall counts from the calls made so far.
        setup();
        failCall(point.fn, point.isLinux ? EIO : ZIRKC_ERR_IO, point.nth);
        const int result = op();
        // Dropped before check runs, so that the calls check makes to inspect the result do not
        // fail themselves. Rules that setup planted are dropped as well and come back with the
        // next setup.
        clearFailures();
        check(point, result);
    }
    return points;
}

int callCount(const std::string &fn)
{
    auto it = state().counts.find(fn);
    return it == state().counts.end() ? 0 : it->second;
}

const std::vector<std::string> &calls()
{
    return state().calls;
}
const std::vector<Call> &callLog()
{
    return state().callLog;
}

std::vector<std::vector<std::string>> callArgs(const std::string &fn)
{
    std::vector<std::vector<std::string>> out;
    for (const Call &c : state().callLog)
        if (c.fn == fn)
            out.push_back(c.args);
    return out;
}

void addShare(const std::string &name, const std::string &root, unsigned attr)
{
    state().shares.push_back(detail::ShareRow{name, root, attr});
}

void addUser(const std::string &name, uid_t uid, gid_t gid, const std::string &home)
{
    state().users[name] = detail::UserRow{uid, gid, home};
}

std::string homePath(const std::string &belowHomesRoot)
{
    // The argument is appended as it is and needs its own leading slash: "/u1" gives
    // "/var/services/homes/u1".
    return kHomeRoot + belowHomesRoot;
}

void setAdmins(const std::vector<std::string> &names)
{
    state().admins = std::set<std::string>(names.begin(), names.end());
}

void addVolume(const std::string &path, unsigned attr)
{
    state().volumes[path] = attr;
}
void setNfsRules(const std::string &sharePath, int count)
{
    state().nfsRules[sharePath] = count;
}
void setInterfaces(const std::vector<std::string> &addresses)
{
    state().interfaces = addresses;
}
void setHostname(const std::string &name)
{
    state().hostname = name;
}

void setLookup(const std::string &host, const std::vector<std::string> &addresses)
{
    state().lookups[host] = addresses;
}

void addUnderMountPoint(const std::string &path)
{
    state().underMountPoint.insert(path);
}

void setHiddenNames(const std::vector<std::string> &names)
{
    state().hiddenNames = std::set<std::string>(names.begin(), names.end());
}

void setSupport(const std::string &key, int value)
{
    state().support[key] = value;
}
void setMaxConnection(int limit)
{
    state().maxConnection = limit;
}

const std::vector<ExecCall> &execCalls()
{
    return state().execCalls;
}
void setExecResult(const std::string &prog, int status)
{
    state().execResults[prog] = status;
}
void setExecHandler(std::function<int(const ExecCall &)> handler)
{
    state().execHandler = std::move(handler);
}
void setExecOutput(const std::string &prog, const std::string &text)
{
    state().execOutputs[prog] = text;
}
void setCurrentOutput(const std::string &text)
{
    // Meant for use inside an exec handler: runProgram clears this output before a run and
    // restores the outer value after it. The flag lets a handler set an empty output on purpose.
    state().currentOutputSet = true;
    state().currentOutput = text;
}

void denyUserRead(const std::string &account, const std::string &path)
{
    state().deniedReads.insert({account, path});
}

void setFileOwner(const std::string &path, uid_t uid, mode_t mode)
{
    // Resolved now, because the wrapped fstat compares with the resolved name of the open file. If
    // the path does not exist yet it is stored as given, which matches later only if it contains
    // no symbolic link.
    char *real = realpath(path.c_str(), nullptr);
    state().fileOwners[real ? real : path] = {uid, mode};
    free(real);
}
void denyUserAccess(const std::string &account, const std::string &path, int mode)
{
    // Denials add up: R_OK (4) followed by W_OK (2) for the same account and path leaves 6.
    state().deniedAccess[{account, path}] |= mode;
}

const std::vector<IndexCall> &indexCalls()
{
    return state().indexCalls;
}
void setLockBusy(bool busy)
{
    state().lockBusy = busy;
}
int lockDepth()
{
    return state().lockDepth;
}
const std::vector<LockCall> &lockCalls()
{
    return state().lockCalls;
}
const std::vector<std::string> &logLines()
{
    return state().logLines;
}

bool logged(const std::string &text)
{
    for (const std::string &line : state().logLines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void mapPath(const std::string &from, const std::string &to)
{
    state().pathMap[from] = to;
}

// ---- cipher ------------------------------------------------------------------------

namespace {
const char kTag[] = "FAKE:";
const size_t kTagLen = sizeof kTag - 1;

// A rotation of the printable range 0x21..0x7E onto itself (its own inverse).
char rot47(char c)
{
    // 33 is the first of 94 characters, and two steps of 47 make a full turn. '!' (33) becomes 'P'
    // (80), and 'P' gives (47 + 47) % 94 = 0, which is '!' again.
    return static_cast<char>(33 + ((c - 33 + 47) % 94));
}

// Depends on the order of the bytes, not only on which ones occur, and stays within 16 bits so
// that it fits four hex digits.
unsigned checksum(const std::string &plain)
{
    unsigned sum = 0x5a17;
    for (char ch : plain)
        sum = (sum * 31u + static_cast<unsigned char>(ch) + 1u) & 0xffffu;
    return sum;
}

// Accepts capitals only, matching what fakeEncrypt writes. Lower-case digits are refused, so an
// encrypted text has just one valid spelling.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// The result is the tag, four hex digits of checksum over the plain text, then the body. An empty
// text gives "FAKE:5A17" and "A" gives "FAKE:E90Bp". The same input gives the same output each
// time, so tests can compare it directly.
std::string fakeEncrypt(const std::string &plain)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out(kTag);
    unsigned sum = checksum(plain);
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(sum >> shift) & 0xf];
    for (char ch : plain) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // '%' introduces an escape, so it must not appear as an ordinary letter. 'T' would rotate
        // to '%' and is therefore written as %54, and bytes outside the printable range are
        // escaped too, a space as %20.
        char r = (c >= 0x21 && c <= 0x7e) ? rot47(ch) : '%';
        if (r != '%') {
            out += r;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

bool fakeDecrypt(const std::string &enc, std::string *plain)
{
    // Even an empty text has the tag and four digits, so anything below 9 characters is refused
    // before the digits are read.
    if (enc.compare(0, kTagLen, kTag) != 0 || enc.size() < kTagLen + 4)
        return false;
    unsigned sum = 0;
    for (size_t i = kTagLen; i < kTagLen + 4; ++i) {
        int v = hexValue(enc[i]);
        if (v < 0)
            return false;
        sum = sum * 16 + static_cast<unsigned>(v);
    }
    std::string text;
    for (size_t i = kTagLen + 4; i < enc.size(); ++i) {
        char c = enc[i];
        if (c == '%') {
            // Both digits must lie inside the text: a '%' with fewer than two characters after it
            // is an error.
            if (i + 2 >= enc.size())
                return false;
            int hi = hexValue(enc[i + 1]), lo = hexValue(enc[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            char b = static_cast<char>(hi * 16 + lo);
            // an escaped byte must be one that is never written plainly, and never NUL
            unsigned char ub = static_cast<unsigned char>(b);
            if (ub == 0 || (ub >= 0x21 && ub <= 0x7e && rot47(b) != '%'))
                return false;
            text += b;
            i += 2;
        } else if (c >= 0x21 && c <= 0x7e) {
            text += rot47(c);
        } else {
            return false;
        }
    }
    // Compared over the decoded text, so a changed body or changed digits are refused in nearly
    // all cases. plain is written only after this test, so a failed call leaves it as it was.
    if (checksum(text) != sum)
        return false;
    if (plain)
        *plain = text;
    return true;
}

} // namespace fake

using fake::detail::arg;
using fake::detail::enter;
using fake::detail::note;
using fake::detail::setError;
using fake::detail::state;

namespace {
std::string num(long long v)
{
    return std::to_string(v);
}

// What /proc/self/fd/<fd> names ("" when it cannot be read).
std::string linkTarget(int fd)
{
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Copies text into a caller's buffer; false (0x0100) when it does not fit.
bool copyOut(const std::string &text, char *buf, int size)
{
    // The size is tested for zero and below before the cast, which would turn a negative number
    // into a huge one. A text of 5 characters needs a size of 6. On failure the buffer is not
    // touched.
    if (size <= 0 || text.size() >= static_cast<size_t>(size)) {
        setError(ZIRKC_ERR_BUFFER_SMALL);
        return false;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

// Strictly less, leaving room for the terminator. Callers rely on this before they use strcpy.
bool fits(const std::string &text, size_t capacity)
{
    return text.size() < capacity;
}
} // namespace

// ---- error code ------------------------------------------------------------------------

extern "C" void ZIRKCErrSet(int code)
{
    note("ZIRKCErrSet", {num(code)});
    setError(code);
}

extern "C" int ZIRKCErrGet(void)
{
    note("ZIRKCErrGet", {});
    return fake::detail::getError();
}

// ---- configuration --------------------------------------------------------------------

extern "C" int ZIRKCSupportGet(const char *key)
{
    // A planted failure returns 0 just like a key that is not set; only the error code tells them
    // apart.
    if (enter("ZIRKCSupportGet", {arg(key)}))
        return 0;
    if (!key)
        return 0;
    auto it = state().support.find(key);
    return it == state().support.end() ? 0 : it->second;
}

extern "C" int ZIRKCSettingNumberGet(const char *key, long def, long *out)
{
    if (enter("ZIRKCSettingNumberGet", {arg(key)}))
        return -1;
    if (!key || !out) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    auto it = state().settings.find(key);
    *out = it == state().settings.end() ? def : it->second;
    return 0;
}

extern "C" int ZIRKCMaxConnectionGet(void)
{
    if (enter("ZIRKCMaxConnectionGet", {}))
        return -1;
    return state().maxConnection;
}

// ---- cipher -----------------------------------------------------------------------------

extern "C" int ZIRKCryptSzEncrypt(const char *plain, char *out, int outSize)
{
    // The cipher calls return 1 for success and 0 for failure, unlike the calls here that use 0
    // and -1. The log shows the text and the buffer size as given.
    if (enter("ZIRKCryptSzEncrypt", {arg(plain), num(outSize)}))
        return 0;
    if (!plain || !out) {
        setError(ZIRKC_ERR_BAD_ARG);
        return 0;
    }
    return copyOut(fake::fakeEncrypt(plain), out, outSize) ? 1 : 0;
}

extern "C" int ZIRKCryptSzDecrypt(const char *enc, char *out, int outSize)
{
    if (enter("ZIRKCryptSzDecrypt", {arg(enc), num(outSize)}))
        return 0;
    if (!enc || !out) {
        setError(ZIRKC_ERR_BAD_ARG);
        return 0;
    }
    std::string plain;
    if (!fake::fakeDecrypt(enc, &plain)) {
        setError(ZIRKC_ERR_CRYPT);
        return 0;
    }
    return copyOut(plain, out, outSize) ? 1 : 0;
}

// ---- programs ---------------------------------------------------------------------------

namespace {
bool isFreeLoopQuery(const fake::ExecCall &call)
{
    if (call.prog != "/sbin/losetup")
        return false;
    // The search starts at 1 because argv[0] is the program's own name. "-f" must be an argument
    // by itself.
    for (size_t i = 1; i < call.argv.size(); ++i)
        if (call.argv[i] == "-f")
            return true;
    return false;
}

// Plays one run: its record, its result and (for a captured run) its output into out.
int runProgram(fake::ExecCall call, char *out = nullptr, int outSize = 0)
{
    fake::detail::State &s = state();
    // Recorded before the outcome is decided, so a handler already finds its own run at the end of
    // execCalls().
    s.execCalls.push_back(call);
    const bool freeLoop = call.captured && isFreeLoopQuery(call);
    // A handler may itself run a program: the output it sets belongs to its own run.
    const bool outerSet = s.currentOutputSet;
    std::string outerOutput = s.currentOutput;
    s.currentOutputSet = false;
    s.currentOutput.clear();
    int status = 0;
    auto result = s.execResults.find(call.prog);
    // The handler comes first, then a result set for this program, then the losetup script; with
    // none of them the run succeeds with 0.
    if (s.execHandler) {
        status = s.execHandler(call);
    } else if (result != s.execResults.end()) {
        status = result->second;
    } else if (freeLoop) {
        const int ws = s.losetupStatus;
        // losetupStatus is a wait status, not an exit code: 256 means exit code 1. A status that
        // does not say "exited", such as death by a signal, counts as a failed run.
        status = s.losetupRunFails ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    if (call.captured && out && outSize > 0) {
        std::string text;
        auto scripted = s.execOutputs.find(call.prog);
        // The output set during this run wins over the one scripted for the program, and the
        // losetup text comes last.
        if (s.currentOutputSet)
            text = s.currentOutput;
        else if (scripted != s.execOutputs.end())
            text = scripted->second;
        else if (freeLoop && !s.losetupRunFails)
            text = s.losetupOutput;
        // Too long an output is cut without an error: "abcdef" with outSize 4 leaves "abc" and the
        // terminator.
        const size_t n = std::min(text.size(), static_cast<size_t>(outSize) - 1);
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    s.currentOutputSet = outerSet;
    s.currentOutput = std::move(outerOutput);
    // Without waiting, the caller cannot learn the exit code, so a started program reports 0
    // whatever its status is. A negative status means that it could not be started and fails in
    // both modes.
    if (call.wait == 0 && status >= 0)
        return 0;
    if (status < 0) {
        setError(ZIRKC_ERR_EXEC);
        return -1;
    }
    return status;
}

// Reads up to the closing null pointer. A null array gives an empty list, so the call can still be
// logged before its arguments are refused.
std::vector<std::string> vec(char *const v[])
{
    std::vector<std::string> out;
    for (size_t i = 0; v && v[i]; ++i)
        out.emplace_back(v[i]);
    return out;
}

std::vector<std::string> withPrefix(std::string first, const std::vector<std::string> &rest)
{
    std::vector<std::string> out{std::move(first)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i)
        out += (i ? " " : "") + v[i];
    return out;
}
} // namespace

extern "C" int ZIRKCExec(const char *prog, ...)
{
    std::vector<std::string> argv{arg(prog)};
    va_list ap;
    va_start(ap, prog);
    // Takes at most four arguments after the program and stops at the first null, so a shorter
    // list must end with one. The program itself becomes argv[0].
    for (int i = 0; i < 4; ++i) {
        const char *a = va_arg(ap, const char *);
        if (!a)
            break;
        argv.emplace_back(a);
    }
    va_end(ap);
    if (enter("ZIRKCExec", argv))
        return -1;
    if (!prog) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return runProgram(fake::ExecCall{prog, argv, {}, 1, -1, {}, false, {}});
}

extern "C" int ZIRKCExecv(const char *prog, char *const argv[], int wait)
{
    std::vector<std::string> av = vec(argv);
    // The log entry holds the program, then the caller's whole argv with its own argv[0], then the
    // wait flag.
    std::vector<std::string> recorded = withPrefix(arg(prog), av);
    recorded.push_back(num(wait));
    if (enter("ZIRKCExecv", recorded))
        return -1;
    if (!prog || !argv) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return runProgram(fake::ExecCall{prog, av, {}, wait, -1, {}, false, {}});
}

extern "C" int ZIRKCExecvEnv(const char *prog, char *const argv[], char *const envAdd[], int wait)
{
    std::vector<std::string> av = vec(argv);
    std::vector<std::string> env = vec(envAdd);
    // The environment may carry a password: the call log shows only the variable names
    // (execCalls() has the whole variables).
    std::vector<std::string> names;
    for (const std::string &e : env)
        names.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> recorded = withPrefix(arg(prog), av);
    recorded.push_back(joined(names));
    recorded.push_back(num(wait));
    if (enter("ZIRKCExecvEnv", recorded))
        return -1;
    if (!prog || !argv) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return runProgram(fake::ExecCall{prog, av, env, wait, -1, {}, false, {}});
}

const std::string &fake::execLimitKey()
{
    return state().execLimitKey;
}

extern "C" int ZIRKCExecLimitSet(const char *key, long def)
{
    // Not entered into the call log: it cannot fail here, and it is no step of its own.
    state().execLimitKey = key ? key : "";
    // A null key clears both the key and the default. What is set here stays in force for later
    // captured runs until it is set again.
    state().execLimitDefault = key ? def : 0;
    return 0;
}

extern "C" int ZIRKCExecvOut(const char *prog, char *const argv[], char *const envAdd[], int keepFd,
                             char *out, int outSize)
{
    std::vector<std::string> av = vec(argv);
    std::vector<std::string> names;
    for (const std::string &e : vec(envAdd))
        names.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> recorded = withPrefix(arg(prog), av);
    recorded.push_back(joined(names));
    recorded.push_back(num(keepFd));
    recorded.push_back(num(outSize));
    if (enter("ZIRKCExecvOut", recorded))
        return -1;
    // Emptied before the arguments are checked, so a refused call leaves an empty string in the
    // buffer. A planted failure returns earlier and leaves it as it was.
    if (out && outSize > 0)
        out[0] = '\0';
    // A buffer is needed only when outSize is above 0. A negative keepFd means that none is passed
    // on; otherwise it must be open and above 2, since 0 to 2 are the standard streams.
    if (!prog || !argv || outSize < 0 || (outSize > 0 && !out) ||
        (keepFd >= 0 && (keepFd <= 2 || fcntl(keepFd, F_GETFD) < 0))) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    fake::ExecCall call{prog, av, vec(envAdd), 1, -1, {}, true, {}};
    call.captured = true;
    call.limitKey = state().execLimitKey;
    call.keepFd = keepFd < 0 ? -1 : keepFd;
    if (keepFd >= 0)
        call.keepTarget = linkTarget(keepFd);
    return runProgram(std::move(call), out, outSize);
}

// ---- lock -------------------------------------------------------------------------------

extern "C" int ZIRKCFileLock(unsigned int lockValue, int timeoutSec)
{
    int result = 0;
    if (enter("ZIRKCFileLock", {num(lockValue), num(timeoutSec)})) {
        result = -1;
    } else if (state().lockBusy) {
        setError(ZIRKC_ERR_BUSY);
        result = -1;
    } else {
        ++state().lockDepth;
        // The low byte is not part of the lock's name: 0x1201 and 0x1202 both count as 0x1200.
        // Holds are counted, so the same lock can be taken again and needs as many unlocks.
        ++state().lockHolds[lockValue & ~0xFFu];
    }
    // Attempts that fail are recorded too, with their result, whereas lockDepth counts only locks
    // that were obtained.
    state().lockCalls.push_back(fake::LockCall{true, lockValue, timeoutSec, result});
    return result;
}

extern "C" int ZIRKCFileUnlock(unsigned int lockValue)
{
    int result = 0;
    auto &holds = state().lockHolds;
    auto held = holds.find(lockValue & ~0xFFu);
    note("ZIRKCFileUnlock", {num(lockValue)});
    // Releasing a name that is not held is an error and leaves the depth unchanged, so an unlock
    // too many cannot hide a lock that was never released.
    if (held == holds.end() || held->second <= 0) {
        setError(ZIRKC_ERR_BAD_ARG); // this name is not held
        result = -1;
    } else {
        --state().lockDepth;
        if (--held->second == 0)
            holds.erase(held);
    }
    state().lockCalls.push_back(fake::LockCall{false, lockValue, 0, result});
    return result;
}

// ---- accounts ---------------------------------------------------------------------------

extern "C" int ZIRKGroupIsAdminGroupMem(const char *account, int flags)
{
    if (enter("ZIRKGroupIsAdminGroupMem", {arg(account), num(flags)}))
        return -1;
    if (!account) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // An account that is not in the list, even an unknown one, gives 0 and not an error.
    return state().admins.count(account) ? 1 : 0;
}

extern "C" int KOVAUserGet(const char *account, KOVA_USER **ppUser)
{
    if (enter("KOVAUserGet", {arg(account)}))
        return -1;
    if (!account || !ppUser) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    auto it = state().users.find(account);
    if (it == state().users.end()) {
        setError(ZIRKC_ERR_NO_USER);
        return -1;
    }
    // Both lengths are checked before the copies with strcpy below, so a name or home folder that
    // is too long fails instead of being cut.
    if (!fits(account, sizeof(KOVA_USER::szName)) ||
        !fits(it->second.home, sizeof(KOVA_USER::szHome))) {
        setError(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    // The caller owns the record and gives it back with KOVAUserFree. *ppUser is set only on
    // success.
    KOVA_USER *u = new (std::nothrow) KOVA_USER();
    if (!u) {
        setError(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }
    strcpy(u->szName, account);
    u->uid = it->second.uid;
    u->gid = it->second.gid;
    strcpy(u->szHome, it->second.home.c_str());
    *ppUser = u;
    return 0;
}

extern "C" void KOVAUserFree(KOVA_USER *pUser)
{
    note("KOVAUserFree", {pUser ? "user" : "(null)"});
    delete pUser;
}

namespace {
// True when `path` names `denied`: the same text, or the same file once both are resolved.
bool samePath(const std::string &path, const std::string &denied)
{
    // Equal text is enough, so a denial also works for a path that does not exist. The comparison
    // of resolved names below needs both files to be there.
    if (path == denied)
        return true;
    char *a = realpath(path.c_str(), nullptr);
    char *b = realpath(denied.c_str(), nullptr);
    const bool same = a && b && strcmp(a, b) == 0;
    free(a);
    free(b);
    return same;
}

// The failure of an account's file access: -1, errno e, 0x0900.
int accessFailure(int e)
{
    setError(ZIRKC_ERR_OPEN);
    errno = e;
    return -1;
}
} // namespace

extern "C" int KOVAUserOpen(const char *account, const char *path, int flags)
{
    if (enter("KOVAUserOpen", {arg(account), arg(path), num(flags)}))
        return -1;
    if (!account || !path || !*path) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (!state().users.count(account)) {
        setError(ZIRKC_ERR_NO_USER);
        return -1;
    }
    // The denial is looked up before the open, so a refused call does not create or truncate the
    // file. It applies whatever the open flags are.
    for (const auto &denied : state().deniedReads)
        if (denied.first == account && samePath(path, denied.second))
            return accessFailure(EACCES);
    // The file is opened with the test process's own rights; the account decides only through the
    // tables above. The mode matters only if the flags create a file.
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return accessFailure(errno);
    return fd;
}

extern "C" int KOVAUserAccessFd(const char *account, int fd, int mode)
{
    if (enter("KOVAUserAccessFd", {arg(account), num(fd), num(mode)}))
        return -1;
    if (!account || fd < 0 || (mode & ~(R_OK | W_OK | X_OK)) != 0) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (!state().users.count(account)) {
        setError(ZIRKC_ERR_NO_USER);
        return -1;
    }
    // Checked before the table, so a closed descriptor gives EBADF even for a mode of 0, which no
    // denial can match.
    if (fcntl(fd, F_GETFD) < 0)
        return accessFailure(EBADF);
    const std::string target = linkTarget(fd);
    // One shared bit is enough: with W_OK denied, asking for R_OK and W_OK together fails. The
    // file's real permissions are not consulted.
    for (const auto &denied : state().deniedAccess)
        if (denied.first.first == account && (denied.second & mode) != 0 &&
            samePath(target, denied.first.second))
            return accessFailure(EACCES);
    return 0;
}

// ---- shares -----------------------------------------------------------------------------

namespace {
// Builds the record that both share lookups return. The caller owns it and frees it with
// KOVAShareFree; on failure *ppShare stays as it was.
int shareOut(const fake::detail::ShareRow &row, KOVA_SHARE **ppShare)
{
    if (!fits(row.name, sizeof(KOVA_SHARE::szName)) ||
        !fits(row.root, sizeof(KOVA_SHARE::szPath))) {
        setError(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    KOVA_SHARE *sh = new (std::nothrow) KOVA_SHARE();
    if (!sh) {
        setError(ZIRKC_ERR_NO_MEMORY);
        return -1;
    }
    strcpy(sh->szName, row.name.c_str());
    strcpy(sh->szPath, row.root.c_str());
    sh->uAttr = row.attr;
    *ppShare = sh;
    return 0;
}
} // namespace

extern "C" int KOVAShareGet(const char *name, KOVA_SHARE **ppShare)
{
    if (enter("KOVAShareGet", {arg(name)}))
        return -1;
    if (!name || !ppShare) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    for (const auto &row : state().shares)
        if (row.name == name)
            return shareOut(row, ppShare);
    setError(ZIRKC_ERR_NO_SHARE);
    return -1;
}

extern "C" int KOVAShareGetByAttrStr(const char *value, int attr, KOVA_SHARE **ppShare)
{
    if (enter("KOVAShareGetByAttrStr", {arg(value), num(attr)}))
        return -1;
    if (!value || !ppShare || attr != 1) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // The value must equal the share's root exactly; a path inside the share is not found here,
    // unlike in KOVAShareNamePathGet.
    for (const auto &row : state().shares)
        if (row.root == value)
            return shareOut(row, ppShare);
    setError(ZIRKC_ERR_NO_SHARE);
    return -1;
}

extern "C" int KOVAShareNamePathGet(const char *path, char *name, int nameSize, char *root,
                                    int rootSize)
{
    if (enter("KOVAShareNamePathGet", {arg(path), num(nameSize), num(rootSize)}))
        return -1;
    if (!path || !name || !root) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    std::string p(path);
    const fake::detail::ShareRow *best = nullptr;
    for (const auto &row : state().shares) {
        // Holds for the root itself or a path with a slash right after it: "/v/a" holds "/v/a/b"
        // but not "/v/ab". Among nested shares the longest root wins, whatever order they were
        // added in.
        bool holds = p == row.root ||
                     (p.size() > row.root.size() && p.compare(0, row.root.size(), row.root) == 0 &&
                      p[row.root.size()] == '/');
        if (holds && (!best || row.root.size() > best->root.size()))
            best = &row;
    }
    if (!best) {
        setError(ZIRKC_ERR_NO_SHARE);
        return -1;
    }
    // Both texts are checked before either is copied, so a failure leaves both buffers untouched.
    // Negative sizes count as 0 because the cast would make them huge.
    if (!fits(best->name, static_cast<size_t>(nameSize > 0 ? nameSize : 0)) ||
        !fits(best->root, static_cast<size_t>(rootSize > 0 ? rootSize : 0))) {
        setError(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    strcpy(name, best->name.c_str());
    strcpy(root, best->root.c_str());
    return 0;
}

extern "C" void KOVAShareFree(KOVA_SHARE *pShare)
{
    note("KOVAShareFree", {pShare ? "share" : "(null)"});
    delete pShare;
}

extern "C" int KOVANFSRuleGet(const char *exportsPath, const char *sharePath,
                              KOVA_NFS_RULE **ppRules)
{
    if (enter("KOVANFSRuleGet", {arg(exportsPath), arg(sharePath)}))
        return -1;
    if (!exportsPath || !sharePath || !ppRules) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    *ppRules = nullptr;
    auto it = state().nfsRules.find(sharePath);
    int count = it == state().nfsRules.end() ? 0 : it->second;
    KOVA_NFS_RULE *head = nullptr;
    // Counts down and puts each rule in front, so the finished list runs from client1 up to the
    // last one. A count of 0 or less builds nothing and returns 0 with a null list.
    for (int i = count; i > 0; --i) {
        KOVA_NFS_RULE *r = new (std::nothrow) KOVA_NFS_RULE();
        if (!r) {
            // Gives back the part already built. This adds a KOVANFSRuleFree entry to the call
            // log.
            KOVANFSRuleFree(head);
            setError(ZIRKC_ERR_NO_MEMORY);
            return -1;
        }
        snprintf(r->szClient, sizeof r->szClient, "client%d", i);
        snprintf(r->szOptions, sizeof r->szOptions, "rw");
        r->pNext = head;
        head = r;
    }
    *ppRules = head;
    return count > 0 ? count : 0;
}

extern "C" void KOVANFSRuleFree(KOVA_NFS_RULE *pRules)
{
    note("KOVANFSRuleFree", {pRules ? "rules" : "(null)"});
    while (pRules) {
        // The next pointer must be read before the delete, since the node is gone afterwards.
        KOVA_NFS_RULE *next = pRules->pNext;
        delete pRules;
        pRules = next;
    }
}

// ---- network ----------------------------------------------------------------------------

extern "C" int ZIRKNetGetInterfaceInfo(ZIRK_NET_IF_INFO *pInfo, int capacity, int selector)
{
    if (enter("ZIRKNetGetInterfaceInfo", {num(capacity), num(selector)}))
        return -1;
    if (!pInfo || capacity < 0 || (selector != ZIRK_NET_IF_IPV4 && selector != ZIRK_NET_IF_ALL)) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    int filled = 0;
    int index = 0;
    for (const std::string &addr : state().interfaces) {
        unsigned char buf[16];
        int family = inet_pton(AF_INET, addr.c_str(), buf) == 1 ? AF_INET : AF_INET6;
        // The index advances for skipped entries too, so an interface keeps its name under both
        // selectors: an IPv6 entry followed by an IPv4 one gives only eth1 when IPv4 is asked for.
        int ifIndex = index++;
        if (selector == ZIRK_NET_IF_IPV4 && family != AF_INET)
            continue;
        if (filled == capacity)
            break;
        ZIRK_NET_IF_INFO &info = pInfo[filled++];
        memset(&info, 0, sizeof info);
        snprintf(info.szName, sizeof info.szName, "eth%d", ifIndex);
        snprintf(info.szIP, sizeof info.szIP, "%s", addr.c_str());
        info.iFamily = family;
    }
    return filled;
}

extern "C" int cZIRKISepIP(const char *text, int ip[4])
{
    if (enter("cZIRKISepIP", {arg(text)}))
        return 0;
    if (!text || !ip)
        return 0;
    int parts[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        int digits = 0, value = 0;
        const char *start = p;
        // Reads up to four digits so that a fourth is noticed and refused below, while value stays
        // small enough not to overflow.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        // Each part has one to three digits, is at most 255 and has no leading zero: "0" passes,
        // "01" and "256" do not.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && *start == '0'))
            return 0;
        parts[i] = value;
    }
    if (*p != '\0')
        return 0;
    // Copied only after the whole text was accepted, so a refused text leaves ip unchanged.
    // Refusal returns 0 and sets no error code.
    for (int i = 0; i < 4; ++i)
        ip[i] = parts[i];
    return 4;
}

extern "C" int KOVANetLookupIP(const char *host, char *buf, int maxAddr, int flags)
{
    if (enter("KOVANetLookupIP", {arg(host), num(maxAddr), num(flags)}))
        return -1;
    if (!host || !buf || maxAddr <= 0) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    auto it = state().lookups.find(host);
    if (it == state().lookups.end() || it->second.empty()) {
        setError(ZIRKC_ERR_NOT_FOUND);
        return -1;
    }
    // The buffer is an array of maxAddr slots of fixed size, and the caller must provide all of
    // them. Clearing them leaves unused slots as empty strings.
    memset(buf, 0, static_cast<size_t>(maxAddr) * KOVA_NET_ADDR_SLOT);
    int n = 0;
    for (const std::string &addr : it->second) {
        // Addresses beyond the limit are dropped without an error: three addresses with maxAddr 2
        // return 2.
        if (n == maxAddr)
            break;
        snprintf(buf + static_cast<size_t>(n) * KOVA_NET_ADDR_SLOT, KOVA_NET_ADDR_SLOT, "%s",
                 addr.c_str());
        ++n;
    }
    return n;
}

extern "C" int KOVANetIsSelfAddress(const char *host)
{
    if (enter("KOVANetIsSelfAddress", {arg(host)}))
        return -1;
    kova::plat::HostAddress addr;
    // A text that is not an address is answered with 0, not looked up as a name and not reported
    // as an error.
    if (!kova::plat::parseHostAddress(host, addr))
        return 0;
    if (kova::plat::isLoopbackOrAny(addr))
        return 1;
    for (const std::string &text : state().interfaces) {
        kova::plat::HostAddress own;
        // Compared in parsed form and not as text. An interface entry that cannot be parsed is
        // passed over.
        if (kova::plat::parseHostAddress(text.c_str(), own) && kova::plat::sameAddress(addr, own))
            return 1;
    }
    return 0;
}

extern "C" int KOVALnxGetHostname(char *buf, int size)
{
    if (enter("KOVALnxGetHostname", {num(size)}))
        return -1;
    if (!buf) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return copyOut(state().hostname, buf, size) ? 0 : -1;
}

// ---- volumes, mount points, hidden names, index -----------------------------------------

namespace {
// The volume whose path is the first component of path; null when none.
const std::pair<const std::string, unsigned> *volumeOf(const char *path)
{
    if (!path || path[0] != '/')
        return nullptr;
    // The longest volume path that is the path or a whole-component prefix of it, so that
    // a test may place volumes inside its real temporary folder.
    const std::string text(path);
    const std::pair<const std::string, unsigned> *best = nullptr;
    for (const auto &vol : state().volumes) {
        const std::string &v = vol.first;
        // The character after the match must be a slash or the end, so "/volume1" does not claim
        // "/volume10/x". If "/volume1/t" is a volume as well, it wins for paths below it.
        if (text.compare(0, v.size(), v) == 0 &&
            (text.size() == v.size() || text[v.size()] == '/') &&
            (best == nullptr || v.size() > best->first.size()))
            best = &vol;
    }
    return best;
}

// The common steps of both volume calls: the call record, an injected failure, the
// arguments and the lookup. Null, with the error set, when the call fails.
const std::pair<const std::string, unsigned> *volumeCall(const char *fn, const char *path,
                                                         const void *out)
{
    if (enter(fn, {arg(path)}))
        return nullptr;
    if (!path || !out) {
        setError(ZIRKC_ERR_BAD_ARG);
        return nullptr;
    }
    const auto *vol = volumeOf(path);
    if (!vol)
        setError(ZIRKC_ERR_NOT_FOUND);
    return vol;
}
} // namespace

extern "C" int VolumePathParse(const char *path, KOVA_VOLUME *pVolume)
{
    const auto *vol = volumeCall("VolumePathParse", path, pVolume);
    if (!vol)
        return -1;
    if (!fits(vol->first, sizeof pVolume->szPath)) {
        setError(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    // Cleared first so that bytes after the path and other fields hold no leftovers from the
    // caller.
    memset(pVolume, 0, sizeof *pVolume);
    strcpy(pVolume->szPath, vol->first.c_str());
    pVolume->uAttr = vol->second;
    return 0;
}

extern "C" int VolumePathParseEx(const char *path, char *buf)
{
    const auto *vol = volumeCall("VolumePathParseEx", path, buf);
    if (!vol)
        return -1;
    // The call takes no size, so the caller's buffer must have at least KOVA_VOLUME_PATH_EX_SIZE
    // bytes; a path that does not fit there fails.
    return copyOut(vol->first, buf, KOVA_VOLUME_PATH_EX_SIZE) ? 0 : -1;
}

extern "C" int KOVAFSPathIsUnderMntPoint(const char *path)
{
    if (enter("KOVAFSPathIsUnderMntPoint", {arg(path)}))
        return 0;
    // Only the exact paths added by a test count; a folder below one of them is not found. A
    // planted failure also returns 0.
    return path && state().underMountPoint.count(path) ? 1 : 0;
}

extern "C" int KOVAEAIsHiddenFile(const char *name)
{
    if (enter("KOVAEAIsHiddenFile", {arg(name)}))
        return 0;
    if (!name)
        return 0;
    // The two folder links count as hidden whatever names a test has set, so setHiddenNames need
    // not list them.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 1;
    return state().hiddenNames.count(name) ? 1 : 0;
}

extern "C" int ZIRKKovaIndexAdd(const char *path, int op)
{
    if (enter("ZIRKKovaIndexAdd", {arg(path), num(op)}))
        return -1;
    if (!path) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    // Reached only by calls that succeed. A failed attempt appears in callLog() but not in
    // indexCalls().
    state().indexCalls.push_back(fake::IndexCall{path, op});
    return 0;
}
