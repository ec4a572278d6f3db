// SPDX-License-Identifier: Apache-2.0
// Remote share mounts on the appliance sandbox: the real library and platform, the sandbox's
// SMB server "fileserver" and its mount.cifs double, which logs its argv, command line and
// environment. Every mount a test makes is removed again in TearDown.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "mount_conf.h"
#include "section.h"
#include "sandbox_support.h"
#include "zirkc_err.h"

extern char **environ;

namespace {

using namespace sandbox;

const char kSource[] = "\\\\fileserver\\public";
const char kAliceMp[] = "/volume1/homes/alice/remote";
const char kPhotoMp[] = "/volume1/photo/remote";
const uid_t kAliceUid = 1011;
const gid_t kAliceGid = 1011;
const char kEnvLog[] = "/var/log/kova/mount.cifs.env";
const char kKeyFile[] = "/usr/kova/etc/mount.key";
// Set for the child run that deciphers under a fresh key (see ForeignKeyChild).
const char kForeignConfVar[] = "KOVA_CIFS_FOREIGN_CONF";

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');)
        out.push_back(f);
    return out;
}

// "/proc/self/fd/N".
bool isPinnedPath(const std::string &path)
{
    const std::string prefix = "/proc/self/fd/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           path.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

class CifsSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("KOVA_SANDBOX"))
            GTEST_SKIP() << "runs only inside the appliance sandbox (tests/sandbox/sandbox-run)";
        for (const char *mp : {kAliceMp, kPhotoMp}) {
            if (mkdir(mp, 0755) != 0) {
                ASSERT_EQ(EEXIST, errno) << mp;
            }
        }
        // A user mounts only on a folder she may write, as a folder of her own is.
        ASSERT_EQ(0, chown(kAliceMp, kAliceUid, kAliceGid)) << strerror(errno);
        char tmpl[] = "/tmp/cifs-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }

    void TearDown() override
    {
        for (const char *mp : {kAliceMp, kPhotoMp}) {
            while (mounted(mp))
                if (umount2(mp, MNT_FORCE) != 0)
                    break;
            EXPECT_FALSE(mounted(mp)) << mp << " is still mounted";
        }
        if (!dir.empty()) {
            unlink((dir + "/mount.conf").c_str());
            rmdir(dir.c_str());
        }
    }

    // A new entry as the administration interface makes one.
    void build(CIFSRecord &r, const char *actor, const char *mountPoint, const char *password)
    {
        ASSERT_EQ(0, r.init());
        ASSERT_EQ(0, r.setSource(kSource)) << std::hex << ZIRKCErrGet();
        ASSERT_EQ(0, r.setMountPoint(mountPoint)) << std::hex << ZIRKCErrGet();
        ASSERT_EQ(0, r.setActor(actor));
        ASSERT_EQ(0, r.setAdvanceOpt(""));
        ASSERT_EQ(0, r.setAutoMnt(1));
        ASSERT_EQ(0, r.setAccount(kAccount));
        ASSERT_EQ(0, r.setCharset("utf8"));
        ASSERT_EQ(0, r.setPlainPasswd(password));
    }

    // A complete stored entry, as Conf hands it over: no setter has seen these values.
    static void fillStored(Section &stored, const char *actor, const char *mountPoint,
                           const char *advance, const char *source = kSource,
                           const char *account = kAccount)
    {
        CIFSRecord cipher; // enciphers the password under the sandbox's key
        ASSERT_EQ(0, cipher.init());
        ASSERT_EQ(0, cipher.setPlainPasswd(kPassword));
        ASSERT_EQ(0, stored.initSection(mountPoint));
        ASSERT_EQ(0, stored.setMountPoint(mountPoint));
        stored.setAttr("type", "cifs");
        stored.setAttr("source", source);
        stored.setAttr("actor", actor);
        stored.setAttr("advance options", advance);
        stored.setAttr("account", account);
        stored.setAttr("charset", "utf8");
        stored.setAttr("password", cipher.getSection()->getAttr("password"));
    }

    std::string dir;
};

