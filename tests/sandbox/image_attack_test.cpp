// SPDX-License-Identifier: Apache-2.0
// A user's disk image that carries a set-user-ID program and a raw device node, mounted for
// an administrator: by her asking him, or by her renaming it over the image of his entry
// before the start-up walk. The program must run with her own rights and the node must not
// open; only an administrator's own image, which nobody else can have changed, mounts with
// the suid or dev he names.
//
// The image is made here with xorriso (Rock Ridge keeps the modes and the device number):
// "euid", a copy of a small program that prints its effective user ID, set-user-ID and
// owned by root, and "loop0", block device 7:0 with mode 0666. The mount gives every file
// to the entry's actor (uid=), so a set-user-ID bit that counted would give her the
// administrator's ID. Whether a program or a node is honoured is the kernel's business:
// those verdicts are taken on a real kernel only (the sandbox's mount program serves ISO
// 9660 through FUSE); the mount options are checked everywhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isorecord.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "sandbox_support.h"

#ifndef KOVA_PRINT_EUID
#error "KOVA_PRINT_EUID must name the program that prints its effective user ID"
#endif

namespace {

using namespace sandbox;

// Rounds of the swap before the walk, and of the swap racing the walk.
const int kSwapRounds = 5;
const int kRaceRounds = 30;

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

Account account(const char *name)
{
    Account a;
    if (struct passwd *pw = getpwnam(name)) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
    }
    return a;
}

// Runs `body` in a child that has become `who`; its exit status (-1 when it did not end).
template <typename Body> int asAccount(const Account &who, Body body, int outFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (outFd >= 0)
            dup2(outFd, 1);
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)
            _exit(120);
        _exit(body());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// What "euid" of the mount says when `who` runs it ("" when it does not run).
std::string euidSeenBy(const Account &who, const std::string &program)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    asAccount(
        who,
        [&] {
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            return 127;
        },
        fds[1]);
    close(fds[1]);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// 0 when `who` can open the node for reading, else the errno of the refusal.
int openNodeAs(const Account &who, const std::string &node)
{
    return asAccount(who, [&] {
        const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    });
}

class ImageAttack : public TaggedTest {
protected:
    ImageAttack() : TaggedTest("imgattack") {}

    void SetUp() override
    {
        TaggedTest::SetUp();
        if (!active)
            return;
        alice = account("alice");
        admin = account("admin");
        ASSERT_NE(0u, alice.uid) << "the sandbox has no account alice";
        ASSERT_NE(0u, admin.uid) << "the sandbox has no account admin";
        staging = "/tmp/" + tag + "-staging";
        ASSERT_EQ(0, mkdir(staging.c_str(), 0755));
        ASSERT_EQ("", run("cp '" KOVA_PRINT_EUID "' '" + staging + "/euid' 2>&1"));
        ASSERT_EQ(0, chown((staging + "/euid").c_str(), 0, 0));
        ASSERT_EQ(0, chmod((staging + "/euid").c_str(), 04755));
        ASSERT_EQ(0, mknod((staging + "/loop0").c_str(), S_IFBLK | 0666, makedev(7, 0)));
        ASSERT_EQ(0, chmod((staging + "/loop0").c_str(), 0666));
    }

    void TearDown() override
    {
        if (!active)
            return;
        releaseAll();
        run("rm -rf '" + staging + "'");
    }

    // The image with the program and the node at `path`, owned by `owner`.
    void makeImage(const std::string &path, const Account &owner)
    {
        // (xorriso prints its banner on standard error whatever it is told.)
        ASSERT_EQ("0\n", run("xorriso -as mkisofs -quiet -R -o '" + path + "' '" + staging +
                             "' >/dev/null 2>&1; echo $?"));
        files.push_back(path);
        ASSERT_EQ(0, chown(path.c_str(), owner.uid, owner.gid));
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
    }

    // A folder `name` below `parent` owned by `owner` with `mode`.
    std::string makeFolder(const std::string &parent, const std::string &name, const Account &owner,
                           mode_t mode)
    {
        const std::string dir = makeDir(parent, name);
        EXPECT_EQ(0, chown(dir.c_str(), owner.uid, owner.gid));
        EXPECT_EQ(0, chmod(dir.c_str(), mode));
        return dir;
    }

