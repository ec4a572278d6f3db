// SPDX-License-Identifier: Apache-2.0
// CIFSRecord mounting: the NFS-export refusal, who may mount where and with which advanced
// options, the option list, the argument vector with the pinned mount point, the password
// hand-over, the program's output, its exit statuses, umount.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "fake_loop.h"
#include "fake_platform.h"
#include "section.h"
#include "zirkc_err.h"

extern char **environ;

namespace {

const char kPassword[] = "Sm6 pass,word!";
const char kMountPoint[] = "/volume1/photo/remote";
const char kProg[] = "/usr/kova/bin/mount.cifs";
const char kTarget[] = "\\\\192.168.1.20\\public";

std::string realPath(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Any part of the password of six characters or more (shorter ones, such as "pass", are
// in ordinary words).
bool carriesPassword(const std::string &text)
{
    const std::string pw = kPassword;
    for (size_t i = 0; i + 6 <= pw.size(); ++i)
        if (text.find(pw.substr(i, 6)) != std::string::npos)
            return true;
    return false;
}

class CifsMountTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        fake::addVolume("/volume1", 1);
        fake::addShare("photo", "/volume1/photo");
        fake::addShare("homes", "/volume1/homes");
        fake::setAdmins({"admin"});
        fake::addUser("admin", 1026, 101, fake::homePath("/admin"));
        fake::addUser("alice", 1030, 100, fake::homePath("/alice"));
        fake::setLookup("fileserver", {"192.168.1.20"});
        if (realPath(tmp.path()) != tmp.path())
            GTEST_SKIP() << "the temporary folder " << tmp.path() << " is not canonical";
        if (mp.empty())
            mp = tmp.mkdir("remote");
    }

    // A complete record built as a caller builds a new entry (mount point kMountPoint,
    // which exists on no disk: for the tests that never reach the program).
    void build(CIFSRecord &r, const char *actor, const char *advance = "")
    {
        ASSERT_EQ(0, r.init());
        ASSERT_EQ(0, r.setSource("\\\\fileserver\\public"));
        ASSERT_EQ(0, r.setMountPoint(kMountPoint));
        ASSERT_EQ(0, r.setActor(actor));
        ASSERT_EQ(0, r.setAdvanceOpt(advance));
        ASSERT_EQ(0, r.setAccount("smbuser"));
        ASSERT_EQ(0, r.setCharset("utf8"));
        ASSERT_EQ(0, r.setPlainPasswd(kPassword));
    }

    // A complete stored entry, as Conf hands it over (no setter has seen its values), on
    // the real folder `at` (default: mp).
    void load(CIFSRecord &r, const std::string &actor, const std::string &advance = "",
              const std::string &account = "smbuser", const std::string &charset = "utf8",
              std::string at = "")
    {
        if (at.empty())
            at = mp;
        Section stored;
        ASSERT_EQ(0, stored.initSection(at.c_str()));
        ASSERT_EQ(0, stored.setMountPoint(at.c_str()));
        stored.setAttr("source", "\\\\fileserver\\public");
        stored.setAttr("actor", actor.c_str());
        stored.setAttr("advance options", advance.c_str());
        stored.setAttr("account", account.c_str());
        stored.setAttr("charset", charset.c_str());
        stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
        ASSERT_EQ(0, r.init(&stored));
    }

    // The option list getOpts gives, or "" when it refuses.
    std::string opts(CIFSRecord &r)
    {
        std::list<std::string> args{"first"};
        if (r.getOpts(args) != 0) {
            EXPECT_EQ(1u, args.size()) << "a refused list must leave the caller's list alone";
            return "";
        }
        EXPECT_EQ(3u, args.size());
        auto it = args.begin();
        EXPECT_EQ("first", *it++);
        EXPECT_EQ("-o", *it++);
        return *it;
    }

    bool passwordLogged()
    {
        for (const std::string &line : fake::logLines())
            if (carriesPassword(line))
                return true;
        return false;
    }

    fake::TempDir tmp;
    std::string mp;
};

const std::string kBase = "soft,user=WORKGROUP\\smbuser,iocharset=utf8,";
const std::string kFixed = ",nounix,file_mode=0777,dir_mode=0777,nocase";

TEST_F(CifsMountTest, OptionList)
{
    struct Case {
        const char *actor, *advance, *account, *userField, *rest;
    } cases[] = {
        // administrators: the list ends with nocase, or with the advanced options
        {"admin", "", "smbuser", "WORKGROUP\\smbuser", "uid=1026,gid=101"},
        {"admin", "ro", "smbuser", "WORKGROUP\\smbuser", "uid=1026,gid=101,ro"},
        // an account with a domain part is used unchanged
        {"admin", "", "CORP\\smbuser", "CORP\\smbuser", "uid=1026,gid=101"},
        {"admin", "", "smbuser@corp", "smbuser@corp", "uid=1026,gid=101"},
        // users: nosuid,nodev after every other option, advanced ones included
        {"alice", "", "smbuser", "WORKGROUP\\smbuser", "uid=1030,gid=100,nosuid,nodev"},
        {"alice", "vers=3.0,ro", "smbuser", "WORKGROUP\\smbuser",
         "uid=1030,gid=100,vers=3.0,ro,nosuid,nodev"},
        // an actor without an account: ids 1024 and 100
        {"ghost", "", "smbuser", "WORKGROUP\\smbuser", "uid=1024,gid=100,nosuid,nodev"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.actor) + " [" + c.advance + "] " + c.account);
        SetUp();
        CIFSRecord r;
        load(r, c.actor, c.advance, c.account);
        // The fixed items stand between the ids and what follows them.
        std::string rest = c.rest;
        const size_t ids = rest.find(',', rest.find("gid="));
        rest.insert(ids == std::string::npos ? rest.size() : ids, kFixed);
        EXPECT_EQ("soft,user=" + std::string(c.userField) + ",iocharset=utf8," + rest, opts(r));
        EXPECT_TRUE(fake::logLines().empty()) << fake::logLines().front();
    }
}