TEST_F(CifsSandboxTest, UserMountsTheShareInsideHerHome)
{
    CIFSRecord r;
    build(r, "alice", kAliceMp, kPassword);
    ASSERT_EQ(0, r.doMount(true, false)) << std::hex << ZIRKCErrGet();
    EXPECT_STREQ("connected", r.getSection()->getAttr("status"));
    EXPECT_TRUE(mounted(kAliceMp));
    EXPECT_EQ(1, r.isMounted());

    // The mount program saw the resolved target and nosuid,nodev last.
    const std::vector<std::string> calls = lines(readFile(kCifsLog));
    ASSERT_FALSE(calls.empty());
    const std::vector<std::string> argv = fields(calls.back());
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ("\\\\127.0.0.2\\public", argv[1]);
    // The checked folder itself, through a descriptor left open to the program; the
    // kernel's table names the folder.
    EXPECT_TRUE(isPinnedPath(argv[2])) << argv[2];
    EXPECT_EQ("-o", argv[3]);
    const std::string opts = argv[4];
    EXPECT_EQ(0u, opts.find("soft,user=WORKGROUP\\smbuser,iocharset=utf8,")) << opts;
    const std::string tail = ",nosuid,nodev";
    EXPECT_EQ(opts.size() - tail.size(), opts.rfind(tail)) << opts;

    ASSERT_EQ(0, r.doUmount());
    EXPECT_STREQ("disconnected", r.getSection()->getAttr("status"));
    EXPECT_FALSE(mounted(kAliceMp));
}

TEST_F(CifsSandboxTest, WrongPasswordIsALoginFailure)
{
    CIFSRecord r;
    build(r, "alice", kAliceMp, "not the password");
    const size_t from = fileSize(kSyslog);
    EXPECT_EQ(-3, r.doMount(true, false));
    EXPECT_STREQ("fail", r.getSection()->getAttr("status"));
    EXPECT_FALSE(mounted(kAliceMp));
    EXPECT_TRUE(
        syslogHas(from, "Fail to mount.cifs \\\\127.0.0.2\\public " + std::string(kAliceMp)));
    // What the program said comes with the failure.
    EXPECT_TRUE(syslogHas(from, "mount.cifs: mount error(13)"));
    EXPECT_EQ(std::string::npos, readFile(kSyslog).find("not the password"));
}

// Every failure of the mount program names its cause, with a code of its own and the
// program's status and output, as the adapter over cifs-utils gives them on the real kernel
// and the sandbox's double stages them: a server that refuses the login, has no such share,
// refuses the user a share, does not speak the protocol asked for, refuses connections or
// never answers; and a version or a host name that is no such thing.
TEST_F(CifsSandboxTest, FailuresTellTheirCause)
{
    // Nothing listens on 127.0.0.4; 127.0.0.3 accepts connections and never answers.
    {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "127.0.0.3\tsilentserver\n127.0.0.4\trefusingserver\n";
    }
    const pid_t silent = startSilentListener("127.0.0.3");
    ASSERT_GT(silent, 0);
    struct Case {
        const char *source, *password, *advance;
        int result, code, status;
        const char *reason;
    } const cases[] = {
        {kSource, "not the password", "", -3, ZIRKC_ERR_LOGIN, 13,
         "the server refused the login of smbuser (mount error 13)"},
        {"\\\\fileserver\\nosuch", kPassword, "", -1, ZIRKC_ERR_MOUNT_FAIL, 33,
         "the server has no share nosuch (mount error 2)"},
        {"\\\\fileserver\\private", kPassword, "", -1, ZIRKC_ERR_MOUNT_FAIL, 34,
         "the server refused smbuser access to the share private (mount error 13)"},
        {kSource, kPassword, "vers=1.0", -1, ZIRKC_ERR_MOUNT_FAIL, 35,
         "the server does not speak the protocol asked for (mount error 95)"},
        {kSource, kPassword, "vers=9.9", 1, ZIRKC_ERR_MOUNT_FAIL, 22,
         "the protocol version 9.9 is not known (mount error 22)"},
        {"\\\\refusingserver\\public", kPassword, "", -4, ZIRKC_ERR_UNREACHABLE, 6,
         "the server refusingserver refuses connections (mount error 111)"},
        {"\\\\silentserver\\public", kPassword, "", -4, ZIRKC_ERR_UNREACHABLE, 6,
         "the server silentserver did not answer in time"},
        // The name is looked up before any program runs: that step's own code.
        {"\\\\nosuchhost\\public", kPassword, "", -1, ZIRKC_ERR_NOT_FOUND, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.advance);
        CIFSRecord r;
        ASSERT_EQ(0, r.init());
        ASSERT_EQ(0, r.setSource(c.source)) << std::hex << ZIRKCErrGet();
        ASSERT_EQ(0, r.setMountPoint(kPhotoMp)) << std::hex << ZIRKCErrGet();
        ASSERT_EQ(0, r.setActor("admin"));
        ASSERT_EQ(0, r.setAdvanceOpt(c.advance));
        ASSERT_EQ(0, r.setAccount(kAccount));
        ASSERT_EQ(0, r.setCharset("utf8"));
        ASSERT_EQ(0, r.setPlainPasswd(c.password));
        // A code an earlier step left must not come back.
        ZIRKCErrSet(ZIRKC_ERR_NO_SHARE);
        const auto start = std::chrono::steady_clock::now();
        const int result = r.doMount(true, false);
        EXPECT_EQ(c.result, result);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(c.code, ZIRKCErrGet()) << std::hex << ZIRKCErrGet();
        EXPECT_EQ(c.status, r.getProgramStatus());
        EXPECT_STREQ(c.reason, r.getProgramReason());
        EXPECT_EQ(std::string::npos, std::string(r.getProgramOutput()).find(c.password));
        EXPECT_FALSE(mounted(kPhotoMp));
        // For the record of what the program said, on this kernel.
        printf("case %s %s: result %d, code 0x%04X, status %d, %.1f s\n  reason: %s\n", c.source,
               c.advance, result, ZIRKCErrGet(), r.getProgramStatus(), took, r.getProgramReason());
        for (const std::string &line : lines(r.getProgramOutput()))
            printf("  output: %s\n", line.c_str());
    }
    kill(silent, SIGKILL);
    waitpid(silent, nullptr, 0);
}

