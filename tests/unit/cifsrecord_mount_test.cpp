// CIFSRecord mounting: the NFS-export refusal, who may mount where, the option list, the
// argument vector and password hand-over of the mount program, its exit statuses, umount.
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "fake_platform.h"
#include "section.h"
#include "zirkc_err.h"

extern char **environ;

namespace {

const char kPassword[] = "Sm6 pass,word!";
const char kMountPoint[] = "/volume1/photo/remote";
const char kProg[] = "/usr/kova/bin/mount.cifs";

std::string realPath(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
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
    }

    // A complete record built as a caller builds a new entry.
    void build(CIFSRecord &r, const char *actor, const char *advance = "",
               const char *account = "smbuser", const char *charset = "utf8")
    {
        ASSERT_EQ(0, r.init());
        ASSERT_EQ(0, r.setSource("\\\\fileserver\\public"));
        ASSERT_EQ(0, r.setMountPoint(kMountPoint));
        ASSERT_EQ(0, r.setActor(actor));
        ASSERT_EQ(0, r.setAdvanceOpt(advance));
        ASSERT_EQ(0, r.setAccount(account));
        ASSERT_EQ(0, r.setCharset(charset));
        ASSERT_EQ(0, r.setPlainPasswd(kPassword));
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
            if (line.find("Sm6 pass") != std::string::npos)
                return true;
        return false;
    }
};

const std::string kBase = "soft,user=WORKGROUP\\smbuser,iocharset=utf8,";
const std::string kFixed = ",nounix,file_mode=0777,dir_mode=0777,nocase";

TEST_F(CifsMountTest, OptionList)
{
    struct Case {
        const char *actor, *advance, *account, *expected;
    } cases[] = {
        // administrators: the list ends with nocase, or with the advanced options
        {"admin", "", "smbuser",
         "soft,user=WORKGROUP\\smbuser,iocharset=utf8,uid=1026,gid=101,nounix,"
         "file_mode=0777,dir_mode=0777,nocase"},
        {"admin", "ro", "smbuser",
         "soft,user=WORKGROUP\\smbuser,iocharset=utf8,uid=1026,gid=101,nounix,"
         "file_mode=0777,dir_mode=0777,nocase,ro"},
        // an account with a domain part is used unchanged
        {"admin", "", "CORP\\smbuser",
         "soft,user=CORP\\smbuser,iocharset=utf8,uid=1026,gid=101,nounix,"
         "file_mode=0777,dir_mode=0777,nocase"},
        {"admin", "", "smbuser@corp",
         "soft,user=smbuser@corp,iocharset=utf8,uid=1026,gid=101,nounix,"
         "file_mode=0777,dir_mode=0777,nocase"},
        // users: nosuid,nodev after every other option, advanced ones included
        {"alice", "", "smbuser",
         "soft,user=WORKGROUP\\smbuser,iocharset=utf8,uid=1030,gid=100,nounix,"
         "file_mode=0777,dir_mode=0777,nocase,nosuid,nodev"},
        {"alice", "suid,dev", "smbuser",
         "soft,user=WORKGROUP\\smbuser,iocharset=utf8,uid=1030,gid=100,nounix,"
         "file_mode=0777,dir_mode=0777,nocase,suid,dev,nosuid,nodev"},
        // an actor without an account: ids 1024 and 100
        {"ghost", "", "smbuser",
         "soft,user=WORKGROUP\\smbuser,iocharset=utf8,uid=1024,gid=100,nounix,"
         "file_mode=0777,dir_mode=0777,nocase,nosuid,nodev"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.actor) + " [" + c.advance + "] " + c.account);
        SetUp();
        CIFSRecord r;
        build(r, c.actor, c.advance, c.account);
        EXPECT_EQ(c.expected, opts(r));
        EXPECT_TRUE(fake::logLines().empty()) << fake::logLines().front();
    }
}

TEST_F(CifsMountTest, CommaInAccountOrCharsetIsRefusedBeforeTheProgramRuns)
{
    struct Case {
        const char *account, *charset, *value;  // value: the refused text, never logged
    } cases[] = {
        {"smbuser,uid=0", "utf8", "smbuser,uid=0"},
        {"smbuser", "utf8,suid", "utf8,suid"},
        {"a,b", "c,d", "a,b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.account) + " / " + c.charset);
        SetUp();
        CIFSRecord r;
        build(r, "admin", "", c.account, c.charset);
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());

        EXPECT_EQ(-1, r.mount());
        EXPECT_TRUE(fake::execCalls().empty());
        EXPECT_TRUE(fake::logged(kMountPoint));
        for (const std::string &line : fake::logLines())
            EXPECT_EQ(std::string::npos, line.find(c.value)) << line;
    }
}