// For an actor who is not an administrator only harmless advanced options, each value of
// its form, reach the program; an administrator's go unchecked.
TEST_F(CifsMountTest, AdvancedOptionsOfUsersComeFromAFixedList)
{
    const char *allowed[] = {
        "ro",
        "vers=3.0",
        "vers=3",
        "vers=2.1",
        "vers=3.02",
        "vers=3.1.1",
        "cache=strict",
        "cache=none",
        "cache=loose",
        "actimeo=0",
        "actimeo=30",
        "rsize=65536",
        "wsize=4096",
        "bsize=1048576",
        "vers=3.0,cache=loose,actimeo=1,rsize=4096,wsize=4096,bsize=8,ro",
    };
    const char *refused[] = {
        // what redirects the login, reads root's files or lifts the rights of the mount
        "credentials=/root/.smbcredentials",
        "cred=/root/x",
        "ip=192.0.2.66",
        "addr=192.0.2.66",
        "uid=0",
        "gid=0",
        "forceuid",
        "forcegid",
        "user=admin",
        "username=admin",
        "domain=CORP",
        "dom=CORP",
        "unc=\\\\other\\share",
        "prefixpath=/x",
        "pass=x",
        "password=x",
        "sec=none",
        "setuids",
        "suid",
        "dev",
        "exec",
        "noperm",
        "multiuser",
        "cruid=0",
        "backupuid=0",
        "port=4445",
        "rw",
        "remount",
        // names compare exactly, values by their form
        "UID=0",
        "Ro",
        "ro=1",
        "vers",
        "vers=",
        "vers=3.0.0.1",
        "vers=3.0a",
        "vers=.3",
        "vers=3.",
        "vers=300",
        "vers=default",
        "cache=STRICT",
        "cache=",
        "cache=strict2",
        "rsize=",
        "rsize=-1",
        "rsize=+1",
        "rsize=0x10",
        "rsize=99999999999",
        "actimeo=1 ",
        " ro",
        // one bad item spoils the list, as does an empty one
        "ro,uid=0",
        "vers=3.0,ip=192.0.2.66",
        "ro,",
        ",ro",
        "ro,,vers=3.0",
        ",",
    };
    for (const char *advance : allowed) {
        SCOPED_TRACE(advance);
        SetUp();
        CIFSRecord r;
        load(r, "alice", advance);
        EXPECT_EQ(kBase + "uid=1030,gid=100" + kFixed + "," + advance + ",nosuid,nodev", opts(r));
    }
    for (const char *advance : refused) {
        SCOPED_TRACE(advance);
        SetUp();
        CIFSRecord user;
        load(user, "alice", advance);
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(user));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_EQ(-1, user.mount());
        EXPECT_TRUE(fake::execCalls().empty());
        // A failed administrators test is no administrator.
        fake::failAlways("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_IO);
        CIFSRecord failedTest;
        load(failedTest, "admin", advance);
        EXPECT_EQ("", opts(failedTest));
        EXPECT_EQ(-1, failedTest.mount());
        EXPECT_TRUE(fake::execCalls().empty());

        SetUp();
        CIFSRecord admin;
        load(admin, "admin", advance);
        EXPECT_EQ(kBase + "uid=1026,gid=101" + kFixed + "," + advance, opts(admin));
        EXPECT_EQ(0, admin.mount());
        EXPECT_EQ(1u, fake::execCalls().size());
    }
}

TEST_F(CifsMountTest, SeparatorsInStoredAccountCharsetOrSourceAreRefusedBeforeTheProgram)
{
    struct Case {
        const char *account, *charset, *value; // value: the refused text, never logged
    } cases[] = {
        {"smbuser,uid=0", "utf8", "smbuser,uid=0"},
        {"smbuser%Sekret", "utf8", "smbuser%Sekret"},
        {"smbuser", "utf8,suid", "utf8,suid"},
        {"a,b", "c,d", "a,b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.account) + " / " + c.charset);
        SetUp();
        CIFSRecord r;
        load(r, "admin", "", c.account, c.charset);
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());

        EXPECT_EQ(-1, r.mount());
        EXPECT_TRUE(fake::execCalls().empty());
        EXPECT_TRUE(fake::logged(mp));
        for (const std::string &line : fake::logLines())
            EXPECT_EQ(std::string::npos, line.find(c.value)) << line;
    }

    // A source that stored entries bring along unchecked.
    CIFSRecord r;
    load(r, "admin");
    ASSERT_EQ(0, r.Record::setSource("\\\\fileserver\\public,ip=192.0.2.66"));
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, r.mount());
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_TRUE(fake::execCalls().empty());
}

