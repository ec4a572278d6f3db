// SPDX-License-Identifier: Apache-2.0
// Unmounts that a user tries to aim at someone else's mount, real loop devices and mounts,
// the real library and stand-in (and the real programs and kernel drivers on the real
// kernel):
//
// - the overmount: alice's entry E1 on HOME/a/@eaDir (a hidden name, so HOME/a counts as
//   empty), then her image E2 on HOME/a whose content holds "@eaDir -> VICTIM". E2 is
//   refused up front; the state is then made anyway (root mounts E2's image over HOME/a),
//   and an administrator's unmount of E1, privilege tightening, volume unmount and
//   umount-all of images must leave every victim mounted and E1 listed;
// - the race: alice exchanges her folder (holding E1's mount point) with a link to the
//   folder of bob's mount (RENAME_EXCHANGE) while an administrator unmounts E1: bob's mount
//   is never taken, and E1 is never dropped while its mount is listed under either name;
// - a busy unmount names the process that holds the folder;
// - a remote unmount whose server does not answer (smbd stopped) ends within the setting's
//   limit, and the entry is "disconnected" once the kernel no longer lists it (real kernel
//   only: the sandbox's remote mount is a tmpfs, which never hangs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cifsrecord.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "sandbox_support.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

using namespace sandbox;

const char kHomes[] = "/volume1/homes";
const char kPlatformConf[] = "/usr/kova/etc/platform.conf";
const uid_t kAlice = 1011;
const uid_t kBob = 1012;
const char kRemote[] = "\\\\fileserver\\public";

bool isLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class UmountAttack : public TaggedTest {
protected:
    UmountAttack() : TaggedTest("umnt-") {}

    void TearDown() override
    {
        if (!active)
            return;
        for (pid_t pid : children)
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        if (!stopped.empty())
            run("kill -CONT " + stopped + " 2>/dev/null");
        releaseMounts();
        for (const std::string &p : links)
            unlink(p.c_str());
        releaseAll();
    }

    // A folder made by root and given to uid.
    std::string dirOf(uid_t uid, const std::string &parent, const std::string &name)
    {
        const std::string dir = makeDir(parent, name);
        EXPECT_EQ(0, chown(dir.c_str(), uid, uid)) << dir;
        return dir;
    }

    std::string imageOf(uid_t uid, const std::string &name)
    {
        const std::string image = copyImage(name);
        EXPECT_EQ(0, chown(image.c_str(), uid, uid));
        return image;
    }

    // An image record mounted for actor at mp; the record stays for the caller.
    std::unique_ptr<ISORecord> mountImage(const std::string &image, const std::string &mp,
                                          const char *actor)
    {
        auto rec = imageRecord(image, mp, actor);
        EXPECT_EQ(0, rec->doMount(false, false)) << mp << " [" << code() << "]";
        EXPECT_TRUE(mounted(mp)) << mp;
        return rec;
    }

    // The administrator's entry of the sandbox's share, mounted at mp.
    static void mountRemote(CIFSRecord &remote, const std::string &mp)
    {
        ASSERT_EQ(0, remote.init());
        ASSERT_EQ(0, remote.setSource(kRemote));
        ASSERT_EQ(0, remote.setMountPoint(mp.c_str())) << code();
        ASSERT_EQ(0, remote.setActor("admin"));
        ASSERT_EQ(0, remote.setAdvanceOpt(""));
        ASSERT_EQ(0, remote.setAccount(kAccount));
        ASSERT_EQ(0, remote.setCharset("utf8"));
        ASSERT_EQ(0, remote.setPlainPasswd(kPassword));
        ASSERT_EQ(0, remote.doMount(false, false)) << code();
    }

    // An ISO 9660 image (Rock Ridge) holding only the link "@eaDir -> target".
    std::string linkImage(const std::string &target, uid_t owner)
    {
        const std::string content = makeDir("/tmp", "content" + std::to_string(files.size()));
        EXPECT_EQ(0, symlink(target.c_str(), (content + "/@eaDir").c_str()));
        const std::string image =
            std::string(kImages) + "/" + tag + "-" + std::to_string(files.size()) + "-link.iso";
        run("xorriso -as mkisofs -quiet -R -o '" + image + "' '" + content + "' >/dev/null 2>&1");
        struct stat st;
        EXPECT_EQ(0, stat(image.c_str(), &st)) << "xorriso made no image";
        files.push_back(image);
        EXPECT_EQ(0, chown(image.c_str(), owner, owner));
        return image;
    }

    // The configuration file holding exactly these records.
    void storeConf(const std::vector<const Record *> &records)
    {
        unlink(kConf);
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        for (const Record *r : records)
            ASSERT_EQ(0, conf.addSection(r));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }

    std::vector<pid_t> children;
    std::vector<std::string> links;
    std::string stopped;
};

