// SPDX-License-Identifier: Apache-2.0
// The appliance's mount.cifs against a stub of cifs-utils' program (the test copy is built
// with the stub's path in place of /sbin/mount.cifs): the argument vector it hands on, the
// environment and descriptors the real program gets, the exit statuses the library reads,
// the reason line it adds, what it refuses without running anything, and that nothing it
// started outlives it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "appliance_support.h"

using namespace appliancetest;

namespace {

const std::string kAdapter = KOVA_TEST_MOUNT_CIFS;
const std::string kStub = KOVA_TEST_STUB;
// The comma would split a mount option list and the percent sign would split a user%password
// field, so this value shows that the password arrives unaltered.
const std::string kPasswd = "PASSWD=pa,ss w%rd";

class MountCifsTest : public TempDirTest {
protected:
    // Run in the test's folder, where the test copy finds its kernel log ("kernel.log").
    Result mount(const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {kPasswd})
    {
        return run(kAdapter, args, env, dir_);
    }
    // The last line of a text.
    static std::string lastLine(const std::string &text)
    {
        const std::vector<std::string> all = lines(text);
        return all.empty() ? std::string() : all.back();
    }
    // Whether the process `pid` is gone (or a zombie nobody has reaped yet), waiting for it a
    // bounded while: up to 30 s, as a loaded machine starts and stops sanitized programs slowly.
    static bool gone(pid_t pid)
    {
        for (int i = 0; i < 3000; ++i) {
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t paren = stat.rfind(')');
            if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0))
                return true;
            usleep(10 * 1000);
        }
        return false;
    }
    // The stub's pid once it wrote it (waiting up to 30 s), or -1.
    pid_t stubPid() const
    {
        for (int i = 0; i < 3000; ++i) {
            const std::string text = readFile(path("stub.pid"));
            if (!text.empty() && text.back() == '\n')
                return static_cast<pid_t>(std::stol(text));
            usleep(10 * 1000);
        }
        return -1;
    }
    bool stubRan() const { return access(path("stub.record").c_str(), F_OK) == 0; }
    // The record's lines of one kind ("arg", "env", "fd"), without the kind.
    std::vector<std::string> recorded(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const std::string &line : lines(readFile(path("stub.record"))))
            if (line.compare(0, kind.size() + 1, kind + "\t") == 0)
                out.push_back(line.substr(kind.size() + 1));
        return out;
    }
};