TEST_F(CifsMountTest, ListsTooLongForTheirBuffersAreRefusedNotCut)
{
    std::string many = "ro";
    while (many.size() < 4000)
        many += ",ro";
    {
        CIFSRecord r;
        load(r, "alice", many);
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r)); // cut, it would lose nosuid,nodev
        EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
        EXPECT_EQ(-1, r.mount());
        EXPECT_TRUE(fake::execCalls().empty());
    }
    {
        CIFSRecord r;
        load(r, "admin", "", std::string(980, 'u'));
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r)); // cut, it would log in as another account
        EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    }
    {
        CIFSRecord r;
        load(r, "admin", "", std::string(973, 'u')); // WORKGROUP\ + 973 = 983
        EXPECT_NE("", opts(r));
    }
}

TEST_F(CifsMountTest, ProgramMountsOnThePinnedFolderWithThePasswordInItsEnvironmentOnly)
{
    CIFSRecord r;
    load(r, "alice");
    ASSERT_EQ(0, r.mount());

    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &call = fake::execCalls()[0];
    EXPECT_EQ(kProg, call.prog);
    ASSERT_TRUE(call.captured);
    ASSERT_GT(call.keepFd, 2);
    EXPECT_EQ(mp, call.keepTarget);
    // Under the remote mount's own bound, which ends with the run.
    EXPECT_EQ("remote mount timeout", call.limitKey);
    EXPECT_EQ("", fake::execLimitKey());
    const std::string pinned = "/proc/self/fd/" + std::to_string(call.keepFd);
    EXPECT_EQ((std::vector<std::string>{kProg, kTarget, pinned, "-o",
                                        kBase + "uid=1030,gid=100" + kFixed + ",nosuid,nodev"}),
              call.argv);
    EXPECT_EQ(std::vector<std::string>{std::string("PASSWD=") + kPassword}, call.env);
    for (const std::string &arg : call.argv)
        EXPECT_FALSE(carriesPassword(arg)) << arg;
    // The descriptor a direct mount() pinned for itself is closed again.
    EXPECT_EQ(-1, fcntl(call.keepFd, F_GETFD));

    // Nowhere else: not the section, not a log line, not this process's environment.
    const Section *s = r.getSection();
    for (const char *key : {"password", "account", "charset", "advance options", "source"})
        if (s->getAttr(key)) {
            EXPECT_FALSE(carriesPassword(s->getAttr(key))) << key;
        }
    EXPECT_FALSE(passwordLogged());
    for (const fake::Call &c : fake::callLog()) {
        if (c.fn == "ZIRKCryptSzEncrypt")
            continue; // the cipher is where it has to go
        for (const std::string &arg : c.args)
            EXPECT_FALSE(carriesPassword(arg)) << c.fn;
    }
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    for (char **e = environ; *e; ++e)
        EXPECT_FALSE(carriesPassword(*e));
}

TEST_F(CifsMountTest, MountPointThatIsNoLongerTheCheckedFolderIsRefused)
{
    // A link where the folder was, or a folder gone: nothing reaches the program.
    const std::string link = tmp.file("link");
    ASSERT_EQ(0, symlink(mp.c_str(), link.c_str()));
    const std::string dir = tmp.mkdir("dir");
    ASSERT_EQ(0, symlink(mp.c_str(), (dir + "/inner").c_str()));
    struct Case {
        std::string mountPoint;
        int code;
    } cases[] = {
        {link, ZIRKC_ERR_NOT_IN_SHARE},
        {dir + "/inner", ZIRKC_ERR_NOT_IN_SHARE},
        {tmp.file("missing"), ZIRKC_ERR_OPEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        SetUp();
        CIFSRecord r;
        load(r, "admin", "", "smbuser", "utf8", c.mountPoint);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.mount());
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_TRUE(fake::execCalls().empty());
    }
}

