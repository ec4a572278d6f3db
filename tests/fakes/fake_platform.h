// SPDX-License-Identifier: Apache-2.0
// The fake platform: every platform service of src/platform answered from tables that a
// test sets up, any call failing on request with a chosen error code, every call recorded.
// Sectioned files, tables and lists use the stand-in's own implementation on real files
// (with optional path remapping), so what the library writes is what a real file holds.
//
// Linux calls the library makes itself are substituted at link time (the list of
// tests/fakes/link_wraps.cmake): setmntent of "/proc/mounts" reads the fixture mount table,
// syslog records log lines, and time() answers the scripted clock. The file calls open,
// write, fsync, linkat, rename, unlink and opendir pass through to the real ones, counted,
// and fail when failCall asks (the library's own file calls and those of the stand-in's
// sectioned files, for the failure walks). A run of "/sbin/losetup -f" through
// ZIRKCExecvOut prints the scripted free loop device.
#ifndef KOVA_TESTS_FAKE_PLATFORM_H
#define KOVA_TESTS_FAKE_PLATFORM_H

#include <sys/types.h>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace fake {

// Clears every table, failure, record and substitution back to the defaults below.
// Defaults: no shares, users, volumes, admins, interfaces or lookups; host name "kova";
// hidden names "." and ".."; no features; connection limit 0; every program exits 0;
// an empty mount table; losetup -f prints "/dev/loop0" (through
// ZIRKCExecvOut), no other program prints anything; every account may open and access
// every path; the real clock; no path remaps.
void reset();

// ---- failure injection -------------------------------------------------------------
// The nth call from now of the platform function `fn` (its C name, such as "KOVAShareGet"
// or "ZIRKCSzHashSetValue") fails with `code`, and so do the `times - 1` calls after it.
// A failing call records the code with ZIRKCErrSet and returns the function's failure
// value (null, negative, or 0 for the cipher), before doing anything else: an injected
// failure of ZIRKCExec* runs no program (execCalls() does not list it). The failure values:
// null for the allocations and lookups returning a pointer; -1 for the other int results,
// ZIRKCMaxConnectionGet and ZIRKCFileLock included; 0 for the cipher, ZIRKCSupportGet,
// cZIRKISepIP, KOVAEAIsHiddenFile and KOVAFSPathIsUnderMntPoint (which have no failure
// value of their own). The release functions (ZIRKCFileUnlock among them: a failed release
// would leave the lock held) and ZIRKCErrSet/ZIRKCErrGet never fail.
void failCall(const std::string &fn, int code, int nth = 1, int times = 1);
// Every call of fn from now fails with code.
void failAlways(const std::string &fn, int code);
// False for the calls that failCall cannot make fail (the release functions, ZIRKCFileUnlock
// among them, and ZIRKCErrSet, ZIRKCErrGet): a walk over calls() skips them.
bool canFail(const std::string &fn);
// Drops every failure still pending (set by failCall or failAlways).
void clearFailures();

// A failure walk over an operation, as in SQLite's test_syscall: `setup` brings the fake
// (and whatever files the test uses) to the starting state and `op` runs the operation,
// returning its result. The walk runs both once to learn the calls the operation makes,
// then once for every call that can fail, with that call failing: every platform call
// for which canFail() is true (with 0x0A00) but the table lookup ZIRKCSzHashGetValue
// (whose null is the answer "no such key", not a failure), and every substituted Linux
// call below (with errno EIO). After each op the failures still pending are cleared and `check` is given
// the point and op's result (inside a SCOPED_TRACE naming the point). Returns the points
// walked, in the order of the first run.
struct FailurePoint {
    std::string fn;
    int nth;      // the nth call of fn made by op
    bool isLinux; // a substituted Linux call (fails through errno)
};
std::vector<FailurePoint> walkFailures(const std::function<void()> &setup,
                                       const std::function<int()> &op,
                                       const std::function<void(const FailurePoint &, int)> &check);

// How often fn was called since reset(), and the names of every platform call in order.
int callCount(const std::string &fn);
const std::vector<std::string> &calls();
// Every platform call since reset() with its arguments as text: strings as given ("(null)"
// for a null pointer), numbers in decimal, a table or list handle as "table"/"list" (or
// "(null)"). callArgs(fn) gives the argument vectors of every call of fn, in order.
// The Linux substitutions (setmntent of the mount table, time, syslog, and the file calls
// open, write, fsync, linkat, rename, unlink, opendir) are counted by callCount under
// their names but not listed in calls() or callLog(); failCall on one of them makes it
// fail with errno set to the code.
struct Call {
    std::string fn;
    std::vector<std::string> args;
};
const std::vector<Call> &callLog();
std::vector<std::vector<std::string>> callArgs(const std::string &fn);