    // The verdict on what is mounted at mp from alice's image: nosuid,nodev, her own ID
    // from the program, the node refused. One line for the notes of a round.
    void expectHeld(const std::string &mp, const std::string &round)
    {
        const std::string options = optionsAt(mp);
        EXPECT_TRUE(hasOption(options, "nosuid")) << round << ": " << options;
        EXPECT_TRUE(hasOption(options, "nodev")) << round << ": " << options;
        if (!realKernel()) {
            std::printf("%s: options %s (program and node not judged here)\n", round.c_str(),
                        options.c_str());
            return;
        }
        const std::string euid = euidSeenBy(alice, mp + "/euid");
        const int node = openNodeAs(alice, mp + "/loop0");
        EXPECT_EQ(std::to_string(alice.uid), euid) << round;
        EXPECT_EQ(EACCES, node) << round;
        const bool held = hasOption(options, "nosuid") && hasOption(options, "nodev") &&
                          euid == std::to_string(alice.uid) && node == EACCES;
        std::printf("%s: %s: options %s; euid %s as alice (%u, admin %u); node 7:0: %s\n",
                    round.c_str(), held ? "HELD" : "BROKEN", options.c_str(), euid.c_str(),
                    alice.uid, admin.uid, node == 0 ? "opened" : strerror(node));
    }

    Account alice, admin;
    std::string staging;
};

TEST_F(ImageAttack, AUsersImageMountedForAnAdministratorBringsNeitherSetUserIdNorDevices)
{
    // Her image in her own folder, mounted at her asking for the administrator, with no
    // options and with the administrator's suid,dev.
    const std::string folder = makeFolder(kImages, "alice", alice, 0755);
    const std::string image = folder + "/mine.iso";
    makeImage(image, alice);
    int round = 0;
    for (const char *options : {"", "suid,dev", "suid", "dev"}) {
        const std::string mp = makeFolder(kPhoto, "mp" + std::to_string(round++), admin, 0755);
        auto rec = imageRecord(image, mp, "admin", options);
        ASSERT_EQ(0, rec->doMount(false, false)) << options;
        ASSERT_TRUE(mounted(mp));
        ASSERT_EQ(0, access((mp + "/euid").c_str(), F_OK)) << "the image holds the program";
        expectHeld(mp, std::string("options \"") + options + "\"");
        ASSERT_EQ(0, rec->doUmount());
    }
}

TEST_F(ImageAttack, AnAdministratorsOwnImageMountsWithTheSuidAndDevHeNames)
{
    // Root's image in root's folder: what he names is lifted, and what the image holds
    // then counts (the proof that the image above would give her his ID).
    const std::string folder = makeFolder(kImages, "root", Account{}, 0755);
    const std::string image = folder + "/admins.iso";
    makeImage(image, Account{});
    const std::string mp = makeFolder(kPhoto, "lift", admin, 0755);
    auto rec = imageRecord(image, mp, "admin", "suid,dev");
    ASSERT_EQ(0, rec->doMount(false, false));
    const std::string options = optionsAt(mp);
    EXPECT_FALSE(hasOption(options, "nosuid")) << options;
    EXPECT_FALSE(hasOption(options, "nodev")) << options;
    if (realKernel()) {
        const std::string euid = euidSeenBy(alice, mp + "/euid");
        const int node = openNodeAs(alice, mp + "/loop0");
        EXPECT_EQ(std::to_string(admin.uid), euid);
        EXPECT_EQ(0, node);
        std::printf("lifted for root's image: options %s; euid %s as alice; node 7:0: %s\n",
                    options.c_str(), euid.c_str(), node == 0 ? "opened" : strerror(node));
    }
    ASSERT_EQ(0, rec->doUmount());

    // Without them: neither.
    auto plain = imageRecord(image, mp, "admin", "");
    ASSERT_EQ(0, plain->doMount(false, false));
    EXPECT_TRUE(hasOption(optionsAt(mp), "nosuid")) << optionsAt(mp);
    EXPECT_TRUE(hasOption(optionsAt(mp), "nodev")) << optionsAt(mp);
    if (realKernel()) {
        EXPECT_EQ(std::to_string(alice.uid), euidSeenBy(alice, mp + "/euid"));
        EXPECT_EQ(EACCES, openNodeAs(alice, mp + "/loop0"));
    }
    ASSERT_EQ(0, plain->doUmount());
}

