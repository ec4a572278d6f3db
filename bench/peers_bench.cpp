// SPDX-License-Identifier: Apache-2.0
// Loading and saving the very files that bench/run also hands to Python's configparser and
// to cp, so the three are compared on the same bytes and the same file system.
//
// KOVA_BENCH_DIR names a folder holding conf-<N>.conf for every N benchmarked (bench/run
// writes them with bench/peer_configparser.py). Without it the benchmarks skip.
//
// - PeerLoad/N: Conf::init of conf-<N>.conf, read and parsed anew each time.
// - PeerSave/N: Conf::dumpToFile of that configuration to save-<N>.conf in the same folder
//   (a new temporary file, flushed, renamed, the folder flushed).
// - DurableCopy/N: the floor a load and a save are compared with, in one process: conf-<N>
//   read whole, its bytes written to a new file in the same folder, flushed, renamed onto
//   copy-<N>.conf, the folder flushed.
// - LoadedMemory/N: run alone in a process of its own (bench/run does): the growth of the
//   peak resident size while the file is loaded, and the heap in use once it is loaded,
//   each as a multiple of the file's size.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "mount_conf.h"

namespace {

std::string benchFile(benchmark::State &state, const char *what)
{
    const char *dir = getenv("KOVA_BENCH_DIR");
    if (dir == nullptr || *dir == '\0') {
        state.SkipWithError("KOVA_BENCH_DIR is not set (bench/run sets it)");
        return "";
    }
    return std::string(dir) + "/" + what + "-" + std::to_string(state.range(0)) + ".conf";
}

// 1 when the loaded stand-in offers the optional call that reads every section in one
// pass (bench/run also runs these benchmarks against a stand-in without it).
double offersOptionalCalls()
{
    return dlsym(RTLD_DEFAULT, "ZIRKCFileGetAllSections") != nullptr ? 1 : 0;
}

long fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void BM_PeerLoad(benchmark::State &state)
{
    const std::string path = benchFile(state, "conf");
    if (path.empty())
        return;
    for (auto _ : state) {
        // The stand-in keeps a parsed file while the file is unchanged; a new time stamp
        // makes every load read and parse the file, as a fresh process would.
        state.PauseTiming();
        utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        state.ResumeTiming();
        Conf conf;
        if (conf.init(path.c_str()) != 0) {
            state.SkipWithError("init failed");
            break;
        }
        benchmark::DoNotOptimize(conf.getSectionBegin());
    }
    state.counters["file_bytes"] = static_cast<double>(fileSize(path));
    state.counters["optional_calls"] = offersOptionalCalls();
}

void BM_PeerSave(benchmark::State &state)
{
    const std::string path = benchFile(state, "conf");
    if (path.empty())
        return;
    const std::string out = benchFile(state, "save");
    Conf conf;
    if (conf.init(path.c_str()) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state)
        if (conf.dumpToFile(out.c_str()) != 0) {
            state.SkipWithError("dumpToFile failed");
            break;
        }
    state.counters["file_bytes"] = static_cast<double>(fileSize(out));
    unlink(out.c_str());
}

// Writes all of `bytes` to fd; false on failure.
bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool readAll(const std::string &path, std::string &bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < bytes.size()) {
            const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                got += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

void BM_DurableCopy(benchmark::State &state)
{
    const std::string path = benchFile(state, "conf");
    if (path.empty())
        return;
    const std::string out = benchFile(state, "copy");
    const std::string temp = out + ".tmp";
    const std::string folder = path.substr(0, path.rfind('/'));
    std::string bytes;
    for (auto _ : state) {
        bool ok = readAll(path, bytes);
        const int fd = ok ? open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600) : -1;
        ok = fd >= 0 && writeAll(fd, bytes) && fsync(fd) == 0;
        if (fd >= 0 && close(fd) != 0)
            ok = false;
        ok = ok && rename(temp.c_str(), out.c_str()) == 0;
        const int dfd = ok ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ok = dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0)
            close(dfd);
        if (!ok) {
            state.SkipWithError("durable copy failed");
            unlink(temp.c_str());
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    unlink(out.c_str());
}

// The heap in use: small blocks from the arenas and large ones mapped on their own.
size_t heapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

long maxRssKiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_LoadedMemory(benchmark::State &state)
{
    const std::string path = benchFile(state, "conf");
    if (path.empty())
        return;
    const double bytes = static_cast<double>(fileSize(path));
    double peakGrowth = 0, inUse = 0;
    for (auto _ : state) {
        const long rssBefore = maxRssKiB();
        const size_t heapBefore = heapInUse();
        auto conf = std::make_unique<Conf>();
        if (conf->init(path.c_str()) != 0) {
            state.SkipWithError("init failed");
            break;
        }
        inUse = static_cast<double>(heapInUse() - heapBefore);
        peakGrowth = static_cast<double>(maxRssKiB() - rssBefore) * 1024.0;
        benchmark::DoNotOptimize(conf->getSectionBegin());
    }
    state.counters["file_bytes"] = bytes;
    state.counters["optional_calls"] = offersOptionalCalls();
    state.counters["peak_rss_growth_bytes"] = peakGrowth;
    state.counters["heap_in_use_bytes"] = inUse;
    state.counters["peak_rss_x_file"] = peakGrowth / bytes;
    state.counters["heap_x_file"] = inUse / bytes;
}

} // namespace

BENCHMARK(BM_PeerLoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeerSave)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DurableCopy)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One load in a fresh process: the peak of resident memory is the process's own.
BENCHMARK(BM_LoadedMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