// What an ordinary account could once hand the root-run mount program: options that read
// root's files, send the login elsewhere or give root-owned files, a source or account with
// the program's separators. Each is refused before the program runs, and nothing is mounted.
TEST_F(CifsSandboxTest, UserCannotSteerTheMountProgram)
{
    struct Case {
        const char *advance, *source, *account;
    } cases[] = {
        {"credentials=/etc/shadow", kSource, kAccount},
        {"ip=127.0.0.2", kSource, kAccount},
        {"uid=0,gid=0", kSource, kAccount},
        {"vers=3.0,setuids,suid,dev,exec", kSource, kAccount},
        {"noperm", kSource, kAccount},
        {"UID=0", kSource, kAccount},
        {"", "\\\\fileserver\\public,uid=0", kAccount},
        {"", kSource, "smbuser%Sm6 pass"},
        {"", kSource, "smbuser,uid=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.advance) + " " + c.source + " " + c.account);
        Section stored;
        fillStored(stored, "alice", kAliceMp, c.advance, c.source, c.account);
        CIFSRecord r;
        ASSERT_EQ(0, r.init(&stored));
        const size_t ran = fileSize(kCifsLog);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.doMount(true, false));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_STREQ("fail", r.getSection()->getAttr("status"));
        EXPECT_EQ(ran, fileSize(kCifsLog)) << "the mount program ran";
        EXPECT_FALSE(mounted(kAliceMp));
    }

    // The same options stay free for an administrator.
    Section stored;
    fillStored(stored, "admin", kPhotoMp, "vers=3.0,noserverino,uid=0");
    CIFSRecord admin;
    ASSERT_EQ(0, admin.init(&stored));
    ASSERT_EQ(0, admin.doMount(true, false)) << std::hex << ZIRKCErrGet();
    EXPECT_TRUE(mounted(kPhotoMp));
    ASSERT_EQ(0, admin.doUmount());
    EXPECT_FALSE(mounted(kPhotoMp));
}

// The setters refuse what they can tell already: the separators, and every spelling of the
// appliance itself that the resolver accepts (names compared as text).
TEST_F(CifsSandboxTest, SettersRefuseSeparatorsAndTheApplianceItself)
{
    CIFSRecord r;
    ASSERT_EQ(0, r.init());
    struct Case {
        const char *source;
        int code;
    } refused[] = {
        {"//fileserver/public/sub,uid=0,ip=127.0.0.2", ZIRKC_ERR_BAD_ARG},
        {"//127.2/public", ZIRKC_ERR_SELF_SOURCE},
        {"//2130706434/public", ZIRKC_ERR_SELF_SOURCE},
        {"//0x7f.1/public", ZIRKC_ERR_SELF_SOURCE},
        {"//::1/public", ZIRKC_ERR_SELF_SOURCE},
        {"//[::1]/public", ZIRKC_ERR_SELF_SOURCE},
        {"//::ffff:127.0.0.1/public", ZIRKC_ERR_SELF_SOURCE},
        {"//localhost./public", ZIRKC_ERR_SELF_SOURCE},
        {"//kova-sandbox./public", ZIRKC_ERR_SELF_SOURCE},
        {"//KOVA-SANDBOX.local./public", ZIRKC_ERR_SELF_SOURCE},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.source);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.setSource(c.source));
        EXPECT_EQ(c.code, ZIRKCErrGet());
    }
    for (const char *source :
         {"//fileserver/public", "//192.0.2.7/x", "//files.example/x", "//[2001:db8::1]/x"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(0, r.setSource(source)) << std::hex << ZIRKCErrGet();
    }
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, r.setAccount("smbuser%Sm6 pass"));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(nullptr, r.getAccount());
}