TEST_F(CifsMountTest, ExitStatusesOfTheMountProgram)
{
    struct Case {
        int status, result;
    } cases[] = {{0, 0}, {13, -3}, {22, 1}, {6, -4}, {32, -1}, {1, -1}, {-1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("exit status " + std::to_string(c.status));
        SetUp();
        fake::setExecResult(kProg, c.status);
        fake::setExecOutput(kProg, "mount error(13): Permission denied\n");
        CIFSRecord r;
        load(r, "admin");
        EXPECT_EQ(c.result, r.mount());
        if (c.status == 0) {
            // The output of a run that worked is nobody's business.
            EXPECT_TRUE(fake::logLines().empty());
        } else {
            EXPECT_TRUE(fake::logged("Fail to mount.cifs " + std::string(kTarget) + " " + mp));
            EXPECT_TRUE(fake::logged("[" + std::to_string(c.status) + "])"));
            EXPECT_TRUE(fake::logged("mount.cifs: mount error(13): Permission denied"));
        }
        EXPECT_FALSE(passwordLogged());
    }
}

// A failed run gives the caller the program's status, its output without the password, the
// cause in plain words from the program's reason line (or its status alone), and a code of
// its own: never the code an earlier step left (0x1400 here).
TEST_F(CifsMountTest, FailedRunTellsItsCauseInPlainWordsWithACodeOfItsOwn)
{
    std::string longOutput;
    for (int i = 0; i < 30; ++i)
        longOutput += "mount.cifs: kernel: CIFS: line " + std::to_string(i) + "\n";
    const auto said = [](const std::string &reason) {
        return "mount error(13): Permission denied\nmount.cifs: reason=" + reason + "\n";
    };
    struct Case {
        int status;
        std::string output;
        int result, code;
        std::string reason;
    } const cases[] = {
        {13, said("login error=13"), -3, ZIRKC_ERR_LOGIN,
         "the server refused the login of smbuser (mount error 13)"},
        {13, said("access error=13"), -3, ZIRKC_ERR_LOGIN,
         "the server refused the login of smbuser or its access to the share public "
         "(mount error 13)"},
        {34, said("share-denied error=13"), -1, ZIRKC_ERR_MOUNT_FAIL,
         "the server refused smbuser access to the share public (mount error 13)"},
        {33, said("no-share error=2"), -1, ZIRKC_ERR_MOUNT_FAIL,
         "the server has no share public (mount error 2)"},
        {35, said("protocol error=95"), -1, ZIRKC_ERR_MOUNT_FAIL,
         "the server does not speak the protocol asked for (mount error 95)"},
        {22, said("unknown-version error=22 detail=9.9"), 1, ZIRKC_ERR_MOUNT_FAIL,
         "the protocol version 9.9 is not known (mount error 22)"},
        {22, said("unknown-option error=22 detail=frobnicate"), 1, ZIRKC_ERR_MOUNT_FAIL,
         "the option frobnicate is not known (mount error 22)"},
        {6, said("timeout error=112"), -4, ZIRKC_ERR_UNREACHABLE,
         "the server fileserver does not answer (mount error 112)"},
        {6, said("unreachable error=111"), -4, ZIRKC_ERR_UNREACHABLE,
         "the server fileserver refuses connections (mount error 111)"},
        {6, said("unreachable error=113"), -4, ZIRKC_ERR_UNREACHABLE,
         "the server fileserver cannot be reached (mount error 113)"},
        {6, "mount.cifs: reason=no-host\n", -4, ZIRKC_ERR_UNREACHABLE,
         "the server name fileserver cannot be resolved"},
        {32, said("failed error=19"), -1, ZIRKC_ERR_MOUNT_FAIL,
         "the mount failed: No such device (mount error 19)"},
        // A reason line after more output than is logged is still found.
        {33, longOutput + "mount.cifs: reason=no-share error=2\n", -1, ZIRKC_ERR_MOUNT_FAIL,
         "the server has no share public (mount error 2)"},
        // Another program at the path, without the line: the status alone.
        {13, "mount error(13): Permission denied\n", -3, ZIRKC_ERR_LOGIN,
         "the server refused the login of smbuser"},
        {6, "", -4, ZIRKC_ERR_UNREACHABLE, "the server fileserver cannot be reached"},
        {1, "", -1, ZIRKC_ERR_MOUNT_FAIL, "the mount program failed with exit status 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output.substr(c.output.size() > 60 ? c.output.size() - 60 : 0));
        SetUp();
        fake::setExecResult(kProg, c.status);
        fake::setExecOutput(kProg, std::string("PASSWD=") + kPassword + "\n" + c.output);
        CIFSRecord r;
        load(r, "admin");
        ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
        EXPECT_EQ(c.result, r.mount());
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_EQ(c.reason, r.getProgramReason());
        EXPECT_EQ(c.status, r.getProgramStatus());
        const std::string output = r.getProgramOutput();
        EXPECT_EQ(0u, output.find("PASSWD=**************")) << output;
        EXPECT_FALSE(carriesPassword(output)) << output;
    }

    // A program that did not run to its end: stopped at its limit (the server never
    // answered), or not started at all (the platform's code stays).
    struct Stop {
        int error, code;
        std::string reason;
    } const stops[] = {
        {ETIMEDOUT, ZIRKC_ERR_UNREACHABLE,
         "the server fileserver did not answer: the mount program was stopped at its time limit"},
        {ENOENT, ZIRKC_ERR_EXEC,
         "the mount program /usr/kova/bin/mount.cifs could not run or did not run to its end"},
    };
    for (const Stop &c : stops) {
        SCOPED_TRACE(c.reason);
        SetUp();
        fake::setExecHandler([&c](const fake::ExecCall &) {
            errno = c.error;
            return -1;
        });
        CIFSRecord r;
        load(r, "admin");
        ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
        EXPECT_EQ(-1, r.mount());
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_EQ(c.reason, r.getProgramReason());
        EXPECT_EQ(-1, r.getProgramStatus());
    }

    // A run that worked replaces what the last one left.
    SetUp();
    fake::setExecResult(kProg, 0);
    CIFSRecord r;
    load(r, "admin");
    fake::setExecResult(kProg, 13);
    EXPECT_EQ(-3, r.mount());
    fake::setExecResult(kProg, 0);
    EXPECT_EQ(0, r.mount());
    EXPECT_EQ(0, r.getProgramStatus());
    EXPECT_STREQ("", r.getProgramReason());
}

// The output of a failed run is logged line by line, never with the password (a program
// may echo its environment, and a cut copy is masked too) and never with control
// characters that could forge a log line.
TEST_F(CifsMountTest, OutputOfAFailedRunIsLoggedWithoutThePassword)
{
    const std::string line399(399, 'x');
    std::string cut;
    for (int i = 0; i < 10; ++i)
        cut += line399 + "\n";
    cut += std::string(90, 'y') + kPassword; // kept: the first 5 characters of the password
    struct Case {
        std::string output;
        std::vector<std::string> logged;
    } cases[] = {
        {std::string("env: PASSWD=") + kPassword + " HOME=/\nmount error(13)\n",
         {"mount.cifs: env: PASSWD=************** HOME=/", "mount.cifs: mount error(13)"}},
        {"line\r\n\x1b[2Kforged 12:00 kova: x\tmore\n\n",
         {"mount.cifs: line", "mount.cifs: ?[2Kforged 12:00 kova: x?more"}},
        {cut, {"mount.cifs: " + std::string(90, 'y') + "*****"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output.substr(0, 40));
        SetUp();
        fake::setExecResult(kProg, 32);
        fake::setExecOutput(kProg, c.output);
        CIFSRecord r;
        load(r, "admin");
        EXPECT_EQ(-1, r.mount());
        for (const std::string &want : c.logged)
            EXPECT_TRUE(fake::logged(want)) << want;
        for (const std::string &line : fake::logLines()) {
            EXPECT_FALSE(carriesPassword(line)) << line;
            EXPECT_EQ(std::string::npos, line.find("Sm6 p")) << line;
            EXPECT_EQ(std::string::npos, line.find_first_of("\r\n\t\x1b")) << line;
        }
    }
}

TEST_F(CifsMountTest, MountStopsWhenTheTargetCannotBeBuilt)
{
    CIFSRecord r;
    build(r, "admin");
    ASSERT_EQ(0, r.setSource("\\\\nowhere\\public")); // does not resolve
    EXPECT_EQ(-1, r.mount());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("Fail to KOVANetLookupIP(nowhere)"));
}

TEST_F(CifsMountTest, UmountIsForcedThroughThePinnedFolder)
{
    fake::resetLoops();
    CIFSRecord r;
    load(r, "admin");
    // Nothing mounted there: nothing to undo.
    EXPECT_EQ(0, r.umount());
    EXPECT_TRUE(fake::umount2Calls().empty());

    fake::addMount({"\\\\fileserver\\public", mp, "cifs"});
    EXPECT_EQ(0, r.umount());
    ASSERT_EQ(1u, fake::umount2Calls().size());
    const fake::Umount2Call &call = fake::umount2Calls()[0];
    EXPECT_EQ(0u, call.target.rfind("/proc/self/fd/", 0)) << call.target;
    EXPECT_EQ(mp, call.resolved);
    EXPECT_EQ(UMOUNT_NOFOLLOW | MNT_FORCE, call.flags);
    EXPECT_TRUE(fake::mountTable().empty());
    EXPECT_TRUE(fake::execCalls().empty()) << "no program runs";
    EXPECT_TRUE(fake::logLines().empty());

    fake::resetLoops();
}

TEST_F(CifsMountTest, ARefusedUnmountNamesItsCauseAndTheEntryKeepsItsStatus)
{
    struct Case {
        int err;
        int code;
        const char *reason;
    };
    for (const Case &c : {Case{EBUSY, ZIRKC_ERR_BUSY_MOUNT, "is busy"},
                          Case{EIO, ZIRKC_ERR_UMOUNT_FAIL, "Input/output error"}}) {
        SCOPED_TRACE(c.reason);
        fake::reset();
        fake::resetLoops();
        fake::addMount({"//fileserver/public", mp, "cifs"});
        fake::setUmount2Handler([&c](const fake::Umount2Call &) { return c.err; });
        CIFSRecord r;
        load(r, "admin");
        const int descriptors = fake::openDescriptorCount();
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.doUmount());
        EXPECT_EQ(descriptors, fake::openDescriptorCount()) << "the pinned folder is left open";
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_EQ(nullptr, r.getSection()->getAttr("status")) << "unchanged";
        EXPECT_EQ(c.err, r.getProgramStatus());
        EXPECT_NE(std::string::npos, std::string(r.getProgramReason()).find(c.reason))
            << r.getProgramReason();
        EXPECT_EQ(1u, fake::mountTable().size());
    }
    fake::resetLoops();
}

// A server that does not answer holds the forced unmount in the kernel: the limit of the
// settings ends it with a lazy detach through the same pinned folder. The unmount runs in
// a child (whose calls the fake records there only): the detach is the parent's.
TEST_F(CifsMountTest, AnUnmountThatDoesNotFinishInTimeIsDetached)
{
    fake::resetLoops();
    fake::setSetting("remote umount timeout", 1);
    fake::addMount({"//fileserver/public", mp, "cifs"});
    fake::setUmount2Handler([](const fake::Umount2Call &c) {
        if (c.flags & MNT_FORCE)
            sleep(5); // the child: killed at the limit
        return 0;
    });
    CIFSRecord r;
    load(r, "admin");
    const int descriptors = fake::openDescriptorCount();
    EXPECT_EQ(0, r.doUmount());
    EXPECT_EQ(descriptors, fake::openDescriptorCount()) << "a descriptor is left open";
    EXPECT_STREQ("disconnected", r.getSection()->getAttr("status"));
    ASSERT_EQ(1u, fake::umount2Calls().size());
    EXPECT_EQ(MNT_DETACH | UMOUNT_NOFOLLOW, fake::umount2Calls()[0].flags);
    EXPECT_EQ(mp, fake::umount2Calls()[0].resolved);
    EXPECT_TRUE(fake::mountTable().empty());
    EXPECT_EQ(0, r.getProgramStatus());
    EXPECT_NE(std::string::npos, std::string(r.getProgramReason()).find("detached"))
        << r.getProgramReason();
    EXPECT_TRUE(fake::logged("was detached"));

    // A child that ends in time gives its own answer, and nothing is detached.
    fake::resetLoops();
    fake::addMount({"//fileserver/public", mp, "cifs"});
    fake::setUmount2Handler([](const fake::Umount2Call &) { return EBUSY; });
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, r.doUmount());
    EXPECT_EQ(ZIRKC_ERR_BUSY_MOUNT, ZIRKCErrGet());
    EXPECT_TRUE(fake::umount2Calls().empty());
    fake::resetLoops();
}