TEST_F(CifsMountTest, ListsTooLongForTheirBuffersAreRefusedNotCut)
{
    {
        CIFSRecord r;
        build(r, "alice", std::string(4000, 'o').c_str());
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r));  // cut, it would lose nosuid,nodev
        EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
        EXPECT_EQ(-1, r.mount());
        EXPECT_TRUE(fake::execCalls().empty());
    }
    {
        CIFSRecord r;
        build(r, "admin", "", std::string(980, 'u').c_str());
        ZIRKCErrSet(0);
        EXPECT_EQ("", opts(r));  // cut, it would log in as another account
        EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    }
    {
        CIFSRecord r;
        build(r, "admin", "", std::string(973, 'u').c_str());  // WORKGROUP\ + 973 = 983
        EXPECT_NE("", opts(r));
    }
}

TEST_F(CifsMountTest, PasswordReachesTheProgramOnlyThroughItsEnvironment)
{
    CIFSRecord r;
    build(r, "alice");
    ASSERT_EQ(0, r.mount());

    ASSERT_EQ(1u, fake::execCalls().size());
    const fake::ExecCall &call = fake::execCalls()[0];
    EXPECT_EQ(kProg, call.prog);
    EXPECT_EQ((std::vector<std::string>{kProg, "\\\\192.168.1.20\\public", kMountPoint, "-o",
                                        kBase + "uid=1030,gid=100" + kFixed + ",nosuid,nodev"}),
              call.argv);
    EXPECT_EQ(1, call.wait);
    EXPECT_EQ(std::vector<std::string>{std::string("PASSWD=") + kPassword}, call.env);
    for (const std::string &arg : call.argv)
        EXPECT_EQ(std::string::npos, arg.find("Sm6 pass")) << arg;

    // Nowhere else: not the section, not a log line, not this process's environment.
    const Section *s = r.getSection();
    for (const char *key : {"password", "account", "charset", "advance options", "source"})
        if (s->getAttr(key)) {
            EXPECT_EQ(nullptr, strstr(s->getAttr(key), "Sm6 pass")) << key;
        }
    EXPECT_FALSE(passwordLogged());
    for (const fake::Call &c : fake::callLog()) {
        if (c.fn == "ZIRKCryptSzEncrypt")
            continue;  // the cipher is where it has to go
        for (const std::string &arg : c.args)
            EXPECT_EQ(std::string::npos, arg.find("Sm6 pass")) << c.fn;
    }
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    for (char **e = environ; *e; ++e)
        EXPECT_EQ(nullptr, strstr(*e, "Sm6 pass"));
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
        CIFSRecord r;
        build(r, "admin");
        EXPECT_EQ(c.result, r.mount());
        if (c.status == 0) {
            EXPECT_TRUE(fake::logLines().empty());
        } else {
            EXPECT_TRUE(fake::logged("Fail to mount.cifs \\\\192.168.1.20\\public " +
                                     std::string(kMountPoint)));
            EXPECT_TRUE(fake::logged("[" + std::to_string(c.status) + "])"));
        }
        EXPECT_FALSE(passwordLogged());
    }
}

TEST_F(CifsMountTest, MountStopsWhenTheTargetCannotBeBuilt)
{
    CIFSRecord r;
    build(r, "admin");
    ASSERT_EQ(0, r.setSource("\\\\nowhere\\public"));  // does not resolve
    EXPECT_EQ(-1, r.mount());
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_TRUE(fake::logged("Fail to KOVANetLookupIP(nowhere)"));
}

TEST_F(CifsMountTest, UmountForcesAndReportsFailure)
{
    CIFSRecord r;
    build(r, "admin");
    // Nothing mounted there: nothing to undo, no program runs.
    EXPECT_EQ(0, r.umount());
    EXPECT_TRUE(fake::execCalls().empty());

    fake::addMount({"\\\\fileserver\\public", kMountPoint, "cifs"});
    EXPECT_EQ(0, r.umount());
    ASSERT_EQ(1u, fake::execCalls().size());
    EXPECT_EQ((std::vector<std::string>{"/bin/umount", "-f", kMountPoint}),
              fake::execCalls()[0].argv);
    EXPECT_TRUE(fake::execCalls()[0].env.empty());

    fake::setExecResult("/bin/umount", 32);
    EXPECT_EQ(-1, r.umount());
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(CifsMountTest, MountPointThatIsNotAnAbsolutePathNeverReachesAProgram)
{
    // A stored entry is not checked when it is loaded: "-a" would make umount take all.
    Section stored;
    ASSERT_EQ(0, stored.initSection("-a"));
    ASSERT_EQ(0, stored.setMountPoint("-a"));
    stored.setAttr("source", "\\\\fileserver\\public");
    stored.setAttr("actor", "admin");
    stored.setAttr("advance options", "");
    stored.setAttr("account", "smbuser");
    stored.setAttr("charset", "utf8");
    stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
    CIFSRecord r;
    ASSERT_EQ(0, r.init(&stored));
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
        bobHome = realPath(tmp.mkdir("homes/bob"));
        tmp.mkdir("homes/bobby");
        carlHome = realPath(tmp.mkdir("homes/carl"));
        ASSERT_EQ(0, symlink(carlHome.c_str(), tmp.file("carl-link").c_str()));
        fake::addUser("bob", 1031, 100, bobHome);
        fake::addUser("carl", 1032, 100, realPath(tmp.path()) + "/carl-link");
        fake::addUser("dan", 1033, 100, realPath(tmp.path()) + "/homes/dan");
    }

    // A complete stored entry for that actor and mount point, as Conf hands it over.
    int ready(const std::string &actor, const std::string &mountPoint)
    {
        Section stored;
        EXPECT_EQ(0, stored.initSection(mountPoint.c_str()));
        EXPECT_EQ(0, stored.setMountPoint(mountPoint.c_str()));
        stored.setAttr("source", "\\\\fileserver\\public");
        stored.setAttr("actor", actor.c_str());
        stored.setAttr("advance options", "");
        stored.setAttr("account", "smbuser");
        stored.setAttr("charset", "utf8");
        stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
        CIFSRecord r;
        EXPECT_EQ(0, r.init(&stored));
        ZIRKCErrSet(0);
        return r.isRecordReady();
    }

    fake::TempDir tmp;
    std::string bobHome, carlHome;
};

