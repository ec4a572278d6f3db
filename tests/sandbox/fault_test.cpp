// SPDX-License-Identifier: Apache-2.0
// Mount programs that fail the hard way, inside the appliance sandbox with the real library
// and the real platform stand-in: the image mount program (/bin/mount) or the CIFS mount
// program is missing, hangs past the time limit for child programs, or kills itself. Each
// time doMount reports failure, the entry's status is "fail", nothing is mounted at the
// folder, no loop device of the test is attached, and no process the mount started is left
// running (not the program, not a program it started itself).
//
// The time limit is set to 2 s in the sandbox's platform settings for each test and the
// settings and programs are put back afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cifsrecord.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "sandbox_support.h"
#include "section.h"

namespace {

using sandbox::readFile;
using sandbox::run;

const char kPlatformConf[] = "/usr/kova/etc/platform.conf";
const char kMountProg[] = "/bin/mount";
const char kCifsProg[] = "/usr/kova/bin/mount.cifs";
// The hanging program sleeps this long in a child of its own (a marker to find it by).
const char kHangSeconds[] = "37.25";

bool writeFile(const std::string &path, const std::string &content, mode_t mode)
{
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

// The command lines (NUL turned into blanks) of every process but this one.
std::vector<std::string> processes()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    const std::string self = std::to_string(getpid());
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name)
            continue;
        std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        if (!cmd.empty())
            out.push_back(cmd);
    }
    closedir(d);
    return out;
}

// Process ids whose command line contains text.
std::vector<pid_t> pidsWith(const std::string &text)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == getpid())
            continue;
        std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        if (cmd.find(text) != std::string::npos)
            out.push_back(static_cast<pid_t>(atoi(e->d_name)));
    }
    closedir(d);
    return out;
}

std::vector<std::string> processesWith(const std::string &text)
{
    std::vector<std::string> out;
    for (const std::string &p : processes())
        if (p.find(text) != std::string::npos)
            out.push_back(p);
    return out;
}

// Children of this process that have not been reaped, zombies included.
int childrenLeft()
{
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        n += ppid == getpid();
    }
    closedir(d);
    return n;
}

enum class Fault { Missing, Hangs, KillsItself };
enum class Kind { Image, Remote };

struct FaultCase {
    const char *name;
    Kind kind;
    Fault fault;
};

std::string faultScript(Fault fault)
{
    switch (fault) {
    case Fault::Hangs:
        // Not exec: the sleeping child is a process of its own that must not outlive us.
        return std::string("#!/bin/bash\n/bin/sleep ") + kHangSeconds + "\nexit 0\n";
    case Fault::KillsItself: return "#!/bin/bash\nkill -KILL $$\nexit 0\n";
    case Fault::Missing: break;
    }
    return "";
}

class SandboxFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override
    {
        if (getenv("KOVA_SANDBOX") == nullptr)
            GTEST_SKIP() << "runs only inside the appliance sandbox (tests/sandbox/sandbox-run)";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        tag = sandbox::randomTag("faulttest");

        settings = readFile(kPlatformConf);
        const std::string from = "exec timeout=60";
        const size_t at = settings.find(from);
        ASSERT_NE(std::string::npos, at) << "the sandbox's settings changed: " << settings;
        std::string shortLimit = settings;
        shortLimit.replace(at, from.size(), "exec timeout=2");
        ASSERT_TRUE(writeFile(kPlatformConf, shortLimit, 0644));
        settingsChanged = true;

        prog = GetParam().kind == Kind::Image ? kMountProg : kCifsProg;
        saved = prog + "." + tag;
        ASSERT_EQ(0, rename(prog.c_str(), saved.c_str())) << strerror(errno);
        const std::string script = faultScript(GetParam().fault);
        if (!script.empty()) {
            ASSERT_TRUE(writeFile(prog, script, 0755));
        }

        mp = std::string(sandbox::kPhoto) + "/" + tag;
        ASSERT_EQ(0, mkdir(mp.c_str(), 0755)) << strerror(errno);
    }

    void TearDown() override
    {
        if (!saved.empty()) {
            unlink(prog.c_str());
            EXPECT_EQ(0, rename(saved.c_str(), prog.c_str())) << strerror(errno);
        }
        if (settingsChanged) {
            EXPECT_TRUE(writeFile(kPlatformConf, settings, 0644));
        }
        if (!mp.empty()) {
            while (sandbox::mounted(mp) && umount2(mp.c_str(), MNT_FORCE | MNT_DETACH) == 0) {
            }
            rmdir(mp.c_str());
        }
        sandbox::detachLoopsWith(tag);
        if (!image.empty())
            unlink(image.c_str());
        // A sleeper that outlived a failed test: stopped by its process id.
        for (pid_t pid : pidsWith(std::string("/bin/sleep ") + kHangSeconds))
            kill(pid, SIGKILL);
    }

    std::unique_ptr<Record> makeRecord()
    {
        if (GetParam().kind == Kind::Image) {
            image = std::string(sandbox::kImages) + "/" + tag + ".iso";
            EXPECT_EQ("",
                      run("cp " + std::string(sandbox::kImages) + "/disc.iso " + image + " 2>&1"));
            auto r = std::make_unique<ISORecord>();
            EXPECT_EQ(0, r->init());
            EXPECT_EQ(0, r->setSource(image.c_str()));
            EXPECT_EQ(0, r->setMountPoint(mp.c_str())) << std::hex << ZIRKCErrGet();
            EXPECT_EQ(0, r->setActor("admin"));
            EXPECT_EQ(0, r->setAdvanceOpt(""));
            return r;
        }
        auto r = std::make_unique<CIFSRecord>();
        EXPECT_EQ(0, r->init());
        EXPECT_EQ(0, r->setSource("\\\\fileserver\\public")) << std::hex << ZIRKCErrGet();
        EXPECT_EQ(0, r->setMountPoint(mp.c_str())) << std::hex << ZIRKCErrGet();
        EXPECT_EQ(0, r->setActor("admin"));
        EXPECT_EQ(0, r->setAdvanceOpt(""));
        EXPECT_EQ(0, r->setAccount(sandbox::kAccount));
        EXPECT_EQ(0, r->setCharset("utf8"));
        EXPECT_EQ(0, r->setPlainPasswd(sandbox::kPassword));
        return r;
    }

    std::string tag, settings, prog, saved, mp, image;
    bool settingsChanged = false;
};

TEST_P(SandboxFault, MountFailsAndLeavesNothingBehind)
{
    std::unique_ptr<Record> rec = makeRecord();
    ASSERT_FALSE(HasFailure());

    const auto start = std::chrono::steady_clock::now();
    const int result = rec->doMount(true, false);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_NE(0, result);
    const char *status = rec->getSection()->getAttr("status");
    EXPECT_STREQ("fail", status ? status : "(none)");
    EXPECT_EQ(0, rec->isMounted());
    EXPECT_FALSE(sandbox::mounted(mp));
    const std::set<std::string> loops = sandbox::loopsWith(tag);
    EXPECT_TRUE(loops.empty()) << *loops.begin();
    EXPECT_EQ(0, childrenLeft());
    // A hanging program is stopped at its limit (2 s for each program run), not waited for.
    EXPECT_LT(took, std::chrono::seconds(20));
    // Nothing the program started keeps running, also a moment later.
    EXPECT_TRUE(processesWith(std::string("sleep ") + kHangSeconds).empty());
    EXPECT_TRUE(processesWith(prog).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(processesWith(std::string("sleep ") + kHangSeconds).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SandboxFault,
    ::testing::Values(FaultCase{"ImageMountMissing", Kind::Image, Fault::Missing},
                      FaultCase{"ImageMountHangs", Kind::Image, Fault::Hangs},
                      FaultCase{"ImageMountKillsItself", Kind::Image, Fault::KillsItself},
                      FaultCase{"CifsMountMissing", Kind::Remote, Fault::Missing},
                      FaultCase{"CifsMountHangs", Kind::Remote, Fault::Hangs},
                      FaultCase{"CifsMountKillsItself", Kind::Remote, Fault::KillsItself}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

} // namespace