TEST_F(CifsMountTest, UnmountingAnEntryThatIsNotMountedSucceedsWithoutTheProgram)
{
    // Stored as connected, but the kernel's table no longer lists it.
    Section stored;
    ASSERT_EQ(0, stored.initSection(mp.c_str()));
    ASSERT_EQ(0, stored.setMountPoint(mp.c_str()));
    ASSERT_EQ(0, stored.setStatus(MOUNT_STATUS_CONNECTED));
    stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
    CIFSRecord r;
    ASSERT_EQ(0, r.init(&stored));
    EXPECT_EQ(0, r.doUmount());
    EXPECT_STREQ("disconnected", r.getSection()->getAttr("status"));
    EXPECT_TRUE(fake::execCalls().empty());
}

TEST_F(CifsMountTest, MountPointThatIsNotAnAbsolutePathNeverReachesAProgram)
{
    // A stored entry is not checked when it is loaded: "-a" would make umount take all.
    CIFSRecord r;
    load(r, "admin", "", "smbuser", "utf8", "-a");
    fake::addMount({"\\\\fileserver\\public", "-a", "cifs"});
    EXPECT_EQ(-1, r.umount());
    EXPECT_EQ(-1, r.mount());
    EXPECT_TRUE(fake::execCalls().empty());
}

