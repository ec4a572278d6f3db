// SPDX-License-Identifier: Apache-2.0
// What the tests that run inside the appliance sandbox share: the sandbox's fixed paths,
// reading files and logs, the mount table, the loop devices of a run, and a fixture base
// that tags what a test makes (folders, image copies) and releases it again.
//
// Loop devices are not namespaced: every sandbox on the machine sees all of them. A test
// therefore names whatever it attaches after a random tag of its own run and only ever
// looks at, counts or detaches the devices whose backing file carries that tag.
#ifndef KOVA_TESTS_SANDBOX_SUPPORT_H
#define KOVA_TESTS_SANDBOX_SUPPORT_H

#include <arpa/inet.h>
#include <mntent.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "isorecord.h"
#include "zirkc_err.h"

namespace sandbox {

// Fixed places of the sandbox (see tests/sandbox/README.md).
constexpr char kConf[] = "/usr/kova/etc/mount.conf";
constexpr char kMountLog[] = "/var/log/kova/mount.log";     // the image mount program's calls
constexpr char kCifsLog[] = "/var/log/kova/mount.cifs.log"; // the CIFS mount program's argv
constexpr char kSyslog[] = "/var/log/kova/syslog";
constexpr char kImages[] = "/volume1/video/images";
constexpr char kPhoto[] = "/volume1/photo";
// The account of the sandbox's SMB server "fileserver".
constexpr char kAccount[] = "smbuser";
constexpr char kPassword[] = "Sm6 pass,word!";

using testsupport::readFile;

inline size_t fileSize(const std::string &path)
{
    return readFile(path).size();
}

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        out.push_back(line);
    return out;
}

// The lines a log file gained after offset `from`.
inline std::vector<std::string> linesSince(const std::string &path, size_t from)
{
    const std::string text = readFile(path);
    return lines(text.size() > from ? text.substr(from) : std::string());
}

// Runs a shell command and returns what it wrote on standard output.
inline std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A server that accepts SMB connections on address:445 and never answers (a server that
// hangs): the pid of the child that serves it once it listens, -1 when it cannot.
inline pid_t startSilentListener(const char *address)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(445);
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 64) != 0)
            _exit(1);
        (void)!write(ready[1], "y", 1);
        close(ready[1]);
        // The connections stay open, unanswered, until the child is killed.
        for (;;)
            accept(s, nullptr, nullptr);
    }
    close(ready[1]);
    char c = 0;
    const bool up = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!up && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return up ? pid : -1;
}

// Mount entries of the sandbox's table (this mount namespace only).
struct Mount {
    std::string dev, dir, type, options;
};

inline std::vector<Mount> mounts()
{
    std::vector<Mount> out;
    FILE *f = setmntent("/proc/mounts", "r");
    if (f == nullptr)
        return out;
    while (struct mntent *e = getmntent(f))
        out.push_back({e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts});
    endmntent(f);
    return out;
}

inline std::vector<Mount> mountsAt(const std::string &dir)
{
    std::vector<Mount> out;
    for (const Mount &m : mounts())
        if (m.dir == dir)
            out.push_back(m);
    return out;
}

inline bool mounted(const std::string &dir)
{
    return !mountsAt(dir).empty();
}

// The options the kernel lists for the mount at dir, the topmost where several stand there
// ("" when none).
inline std::string optionsAt(const std::string &dir)
{
    std::string out;
    for (const Mount &m : mountsAt(dir))
        out = m.options;
    return out;
}

inline bool hasOption(const std::string &options, const std::string &name)
{
    return ("," + options + ",").find("," + name + ",") != std::string::npos;
}

// The real programs on a real kernel (sandbox-run --real in a guest): the kernel's own file
// systems serve the mounts, and its log tells what was tried.
inline bool realKernel()
{
    const char *real = getenv("KOVA_SANDBOX_REAL");
    return real != nullptr && std::string(real) == "1";
}

// The platform's error code left by the last call, as "0x1600".
inline std::string code()
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(ZIRKCErrGet()));
    return buf;
}

// An image entry filled the way a caller fills one.
inline std::unique_ptr<ISORecord> imageRecord(const std::string &image, const std::string &mp,
                                              const char *actor = "alice", const char *options = "",
                                              BOOL automatic = 1)
{
    auto rec = std::make_unique<ISORecord>();
    EXPECT_EQ(0, rec->init());
    EXPECT_EQ(0, rec->setSource(image.c_str())) << image << " [" << code() << "]";
    EXPECT_EQ(0, rec->setMountPoint(mp.c_str())) << mp << " [" << code() << "]";
    EXPECT_EQ(0, rec->setActor(actor));
    EXPECT_EQ(0, rec->setAdvanceOpt(options));
    EXPECT_EQ(0, rec->setAutoMnt(automatic));
    return rec;
}

// Mount directories of this namespace's table that carry `tag`.
inline std::set<std::string> mountedWith(const std::string &tag)
{
    std::set<std::string> out;
    for (const Mount &m : mounts())
        if (m.dir.find(tag) != std::string::npos)
            out.insert(m.dir);
    return out;
}

