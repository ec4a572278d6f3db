// SPDX-License-Identifier: Apache-2.0
// Running programs: argument vectors, the fixed child environment, descriptors, signals,
// exit statuses and the time limit.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform_fixture.h"

using platformtest::PlatformTest;
using platformtest::readFile;

namespace {

class ExecTest : public PlatformTest {
protected:
    // Runs `call` with the process's standard output sent to a file; the text the child
    // printed, and the call's result in *rc.
    std::string captured(const std::function<int()> &call, int *rc)
    {
        const std::string out = path("stdout.txt");
        fflush(stdout);
        const int saved = dup(1);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
        *rc = call();
        dup2(saved, 1);
        close(saved);
        return readFile(out);
    }
};

std::vector<char *> argvOf(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

} // namespace

TEST_F(ExecTest, ChildGetsOnlyTheFixedEnvironmentPlusItsOwnAdditions)
{
    setenv("KOVA_CALLER_SECRET", "must-not-leak", 1);
    std::vector<std::string> args = {"/usr/bin/env"};
    int rc = -2;
    EXPECT_EQ("PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n",
              captured([&] { return ZIRKCExecv("/usr/bin/env", argvOf(args).data(), 1); }, &rc));
    EXPECT_EQ(0, rc);

    char added[] = "PASSWD=s3cret with blanks";
    char *envAdd[] = {added, nullptr};
    EXPECT_EQ(
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\nPASSWD=s3cret with blanks\n",
        captured([&] { return ZIRKCExecvEnv("/usr/bin/env", argvOf(args).data(), envAdd, 1); },
                 &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, getenv("PASSWD")); // the caller's environment is untouched
    EXPECT_STREQ("must-not-leak", getenv("KOVA_CALLER_SECRET"));
    unsetenv("KOVA_CALLER_SECRET");

    char bad[] = "NOEQUALS";
    char *badAdd[] = {bad, nullptr};
    EXPECT_EQ(-1, ZIRKCExecvEnv("/usr/bin/env", argvOf(args).data(), badAdd, 1));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
}

TEST_F(ExecTest, ArgumentsArriveExactlyWithoutAShell)
{
    // /bin/printf is not a shell: each argument is printed between brackets as received.
    std::vector<std::string> args = {"/usr/bin/printf",
                                     "[%s]\\n",
                                     "two words",
                                     "",
                                     "'q'",
                                     "\"dq\"",
                                     "$(touch " + path("pwned") + ")",
                                     ";",
                                     "a;b",
                                     "*",
                                     "|",
                                     "`id`"};
    int rc = -2;
    const std::string out =
        captured([&] { return ZIRKCExecv("/usr/bin/printf", argvOf(args).data(), 1); }, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("[two words]\n[]\n['q']\n[\"dq\"]\n[$(touch " + path("pwned") +
                  ")]\n[;]\n[a;b]\n[*]\n[|]\n[`id`]\n",
              out);
    EXPECT_NE(0, access(path("pwned").c_str(), F_OK));

    // The variadic form passes up to four arguments.
    const std::string out2 = captured(
        [&] { return ZIRKCExec("/usr/bin/printf", "%s|%s|%s\\n", "a b", "", "c", nullptr); }, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("a b||c\n", out2);
}

TEST_F(ExecTest, ExitStatusSignalDeathAndMissingProgram)
{
    EXPECT_EQ(0, ZIRKCExec("/bin/true", nullptr));
    EXPECT_EQ(7, ZIRKCExec("/bin/sh", "-c", "exit 7", nullptr));

    ZIRKCErrSet(0);
    EXPECT_EQ(-1, ZIRKCExec("/bin/sh", "-c", "kill -KILL $$", nullptr));
    EXPECT_EQ(0x0F00, ZIRKCErrGet());

    ZIRKCErrSet(0);
    EXPECT_EQ(-1, ZIRKCExec(path("no-such-program").c_str(), nullptr));
    EXPECT_EQ(0x0F00, ZIRKCErrGet());

    // A relative name is not looked up in PATH.
    EXPECT_EQ(-1, ZIRKCExec("true", nullptr));
}

TEST_F(ExecTest, NoDescriptorOfTheCallerReachesTheChild)
{
    // Opened without O_CLOEXEC, as careless code in the same process might.
    const int plain = open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(100, dup2(plain, 100));
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ASSERT_EQ(101, dup2(pipeFds[1], 101));

    std::vector<std::string> args = {"/bin/ls", "/proc/self/fd"};
    int rc = -2;
    const std::string out =
        captured([&] { return ZIRKCExecv("/bin/ls", argvOf(args).data(), 1); }, &rc);
    EXPECT_EQ(0, rc);
    // ls sees 0, 1, 2 and the descriptor of the folder it reads, nothing else.
    EXPECT_EQ("0\n1\n2\n3\n", out);

    for (int fd : {plain, 100, 101, pipeFds[0], pipeFds[1]})
        close(fd);
}

TEST_F(ExecTest, SignalDispositionsAndMaskAreReset)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldInt, oldPipe;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    std::vector<std::string> args = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    int rc = -2;
    const std::string out =
        captured([&] { return ZIRKCExecv("/bin/grep", argvOf(args).data(), 1); }, &rc);

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    EXPECT_EQ(0, rc);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(2, sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored)) << out;
    EXPECT_EQ(0ull, blocked);
    // glibc's posix_spawn ignores its own two internal signals (32 and 33) in the child;
    // every program linked with glibc installs its handlers for them again at start.
    EXPECT_EQ(0ull, ignored & ~0x180000000ull) << out;
}

TEST_F(ExecTest, ChildPastItsTimeLimitIsKilledAndReported)
{
    writeSettings("exec timeout=1\n");
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, ZIRKCExec("/bin/sleep", "60", nullptr));
    EXPECT_EQ(0x0F00, ZIRKCErrGet());
    // Within the limit nothing is killed.
    EXPECT_EQ(0, ZIRKCExec("/bin/sleep", "0.1", nullptr));
}

TEST_F(ExecTest, ChildLeftRunningStillRuns)
{
    const std::string marker = path("started");
    std::vector<std::string> args = {"/usr/bin/touch", marker};
    EXPECT_EQ(0, ZIRKCExecv("/usr/bin/touch", argvOf(args).data(), 0));
    for (int i = 0; i < 500 && access(marker.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    EXPECT_EQ(0, access(marker.c_str(), F_OK));
}

namespace {

// The number of descriptors open in this process.
int openDescriptors()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A run of ZIRKCExecvOut through /bin/sh -c `script` with an output buffer of `size`.
struct OutRun {
    int rc = -2;
    int code = 0;
    std::string out;
};

OutRun runOut(const std::string &script, int size = 256, int keepFd = -1)
{
    std::vector<std::string> args = {"/bin/sh", "-c", script};
    std::vector<char> buf(static_cast<size_t>(size) + 1, 'X');
    OutRun r;
    ZIRKCErrSet(0);
    r.rc = ZIRKCExecvOut("/bin/sh", argvOf(args).data(), nullptr, keepFd,
                         size > 0 ? buf.data() : nullptr, size);
    r.code = ZIRKCErrGet();
    if (size > 0)
        r.out = buf.data();
    return r;
}

} // namespace

TEST_F(ExecTest, OutputOfBothStreamsIsKeptUpToTheBuffer)
{
    const std::string script = "echo out; echo err >&2; cat; exit 3"; // cat reads /dev/null
    struct Case {
        int size;
        std::string out;
    } cases[] = {{256, "out\nerr\n"}, {5, "out\n"}, {1, ""}, {0, ""}};
    for (const Case &c : cases) {
        const OutRun r = runOut(script, c.size);
        EXPECT_EQ(3, r.rc) << c.size;
        EXPECT_EQ(c.out, r.out) << c.size;
    }
}

TEST_F(ExecTest, LongOutputIsDrainedWhileWaiting)
{
    // Far more than a pipe holds: a child whose output were not read would block until its
    // time limit killed it.
    writeSettings("exec timeout=20\n");
    const OutRun r = runOut("head -c 1048576 /dev/zero | tr '\\0' 'a'; echo; echo end >&2", 64);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(std::string(63, 'a'), r.out);
}

TEST_F(ExecTest, KeptDescriptorIsTheOnlyOneBesidesTheStandardThree)
{
    const int folder = open(path("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const int kept = fcntl(folder, F_DUPFD_CLOEXEC, 50);
    ASSERT_EQ(50, kept);
    // Descriptors without close-on-exec below and above the kept one.
    const int low = open("/dev/null", O_RDONLY);
    ASSERT_EQ(20, dup2(low, 20));
    ASSERT_EQ(70, dup2(low, 70));

    const int openBefore = openDescriptors();
    const OutRun r = runOut("cd /proc/self/fd/50 && pwd -P; ls /proc/self/fd", 256, kept);
    EXPECT_EQ(openBefore, openDescriptors()) << "the pipe was left open in the caller";
    EXPECT_EQ(0, r.rc);
    char real[4096];
    ASSERT_NE(nullptr, realpath(path("").c_str(), real));
    // ls sees 0, 1, 2, the kept descriptor and the folder it reads (3).
    EXPECT_EQ(std::string(real) + "\n0\n1\n2\n3\n50\n", r.out);
    // The caller's descriptor keeps its close-on-exec flag.
    EXPECT_EQ(FD_CLOEXEC, fcntl(kept, F_GETFD) & FD_CLOEXEC);

    for (int fd : {folder, kept, low, 20, 70})
        close(fd);
}

TEST_F(ExecTest, CapturedRunRefusesBadArguments)
{
    const int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    close(closed);
    char buf[8];
    std::vector<std::string> args = {"/bin/true"};
    struct Case {
        int keepFd;
        char *out;
        int outSize;
    } cases[] = {{closed, buf, 8}, {1, buf, 8}, {-1, buf, -1}, {-1, nullptr, 8}};
    for (const Case &c : cases) {
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, ZIRKCExecvOut("/bin/true", argvOf(args).data(), nullptr, c.keepFd, c.out,
                                    c.outSize));
        EXPECT_EQ(0x0D00, ZIRKCErrGet()) << c.keepFd << " " << c.outSize;
    }
    EXPECT_EQ(-1, ZIRKCExecvOut(nullptr, argvOf(args).data(), nullptr, -1, buf, 8));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_EQ(0, ZIRKCExecvOut("/bin/true", argvOf(args).data(), nullptr, -1, nullptr, 0));
}

TEST_F(ExecTest, CapturedRunAddsVariablesToTheChildAlone)
{
    char first[] = "PASSWD=first";
    char second[] = "PASSWD=s3cret with blanks and more than a short string holds";
    char user[] = "USER=guest";
    char *envAdd[] = {first, user, second, nullptr};
    std::vector<std::string> args = {"/usr/bin/env"};
    char out[512];
    EXPECT_EQ(0, ZIRKCExecvOut("/usr/bin/env", argvOf(args).data(), envAdd, -1, out, sizeof out));
    // A later variable of the same name replaces the earlier one in place.
    EXPECT_STREQ("PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n"
                 "PASSWD=s3cret with blanks and more than a short string holds\nUSER=guest\n",
                 out);
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    // The caller's strings are its own: nothing wiped them.
    EXPECT_STREQ("PASSWD=first", first);
    EXPECT_STREQ("USER=guest", user);
}

TEST_F(ExecTest, AThreadBoundShortensTheLimitUntilLifted)
{
    writeSettings("exec timeout=60\nremote mount timeout=1\n");
    ASSERT_EQ(0, ZIRKCExecLimitSet("remote mount timeout", 20));
    ZIRKCErrSet(0);
    OutRun r = runOut("exec sleep 30");
    EXPECT_EQ(-1, r.rc) << "the run passed the setting's bound of 1 s";
    EXPECT_EQ(0x0F00, r.code);
    // Another thread keeps the settings' limit.
    int other = -2;
    std::thread([&other] { other = ZIRKCExec("/bin/sleep", "1.5", nullptr); }).join();
    EXPECT_EQ(0, other);
    // Lifted, the settings' limit applies again; a key the file does not set takes its
    // default, and the smaller of the two limits wins.
    ASSERT_EQ(0, ZIRKCExecLimitSet(nullptr, 0));
    EXPECT_EQ(0, ZIRKCExec("/bin/sleep", "1.5", nullptr));
    writeSettings("exec timeout=1\n");
    ASSERT_EQ(0, ZIRKCExecLimitSet("remote mount timeout", 20));
    EXPECT_EQ(-1, ZIRKCExec("/bin/sleep", "30", nullptr));
    ZIRKCExecLimitSet(nullptr, 0);
}

TEST_F(ExecTest, CapturedRunKeepsItsTimeLimitAndWaitsForNoLeftoverProgram)
{
    writeSettings("exec timeout=1\n");
    OutRun r = runOut("echo before; exec sleep 60");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(0x0F00, r.code);
    EXPECT_EQ("before\n", r.out);
    // A child that never stops writing is still stopped at its limit.
    r = runOut("exec yes", 8);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("y\ny\ny\ny", r.out);

    // A program started in the background keeps the pipe open after the child ended: the
    // run still ends with the child (within the limit, else it would report -1).
    writeSettings("exec timeout=5\n");
    r = runOut("sleep 30 & echo $!");
    EXPECT_EQ(0, r.rc);
    const pid_t leftover = static_cast<pid_t>(atoi(r.out.c_str()));
    ASSERT_GT(leftover, 0) << r.out;
    EXPECT_EQ(0, kill(leftover, SIGKILL));
    // Nor is a background program that never stops writing (it ends by SIGPIPE once the
    // pipe is closed).
    r = runOut("yes & exit 4", 8);
    EXPECT_EQ(4, r.rc);
}

// A program that runs programs of its own (the mount adapter) keeps them in its own process
// group, so that a kill of its group stops them too, learns the child's pid for its signal
// handlers, and may give the child a shorter limit than its own; a child stopped at its
// limit leaves errno ETIMEDOUT.
TEST_F(ExecTest, OptionsKeepTheChildInTheCallersGroupAndShortenItsLimit)
{
    writeSettings("exec timeout=3\n");
    char out[64];
    volatile sig_atomic_t pid = -1;
    ZIRKC_EXEC_OPT opt = {1, 0, &pid};
    std::vector<std::string> args = {"/bin/sh", "-c", "ps -o pgid= -p $$"};
    ASSERT_EQ(0,
              ZIRKCExecvOutOpt("/bin/sh", argvOf(args).data(), nullptr, -1, out, sizeof out, &opt));
    EXPECT_EQ(getpgrp(), atoi(out)) << out;
    EXPECT_EQ(0, pid) << "the slot still names a child that ended";
    ASSERT_EQ(0, ZIRKCExecvOut("/bin/sh", argvOf(args).data(), nullptr, -1, out, sizeof out));
    EXPECT_NE(getpgrp(), atoi(out)) << "a plain run leads a group of its own";

    // The setting less 2 s: stopped after 1 s, not 3.
    opt.timeoutSec = -2;
    std::vector<std::string> sleeper = {"/bin/sleep", "2"};
    errno = 0;
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, ZIRKCExecvOutOpt("/bin/sleep", argvOf(sleeper).data(), nullptr, -1, out,
                                   sizeof out, &opt));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(0x0F00, ZIRKCErrGet());
    EXPECT_EQ(0, pid);
}