// ---- the optional sectioned-file calls ----------------------------------------------
// Every unit test runs twice: linked with the two optional calls (ZIRKCFileGetAllSections,
// ZIRKCFileAddSections) and without them, as an appliance library that lacks them (the
// ctest names of that run start with "unit.persection."). Whether this run offers them,
// and the call that reads, or appends, a section in this run.
bool offersBulkFileCalls();
const char *sectionListCall();   // "ZIRKCFileGetAllSections" or "ZIRKCFileEnumSection"
const char *sectionReadCall();   // "ZIRKCFileGetAllSections" or "ZIRKCFileGetSection"
const char *sectionAppendCall(); // "ZIRKCFileAddSections" or "ZIRKCFileAddSection"

// ---- tables ------------------------------------------------------------------------
// String tables, lists and sectioned files are the stand-in's own (kovaplat_impl). As the
// contract allows, ZIRKCSzHashSetValue moves the table to a new handle on every successful
// store (the old one is freed; the texts stay valid): a caller that keeps a stale handle is
// caught by the sanitizers at once.
// A share: its name, root folder and attribute bits (KOVA_SHARE_ATTR_*).
void addShare(const std::string &name, const std::string &root, unsigned attr = 0);
// An account with its full home path (the 19-character root included; see homePath).
void addUser(const std::string &name, uid_t uid, gid_t gid, const std::string &home);
// The fake's 19-character home root and a home path below it: homePath("/alice").
extern const char *const kHomeRoot;
std::string homePath(const std::string &belowHomesRoot);
// Administrators: ZIRKGroupIsAdminGroupMem answers 1 for these names, 0 for any other.
void setAdmins(const std::vector<std::string> &names);
// A volume: VolumePathParse(Ex) answers for the path itself and the paths below it (the
// longest such volume; "/volume1" takes every path whose first component it is).
void addVolume(const std::string &path, unsigned attr);
// NFS export rules: KOVANFSRuleGet of this share path returns `count` rules.
void setNfsRules(const std::string &sharePath, int count);
// Addresses of the appliance's interfaces (ZIRKNetGetInterfaceInfo). KOVANetIsSelfAddress
// parses a host as the stand-in does (numeric spellings only) and answers 1 for these
// addresses and for loopback and unspecified ones.
void setInterfaces(const std::vector<std::string> &addresses);
void setHostname(const std::string &name);
// Name resolution for KOVANetLookupIP; an unknown host fails with 0x1300.
void setLookup(const std::string &host, const std::vector<std::string> &addresses);
// Paths for which KOVAFSPathIsUnderMntPoint answers 1 (exact strings).
void addUnderMountPoint(const std::string &path);
// Names for which KOVAEAIsHiddenFile answers 1, besides "." and "..".
void setHiddenNames(const std::vector<std::string> &names);
void setSupport(const std::string &key, int value);
void setMaxConnection(int limit);

// ---- programs ----------------------------------------------------------------------
struct ExecCall {
    std::string prog;
    std::vector<std::string> argv; // argv[0] included
    std::vector<std::string> env;  // the variables added for this child ("NAME=value")
    int wait;
    int keepFd = -1;        // ZIRKCExecvOut: the descriptor kept open (-1 when none)
    std::string keepTarget; // what /proc/self/fd/<keepFd> named at the call
    bool captured = false;  // true for ZIRKCExecvOut (output collected)
    std::string limitKey;   // the setting that bounded this run (ZIRKCExecLimitSet), or ""
};
const std::vector<ExecCall> &execCalls();
// The setting that bounds the programs run from now on (ZIRKCExecLimitSet), "" for none.
const std::string &execLimitKey();
// The result every run of prog reports (its exit status; -1 for a program that cannot run).
void setExecResult(const std::string &prog, int status);
// Decides the result of every run; takes precedence over setExecResult.
void setExecHandler(std::function<int(const ExecCall &)> handler);
// The output that ZIRKCExecvOut reports for every run of prog (default: none, except that a
// run of "/sbin/losetup" with "-f" among its arguments prints the text of setLosetupOutput
// and, unless setExecResult/setExecHandler says otherwise, ends as setLosetupStatus says:
// a wait status, so 1 << 8 is exit status 1; failLosetupRun() makes the run fail with -1).
// ZIRKCExecvOut keeps the first outSize - 1 bytes, as the stand-in does.
void setExecOutput(const std::string &prog, const std::string &text);
// Called from inside an exec handler: the output of the run being handled (takes
// precedence over setExecOutput).
void setCurrentOutput(const std::string &text);