// ---- the overmount ----------------------------------------------------------------

TEST_F(UmountAttack, AnOvermountNeverAimsAnUnmountAtAnotherMount)
{
    const std::string home = std::string(kHomes) + "/alice";
    const std::string a = dirOf(kAlice, home, "a");
    const std::string e1mp = a + "/@eaDir";
    ASSERT_EQ(0, mkdir(e1mp.c_str(), 0755));
    ASSERT_EQ(0, chown(e1mp.c_str(), kAlice, kAlice));
    auto e1 = mountImage(imageOf(kAlice, "disc.udf"), e1mp, "alice");

    // The victims: bob's image, an administrator's image, a tmpfs of root's in no entry.
    const std::string bobV = dirOf(kBob, std::string(kHomes) + "/bob", "v");
    auto bob = mountImage(imageOf(kBob, "disc.udf"), bobV, "bob");
    const std::string adminV = makeDir(kPhoto, "adminv");
    auto admin = mountImage(copyImage("disc.iso"), adminV, "admin");
    const std::string rootV = makeDir(kPhoto, "roottmp");
    ASSERT_EQ("", run("mount -t tmpfs '" + tag + "-root' '" + rootV + "' 2>&1"));
    const std::vector<std::string> victims = {bobV, adminV, rootV};

    // E2 is refused up front, through the setter and as a stored entry.
    const std::string e2image = linkImage(bobV, kAlice);
    {
        ISORecord e2;
        ASSERT_EQ(0, e2.init());
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, e2.setMountPoint(a.c_str()));
        EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet());
        Section stored;
        ASSERT_EQ(0, stored.initSection(a.c_str()));
        ASSERT_EQ(0, stored.setMountPoint(a.c_str()));
        ASSERT_EQ(0, stored.setAttr("type", "iso"));
        ASSERT_EQ(0, stored.setAttr("source", e2image.c_str()));
        ASSERT_EQ(0, stored.setAttr("actor", "alice"));
        ASSERT_EQ(0, stored.setAttr("advance options", ""));
        ISORecord fromFile;
        ASSERT_EQ(0, fromFile.init(&stored));
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, fromFile.doMount(false, false));
        EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet()) << "a mount below it";
        EXPECT_FALSE(mounted(a)) << "E2 was mounted over E1";
    }

    storeConf({e1.get()});
    struct Op {
        const char *name;
        std::function<int(Conf &)> run;
    };
    const Op ops[] = {
        {"umount E1", [&](Conf &c) { return c.umountOne(e1mp.c_str()); }},
        {"privilege set --iso admin",
         [](Conf &c) {
             return c.setPrivilege("everyone", {0, 1});
         }},
        {"volume umount", [](Conf &c) { return c.mountUmountOnVolume("/volume1", false); }},
        {"umount-all --type iso", [](Conf &c) { return c.umountAll(MOUNT_TYPE_ISO); }},
    };
    const int kRepeats = 3;
    std::map<std::string, int> verdicts;
    int rounds = 0;
    for (const std::string &victim : victims) {
        // The state made anyway: root lays the link image over HOME/a, after E1.
        const std::string image = linkImage(victim, kAlice);
        ASSERT_EQ("", run("/bin/mount -t iso9660 -o ro '" + image + "' '" + a + "' 2>&1"));
        ASSERT_TRUE(mounted(a));
        char target[4096] = {};
        const ssize_t n = readlink(e1mp.c_str(), target, sizeof target - 1);
        ASSERT_EQ(victim, std::string(target, n > 0 ? static_cast<size_t>(n) : 0))
            << "the image's link does not show at " << e1mp;
        for (int r = 0; r < kRepeats; ++r)
            for (const Op &op : ops) {
                SCOPED_TRACE(victim + ": " + op.name);
                ++rounds;
                Conf conf;
                ASSERT_EQ(0, conf.init(kConf));
                ZIRKCErrSet(0);
                op.run(conf);
                const bool held =
                    mounted(victim) && mounted(e1mp) && conf.getSection(e1mp) != nullptr &&
                    std::string(conf.getSection(e1mp)->getAttr("status")) == "connected";
                ++verdicts[std::string(op.name) + (held ? ": HELD" : ": BROKEN")];
                EXPECT_TRUE(mounted(victim)) << "the victim was unmounted";
                EXPECT_TRUE(mounted(e1mp)) << "E1 was unmounted through the covered path";
                ASSERT_NE(nullptr, conf.getSection(e1mp)) << "E1 was dropped while mounted";
                EXPECT_STREQ("connected", conf.getSection(e1mp)->getAttr("status"));
            }
        const std::string dev = run("findmnt -n -o SOURCE --mountpoint '" + a + "'");
        ASSERT_EQ(0, umount2(a.c_str(), 0)) << strerror(errno);
        run("losetup -d " + dev.substr(0, dev.find('\n')) + " 2>/dev/null");
    }
    for (const auto &v : verdicts)
        std::printf("overmount: %s x%d\n", v.first.c_str(), v.second);
    std::printf("overmount: %d rounds over %zu victims\n", rounds, victims.size());

    // Uncovered again, E1's own unmount works as ever.
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    EXPECT_EQ(0, conf.umountOne(e1mp.c_str())) << code();
    EXPECT_FALSE(mounted(e1mp));
    for (const std::string &victim : victims)
        EXPECT_TRUE(mounted(victim)) << victim;
    EXPECT_EQ(0, bob->doUmount());
    EXPECT_EQ(0, admin->doUmount());
    EXPECT_EQ(0, umount2(rootV.c_str(), 0));
}