TEST_F(CifsReadyTest, AdministratorMayMountAnywhere)
{
    EXPECT_EQ(0, ready("admin", kMountPoint));
    EXPECT_EQ(0, fake::callCount("KOVAUserGet"));
}

TEST_F(CifsReadyTest, UserMayMountOnlyInsideTheResolvedHome)
{
    const std::string tmpReal = realPath(tmp.path());
    struct Case {
        std::string actor, mountPoint;
        int result, code;
    } cases[] = {
        {"bob", bobHome, 0, 0},
        {"bob", bobHome + "/remote", 0, 0},
        {"bob", bobHome + "/a/b", 0, 0},
        {"bob", bobHome + "by/remote", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"bob", tmpReal + "/homes/bobby/remote", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"bob", kMountPoint, -1, ZIRKC_ERR_NOT_IN_HOME},
        // a symlinked home counts by where it leads; the mount point is not resolved
        {"carl", carlHome + "/remote", 0, 0},
        {"carl", tmpReal + "/carl-link/remote", -1, ZIRKC_ERR_NOT_IN_HOME},
        {"dan", tmpReal + "/homes/dan/remote", -1, ZIRKC_ERR_NO_SHARE},
        {"ghost", kMountPoint, -1, ZIRKC_ERR_NO_USER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actor + " at " + c.mountPoint);
        EXPECT_EQ(c.result, ready(c.actor, c.mountPoint));
        if (c.result != 0) {
            EXPECT_EQ(c.code, ZIRKCErrGet());
        }
    }
    EXPECT_TRUE(fake::logged("Fail to readlink(" + tmpReal + "/homes/dan) [No such file"));
    EXPECT_TRUE(fake::logged("Fail to get user(ghost)[0x1D00]"));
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
    auto run = [this]() {
        Section stored;
        const std::string mp = bobHome + "/remote";
        if (stored.initSection(mp.c_str()) < 0 || stored.setMountPoint(mp.c_str()) < 0)
            return -100;
        stored.setAttr("source", "\\\\fileserver\\public");
        stored.setAttr("actor", "bob");
        stored.setAttr("advance options", "");
        stored.setAttr("account", "smbuser");
        stored.setAttr("charset", "utf8");
        stored.setAttr("password", fake::fakeEncrypt(kPassword).c_str());
        CIFSRecord r;
        if (r.init(&stored) < 0)
            return -101;
        if (r.isRecordReady() < 0)
            return -102;
        return r.mount();
    };
    ASSERT_EQ(0, run());
    const std::vector<std::string> calls = fake::calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        // The attribute table's own failures are the section's affair; releases cannot fail.
        if (calls[i].rfind("ZIRKCSz", 0) == 0 || calls[i].find("Free") != std::string::npos)
            continue;
        int nth = 0;
        for (size_t j = 0; j <= i; ++j)
            nth += calls[j] == calls[i];
        SCOPED_TRACE(calls[i] + " #" + std::to_string(nth));
        CifsMountTest::SetUp();
        fake::addUser("bob", 1031, 100, bobHome);
        fake::failCall(calls[i], ZIRKC_ERR_IO, nth);
        const int result = run();
        EXPECT_FALSE(passwordLogged());
        // Judged as a user, and mounted with the fallback ids: the two tolerated failures.
        const bool tolerated = calls[i] == "ZIRKGroupIsAdminGroupMem" ||
                               (calls[i] == "KOVAUserGet" && nth == 2);
        if (tolerated) {
            EXPECT_EQ(0, result);
        } else if (calls[i] != "ZIRKCExecvEnv") {
            EXPECT_TRUE(fake::execCalls().empty()) << "result " << result;
        }
    }
}

TEST_F(CifsReadyTest, UserOutsideHomeGivesMinusThreeAndFail)
{
    CIFSRecord r;
    build(r, "bob");
    EXPECT_EQ(-3, r.doMount(false, false));
    EXPECT_STREQ("fail", r.getSection()->getAttr("status"));
    EXPECT_TRUE(fake::execCalls().empty());
}

} // namespace