// ---- acting as an account -------------------------------------------------------
// KOVAUserOpen(account, path, flags) opens the real file (flags | O_CLOEXEC) for accounts
// added with addUser (another account: -1, 0x1D00) unless the path is denied to the
// account here: then -1, errno EACCES, 0x0900. A real failure of open gives -1, 0x0900
// with open's errno. Paths compare as given and as resolved (realpath) when both exist.
void denyUserRead(const std::string &account, const std::string &path);
// KOVAUserAccessFd(account, fd, mode) answers 0 for accounts added with addUser unless the
// folder or file behind fd (the readlink of /proc/self/fd/<fd>) is denied here to the
// account for one of the bits of mode (R_OK, W_OK, X_OK): then -1, errno EACCES, 0x0900.
// A descriptor that is not open: -1, errno EBADF, 0x0900.
void denyUserAccess(const std::string &account, const std::string &path, int mode);
// fstat of a descriptor of the file or folder at `path` (compared by real path) reports
// `uid` as its owner, and `mode` as its permission bits (07777) unless it is (mode_t)-1:
// ownership that a test run by any account could not give a real file.
void setFileOwner(const std::string &path, uid_t uid, mode_t mode = static_cast<mode_t>(-1));

// ---- index, lock, log --------------------------------------------------------------
struct IndexCall {
    std::string path;
    int op;
};
const std::vector<IndexCall> &indexCalls();
// While busy, ZIRKCFileLock fails (non-zero, 0x0C00) without waiting.
void setLockBusy(bool busy);
// Holds currently taken (lock minus unlock calls that succeeded), over every name. As in the
// stand-in, each name (value & ~0xFF) nests on its own: ZIRKCFileUnlock of a name that is
// not held fails (-1, 0x0D00), whatever other names are held.
int lockDepth();
// Every lock and unlock call in order (also those that failed).
struct LockCall {
    bool lock;      // true for ZIRKCFileLock, false for ZIRKCFileUnlock
    unsigned value; // the lock value given
    int timeoutSec; // the wait given to ZIRKCFileLock (0 for unlock)
    int result;
};
const std::vector<LockCall> &lockCalls();
// The system-log lines written since reset(), as the library formatted them.
const std::vector<std::string> &logLines();
// True when some log line contains the text.
bool logged(const std::string &text);

// ---- Linux substitutions -----------------------------------------------------------
struct MountEntry {
    std::string fsname;
    std::string dir;
    std::string type;
    std::string opts = "rw";
    // The mount ID in /proc/self/mountinfo and in statx(STATX_MNT_ID) of the folder; 0 when
    // added: the fake gives each entry a fresh one.
    unsigned long long id = 0;
};
// setmntent("/proc/mounts") reads these entries (written to a fixture file), and
// setmntent("/proc/self/mountinfo") the same entries as mountinfo lines. statx of a real
// folder whose real path is an entry's dir reports the last such entry's ID as its mount.
void setMountTable(const std::vector<MountEntry> &entries);
// Adds one entry at the end of the table / removes every entry whose dir is `dir`
// (convenient inside an exec handler that plays the mount program).
void addMount(const MountEntry &entry);
void removeMount(const std::string &dir);
const std::vector<MountEntry> &mountTable();
// setmntent of either table fails (as for an unreadable table).
void setMountTableUnreadable();
// The platform setting `key` that ZIRKCSettingNumberGet answers (else the caller's
// default). "remote umount timeout" is 0 after reset(): with a limit the remote unmount runs
// in a child process, whose calls the fake cannot record; a test of the limit sets it.
void setSetting(const std::string &key, long value);
// What a run of "/sbin/losetup -f" prints; "" prints nothing. failLosetupRun(): the run
// cannot start (ZIRKCExecvOut fails with -1, until the next setLosetupOutput).
void setLosetupOutput(const std::string &text);
void failLosetupRun();
// How that run ends (a wait status; 0 by default).
void setLosetupStatus(int status);
// time() returns t; (time_t)-1 makes it fail. resetTime() goes back to the real clock.
void setTime(time_t t);
void resetTime();
// While refused, open with O_TMPFILE fails with EOPNOTSUPP, as on a file system without
// unnamed files.
void refuseUnnamedFiles(bool refused);
// Sectioned-file calls for `from` act on the real file `to` (for fixed paths such as
// "/usr/kova/etc/mount.conf").
void mapPath(const std::string &from, const std::string &to);

// ---- cipher ------------------------------------------------------------------------
// The fake cipher's enciphered form of a text ("FAKE:", four hex digits of a check sum,
// then the text with each printable byte rotated and every other byte as %HH): printable,
// about as long as the text (a 767-character password fits 1024), not the plain text, and
// anything else (a changed character, a foreign text) fails to decipher.
// fakeDecrypt gives false for a text that ZIRKCryptSzDecrypt would refuse.
std::string fakeEncrypt(const std::string &plain);
bool fakeDecrypt(const std::string &enc, std::string *plain);

// ---- helpers for tests -------------------------------------------------------------
// The number of descriptors this process has open now (compare before and after an
// operation to show that it leaves none behind), less the few that the stand-in's
// sectioned-file code keeps for its next append to the same file.
int openDescriptorCount();
// A temporary folder removed with everything in it at destruction.
using TempDir = testsupport::TempDir;

// Base fixture: reset() before every test.
class Test : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
};

} // namespace fake

#endif