// For a round of a test that went wrong: prints the mounts whose folder carries `tag` and
// the system-log lines written since the log held `logFrom` bytes.
inline void printRound(const std::string &tag, size_t logFrom)
{
    for (const Mount &m : mounts())
        if (m.dir.find(tag) != std::string::npos)
            std::printf("the round: mount %s %s %s\n", m.dev.c_str(), m.dir.c_str(),
                        m.type.c_str());
    for (const std::string &l : linesSince(kSyslog, logFrom))
        std::printf("the round: log %s\n", l.c_str());
}

// Loop devices ("NAME BACK-FILE" lines of losetup -l) whose backing file carries `tag`.
inline std::set<std::string> loopsWith(const std::string &tag)
{
    std::set<std::string> out;
    for (const std::string &l : lines(run("/sbin/losetup -l -n -O NAME,BACK-FILE 2>/dev/null")))
        if (l.find(tag) != std::string::npos)
            out.insert(l);
    return out;
}

// The tagged loop devices once there are `expected` of them, or as they are when `timeout`
// has passed. The image mount program serves an ISO 9660 image through a FUSE daemon that
// holds the loop device: the device clears itself when the daemon closes it, which happens
// a moment after the unmount returned (later still when several sandboxes run at once). A
// leaked device stays, so the count is still wrong when the time is up.
inline std::set<std::string>
waitForLoops(const std::string &tag, size_t expected,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::set<std::string> now = loopsWith(tag);
    while (now.size() != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = loopsWith(tag);
    }
    return now;
}

// Detaches the tagged loop devices (one still held is marked to clear itself).
inline void detachLoopsWith(const std::string &tag)
{
    for (const std::string &l : loopsWith(tag))
        run("/sbin/losetup -d " + l.substr(0, l.find(' ')) + " 2>/dev/null");
}

// Unmounts whatever is mounted on a folder carrying `tag`, deeper folders first; a stubborn
// mount gets a lazy unmount.
inline void unmountWith(const std::string &tag)
{
    for (int round = 0; round < 4 && !mountedWith(tag).empty(); ++round) {
        const std::set<std::string> dirs = mountedWith(tag);
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            if (umount2(it->c_str(), MNT_FORCE) != 0)
                umount2(it->c_str(), MNT_DETACH);
    }
}

// Waits a little for the system-log listener to write a line holding `text` after offset
// `from`.
inline bool syslogHas(size_t from, const std::string &text)
{
    for (int i = 0; i < 50; ++i) {
        const std::string log = readFile(kSyslog);
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// `prefix` and 64 random bits: a name no other sandbox's run uses.
inline std::string randomTag(const std::string &prefix)
{
    std::random_device rd;
    char buf[32];
    snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return prefix + buf;
}

// A fixture base for tests that mount for real: skipped outside the sandbox and when not
// root, a tag for the run, no configuration file at the start, and tagged folders and
// image copies that the derived TearDown releases (see releaseMounts).
class TaggedTest : public ::testing::Test {
protected:
    explicit TaggedTest(const char *tagPrefix) : prefix(tagPrefix) {}

    void SetUp() override
    {
        if (getenv("KOVA_SANDBOX") == nullptr)
            GTEST_SKIP() << "runs only inside the appliance sandbox (tests/sandbox/sandbox-run)";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        active = true;
        tag = randomTag(prefix);
        unlink(kConf);
    }

    // An empty folder `name` (tagged) inside `parent`.
    std::string makeDir(const std::string &parent, const std::string &name)
    {
        const std::string dir = parent + "/" + tag + "-" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0755)) << dir << ": " << strerror(errno);
        dirs.push_back(dir);
        return dir;
    }

    // A tagged copy of one of the sandbox's images.
    std::string copyImage(const std::string &name)
    {
        const std::string to =
            std::string(kImages) + "/" + tag + "-" + std::to_string(files.size()) + "-" + name;
        EXPECT_EQ("", run("cp '" + std::string(kImages) + "/" + name + "' '" + to + "' 2>&1"));
        files.push_back(to);
        return to;
    }

    // Unmounts the tagged folders and detaches the tagged loop devices, also after a test
    // that failed half-way. The caller checks what is left and removes dirs and files.
    void releaseMounts()
    {
        unmountWith(tag);
        detachLoopsWith(tag);
    }

    // All of it, for a TearDown: releaseMounts, then the folders (with whatever is in them)
    // and the image copies removed, no configuration file, and no tagged mount or loop device
    // left.
    void releaseAll()
    {
        releaseMounts();
        EXPECT_TRUE(mountedWith(tag).empty()) << "a mount is left behind";
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            run("rm -rf '" + *it + "'");
        for (const std::string &f : files)
            unlink(f.c_str());
        unlink(kConf);
        EXPECT_TRUE(waitForLoops(tag, 0).empty()) << "loop devices left attached";
    }

    bool active = false; // set once SetUp passed the skips
    std::string tag;
    std::vector<std::string> dirs;  // made by makeDir, in order
    std::vector<std::string> files; // removed at the end

private:
    std::string prefix;
};

} // namespace sandbox

#endif