TEST_F(CifsSandboxTest, UnmountingAnEntryThatIsNotMountedWritesDisconnected)
{
    CIFSRecord r;
    build(r, "alice", kAliceMp, kPassword);
    ASSERT_FALSE(mounted(kAliceMp));
    EXPECT_EQ(0, r.doUmount());
    EXPECT_STREQ("disconnected", r.getSection()->getAttr("status"));
}

TEST_F(CifsSandboxTest, UserOutsideHerHomeIsRefused)
{
    CIFSRecord r;
    build(r, "alice", kPhotoMp, kPassword);
    EXPECT_EQ(-3, r.doMount(true, false));
    EXPECT_EQ(ZIRKC_ERR_NOT_IN_HOME, ZIRKCErrGet());
    EXPECT_STREQ("fail", r.getSection()->getAttr("status"));
    EXPECT_FALSE(mounted(kPhotoMp));
}

TEST_F(CifsSandboxTest, AdministratorMountsInAnySharedFolder)
{
    CIFSRecord r;
    build(r, "admin", kPhotoMp, kPassword);
    ASSERT_EQ(0, r.doMount(true, false)) << std::hex << ZIRKCErrGet();
    EXPECT_STREQ("connected", r.getSection()->getAttr("status"));
    EXPECT_TRUE(mounted(kPhotoMp));
    const std::vector<std::string> argv = fields(lines(readFile(kCifsLog)).back());
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(std::string::npos, argv[4].find("nosuid")) << argv[4];
    ASSERT_EQ(0, r.doUmount());
    EXPECT_FALSE(mounted(kPhotoMp));
}

TEST_F(CifsSandboxTest, SharedFolderExportedOverNfsIsRefused)
{
    if (mkdir("/volume1/nfsshare/remote", 0777) != 0) {
        ASSERT_EQ(EEXIST, errno);
    }
    CIFSRecord r;
    ASSERT_EQ(0, r.init());
    EXPECT_EQ(-1, r.setMountPoint("/volume1/nfsshare/remote"));
    EXPECT_EQ(ZIRKC_ERR_NFS_EXPORTED, ZIRKCErrGet());
    EXPECT_STREQ("/volume1/nfsshare/remote", r.getMountPoint());
    rmdir("/volume1/nfsshare/remote");
}

TEST_F(CifsSandboxTest, PlainPasswordGoesOnlyToTheMountProgramsEnvironment)
{
    const std::string conf = dir + "/mount.conf";
    {
        CIFSRecord r;
        build(r, "alice", kAliceMp, kPassword);
        ASSERT_EQ(0, r.doMount(true, false)) << std::hex << ZIRKCErrGet();

        Conf c;
        ASSERT_EQ(0, c.init(conf.c_str()));
        ASSERT_EQ(0, c.addSection(&r));
        ASSERT_EQ(0, c.dumpToFile(conf.c_str()));
        ASSERT_EQ(0, r.doUmount());
    }
    {
        CIFSRecord wrong; // a failed login logs a line of its own
        build(wrong, "alice", kAliceMp, kPassword);
        ASSERT_EQ(0, wrong.setAccount("nobody"));
        EXPECT_NE(0, wrong.doMount(true, false));
    }

    // argv of every run, as the program itself saw it
    for (const std::string &line : lines(readFile(kCifsLog)))
        EXPECT_EQ(std::string::npos, line.find("pass,word")) << line;
    // command line and environment: the password only as the value of PASSWD
    int passwdSeen = 0;
    for (const std::string &line : lines(readFile(kEnvLog))) {
        for (const std::string &f : fields(line)) {
            if (f == std::string("PASSWD=") + kPassword)
                ++passwdSeen;
            else
                EXPECT_EQ(std::string::npos, f.find("pass,word")) << f;
        }
    }
    EXPECT_GE(passwdSeen, 1);
    // the system log
    EXPECT_TRUE(syslogHas(0, "Fail to mount.cifs"));
    EXPECT_EQ(std::string::npos, readFile(kSyslog).find("pass,word"));
    // this process
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    for (char **e = environ; *e; ++e)
        EXPECT_EQ(nullptr, strstr(*e, "pass,word")) << *e;
    // the saved configuration holds the enciphered form, which deciphers back
    const std::string bytes = readFile(conf);
    EXPECT_NE(std::string::npos, bytes.find(kAliceMp));
    EXPECT_EQ(std::string::npos, bytes.find("pass,word"));
    EXPECT_EQ(std::string::npos, bytes.find("Sm6 pass"));
    Conf loaded;
    ASSERT_EQ(0, loaded.init(conf.c_str()));
    const Section *s = loaded.getSection(kAliceMp);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, s->getAttr("password"));
    CIFSRecord again;
    ASSERT_EQ(0, again.init(s));
    EXPECT_STREQ(kPassword, again.getPlainPasswd());
}

