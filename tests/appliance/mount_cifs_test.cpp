// SPDX-License-Identifier: Apache-2.0
// The appliance's mount.cifs against a stub of cifs-utils' program (the test copy is built
// with the stub's path in place of /sbin/mount.cifs): the argument vector it hands on, the
// environment and descriptors the real program gets, the exit statuses the library reads,
// and what it refuses without running anything.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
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
    // env replaces the default instead of extending it: a test that passes its own list must
    // include kPasswd if the adapter is to have a password.
    Result mount(const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {kPasswd})
    {
        return run(kAdapter, args, env);
    }
    // The stub writes its record before acting on the requested behaviour, so this is true even
    // after a run that then failed.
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

TEST_F(MountCifsTest, ExitStatusTellsTheLibraryWhatWentWrongAndTheOutputPassesThrough)
{
    // The printed kernel error matters more than the status: "x32e13" prints "mount error(13)" and
    // exits 32, which must come out as 13, whereas "x13" prints no error and comes out as 32.
    struct Case {
        std::string behaviour;
        int status;
    } const cases[] = {
        {"ok", 0},
        {"x32e" + std::to_string(EACCES), 13},
        {"x32e" + std::to_string(EHOSTDOWN), 6},
        {"x32e" + std::to_string(EHOSTUNREACH), 6},
        {"x32e" + std::to_string(ENETUNREACH), 6},
        {"x32e" + std::to_string(ECONNREFUSED), 6},
        {"x32e" + std::to_string(ETIMEDOUT), 6},
        {"x32e" + std::to_string(ENOTCONN), 6},
        {"x32e" + std::to_string(EINVAL), 22},
        {"x1", 22},     // the real program's usage status
        {"resolve", 6}, // a host name that does not resolve (also status 1)
        {"x32e" + std::to_string(ENOENT), 32},
        {"x32e" + std::to_string(ENODEV), 32},
        {"x32e" + std::to_string(EPERM), 32},
        {"x32", 32},
        {"x2", 32},
        {"x13", 32}, // a status alone, without the kernel's error, is no refused login
        {"signal", 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        const Result r = mount({"\\\\srv\\" + c.behaviour, dir_, "-o", "user=bob"});
        EXPECT_EQ(c.status, r.status) << r.output;
        // The check for 'x' keeps the letter e in "resolve" from being taken for the start of an
        // error number.
        const size_t e = c.behaviour[0] == 'x' ? c.behaviour.find('e') : std::string::npos;
        if (e != std::string::npos) {
            EXPECT_NE(std::string::npos,
                      r.output.find("mount error(" + c.behaviour.substr(e + 1) + "): "))
                << r.output;
        }
    }
}

TEST_F(MountCifsTest, RefusedArgumentsExit22AndRunNothing)
{
    const int pinned = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    const int file = open("/etc/passwd", O_RDONLY);
    ASSERT_GE(pinned, 0);
    ASSERT_GE(file, 0);
    int closed = dup(file);
    // run() may get this number again for its output file, but that one is close-on-exec, so the
    // adapter still finds the descriptor closed.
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
        // All cases share one folder and no record is removed, so a single stub run would also
        // fail every case after it.
        EXPECT_FALSE(stubRan());
    }
    close(pinned);
    close(file);
}

TEST_F(MountCifsTest, WithoutPasswordOnlyAGuestMountRuns)
{
    const Result refused = mount({"\\\\srv\\ok", dir_, "-o", "user=bob"}, {"HOME=/root"});
    // The same status as for a login refused with EACCES.
    EXPECT_EQ(13, refused.status) << refused.output;
    // Has to come before the guest mount, which creates the record.
    EXPECT_FALSE(stubRan());

    const Result guest = mount({"\\\\srv\\ok", dir_, "-o", "guest"}, {"HOME=/root"});
    EXPECT_EQ(0, guest.status) << guest.output;
    const std::vector<std::string> env = recorded("env");
    // Matching the name with its equals sign also rules out an empty PASSWD entry.
    EXPECT_EQ(env.end(), std::find_if(env.begin(), env.end(), [](const std::string &e) {
                  return e.compare(0, 7, "PASSWD=") == 0;
              }));
}

} // namespace