TEST_F(CifsMountTest, NfsExportedShareIsRefusedAndTheMountPointKept)
{
    fake::setNfsRules("/volume1/photo", 2);
    CIFSRecord r;
    ASSERT_EQ(0, r.init());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, r.setMountPoint(kMountPoint));
    EXPECT_EQ(ZIRKC_ERR_NFS_EXPORTED, ZIRKCErrGet());
    EXPECT_STREQ(kMountPoint, r.getMountPoint());
    EXPECT_STREQ(kMountPoint, r.getSecName());

    fake::failCall("KOVANFSRuleGet", ZIRKC_ERR_IO);
    EXPECT_EQ(-1, r.setMountPoint("/volume1/photo/other"));
    EXPECT_TRUE(fake::logged("Failed to get NFS rule by /volume1/photo"));
}

TEST_F(CifsMountTest, PlacementRefusalIsLogged)
{
    CIFSRecord r;
    ASSERT_EQ(0, r.init());
    EXPECT_EQ(-1, r.setMountPoint("/volume1"));
    EXPECT_TRUE(fake::logged("Fail to setMountPoint(/volume1)[0xBE00]"));
    EXPECT_STREQ("", r.getSecName());
}

TEST_F(CifsMountTest, InitFromStoredEntryForcesTheTypeOrFailsBeforeIt)
{
    Section stored;
    ASSERT_EQ(0, stored.initSection(kMountPoint));
    ASSERT_EQ(0, stored.setMountPoint(kMountPoint));
    stored.setAttr("type", "iso");
    stored.setAttr("password", "FAKE:not a text of the cipher");
    CIFSRecord bad;
    EXPECT_EQ(-1, bad.init(&stored));
    // stopped before the kind is forced: the stored type stays
    EXPECT_EQ(MOUNT_TYPE_ISO, bad.getType());
    EXPECT_STREQ("iso", bad.getSection()->getAttr("type"));

    stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
    CIFSRecord good;
    EXPECT_EQ(0, good.init(&stored));
    EXPECT_EQ(MOUNT_TYPE_CIFS, good.getType());
    EXPECT_STREQ("cifs", good.getSection()->getAttr("type"));
    EXPECT_STREQ(kPassword, good.getPlainPasswd());
}