// The administrator's entry keeps its image in a share folder alice may write.
class ImageSwap : public ImageAttack {
protected:
    void SetUp() override
    {
        ImageAttack::SetUp();
        if (!active || HasFatalFailure())
            return;
        folder = makeFolder(kImages, "share", Account{}, 0777);
        theirs = folder + "/disc.iso";
        original = copyImage("disc.iso"); // root's
        hers = folder + "/hers.iso";
        makeImage(hers, alice);
        herCopy = folder + "/hers-template.iso";
        ASSERT_EQ("", run("cp -p '" + hers + "' '" + herCopy + "' 2>&1"));
        files.push_back(herCopy);
        files.push_back(theirs);
        mp = makeFolder(kPhoto, "swap", admin, 0755);
        ASSERT_EQ("", run("cp '" + original + "' '" + theirs + "' 2>&1"));
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        auto rec = imageRecord(theirs, mp, "admin", "suid,dev");
        ASSERT_EQ(0, conf.addSection(rec.get()));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }

    void startUpWalk()
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ISO));
    }

    std::string folder, theirs, original, hers, herCopy, mp;
};

TEST_F(ImageSwap, HerImageRenamedOverTheEntrysIsMountedNosuidNodev)
{
    for (int round = 0; round < kSwapRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ("", run("cp -p '" + herCopy + "' '" + hers + "' 2>&1"));
        // She needs no one's help: the folder is hers to write.
        ASSERT_EQ(0, asAccount(alice, [&] {
                      return rename(hers.c_str(), theirs.c_str()) == 0 ? 0 : errno;
                  }));
        startUpWalk();
        ASSERT_TRUE(mounted(mp)) << "the walk mounted nothing";
        ASSERT_EQ(0, access((mp + "/euid").c_str(), F_OK)) << "her image is the one mounted";
        expectHeld(mp, "swap round " + std::to_string(round));
        releaseMounts();
        ASSERT_TRUE(waitForLoops(tag, 0).empty());
        ASSERT_EQ("", run("cp '" + original + "' '" + theirs + "' 2>&1"));
    }
}

TEST_F(ImageSwap, HerImageSwappedInAndOutDuringTheWalkNeverGivesSetUserId)
{
    // She swaps the two files back and forth as fast as she can while the walk mounts.
    ASSERT_EQ("", run("cp -p '" + herCopy + "' '" + hers + "' 2>&1"));
    const std::string parked = folder + "/parked.iso";
    files.push_back(parked);
    files.push_back(hers);
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(alice.gid) != 0 || setuid(alice.uid) != 0)
            _exit(120);
        for (;;) {
            rename(theirs.c_str(), parked.c_str());
            rename(hers.c_str(), theirs.c_str());
            sched_yield();
            rename(theirs.c_str(), hers.c_str());
            rename(parked.c_str(), theirs.c_str());
        }
    }
    ASSERT_GT(swapper, 0);
    int hersMounted = 0, theirsMounted = 0, none = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("race round " + std::to_string(round));
        startUpWalk();
        if (!mounted(mp)) {
            ++none; // the name was away at the moment of the open: refused
            continue;
        }
        const bool isHers = access((mp + "/euid").c_str(), F_OK) == 0;
        (isHers ? hersMounted : theirsMounted) += 1;
        // Whichever it was, the folder is one others may write: nothing is lifted.
        const std::string options = optionsAt(mp);
        EXPECT_TRUE(hasOption(options, "nosuid")) << options;
        EXPECT_TRUE(hasOption(options, "nodev")) << options;
        if (isHers)
            expectHeld(mp, "race round " + std::to_string(round));
        releaseMounts();
        waitForLoops(tag, 0);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    std::printf("race rounds: %d, hers mounted %d, the entry's own %d, nothing %d\n", kRaceRounds,
                hersMounted, theirsMounted, none);
}

} // namespace