// Only a backslash triggers the rewrite. The key keeps its spelling (user or username), domain=
// goes in right after it, and the order of the other options stays; name@DIR is left whole.
TEST_F(MountCifsTest, UserFieldBecomesNameAndDomainAndEverythingElseIsHandedOnAsItIs)
{
    struct Case {
        const char *options, *handedOn;
    } const cases[] = {
        {"soft,user=WORKGROUP\\alice,iocharset=utf8,uid=1000,gid=100,nounix,file_mode=0777",
         "soft,user=alice,domain=WORKGROUP,iocharset=utf8,uid=1000,gid=100,nounix,file_mode=0777"},
        {"user=CORP\\carol", "user=carol,domain=CORP"},
        {"soft,user=dave@DIR,nocase", "soft,user=dave@DIR,nocase"},
        {"user=erin,vers=3.0", "user=erin,vers=3.0"},
        {"uid=0,gid=0,nocase,user=WORKGROUP\\alice",
         "uid=0,gid=0,nocase,user=alice,domain=WORKGROUP"},
        {"username=CORP\\carol,ro", "username=carol,domain=CORP,ro"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const Result r = mount({"\\\\srv\\ok", dir_, "-o", c.options});
        EXPECT_EQ(0, r.status) << r.output;
        // The stub records from argv[0] on, so the expected vector starts with the stub's own
        // path.
        EXPECT_EQ((std::vector<std::string>{kStub, "\\\\srv\\ok", dir_, "-o", c.handedOn}),
                  recorded("arg"));
        // Without this, a later case in which the stub never ran could be compared with the record
        // of the case before.
        unlink(path("stub.record").c_str());
    }

    // Without options, none are made up.
    EXPECT_EQ(0, mount({"\\\\srv\\share\\sub\\ok", dir_}).status);
    EXPECT_EQ((std::vector<std::string>{kStub, "\\\\srv\\share\\sub\\ok", dir_}), recorded("arg"));
}

TEST_F(MountCifsTest, RealProgramGetsTheFixedEnvironmentWithThePasswordAndNoneOnItsCommandLine)
{
    const Result r = mount({"\\\\srv\\ok", dir_, "-o", "user=WORKGROUP\\alice"},
                           {"HOME=/root", "USER=mallory%secret", "PASSWD_FILE=/etc/shadow",
                            "LD_LIBRARY_PATH=/nonexistent", kPasswd});
    ASSERT_EQ(0, r.status) << r.output;
    const std::vector<std::string> env = recorded("env");
    // Compared as sets because the order of the entries is irrelevant; any additional variable
    // still fails the test.
    EXPECT_EQ((std::set<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", kPasswd}),
              std::set<std::string>(env.begin(), env.end()));
    for (const std::string &arg : recorded("arg"))
        EXPECT_EQ(std::string::npos, arg.find("pa,ss")) << arg;
}

TEST_F(MountCifsTest, PinnedMountPointReachesTheRealProgramAndNoOtherDescriptorDoes)
{
    // All three are inherited by the adapter; only the pinned folder may go further.
    const int pinned = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    // Opened without O_CLOEXEC on purpose: otherwise the descriptor would be gone before the
    // adapter started and the test would prove nothing.
    const int file = open("/etc/passwd", O_RDONLY);
    const int folder = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(pinned, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(folder, 0);
    // /proc/self is resolved anew by each process, so this path works in the stub only if the
    // descriptor stays open there under the same number.
    const std::string mp = "/proc/self/fd/" + std::to_string(pinned);
    const Result r = mount({"\\\\srv\\ok", mp, "-o", "user=bob"});
    close(pinned);
    close(file);
    close(folder);

    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ((std::vector<std::string>{kStub, "\\\\srv\\ok", mp, "-o", "user=bob"}),
              recorded("arg"));
    // The stub leaves out descriptors 0 to 2 and the two it opens itself. "cwd" means that device
    // and inode match the folder it changed into, so with pinned as 5 the sole entry is "5\tcwd".
    EXPECT_EQ((std::vector<std::string>{std::to_string(pinned) + "\tcwd"}), recorded("fd"));
}

// What the real program printed ("mount error(N)") and what the kernel logged meanwhile come
// to one status the library reads and one reason line it parses.
TEST_F(MountCifsTest, ExitStatusAndReasonLineTellWhatWentWrong)
{
    const char *const kNoLog = nullptr; // the kernel's log cannot be read
    struct Case {
        std::string target;
        const char *kernel;
        int status;
        std::string reason; // the last line of the output, "" for none
    } const cases[] = {
        {"\\\\srv\\ok", "", 0, ""},
        // A refused login and a refused share give one errno; the kernel's lines tell them
        // apart, and lines about another server do not count.
        {"\\\\srv\\x32e13",
         "CIFS: Status code returned 0xc000006d STATUS_LOGON_FAILURE\n"
         "CIFS: VFS: \\\\srv Send error in SessSetup = -13\n"
         "CIFS: VFS: cifs_mount failed w/return code = -13\n",
         13, "reason=login error=13"},
        {"\\\\srv\\x32e13", "CIFS: VFS: cifs_mount failed w/return code = -13\n", 34,
         "reason=share-denied error=13"},
        {"\\\\srv\\x32e13",
         "CIFS: VFS: \\\\srv2 Send error in SessSetup = -13\n"
         "CIFS: VFS: cifs_mount failed w/return code = -13\n",
         34, "reason=share-denied error=13"},
        // The kernel's log writes a backslash as "\x5c".
        {"\\\\srv\\x32e13",
         "CIFS: VFS: \\x5c\\x5csrv Send error in SessSetup = -13\n"
         "CIFS: enabling forceuid mount option implicitly because uid= option is specified\n",
         13, "reason=login error=13"},
        {"\\\\srv\\x32e13",
         "CIFS: VFS: \\x5c\\x5csrv2 Send error in SessSetup = -13\n"
         "CIFS: VFS: cifs_mount failed w/return code = -13\n",
         34, "reason=share-denied error=13"},
        {"\\\\srv\\x32e13", kNoLog, 13, "reason=access error=13"},
        {"\\\\srv\\x32e2", "CIFS: VFS: BAD_NETWORK_NAME: \\x5c\\x5csrv\\x5cx32e2\n", 33,
         "reason=no-share error=2"},
        {"\\\\srv\\share\\x32e2", "CIFS: VFS: cifs_mount failed w/return code = -2\n", 33,
         "reason=no-folder error=2"},
        {"\\\\srv\\x32e95", "", 35, "reason=protocol error=95"},
        {"\\\\srv\\x32e22",
         "Unknown vers= option specified: 9.9\nCIFS: VFS: Unknown vers= option specified: 9.9\n",
         22, "reason=unknown-version error=22 detail=9.9"},
        {"\\\\srv\\x32e22", "cifs: Unknown parameter 'frobnicate'\n", 22,
         "reason=unknown-option error=22 detail=frobnicate"},
        {"\\\\srv\\x32e22", "", 22, "reason=argument error=22"},
        {"\\\\srv\\x1", "", 22, "reason=argument"}, // the real program's usage status
        {"\\\\srv\\resolve", "", 6, "reason=no-host"},
        {"\\\\srv\\x32e" + std::to_string(EHOSTDOWN), "", 6, "reason=timeout error=112"},
        {"\\\\srv\\x32e" + std::to_string(ETIMEDOUT), "", 6, "reason=timeout error=110"},
        {"\\\\srv\\x32e" + std::to_string(ECONNREFUSED), "", 6, "reason=unreachable error=111"},
        {"\\\\srv\\x32e" + std::to_string(ENETUNREACH), "", 6, "reason=unreachable error=101"},
        {"\\\\srv\\x32e" + std::to_string(EHOSTUNREACH), "", 6, "reason=unreachable error=113"},
        {"\\\\srv\\x32e" + std::to_string(ENODEV), "", 32, "reason=failed error=19"},
        {"\\\\srv\\x32", "", 32, "reason=failed"},
        {"\\\\srv\\x13", "", 32, "reason=failed"}, // a status alone is no refused login
        {"\\\\srv\\signal", "", 32, "reason=failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target + " " + (c.kernel ? c.kernel : "(no kernel log)"));
        unlink(path("kernel.log").c_str());
        unlink(path("kernel.say").c_str());
        if (c.kernel) {
            writeFile(path("kernel.log"), "6,1,0,-;CIFS: VFS: \\\\srv an earlier mount's line\n");
            writeFile(path("kernel.say"), c.kernel);
        }
        const Result r = mount({c.target, dir_, "-o", "user=bob"});
        EXPECT_EQ(c.status, r.status) << r.output;
        EXPECT_EQ(c.reason.empty() ? "" : "mount.cifs: " + c.reason, lastLine(r.output))
            << r.output;
        // The real program's own words and the kernel's lines pass through; what the kernel
        // logged before the run does not.
        const size_t e = c.target.rfind('e');
        if (c.target.find("\\x32e") != std::string::npos) {
            EXPECT_NE(std::string::npos,
                      r.output.find("mount error(" + c.target.substr(e + 1) + "): "))
                << r.output;
        }
        if (c.kernel && *c.kernel && c.status != 0) {
            EXPECT_NE(std::string::npos, r.output.find("mount.cifs: kernel: ")) << r.output;
        }
        EXPECT_EQ(std::string::npos, r.output.find("an earlier mount's line")) << r.output;
    }
}

// The library stops the adapter at its limit by killing the adapter's process group, and
// anyone may stop it with a signal: either way the real program goes with it.
TEST_F(MountCifsTest, StoppingTheAdapterStopsTheRealProgram)
{
    struct Case {
        const char *name;
        bool group;
        int sig;
    } const cases[] = {
        {"the group is killed", true, SIGKILL},
        {"the adapter is terminated", false, SIGTERM},
        {"the adapter is interrupted", false, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("stub.pid").c_str());
        // Started as the library starts its programs: leading a process group of its own.
        std::string envPass = kPasswd;
        char *envp[] = {&envPass[0], nullptr};
        std::string target = "\\\\srv\\hang", mp = dir_, o = "-o", opts = "user=bob";
        char *argv[] = {
            const_cast<char *>(kAdapter.c_str()), &target[0], &mp[0], &o[0], &opts[0], nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        pid_t adapter = -1;
        ASSERT_EQ(0, posix_spawn(&adapter, kAdapter.c_str(), nullptr, &attr, argv, envp));
        posix_spawnattr_destroy(&attr);
        const pid_t stub = stubPid();
        ASSERT_GT(stub, 0) << "the stub did not start";
        EXPECT_EQ(adapter, getpgid(stub)) << "the real program left the adapter's group";

        ASSERT_EQ(0, kill(c.group ? -adapter : adapter, c.sig));
        int ws = 0;
        ASSERT_EQ(adapter, waitpid(adapter, &ws, 0));
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << ws;
        EXPECT_TRUE(gone(stub)) << "the real program outlived the adapter";
    }
}

// A real program that never ends is stopped at the adapter's own limit, which comes before
// the caller's, and reported as a server that does not answer.
TEST_F(MountCifsTest, RealProgramPastItsLimitIsStoppedAndReportedAsTimedOut)
{
    writeFile(path("platform.conf"), "[platform]\nexec timeout=6\n");
    const Result r = mount({"\\\\srv\\hang", dir_, "-o", "user=bob"},
                           {kPasswd, "KOVA_PLATFORM_CONF=" + path("platform.conf")});
    EXPECT_EQ(6, r.status) << r.output;
    EXPECT_EQ("mount.cifs: reason=timeout", lastLine(r.output)) << r.output;
    const pid_t stub = stubPid();
    ASSERT_GT(stub, 0);
    EXPECT_TRUE(gone(stub));
}

TEST_F(MountCifsTest, RefusedArgumentsExit22AndRunNothing)
{
    const int pinned = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    const int file = open("/etc/passwd", O_RDONLY);
    ASSERT_GE(pinned, 0);
    ASSERT_GE(file, 0);
    int closed = dup(file);
    close(closed);
    const std::string t = "\\\\srv\\ok";
    const std::vector<std::vector<std::string>> cases = {
        // A password on the command line, in any spelling.
        {t, dir_, "-o", "user=bob,pass=secret"},
        {t, dir_, "-o", "password=secret,user=bob"},
        {t, dir_, "-o", "user=bob,PASS=secret"},
        {t, dir_, "-o", "user=bob%secret"},
        // User fields that are no DOMAIN\name, or a second domain.
        {t, dir_, "-o", "user=CORP\\"},
        {t, dir_, "-o", "user=\\carol"},
        {t, dir_, "-o", "user=A\\B\\carol"},
        {t, dir_, "-o", "user=CORP\\carol,domain=OTHER"},
        // A target or mount point that could be read as something else.
        {"-oremount", dir_, "-o", "user=bob"},
        {t + ",ip=192.0.2.1", dir_, "-o", "user=bob"},
        {t, "relative/folder", "-o", "user=bob"},
        {t, "/proc/self/fd/abc", "-o", "user=bob"},
        {t, "/proc/self/fd/" + std::to_string(pinned) + "/..", "-o", "user=bob"},
        {t, "/proc/self/fd/1", "-o", "user=bob"},
        {t, "/proc/self/fd/" + std::to_string(closed), "-o", "user=bob"},
        {t, "/proc/self/fd/" + std::to_string(file), "-o", "user=bob"},
        // Not the library's argument vector.
        {t},
        {t, dir_, "-o"},
        {t, dir_, "-x", "user=bob"},
        {t, dir_, "-o", "user=bob", "extra"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const Result r = mount(args);
        EXPECT_EQ(22, r.status) << r.output;
        EXPECT_EQ("mount.cifs: reason=argument", lastLine(r.output)) << r.output;
        EXPECT_FALSE(stubRan());
    }
    close(pinned);
    close(file);
}

TEST_F(MountCifsTest, WithoutPasswordOnlyAGuestMountRuns)
{
    const Result refused = mount({"\\\\srv\\ok", dir_, "-o", "user=bob"}, {"HOME=/root"});
    EXPECT_EQ(13, refused.status) << refused.output;
    EXPECT_EQ("mount.cifs: reason=login", lastLine(refused.output)) << refused.output;
    EXPECT_FALSE(stubRan());

    const Result guest = mount({"\\\\srv\\ok", dir_, "-o", "guest"}, {"HOME=/root"});
    EXPECT_EQ(0, guest.status) << guest.output;
    const std::vector<std::string> env = recorded("env");
    EXPECT_EQ(env.end(), std::find_if(env.begin(), env.end(), [](const std::string &e) {
                  return e.compare(0, 7, "PASSWD=") == 0;
              }));
}

} // namespace
