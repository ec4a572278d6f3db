// SPDX-License-Identifier: Apache-2.0
// Disk images mounted for real inside the appliance sandbox: the real library, the real
// platform stand-in, real loop devices, the sandbox's mount program for iso9660 and udf.
//
// Every test works on copies of the sandbox's images whose names carry a tag of this run,
// so the loop devices it attaches are told apart from those of other sandboxes (loop
// devices are not namespaced). The fixture's TearDown unmounts, detaches and removes
// whatever a test left behind, also when it failed half-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "isorecord.h"
#include "mount_conf.h"
#include "section.h"
#include "kova_platform.h"
#include "sandbox_support.h"

namespace {

using namespace sandbox;

// Names the instances of a table of cases after their "name" field.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

// Set in a child started to hold the configuration lock (see main below).
const char kHoldLockEnv[] = "KOVA_ISO_TEST_HOLD_LOCK";
// Set in a child started to mount one image ("image\tmount point\tactor"; see main below).
const char kMountEnv[] = "KOVA_ISO_TEST_MOUNT";
// Set in a child started to ask whether the image limit is reached (see main below).
const char kLimitEnv[] = "KOVA_ISO_TEST_LIMIT";

class SandboxISO : public TaggedTest {
protected:
    SandboxISO() : TaggedTest("isotest") {}

    void SetUp() override
    {
        TaggedTest::SetUp();
        if (!active)
            return;
        struct passwd *pw = getpwnam("alice");
        ASSERT_NE(nullptr, pw) << "the sandbox has no account alice";
        aliceUid = pw->pw_uid;
        aliceGid = pw->pw_gid;
    }

    void TearDown() override
    {
        if (active)
            releaseAll();
    }

    // An empty folder of the photo share owned by the actor.
    std::string makeMountPoint(const std::string &name)
    {
        const std::string dir = makeDir(kPhoto, name);
        EXPECT_EQ(0, chown(dir.c_str(), aliceUid, aliceGid));
        return dir;
    }

    static std::vector<std::string> mountLogSince(size_t from)
    {
        return linesSince(kMountLog, from);
    }

    static std::string getProgramReasonOf(const ISORecord &rec)
    {
        return std::string("[") + rec.getProgramReason() + "]";
    }

    static std::string status(const ISORecord &rec)
    {
        const char *s = rec.getSection()->getAttr("status");
        return s ? s : "(none)";
    }

    std::string optionWord(const char *fsType) const
    {
        std::string w =
            "ro,utf8,uid=" + std::to_string(aliceUid) + ",gid=" + std::to_string(aliceGid);
        if (std::string(fsType) == "iso9660")
            w += ",check=relaxed";
        return w + ",nosuid,nodev";
    }

    // The mount program's log holds the argument vectors only where the sandbox's double
    // stands at /bin/mount; on a real kernel the real program keeps no log.
    static bool mountProgramLogs() { return readFile("/bin/mount").compare(0, 2, "#!") == 0; }

    // A logged run of the mount program: the device and the pinned folder as its last two
    // words, "-c" first, and the given option word and type.
    static void expectMountRun(const std::string &line, const std::string &options,
                               const char *fsType, const std::string &dev)
    {
        const std::string head = "/bin/mount\t-c\t-o\t" + options + "\t-t\t" + fsType + "\t";
        EXPECT_EQ(0u, line.rfind(head, 0)) << line;
        const std::string rest = line.size() > head.size() ? line.substr(head.size()) : "";
        const size_t tab = rest.find('\t');
        ASSERT_NE(std::string::npos, tab) << line;
        if (!dev.empty()) {
            EXPECT_EQ(dev, rest.substr(0, tab));
        } else {
            EXPECT_EQ(0u, rest.rfind("/dev/loop", 0)) << line;
        }
        EXPECT_EQ(0, rest.compare(tab + 1, 14, "/proc/self/fd/")) << line;
    }