// Saves an entry for alice into dir/mount.conf and returns its section's password text.
std::string saveEntry(const std::string &conf)
{
    CIFSRecord r;
    EXPECT_EQ(0, r.init());
    EXPECT_EQ(0, r.setSource(kSource));
    EXPECT_EQ(0, r.setMountPoint(kAliceMp));
    r.setActor("alice");
    r.setAdvanceOpt("");
    r.setAccount(kAccount);
    r.setCharset("utf8");
    EXPECT_EQ(0, r.setPlainPasswd(kPassword));
    Conf c;
    EXPECT_EQ(0, c.init(conf.c_str()));
    EXPECT_EQ(0, c.addSection(&r));
    EXPECT_EQ(0, c.dumpToFile(conf.c_str()));
    return r.getSection()->getAttr("password");
}

TEST_F(CifsSandboxTest, ChangedPasswordTextFailsInit)
{
    const std::string conf = dir + "/mount.conf";
    const std::string enc = saveEntry(conf);
    ASSERT_FALSE(enc.empty());

    Conf loaded;
    ASSERT_EQ(0, loaded.init(conf.c_str()));
    Section *s = loaded.getSection(kAliceMp);
    ASSERT_NE(nullptr, s);
    std::string changed = enc;
    const size_t mid = changed.size() / 2;
    changed[mid] = changed[mid] == 'A' ? 'B' : 'A';
    ASSERT_EQ(0, s->setAttr("password", changed.c_str()));
    CIFSRecord r;
    EXPECT_EQ(-1, r.init(s));
}

// Runs this test program again, alone on the ForeignKeyChild test, with the variable set.
int runChild(const std::string &conf)
{
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        envStore.push_back(*e);
    envStore.push_back(std::string(kForeignConfVar) + "=" + conf);
    std::vector<char *> envp;
    for (std::string &s : envStore)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=CifsSandboxTest.ForeignKeyChild";
    char *argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CifsSandboxTest, PasswordMadeUnderAnotherKeyFailsInit)
{
    if (getenv(kForeignConfVar))
        GTEST_SKIP() << "the child run only deciphers";
    const std::string conf = dir + "/mount.conf";
    ASSERT_FALSE(saveEntry(conf).empty());

    // The key in force is set aside; a new process makes a new one on first use.
    const std::string saved = std::string(kKeyFile) + ".orig";
    ASSERT_EQ(0, rename(kKeyFile, saved.c_str())) << strerror(errno);
    const int child = runChild(conf);
    unlink(kKeyFile);
    ASSERT_EQ(0, rename(saved.c_str(), kKeyFile)) << strerror(errno);
    EXPECT_EQ(0, child) << "the child found the entry decipherable under a new key";

    // Back under the original key the entry deciphers again.
    Conf loaded;
    ASSERT_EQ(0, loaded.init(conf.c_str()));
    CIFSRecord r;
    ASSERT_NE(nullptr, loaded.getSection(kAliceMp));
    EXPECT_EQ(0, r.init(loaded.getSection(kAliceMp)));
}

TEST_F(CifsSandboxTest, ForeignKeyChild)
{
    const char *conf = getenv(kForeignConfVar);
    if (!conf)
        GTEST_SKIP() << "run by PasswordMadeUnderAnotherKeyFailsInit only";
    Conf loaded;
    ASSERT_EQ(0, loaded.init(conf));
    const Section *s = loaded.getSection(kAliceMp);
    ASSERT_NE(nullptr, s);
    CIFSRecord r;
    EXPECT_EQ(-1, r.init(s));
    EXPECT_STREQ("", r.getPlainPasswd());
}

} // namespace
