// SPDX-License-Identifier: Apache-2.0
// Internal state of the fake platform, shared by its source files. Tests use
// fake_platform.h only.
#ifndef KOVA_TESTS_FAKE_STATE_H
#define KOVA_TESTS_FAKE_STATE_H

#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_loop.h"
#include "fake_platform.h"

namespace fake {
namespace detail {

struct FailRule {
    int first; // call numbers (1-based, counted since reset) that fail
    int last;
    int code;
};

struct ShareRow {
    std::string name;
    std::string root;
    unsigned attr;
};

struct UserRow {
    uid_t uid;
    gid_t gid;
    std::string home;
};

struct FileOwner {
    uid_t uid;
    mode_t mode; // the permission bits reported (07777), or (mode_t)-1 for the real ones
};

struct State {
    // calls and failures
    std::vector<std::string> calls;
    std::vector<Call> callLog;
    // Every call that a failure walk may make fail, platform and Linux calls alike, in order
    // (true for a Linux call).
    std::vector<std::pair<std::string, bool>> walkable;
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<FailRule>> failures;

    // tables
    std::vector<ShareRow> shares;
    std::map<std::string, UserRow> users;
    std::set<std::string> admins;
    std::map<std::string, unsigned> volumes;
    std::map<std::string, int> nfsRules;
    std::vector<std::string> interfaces;
    std::string hostname = "kova";
    std::map<std::string, std::vector<std::string>> lookups;
    std::set<std::string> underMountPoint;
    std::set<std::string> hiddenNames;
    std::map<std::string, int> support;
    int maxConnection = 0;
    std::string execLimitKey; // ZIRKCExecLimitSet's key ("" when lifted)
    long execLimitDefault = 0;

    // programs
    std::vector<ExecCall> execCalls;
    std::map<std::string, int> execResults;
    std::function<int(const ExecCall &)> execHandler;
    std::map<std::string, std::string> execOutputs;
    bool currentOutputSet = false; // setCurrentOutput called for the run being handled
    std::string currentOutput;

    // acting as an account
    std::set<std::pair<std::string, std::string>> deniedReads;       // account, path
    std::map<std::string, FileOwner> fileOwners;                     // real path -> owner
    std::map<std::pair<std::string, std::string>, int> deniedAccess; // account, path -> mode

    // index, lock, log
    std::vector<IndexCall> indexCalls;
    std::vector<LockCall> lockCalls;
    bool lockBusy = false;
    int lockDepth = 0;
    std::map<unsigned, int> lockHolds; // lock name (value & ~0xFF) -> holds
    std::vector<std::string> logLines;

    // Linux substitutions
    std::vector<MountEntry> mounts;
    bool mountsUnreadable = false;
    unsigned long long nextMountId = 5000;
    std::map<std::string, long> settings{{"remote umount timeout", 0}};
    std::function<int(const fake::Umount2Call &)> umount2Handler;
    std::string losetupOutput = "/dev/loop0\n";
    int losetupStatus = 0;
    bool losetupRunFails = false;
    bool timeScripted = false;
    time_t scriptedTime = 0;
    std::map<std::string, std::string> pathMap;
    bool unnamedFilesRefused = false;
};

State &state();

// Counts and records a call of fn with its arguments; true when an injected failure hits
// this call, in which case the code is already recorded with the error code.
bool enter(const char *fn, std::vector<std::string> args);
// Counts and records a call that never fails (releases, the error code itself).
void note(const char *fn, std::vector<std::string> args);
// As enter, for the Linux substitutions: counted and failure-checked, not put in calls();
// an injected failure stores its code in errno.
bool enterLinux(const char *fn);
// An argument as recorded: the text, or "(null)".
std::string arg(const char *s);
// Sets the thread's error code without recording a call.
void setError(int code);
int getError();
// The real file that a sectioned-file call on path acts on (mapPath).
std::string mapped(const char *path);
// Rewrites the mount table fixture from state().mounts.
void writeMountTable();
// Path of the mount table fixture (an anonymous memory file, empty until written).
std::string mountTablePath();
std::string mountInfoPath();

} // namespace detail
} // namespace fake

#endif