    // Mounts alice's image at mp: mounted as UDF on the first try (with `hello` in its
    // hello.txt, when given), and unmounted again.
    void expectMountedAsUdfAtOnce(const std::string &image, const std::string &mp,
                                  const char *hello = nullptr)
    {
        const size_t logFrom = readFile(kMountLog).size();
        auto rec = imageRecord(image, mp);
        ASSERT_EQ(0, rec->doMount(false, false)) << getProgramReasonOf(*rec);
        const std::vector<Mount> at = mountsAt(mp);
        ASSERT_EQ(1u, at.size());
        if (hello != nullptr) {
            EXPECT_EQ(hello, readFile(mp + "/hello.txt"));
        }
        if (mountProgramLogs()) {
            const std::vector<std::string> calls = mountLogSince(logFrom);
            ASSERT_EQ(1u, calls.size());
            expectMountRun(calls[0], optionWord("udf"), "udf", at[0].dev);
        }
        if (realKernel()) {
            EXPECT_EQ("udf", at[0].type);
        }
        ASSERT_EQ(0, rec->doUmount());
    }

    // The kernel's log as dmesg prints it ("" where it may not be read).
    static std::string kernelLog() { return run("dmesg 2>/dev/null"); }

    uid_t aliceUid = 0;
    gid_t aliceGid = 0;
};

TEST_F(SandboxISO, Iso9660ImageIsMountedAsIso9660AloneAndUnmountedWithItsLoopDevice)
{
    const std::string image = copyImage("disc.iso");
    const std::string mp = makeMountPoint("disc");
    const size_t logFrom = readFile(kMountLog).size();
    const size_t kernelFrom = kernelLog().size();
    auto rec = imageRecord(image, mp);

    const time_t before = time(nullptr);
    ASSERT_EQ(0, rec->doMount(true, false));
    EXPECT_EQ("connected", status(*rec));
    EXPECT_GE(rec->getSection()->getDate(), static_cast<long>(before));

    // The kernel lists a loop device there, backed by the image.
    const std::vector<Mount> at = mountsAt(mp);
    ASSERT_EQ(1u, at.size());
    const std::string dev = at[0].dev;
    EXPECT_EQ(0u, dev.rfind("/dev/loop", 0)) << dev;
    EXPECT_TRUE(hasOption(optionsAt(mp), "nosuid")) << optionsAt(mp);
    EXPECT_TRUE(hasOption(optionsAt(mp), "nodev")) << optionsAt(mp);

    // Its descriptors say ISO 9660: tried as that alone, on the device the library bound
    // and on the pinned folder. The real kernel saw no UDF attempt: nothing in its log.
    if (mountProgramLogs()) {
        const std::vector<std::string> calls = mountLogSince(logFrom);
        ASSERT_EQ(1u, calls.size());
        expectMountRun(calls[0], optionWord("iso9660"), "iso9660", dev);
    }
    if (realKernel()) {
        EXPECT_EQ(at[0].type, "iso9660");
        const std::string said = kernelLog().substr(kernelFrom);
        EXPECT_EQ(std::string::npos, said.find("UDF-fs")) << said;
        std::printf("kernel log of the ISO 9660 mount:\n%s", said.c_str());
    }

    // The image's files at the mount point, owned by the actor.
    EXPECT_EQ("hello from iso\n", readFile(mp + "/hello.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((mp + "/hello.txt").c_str(), &st));
    EXPECT_EQ(aliceUid, st.st_uid);
    EXPECT_EQ(aliceGid, st.st_gid);
    ASSERT_EQ(0, stat((mp + "/docs").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    char found[4096];
    ASSERT_EQ(1, ISORecord::getDev(mp.c_str(), found, sizeof found));
    EXPECT_EQ(dev, found);
    struct loop_info64 info = {};
    EXPECT_EQ(1, rec->query_loop(dev.c_str(), &info));
    EXPECT_NE(nullptr, strstr(reinterpret_cast<const char *>(info.lo_file_name), tag.c_str()));
    EXPECT_EQ(0, strncmp(reinterpret_cast<const char *>(info.lo_file_name), "kovamount:", 10));
    EXPECT_NE(0u, info.lo_flags & LO_FLAGS_READ_ONLY);
    EXPECT_NE(0u, info.lo_flags & LO_FLAGS_AUTOCLEAR);
    EXPECT_EQ(1u, loopsWith(tag).size());
    EXPECT_EQ(1, rec->isMounted());

    // A second doMount of a mounted entry runs nothing.
    const size_t logMid = readFile(kMountLog).size();
    EXPECT_EQ(0, rec->doMount(true, false));
    EXPECT_TRUE(mountLogSince(logMid).empty());

    ASSERT_EQ(0, rec->doUmount());
    EXPECT_EQ("disconnected", status(*rec));
    EXPECT_TRUE(mountsAt(mp).empty());
    EXPECT_TRUE(waitForLoops(tag, 0).empty()) << "the loop device was not released";
    EXPECT_EQ(0, rec->isMounted());

    // Unmounting again finds nothing and succeeds.
    EXPECT_EQ(0, rec->doUmount());
}

TEST_F(SandboxISO, UdfImageIsMountedOnTheFirstTry)
{
    const std::string image = copyImage("disc.udf");
    const std::string mp = makeMountPoint("udf");
    const size_t logFrom = readFile(kMountLog).size();
    auto rec = imageRecord(image, mp);

    ASSERT_EQ(0, rec->doMount(false, false));
    EXPECT_EQ("connected", status(*rec));
    EXPECT_EQ(nullptr, rec->getSection()->getAttr("date")); // not asked for

    EXPECT_EQ("hello from udf\n", readFile(mp + "/hello.txt"));
    const std::vector<Mount> at = mountsAt(mp);
    ASSERT_EQ(1u, at.size());
    EXPECT_EQ(0u, at[0].dev.rfind("/dev/loop", 0)) << at[0].dev;
    if (mountProgramLogs()) {
        const std::vector<std::string> calls = mountLogSince(logFrom);
        ASSERT_EQ(1u, calls.size());
        expectMountRun(calls[0], optionWord("udf"), "udf", at[0].dev);
    }

    ASSERT_EQ(0, rec->doUmount());
    EXPECT_TRUE(mountsAt(mp).empty());
    EXPECT_TRUE(waitForLoops(tag, 0).empty());
}

TEST_F(SandboxISO, AdministratorMountCarriesNosuidNodevToo)
{
    struct passwd *pw = getpwnam("admin");
    ASSERT_NE(nullptr, pw);
    const std::string image = copyImage("disc.udf");
    const std::string mp = makeMountPoint("admin");
    const size_t logFrom = readFile(kMountLog).size();
    auto rec = imageRecord(image, mp, "admin");
    ASSERT_EQ(0, rec->doMount(false, false));
    EXPECT_TRUE(hasOption(optionsAt(mp), "nosuid")) << optionsAt(mp);
    EXPECT_TRUE(hasOption(optionsAt(mp), "nodev")) << optionsAt(mp);
    if (mountProgramLogs()) {
        const std::vector<std::string> calls = mountLogSince(logFrom);
        ASSERT_EQ(1u, calls.size());
        expectMountRun(calls[0],
                       "ro,utf8,uid=" + std::to_string(pw->pw_uid) +
                           ",gid=" + std::to_string(pw->pw_gid) + ",nosuid,nodev",
                       "udf", "");
    }
    ASSERT_EQ(0, rec->doUmount());
}

// A bridge image (ISO 9660 descriptors, then a UDF recognition sequence): mounted as UDF,
// on the first try.
TEST_F(SandboxISO, BridgeImageIsMountedAsUdf)
{
    const std::string image = copyImage("disc.udf");
    const std::string iso = std::string(kImages) + "/disc.iso";
    // The UDF image keeps its sequence in sectors 16-18 and nothing in 19-23: the ISO 9660
    // primary descriptor and set end go first, the sequence after them.
    const std::string moved = run("dd if='" + image + "' of='" + image +
                                  ".seq' bs=2048 skip=16 count=3 2>/dev/null && "
                                  "dd if='" +
                                  image + ".seq' of='" + image +
                                  "' bs=2048 seek=18 conv=notrunc 2>/dev/null && "
                                  "dd if='" +
                                  iso + "' of='" + image +
                                  "' bs=2048 skip=16 seek=16 count=2 conv=notrunc 2>/dev/null "
                                  "&& echo ok; rm -f '" +
                                  image + ".seq'");
    ASSERT_EQ("ok\n", moved);
    ASSERT_EQ("CD001", readFile(image).substr(32769, 5));
    expectMountedAsUdfAtOnce(image, makeMountPoint("bridge"), "hello from udf\n");
}

// What mkudffs makes besides the sandbox's image: blocks of 4096 bytes (the recognition
// sequence one head per block), UDF 1.50 ("NSR02"), 2048-byte blocks. Each is read as UDF
// and mounted as UDF on the first try.
struct UdfVariant {
    const char *name;
    const char *mkudffsArgs;
};

class SandboxUdfVariant : public SandboxISO, public ::testing::WithParamInterface<UdfVariant> {};

TEST_P(SandboxUdfVariant, IsMountedAsUdf)
{
    const UdfVariant &c = GetParam();
    const std::string image = std::string(kImages) + "/" + tag + "-" + c.name + ".udf";
    files.push_back(image);
    ASSERT_EQ("0\n", run("truncate -s 4M '" + image + "' && mkudffs " + c.mkudffsArgs + " '" +
                         image + "' >/dev/null 2>&1; echo $?"));
    ASSERT_EQ(0, chown(image.c_str(), aliceUid, aliceGid));
    expectMountedAsUdfAtOnce(image, makeMountPoint(c.name));
}

INSTANTIATE_TEST_SUITE_P(Mkudffs, SandboxUdfVariant,
                         ::testing::Values(UdfVariant{"Blocks4096", "--blocksize=4096"},
                                           UdfVariant{"Udf150", "--udfrev=0x0150"},
                                           UdfVariant{"Blocks2048", "--blocksize=2048"}),
                         caseName<UdfVariant>);

// ---- the limit of 16 mounted images ------------------------------------------------

class SandboxISOLimit : public SandboxISO {
protected:
    // Mounts n images, stores their entries and saves the configuration file.
    void mountAndSave(int n)
    {
        const std::string image = copyImage("disc.udf");
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        for (int i = 0; i < n; ++i) {
            auto rec = imageRecord(image, makeMountPoint("lim" + std::to_string(i)));
            ASSERT_EQ(0, rec->doMount(true, false)) << i;
            ASSERT_EQ(0, conf.addSection(rec.get()));
        }
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
};

TEST_F(SandboxISOLimit, SeventeenthImageIsRefused)
{
    mountAndSave(15);
    const std::string image = copyImage("disc.udf");

    // The 16th is still allowed.
    auto sixteenth = imageRecord(image, makeMountPoint("lim15"));
    EXPECT_EQ(0, sixteenth->isReachLimit());
    ASSERT_EQ(0, sixteenth->doMount(true, false));
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        ASSERT_EQ(0, conf.addSection(sixteenth.get()));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    EXPECT_EQ(16, sixteenth->getCurrTypeCount());

    const std::set<std::string> loops = loopsWith(tag);
    EXPECT_EQ(16u, loops.size());
    const size_t logFrom = readFile(kMountLog).size();
    const std::string mp = makeMountPoint("lim16");
    auto seventeenth = imageRecord(image, mp);
    EXPECT_EQ(-2, seventeenth->doMount(true, false));
    EXPECT_EQ("fail_reach_limit", status(*seventeenth));
    EXPECT_TRUE(mountLogSince(logFrom).empty());
    EXPECT_TRUE(mountsAt(mp).empty());
    EXPECT_EQ(loops, loopsWith(tag));
}

// Takes the configuration lock in a process of its own, holds it until killed.
class LockHolder {
public:
    LockHolder()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // A fresh program image: nothing of this process's lock state is shared.
            close(fds[0]);
            dup2(fds[1], 3);
            setenv(kHoldLockEnv, "3", 1);
            execl("/proc/self/exe", "iso_test", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c = 0;
        held = pid > 0 && read(fds[0], &c, 1) == 1 && c == 'L';
        close(fds[0]);
    }
    ~LockHolder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool held = false;

private:
    pid_t pid = -1;
};

TEST_F(SandboxISOLimit, LockHeldElsewhereRefusesAsBusy)
{
    mountAndSave(1);
    const std::string image = copyImage("disc.udf");
    const std::string mp = makeMountPoint("busy");
    auto rec = imageRecord(image, mp);
    {
        LockHolder holder;
        ASSERT_TRUE(holder.held) << "the child could not take the configuration lock";
        const size_t logFrom = readFile(kSyslog).size();
        const size_t mountFrom = readFile(kMountLog).size();
        EXPECT_EQ(1, rec->isReachLimit());
        EXPECT_TRUE(syslogHas(logFrom, "isorecord.cpp:"));
        EXPECT_TRUE(syslogHas(logFrom, "System busy"));
        EXPECT_EQ(-1, rec->getCurrTypeCount());
        EXPECT_EQ(-2, rec->doMount(true, false));
        EXPECT_EQ("fail_reach_limit", status(*rec));
        EXPECT_TRUE(mountLogSince(mountFrom).empty());
        EXPECT_TRUE(mountsAt(mp).empty());
    }
    // Released by the holder's end, the lock is ours again and the image mounts.
    EXPECT_EQ(1, rec->getCurrTypeCount());
    EXPECT_EQ(0, rec->doMount(true, false));
    EXPECT_EQ("connected", status(*rec));
    EXPECT_EQ(0, rec->doUmount());
}

// Starts this program again as a child of its own that mounts one image when the gate
// opens (a fresh process: nothing of this one's lock state is shared).
class MountChild {
public:
    MountChild(const std::string &image, const std::string &mp, const char *actor, int gate)
    {
        pid = fork();
        if (pid == 0) {
            dup2(gate, 3);
            const std::string job = image + "\t" + mp + "\t" + actor;
            setenv(kMountEnv, job.c_str(), 1);
            execl("/proc/self/exe", "iso_test", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // The child's doMount result (-128 when it did not end normally).
    int result()
    {
        int st = 0;
        if (pid <= 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
            return -128;
        pid = -1;
        return -WEXITSTATUS(st);
    }
    ~MountChild()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    pid_t pid = -1;
};

TEST_F(SandboxISOLimit, SimultaneousRequestsNeverPassTheLimit)
{
    mountAndSave(14);
    const std::string image = copyImage("disc.udf");
    std::vector<std::string> mps;
    for (int i = 0; i < 8; ++i)
        mps.push_back(makeMountPoint("race" + std::to_string(i)));
    const size_t loopsBefore = loopsWith(tag).size();
    ASSERT_EQ(14u, loopsBefore);

    // Eight processes wait at one gate and start together; none saves its entry.
    int gate[2];
    ASSERT_EQ(0, pipe2(gate, O_CLOEXEC)); // the children keep only their copy on 3

    std::vector<std::unique_ptr<MountChild>> children;
    for (const std::string &mp : mps)
        children.push_back(std::make_unique<MountChild>(image, mp, "alice", gate[0]));
    close(gate[0]);
    close(gate[1]); // opens the gate: every child reads the end of the pipe
    int mounted = 0, limited = 0;
    for (auto &child : children) {
        const int rc = child->result();
        if (rc == 0)
            ++mounted;
        else if (rc == -2)
            ++limited;
        else
            ADD_FAILURE() << "a request ended with " << rc;
    }
    EXPECT_EQ(2, mounted);
    EXPECT_EQ(6, limited);
    size_t listed = 0;
    for (const std::string &mp : mps)
        listed += mountsAt(mp).size();
    EXPECT_EQ(2u, listed);
    // The refused requests bound nothing that stayed.
    EXPECT_EQ(16u, waitForLoops(tag, 16).size());
}

TEST_F(SandboxISO, SimultaneousRequestsForOneEntryMountItOnce)
{
    const std::string image = copyImage("disc.udf");
    const std::string mp = makeMountPoint("once");
    int gate[2];
    ASSERT_EQ(0, pipe2(gate, O_CLOEXEC));
    std::vector<std::unique_ptr<MountChild>> children;
    for (int i = 0; i < 4; ++i)
        children.push_back(std::make_unique<MountChild>(image, mp, "alice", gate[0]));
    close(gate[0]);
    close(gate[1]);
    // One mounts it; the others find it mounted once they may look.
    for (auto &child : children)
        EXPECT_EQ(0, child->result());
    EXPECT_EQ(1u, mountsAt(mp).size());
    EXPECT_EQ(1u, loopsWith(tag).size());
}

TEST_F(SandboxISOLimit, TheFreeDeviceQueryStartsNoShell)
{
    if (run("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    mountAndSave(1);
    const std::string trace = "/tmp/" + tag + ".trace";
    files.push_back(trace);
    // The limit test in a child of its own, every program it starts recorded.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string program(self, static_cast<size_t>(n));
    const std::string out = run("KOVA_ISO_TEST_LIMIT=1 strace -f -qq -e trace=execve -o '" + trace +
                                "' '" + program + "' 2>&1; echo \"rc=$?\"");
    ASSERT_NE(std::string::npos, out.find("rc=0")) << out;
    std::vector<std::string> programs;
    for (const std::string &l : lines(readFile(trace))) {
        const size_t at = l.find("execve(\"");
        if (at == std::string::npos || l.find("= -1") != std::string::npos)
            continue;
        const size_t from = at + 8;
        programs.push_back(l.substr(from, l.find('"', from) - from));
    }
    ASSERT_FALSE(programs.empty()) << readFile(trace);
    EXPECT_EQ(program, programs.front());
    programs.erase(programs.begin());
    EXPECT_EQ(std::vector<std::string>{"/sbin/losetup"}, programs) << readFile(trace);
}

// ---- an ordinary user's images and folders -----------------------------------------

TEST_F(SandboxISO, AUserMountsHerOwnImageWithoutSetUserIdsOrDevices)
{
    const std::string image = copyImage("disc.iso");
    ASSERT_EQ(0, chown(image.c_str(), aliceUid, aliceGid));
    ASSERT_EQ(0, chmod(image.c_str(), 0600));
    const std::string mp = makeMountPoint("own");
    auto rec = imageRecord(image, mp);
    ASSERT_EQ(0, rec->doMount(false, false));
    const std::string options = optionsAt(mp);
    EXPECT_TRUE(hasOption(options, "nosuid")) << options;
    EXPECT_TRUE(hasOption(options, "nodev")) << options;
    EXPECT_TRUE(hasOption(options, "ro")) << options;
    EXPECT_EQ("hello from iso\n", readFile(mp + "/hello.txt"));
    ASSERT_EQ(0, rec->doUmount());
}

struct RefusedForAlice {
    const char *name;
    // Makes the case: the image path to mount (and may change the mount point).
    std::string (*prepare)(SandboxISO &, const std::string &image, const std::string &mp);
};

class SandboxISORefused : public SandboxISO, public ::testing::WithParamInterface<RefusedForAlice> {
public:
    std::string link(const std::string &to)
    {
        const std::string path = std::string(kImages) + "/" + tag + "-link.iso";
        EXPECT_EQ(0, symlink(to.c_str(), path.c_str()));
        files.push_back(path);
        return path;
    }
};

TEST_P(SandboxISORefused, NothingIsMountedOrBound)
{
    const RefusedForAlice &c = GetParam();
    const std::string mp = makeMountPoint("refused");
    const std::string image = c.prepare(*this, copyImage("disc.iso"), mp);
    auto rec = imageRecord(image, mp);
    const std::string mountsAtStart = readFile("/proc/mounts");
    const size_t logFrom = readFile(kSyslog).size();
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, rec->doMount(true, false));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ("fail", status(*rec));
    EXPECT_TRUE(syslogHas(logFrom, "may not")) << readFile(kSyslog).substr(logFrom);
    EXPECT_EQ(mountsAtStart, readFile("/proc/mounts"));
    EXPECT_TRUE(loopsWith(tag).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxISORefused,
    ::testing::Values(
        // Bob's image, readable by bob alone.
        RefusedForAlice{"AnotherUsersImage",
                        [](SandboxISO &, const std::string &image, const std::string &) {
                            struct passwd *bob = getpwnam("bob");
                            EXPECT_NE(nullptr, bob);
                            EXPECT_EQ(0, chown(image.c_str(), bob ? bob->pw_uid : 0,
                                               bob ? bob->pw_gid : 0));
                            EXPECT_EQ(0, chmod(image.c_str(), 0600));
                            return image;
                        }},
        // A link of her own to it.
        RefusedForAlice{"HerLinkToAnotherUsersImage",
                        [](SandboxISO &self, const std::string &image, const std::string &) {
                            EXPECT_EQ(0, chmod(image.c_str(), 0600));
                            return static_cast<SandboxISORefused &>(self).link(image);
                        }},
        // A folder that root owns, in a share she may write.
        RefusedForAlice{"AFolderSheMayNotWrite",
                        [](SandboxISO &, const std::string &image, const std::string &mp) {
                            EXPECT_EQ(0, chown(mp.c_str(), 0, 0));
                            EXPECT_EQ(0, chmod(mp.c_str(), 0755));
                            return image;
                        }}),
    caseName<RefusedForAlice>);

TEST_F(SandboxISO, OneImageMountedTwiceShowsEachMountsOwner)
{
    struct passwd *bob = getpwnam("bob");
    ASSERT_NE(nullptr, bob);
    const uid_t bobUid = bob->pw_uid;
    const gid_t bobGid = bob->pw_gid;
    const std::string image = copyImage("disc.iso");
    const std::string forAlice = makeMountPoint("alice");
    const std::string forBob = makeMountPoint("bob");
    ASSERT_EQ(0, chown(forBob.c_str(), bobUid, bobGid));
    auto first = imageRecord(image, forAlice, "alice");
    auto second = imageRecord(image, forBob, "bob");
    ASSERT_EQ(0, first->doMount(false, false));
    ASSERT_EQ(0, second->doMount(false, false));

    struct stat a, b;
    ASSERT_EQ(0, stat((forAlice + "/hello.txt").c_str(), &a));
    ASSERT_EQ(0, stat((forBob + "/hello.txt").c_str(), &b));
    EXPECT_EQ(aliceUid, a.st_uid);
    EXPECT_EQ(aliceGid, a.st_gid);
    EXPECT_EQ(bobUid, b.st_uid);
    EXPECT_EQ(bobGid, b.st_gid);
    // A device of its own for each.
    ASSERT_EQ(1u, mountsAt(forAlice).size());
    ASSERT_EQ(1u, mountsAt(forBob).size());
    EXPECT_NE(mountsAt(forAlice)[0].dev, mountsAt(forBob)[0].dev);
    EXPECT_EQ(2u, loopsWith(tag).size());

    ASSERT_EQ(0, first->doUmount());
    EXPECT_EQ("hello from iso\n", readFile(forBob + "/hello.txt"));
    ASSERT_EQ(0, second->doUmount());
    EXPECT_TRUE(waitForLoops(tag, 0).empty());
}

// ---- bad input ---------------------------------------------------------------------

struct BadInput {
    const char *name;
    // Prepares the case; returns the image path, and may fill the mount point folder.
    std::string (*prepare)(SandboxISO &, const std::string &image, const std::string &mp);
    int result;
    const char *syslogText; // a text of the log line, or null
    size_t mountRuns;       // how often the mount program runs
    int code;               // the code the failure leaves
};

class SandboxISOBad : public SandboxISO, public ::testing::WithParamInterface<BadInput> {
public:
    std::string copy(const std::string &name) { return copyImage(name); }
};

TEST_P(SandboxISOBad, IsRefusedAndLeavesNothingBehind)
{
    const BadInput &c = GetParam();
    const std::string mp = makeMountPoint("bad");
    const std::string image = c.prepare(*this, copyImage("disc.iso"), mp);
    auto rec = imageRecord(image, mp);

    const std::string mountsAtStart = readFile("/proc/mounts");
    const std::set<std::string> loopsAtStart = loopsWith(tag);
    const size_t logFrom = readFile(kSyslog).size();
    const size_t mountFrom = readFile(kMountLog).size();

    const size_t kernelFrom = kernelLog().size();
    ZIRKCErrSet(ZIRKC_ERR_NO_SHARE); // left by an earlier step that went well
    EXPECT_EQ(c.result, rec->doMount(true, false));
    EXPECT_EQ(c.code, ZIRKCErrGet());
    EXPECT_EQ("fail", status(*rec));
    EXPECT_EQ(nullptr, rec->getSection()->getAttr("date"));
    if (c.syslogText) {
        EXPECT_TRUE(syslogHas(logFrom, c.syslogText)) << readFile(kSyslog).substr(logFrom);
    }
    if (mountProgramLogs()) {
        EXPECT_EQ(c.mountRuns, mountLogSince(mountFrom).size());
    }
    if (realKernel() && c.mountRuns == 0) {
        // No loop device was bound ("loopN: detected capacity change from 0 to ..."), and
        // no file system was tried.
        const std::string said = kernelLog().substr(kernelFrom);
        EXPECT_EQ(std::string::npos, said.find("capacity change from 0 ")) << said;
        EXPECT_EQ(std::string::npos, said.find("UDF-fs")) << said;
        EXPECT_EQ(std::string::npos, said.find("ISOFS")) << said;
    }

    EXPECT_EQ(mountsAtStart, readFile("/proc/mounts"));
    // A device attached before the mount failed is released a moment after the detach.
    EXPECT_EQ(loopsAtStart, waitForLoops(tag, loopsAtStart.size()));
    EXPECT_TRUE(waitForLoops(tag, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxISOBad,
    ::testing::Values(
        BadInput{"MissingImage",
                 [](SandboxISO &, const std::string &image, const std::string &) {
                     return image + ".missing";
                 },
                 -1, "may not read the image", 0, ZIRKC_ERR_BAD_ARG},
        BadInput{"NotAnImage",
                 [](SandboxISO &self, const std::string &, const std::string &) {
                     return static_cast<SandboxISOBad &>(self).copy("notimage.bin");
                 },
                 -1, "is neither an ISO 9660 nor a UDF image", 0, ZIRKC_ERR_NOT_IMAGE},
        BadInput{"ZeroLength",
                 [](SandboxISO &, const std::string &image, const std::string &) {
                     EXPECT_EQ(0, truncate(image.c_str(), 0));
                     return image;
                 },
                 -1, "is neither an ISO 9660 nor a UDF image", 0, ZIRKC_ERR_NOT_IMAGE},
        // Carries the ISO 9660 signature, so a loop device is attached, but its content
        // cannot be read: the mount fails after the attach.
        BadInput{"TruncatedIsoImage",
                 [](SandboxISO &, const std::string &image, const std::string &) {
                     EXPECT_EQ(0, truncate(image.c_str(), 34 * 1024));
                     return image;
                 },
                 -1, nullptr, 1, ZIRKC_ERR_MOUNT_FAIL},
        BadInput{"SourceIsAnOption",
                 [](SandboxISO &, const std::string &, const std::string &) {
                     return std::string("-oremount,rw");
                 },
                 -1, "begins with \"-\"", 0, ZIRKC_ERR_BAD_ARG},
        BadInput{"MountPointNotEmpty",
                 [](SandboxISO &, const std::string &image, const std::string &mp) {
                     std::ofstream(mp + "/keep.txt") << "mine\n";
                     return image;
                 },
                 -1, "is not empty", 0, ZIRKC_ERR_OPEN}),
    caseName<BadInput>);

TEST_F(SandboxISO, SymbolicLinkAsMountPointIsRefused)
{
    const std::string image = copyImage("disc.iso");
    const std::string real = makeMountPoint("real");
    const std::string link = std::string(kPhoto) + "/" + tag + "-link";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    files.push_back(link);

    // Refused when it is set...
    ISORecord fresh;
    ASSERT_EQ(0, fresh.init());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, fresh.setMountPoint(link.c_str()));
    EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet());
    EXPECT_STREQ("", fresh.getSecName());

    // ...and again at mount time for a stored entry that names it.
    Section stored;
    ASSERT_EQ(0, stored.initSection(link.c_str()));
    ASSERT_EQ(0, stored.setAttr("mount point", link.c_str()));
    ASSERT_EQ(0, stored.setAttr("source", image.c_str()));
    ASSERT_EQ(0, stored.setAttr("actor", "alice"));
    ASSERT_EQ(0, stored.setAttr("advance options", ""));
    ASSERT_EQ(0, stored.setAttr("type", "iso"));
    ISORecord rec;
    ASSERT_EQ(0, rec.init(&stored));
    const std::string mountsAtStart = readFile("/proc/mounts");
    const size_t mountFrom = readFile(kMountLog).size();
    EXPECT_LT(rec.doMount(true, false), 0);
    EXPECT_EQ("fail", status(rec));
    EXPECT_TRUE(mountLogSince(mountFrom).empty());
    EXPECT_EQ(mountsAtStart, readFile("/proc/mounts"));
    EXPECT_TRUE(waitForLoops(tag, 0).empty());
}

} // namespace

// The child of LockHolder: takes the configuration lock, says so on descriptor 3 and waits
// to be killed. Every other run is the ordinary test program.
int main(int argc, char **argv)
{
    if (const char *fd = getenv(kHoldLockEnv)) {
        const int out = atoi(fd);
        if (ZIRKCFileLock(0x2000005, 5) != 0)
            _exit(1);
        if (write(out, "L", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    if (const char *job = getenv(kMountEnv)) {
        // Waits at the gate (descriptor 3: returns when every writer closed it), then
        // mounts; the exit status is the result without its sign.
        char c;
        while (read(3, &c, 1) > 0) {
        }
        const std::string text(job);
        const size_t a = text.find('\t'), b = text.find('\t', a + 1);
        ISORecord rec;
        if (a == std::string::npos || b == std::string::npos || rec.init() != 0 ||
            rec.setSource(text.substr(0, a).c_str()) != 0 ||
            rec.setMountPoint(text.substr(a + 1, b - a - 1).c_str()) != 0 ||
            rec.setActor(text.substr(b + 1).c_str()) != 0 || rec.setAdvanceOpt("") != 0)
            _exit(100);
        const int rc = rec.doMount(false, false);
        _exit(rc <= 0 && rc > -100 ? -rc : 101);
    }
    if (getenv(kLimitEnv) != nullptr) {
        ISORecord rec;
        _exit(rec.isReachLimit() == 0 ? 0 : 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