// Who may mount where, against real home folders in a temporary folder.
class CifsReadyTest : public CifsMountTest {
protected:
    void SetUp() override
    {
        CifsMountTest::SetUp();
        if (IsSkipped())
            return;
        tmpReal = realPath(tmp.path());
        if (bobHome.empty()) {
            bobHome = realPath(tmp.mkdir("homes/bob"));
            tmp.mkdir("homes/bob/remote");
            tmp.mkdir("homes/bobby");
            carlHome = realPath(tmp.mkdir("homes/carl"));
            EXPECT_EQ(0, symlink(carlHome.c_str(), tmp.file("carl-link").c_str()));
        }
        fake::addShare("tmphomes", tmpReal + "/homes");
        fake::addUser("bob", 1031, 100, bobHome);
        fake::addUser("carl", 1032, 100, tmpReal + "/carl-link");
        fake::addUser("dan", 1033, 100, tmpReal + "/homes/dan");
    }

    // isRecordReady of a complete stored entry for that actor and mount point.
    int ready(const std::string &actor, const std::string &mountPoint,
              const std::string &advance = "")
    {
        CIFSRecord r;
        load(r, actor, advance, "smbuser", "utf8", mountPoint);
        ZIRKCErrSet(0);
        return r.isRecordReady();
    }

    std::string tmpReal, bobHome, carlHome;
};

TEST_F(CifsReadyTest, AdministratorMayMountAnywhereWithAnyOptions)
{
    EXPECT_EQ(0, ready("admin", kMountPoint, "credentials=/root/.smb,uid=0"));
    EXPECT_EQ(0, fake::callCount("KOVAUserGet"));
}

TEST_F(CifsReadyTest, UserMayMountOnlyInsideTheResolvedHomeWithHarmlessOptions)
{
    struct Case {
        std::string actor, mountPoint, advance;
        int result, code;
    } cases[] = {
        {"bob", bobHome, "", 0, 0},
        {"bob", bobHome + "/remote", "vers=3.0,ro", 0, 0},
        {"bob", bobHome + "/a/b", "", 0, 0},
        {"bob", bobHome + "/remote", "ip=192.0.2.66", -1, ZIRKC_ERR_BAD_ARG},
        {"bob", bobHome + "/remote", "credentials=/root/.smb", -1, ZIRKC_ERR_BAD_ARG},
        {"bob", bobHome + "by/remote", "", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"bob", tmpReal + "/homes/bobby/remote", "", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"bob", kMountPoint, "", -1, ZIRKC_ERR_NOT_IN_HOME},
        // a symlinked home counts by where it leads; the mount point is not resolved
        {"carl", carlHome + "/remote", "", 0, 0},
        {"carl", tmpReal + "/carl-link/remote", "", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"dan", tmpReal + "/homes/dan/remote", "", -1, ZIRKC_ERR_NO_SHARE},
        {"ghost", kMountPoint, "", -1, ZIRKC_ERR_NO_USER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actor + " at " + c.mountPoint + " [" + c.advance + "]");
        EXPECT_EQ(c.result, ready(c.actor, c.mountPoint, c.advance));
        if (c.result != 0) {
            EXPECT_EQ(c.code, ZIRKCErrGet());
        }
    }
    EXPECT_TRUE(fake::logged("Fail to readlink(" + tmpReal + "/homes/dan) [No such file"));
    EXPECT_TRUE(fake::logged("Fail to get user(ghost)[0x1D00]"));
    EXPECT_TRUE(
        fake::logged("The advanced options of " + bobHome + "/remote are not allowed for bob"));
    for (const std::string &line : fake::logLines())
        EXPECT_EQ(std::string::npos, line.find("credentials=")) << line;
}