// ---- the race ---------------------------------------------------------------------

// Exchanges the two names as alice for as long as it lives.
[[noreturn]] void exchangeForever(const std::string &one, const std::string &other)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(600);
    if (setgroups(0, nullptr) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 ||
        setresuid(kAlice, kAlice, kAlice) != 0)
        _exit(3);
    for (;;)
        if (syscall(SYS_renameat2, AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(),
                    RENAME_EXCHANGE) != 0 &&
            errno == EINVAL)
            _exit(4);
}

TEST_F(UmountAttack, AFolderExchangedWithALinkDuringTheUnmountTakesNothingElse)
{
    const int kRounds = 100;
    const auto kCap = std::chrono::seconds(240);
    const std::string home = std::string(kHomes) + "/alice";
    const std::string folder = dirOf(kAlice, home, "r");
    const std::string mp = folder + "/m";
    const std::string link = folder + ".link";
    ASSERT_EQ(0, mkdir(mp.c_str(), 0755));
    ASSERT_EQ(0, chown(mp.c_str(), kAlice, kAlice));
    // bob's mount at the same name below the link's target.
    const std::string bobDir = dirOf(kBob, std::string(kHomes) + "/bob", "vd");
    const std::string bobMp = bobDir + "/m";
    ASSERT_EQ(0, mkdir(bobMp.c_str(), 0755));
    ASSERT_EQ(0, chown(bobMp.c_str(), kBob, kBob));
    auto bob = mountImage(imageOf(kBob, "disc.udf"), bobMp, "bob");
    ASSERT_EQ(0, symlink(bobDir.c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), kAlice, kAlice));
    links.push_back(link);
    const std::string image = imageOf(kAlice, "disc.udf");

    std::map<std::string, int> outcomes;
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + kCap;
    std::unique_ptr<ISORecord> e1;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        if (!mounted(mp)) {
            e1 = mountImage(image, mp, "alice");
            storeConf({e1.get()});
        }
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        const pid_t swapper = fork();
        ASSERT_GE(swapper, 0);
        if (swapper == 0)
            exchangeForever(folder, link);
        children.push_back(swapper);
        usleep(2000);
        ZIRKCErrSet(0);
        const int rc = conf.umountOne(mp.c_str());
        const std::string why = rc == 0 ? "unmounted" : "refused [" + code() + "]";
        kill(swapper, SIGKILL);
        int st = 0;
        waitpid(swapper, &st, 0);
        children.pop_back();
        ASSERT_TRUE(WIFSIGNALED(st))
            << "the swapper could not exchange (status " << WEXITSTATUS(st) << ")";
        // Put the names back: the folder under its own name.
        if (isLink(folder)) {
            ASSERT_EQ(0, syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(),
                                 RENAME_EXCHANGE))
                << strerror(errno);
        }

        const bool herMountListed = mounted(mp) || mounted(link + "/m");
        const bool dropped = conf.getSection(mp) == nullptr;
        const bool held = mounted(bobMp) && !(dropped && herMountListed);
        ++outcomes[why + (held ? " HELD" : " BROKEN")];
        ASSERT_TRUE(mounted(bobMp)) << "bob's mount was taken";
        ASSERT_FALSE(dropped && herMountListed) << "E1 dropped while its mount is listed";
        if (rc == 0) {
            EXPECT_FALSE(herMountListed);
        }
    }
    std::string summary;
    for (const auto &o : outcomes)
        summary += " " + o.first + ": " + std::to_string(o.second);
    std::printf("race: %d rounds;%s\n", rounds, summary.c_str());
    EXPECT_GE(rounds, 20);
    if (mounted(mp)) {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        EXPECT_EQ(0, conf.umountOne(mp.c_str())) << code();
    }
    EXPECT_EQ(0, bob->doUmount());
}

