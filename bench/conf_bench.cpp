// SPDX-License-Identifier: Apache-2.0
// Loading and saving a configuration, and counting its mounted entries.
//
// - ConfInit, ConfDump, ConfInitAndDump: a configuration of N entries with a dozen keys each
//   (about 310 bytes an entry) on a memory file system (/dev/shm), through the real
//   stand-in. Ten times the entries should cost about ten times as much.
// - DurableCopy: the same bytes written to a new file, flushed, renamed and the folder
//   flushed: the floor that a save is compared with.
// - TypeCount: counting the mounted image entries of N entries against an N-line mount
//   table. The library reads "/proc/mounts"; as root the benchmark moves itself into a
//   private mount namespace and binds a generated file over /proc/mounts (the namespace
//   and the binding end with the process). IsMountedPerEntry shows what asking each entry
//   would cost instead (one table read per entry), at a size that still finishes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mount_conf.h"
#include "section.h"

namespace {

std::string scratchDir()
{
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

std::string scratchPath(const std::string &what)
{
    return scratchDir() + "/kova-conf-bench-" + std::to_string(getpid()) + "-" + what;
}

std::string mountPointOf(int i)
{
    return "/volume1/share" + std::to_string(i % 10) + "/mount " + std::to_string(i);
}

// A loaded configuration of `entries` entries with a dozen keys each.
std::unique_ptr<Conf> makeConf(int entries)
{
    auto conf = std::make_unique<Conf>();
    conf->init(scratchPath("missing").c_str());
    for (int i = 0; i < entries; ++i) {
        const std::string mp = mountPointOf(i);
        Section *s = new Section();
        s->initSection(mp.c_str());
        s->setMountPoint(mp.c_str());
        s->setAttr("type", i % 2 ? "iso" : "cifs");
        s->setAttr("status", "connected");
        s->setAttr("date", "1700000000");
        s->setAttr("auto mount", "yes");
        s->setAttr("source", ("//fileserver/share" + std::to_string(i)).c_str());
        s->setAttr("actor", "admin");
        s->setAttr("advance options", "");
        s->setAttr("use default path", "no");
        s->setAttr("account", "DOMAIN\\user");
        s->setAttr("password", "K1:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               ".-:+=^!/*?&<>()[]{}@%$#0000000000");
        s->setAttr("charset", "utf8");
        conf->addSection(s);
    }
    return conf;
}

// A saved configuration file of `entries` entries; its path.
std::string makeFile(int entries)
{
    const std::string path = scratchPath(std::to_string(entries) + ".conf");
    makeConf(entries)->dumpToFile(path.c_str());
    return path;
}

void reportBytes(benchmark::State &state, const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<int64_t>(in.tellg());
    state.counters["file_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_ConfInit(benchmark::State &state)
{
    const std::string path = makeFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Conf conf;
        if (conf.init(path.c_str()) != 0)
            state.SkipWithError("init failed");
        benchmark::DoNotOptimize(conf.getSectionBegin());
    }
    reportBytes(state, path);
    unlink(path.c_str());
}

void BM_ConfDump(benchmark::State &state)
{
    const std::unique_ptr<Conf> conf = makeConf(static_cast<int>(state.range(0)));
    const std::string path = scratchPath("dump.conf");
    for (auto _ : state)
        if (conf->dumpToFile(path.c_str()) != 0)
            state.SkipWithError("dumpToFile failed");
    reportBytes(state, path);
    unlink(path.c_str());
}

void BM_ConfInitAndDump(benchmark::State &state)
{
    const std::string path = makeFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Conf conf;
        if (conf.init(path.c_str()) != 0 || conf.dumpToFile(path.c_str()) != 0)
            state.SkipWithError("init or dumpToFile failed");
    }
    reportBytes(state, path);
    unlink(path.c_str());
}

// The same bytes as a save, written the durable way in one write.
void BM_DurableCopy(benchmark::State &state)
{
    const std::string source = makeFile(static_cast<int>(state.range(0)));
    std::ifstream in(source, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    const std::string path = scratchPath("copy.conf");
    const std::string temp = path + ".tmp";
    for (auto _ : state) {
        const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
            state.SkipWithError("durable copy failed");
            break;
        }
        const int dfd = open(scratchDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dfd);
        close(dfd);
    }
    reportBytes(state, path);
    unlink(path.c_str());
    unlink(source.c_str());
}

// ---- counting against a generated mount table ---------------------------------------

std::string g_tablePath;
bool g_tableReady = false;
std::string g_tableError;

// Moves the process into a private mount namespace with a file bound over /proc/mounts.
bool setUpMountTable()
{
    if (g_tableReady)
        return true;
    if (!g_tableError.empty())
        return false;
    if (geteuid() != 0) {
        g_tableError = "needs root to bind a generated table over /proc/mounts";
        return false;
    }
    g_tablePath = scratchPath("mounts");
    std::ofstream(g_tablePath).close();
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(g_tablePath.c_str(), "/proc/mounts", nullptr, MS_BIND, nullptr) != 0) {
        g_tableError = std::string("cannot set up the mount table: ") + strerror(errno);
        return false;
    }
    g_tableReady = true;
    return true;
}

// A mount table of `lines` lines; every other image entry's mount point is listed (as the
// kernel escapes it: a space is \040).
void writeTable(int lines)
{
    std::ofstream out(g_tablePath, std::ios::trunc);
    for (int i = 0; i < lines; ++i) {
        std::string dir;
        if (i % 4 == 1) {
            dir = mountPointOf(i);
            dir.replace(dir.find(' '), 1, "\\040");
        } else {
            dir = "/volume1/other/" + std::to_string(i);
        }
        out << "/dev/loop" << i << ' ' << dir << " udf ro,relatime 0 0\n";
    }
}

void BM_TypeCount(benchmark::State &state)
{
    if (!setUpMountTable()) {
        state.SkipWithError(g_tableError.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    writeTable(n);
    const std::unique_ptr<Conf> conf = makeConf(n);
    int count = 0;
    for (auto _ : state) {
        count = conf->typeCount(MOUNT_TYPE_ISO);
        benchmark::DoNotOptimize(count);
    }
    state.counters["mounted"] = count;
}

void BM_IsMountedPerEntry(benchmark::State &state)
{
    if (!setUpMountTable()) {
        state.SkipWithError(g_tableError.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    writeTable(n);
    const std::unique_ptr<Conf> conf = makeConf(n);
    int count = 0;
    for (auto _ : state) {
        count = 0;
        for (auto it = conf->getSectionBegin(); it != conf->getSectionEnd(); ++it)
            count += (*it)->getType() == MOUNT_TYPE_ISO && (*it)->isMounted();
        benchmark::DoNotOptimize(count);
    }
    state.counters["mounted"] = count;
}

BENCHMARK(BM_ConfInit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfDump)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfInitAndDump)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsMountedPerEntry)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