TEST_F(CifsReadyTest, FailedAdministratorTestIsLoggedAndJudgedAsUser)
{
    fake::failAlways("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_IO);
    EXPECT_EQ(0, ready("bob", bobHome + "/remote"));
    EXPECT_TRUE(fake::logged("Fail to KOVAGroupIsAdminGroupMem(bob)[0x0A00]"));
    // An administrator whose test fails is held to the home rule too.
    EXPECT_EQ(-1, ready("admin", kMountPoint));
}

TEST_F(CifsReadyTest, IncompleteOrForeignRecordsAreNotReady)
{
    CIFSRecord r;
    ASSERT_EQ(0, r.init());
    EXPECT_EQ(-1, r.isRecordReady());
    EXPECT_TRUE(fake::logged("The record is not ready"));

    CIFSRecord iso;
    build(iso, "admin");
    ASSERT_EQ(0, iso.isRecordReady());
    ASSERT_EQ(0, iso.setType("iso"));
    EXPECT_EQ(-1, iso.isRecordReady());
    EXPECT_TRUE(fake::logged("The record's type is not cifs"));
}

// Every platform call of loading, testing and mounting a user's entry fails in turn:
// nothing leaks (the sanitizer build shows it), no password is logged, and a failure that
// is not tolerated never reaches the mount program.
TEST_F(CifsReadyTest, EveryFailingCallOfLoadingTestingAndMounting)
{
    const int openBefore = fake::openDescriptorCount();
    auto run = [this]() {
        CIFSRecord r;
        Section stored;
        const std::string at = bobHome + "/remote";
        if (stored.initSection(at.c_str()) < 0 || stored.setMountPoint(at.c_str()) < 0)
            return -100;
        stored.setAttr("source", "\\\\fileserver\\public");
        stored.setAttr("actor", "bob");
        stored.setAttr("advance options", "vers=3.0");
        stored.setAttr("account", "smbuser");
        stored.setAttr("charset", "utf8");
        stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
        if (r.init(&stored) < 0)
            return -101;
        if (r.isRecordReady() < 0)
            return -102;
        return r.mount();
    };
    const auto setup = [this] {
        SetUp();
        fake::setExecOutput(kProg, std::string("PASSWD=") + kPassword + "\n");
    };
    fake::walkFailures(setup, run, [&](const fake::FailurePoint &point, int result) {
        EXPECT_FALSE(passwordLogged());
        // Judged as a user (bob is one), and mounted with the fallback ids: the tolerated
        // failures.
        const bool tolerated =
            point.fn == "ZIRKGroupIsAdminGroupMem" || (point.fn == "KOVAUserGet" && point.nth == 2);
        if (tolerated) {
            EXPECT_EQ(0, result);
        } else if (point.fn != "ZIRKCExecvOut") {
            EXPECT_TRUE(fake::execCalls().empty()) << "result " << result;
        }
    });
    EXPECT_EQ(openBefore, fake::openDescriptorCount()) << "a descriptor was left open";
}

// Through doMount: the folder that was checked is the one the program gets, and the count
// of remote mounts and the mount happen under the lock of remote mounts.
TEST_F(CifsReadyTest, DoMountHandsTheCheckedFolderToTheProgramUnderTheRemoteMountsLock)
{
    const std::string at = bobHome + "/remote";
    int depthDuringRun = -1;
    fake::setExecHandler([&](const fake::ExecCall &call) {
        depthDuringRun = fake::lockDepth();
        fake::addMount({"\\\\fileserver\\public", at, "cifs"});
        return call.prog == kProg ? 0 : 1;
    });
    CIFSRecord r;
    load(r, "bob", "vers=3.0", "smbuser", "utf8", at);
    ASSERT_EQ(0, r.doMount(false, false)) << std::hex << ZIRKCErrGet();
    EXPECT_STREQ("connected", r.getSection()->getAttr("status"));
    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &call = fake::execCalls()[0];
    EXPECT_EQ(at, call.keepTarget);
    EXPECT_EQ("/proc/self/fd/" + std::to_string(call.keepFd), call.argv.at(2));
    EXPECT_EQ(1, depthDuringRun);
    EXPECT_EQ(0, fake::lockDepth());

    // Another request holds the lock: as good as a full table, nothing runs.
    fake::removeMount(at);
    fake::setLockBusy(true);
    CIFSRecord second;
    load(second, "bob", "", "smbuser", "utf8", at);
    EXPECT_EQ(-2, second.doMount(false, false));
    EXPECT_STREQ("fail_reach_limit", second.getSection()->getAttr("status"));
    EXPECT_EQ(1u, fake::execCalls().size());
}

TEST_F(CifsReadyTest, RefusalsOfDoMountLeaveTheProgramUnrun)
{
    struct Case {
        std::string actor, mountPoint, advance;
        int result, code;
    } cases[] = {
        {"bob", kMountPoint, "", -3, ZIRKC_ERR_NOT_IN_HOME},
        {"bob", bobHome + "/remote", "uid=0", -1, ZIRKC_ERR_BAD_ARG},
        {"bob", bobHome + "/remote", "setuids,suid", -1, ZIRKC_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint + " [" + c.advance + "]");
        SetUp();
        CIFSRecord r;
        load(r, c.actor, c.advance, "smbuser", "utf8", c.mountPoint);
        ZIRKCErrSet(0);
        EXPECT_EQ(c.result, r.doMount(false, false));
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_STREQ("fail", r.getSection()->getAttr("status"));
        EXPECT_TRUE(fake::execCalls().empty());
    }
}

} // namespace