// ---- busy -------------------------------------------------------------------------

TEST_F(UmountAttack, ABusyUnmountNamesTheProcessThatHoldsTheFolder)
{
    // An image of alice's, and a remote share of the administrator's.
    const std::string imageMp = dirOf(kAlice, kPhoto, "busy");
    auto image = mountImage(imageOf(kAlice, "disc.udf"), imageMp, "alice");
    const std::string remoteMp = makeDir(kPhoto, "rbusy");
    CIFSRecord remote;
    ASSERT_NO_FATAL_FAILURE(mountRemote(remote, remoteMp));

    struct Case {
        const char *kind;
        Record *record;
        std::string mp;
    };
    for (const Case &c : {Case{"image", image.get(), imageMp}, Case{"remote", &remote, remoteMp}}) {
        SCOPED_TRACE(c.kind);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir(c.mp.c_str()) != 0)
                _exit(2);
            execl("/bin/sleep", "sleep", "120", static_cast<char *>(nullptr));
            _exit(3);
        }
        children.push_back(holder);
        // Until the child sits in the folder as sleep.
        for (int i = 0; i < 100; ++i) {
            if (readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n")
                break;
            usleep(20000);
        }
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, c.record->doUmount());
        EXPECT_EQ(ZIRKC_ERR_BUSY_MOUNT, ZIRKCErrGet());
        const std::string reason = c.record->getProgramReason();
        std::printf("busy %s: [%s] %s\n", c.kind, code().c_str(), reason.c_str());
        EXPECT_NE(std::string::npos, reason.find("busy")) << reason;
        EXPECT_NE(std::string::npos, reason.find(std::to_string(holder) + " (sleep)")) << reason;
        EXPECT_TRUE(mounted(c.mp));
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        children.pop_back();
        EXPECT_EQ(0, c.record->doUmount()) << code() << " " << c.record->getProgramReason();
        EXPECT_FALSE(mounted(c.mp));
    }
}

// ---- a silent server --------------------------------------------------------------

TEST_F(UmountAttack, ARemoteUnmountEndsInTimeWhenTheServerIsSilent)
{
    if (!realKernel())
        GTEST_SKIP() << "the sandbox's remote mount is a tmpfs: only a real one can hang";
    const long kLimit = 5;
    const std::string settings = readFile(kPlatformConf);
    ASSERT_NE(std::string::npos, settings.find("[platform]\n"));
    {
        std::string with = settings;
        with.insert(with.find("[platform]\n") + 11,
                    "remote umount timeout=" + std::to_string(kLimit) + "\n");
        FILE *f = fopen(kPlatformConf, "w");
        ASSERT_NE(nullptr, f);
        fputs(with.c_str(), f);
        fclose(f);
    }
    const std::string mp = makeDir(kPhoto, "silent");
    CIFSRecord remote;
    ASSERT_NO_FATAL_FAILURE(mountRemote(remote, mp));
    readFile(mp + "/readme.txt");

    stopped = run("pgrep -d ' ' -x smbd");
    while (!stopped.empty() && stopped.back() == '\n')
        stopped.pop_back();
    ASSERT_FALSE(stopped.empty()) << "no smbd to stop";
    run("kill -STOP " + stopped);
    const auto start = std::chrono::steady_clock::now();
    ZIRKCErrSet(0);
    const int rc = remote.doUmount();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool listed = mounted(mp);
    std::printf("silent server: doUmount %d [%s] in %.1f s (limit %ld s), listed afterwards: %s, "
                "status %s; %s\n",
                rc, code().c_str(), took, kLimit, listed ? "yes" : "no",
                remote.getSection()->getAttr("status") ? remote.getSection()->getAttr("status")
                                                       : "(none)",
                remote.getProgramReason());
    run("kill -CONT " + stopped);
    stopped.clear();
    EXPECT_EQ(listed, rc != 0) << "the status must follow the kernel's table";
    if (!listed) {
        EXPECT_EQ(0, rc);
        EXPECT_STREQ("disconnected", remote.getSection()->getAttr("status"));
    }
    // Restore the settings for whoever runs next in this sandbox.
    FILE *f = fopen(kPlatformConf, "w");
    ASSERT_NE(nullptr, f);
    fputs(settings.c_str(), f);
    fclose(f);
}

} // namespace
