// SPDX-License-Identifier: Apache-2.0
// Reading every section of a sectioned file through the C interface: list the sections,
// then fetch each one by name, as loading a configuration does. With the parse cache the
// whole read costs one parse plus a lookup per section, so ten times the sections should
// cost about ten times as much.
//
// The file lives on a memory file system (/dev/shm) so that the figures show the parser
// and the cache, not the disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_platform.h"

namespace {

// A configuration-like file of `sections` sections with a dozen keys each.
std::string makeFile(int sections)
{
    std::string dir = "/dev/shm";
    if (access(dir.c_str(), W_OK) != 0)
        dir = "/tmp";
    const std::string path = dir + "/kova-sectfile-bench-" + std::to_string(getpid()) + "-" +
                             std::to_string(sections) + ".conf";
    unlink(path.c_str());
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    ZIRKCSzHashSetValue(&hash, "iso admin only", "yes");
    ZIRKCFileAddSection(path.c_str(), "general", hash, 0);
    ZIRKCSzHashFree(hash);
    std::string buf;
    for (int i = 0; i < sections; ++i) {
        const std::string mp =
            "/volume1/share" + std::to_string(i % 10) + "/mount " + std::to_string(i);
        hash = ZIRKCSzHashAlloc(1024);
        ZIRKCSzHashSetValue(&hash, "mount point", mp.c_str());
        ZIRKCSzHashSetValue(&hash, "type", i % 2 ? "iso" : "cifs");
        ZIRKCSzHashSetValue(&hash, "status", "connected");
        ZIRKCSzHashSetValue(&hash, "date", "1700000000");
        ZIRKCSzHashSetValue(&hash, "auto mount", "yes");
        ZIRKCSzHashSetValue(&hash, "source", ("//fileserver/share" + std::to_string(i)).c_str());
        ZIRKCSzHashSetValue(&hash, "actor", "admin");
        ZIRKCSzHashSetValue(&hash, "advance options", "");
        ZIRKCSzHashSetValue(&hash, "use default path", "no");
        ZIRKCSzHashSetValue(&hash, "account", "DOMAIN\\user");
        ZIRKCSzHashSetValue(&hash, "password",
                            "K1:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+="
                            "^!/*?&<>()[]{}@%$#0000000000");
        ZIRKCSzHashSetValue(&hash, "charset", "utf8");
        ZIRKCFileAddSection(path.c_str(), mp.c_str(), hash, 0);
        ZIRKCSzHashFree(hash);
    }
    return path;
}

void readAll(const std::string &path, benchmark::State &state)
{
    ZIRKCSzList *list = ZIRKCSzListAlloc(1024);
    const int n = ZIRKCFileEnumSection(path.c_str(), &list);
    if (n < 0) {
        state.SkipWithError("cannot list the sections");
        ZIRKCSzListFree(list);
        return;
    }
    for (int i = 0; i < list->iCount; ++i) {
        ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
        if (ZIRKCFileGetSection(path.c_str(), ZIRKCSzListGet(list, i), &hash) < 0)
            state.SkipWithError("cannot read a section");
        benchmark::DoNotOptimize(ZIRKCSzHashGetValue(hash, "status"));
        ZIRKCSzHashFree(hash);
    }
    ZIRKCSzListFree(list);
}

// Each iteration starts from a file the cache has not seen (touched to a new state), as a
// process loading the configuration after another one saved it.
void BM_ReadEverySection(benchmark::State &state)
{
    const int sections = static_cast<int>(state.range(0));
    const std::string path = makeFile(sections);
    long stamp = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ++stamp;
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        state.ResumeTiming();
        readAll(path, state);
    }
    state.SetItemsProcessed(state.iterations() * (sections + 1));
    state.counters["sections"] = sections + 1;
    unlink(path.c_str());
}

// The same read with the file unchanged since the last one: no parse at all.
void BM_ReadEverySectionCached(benchmark::State &state)
{
    const int sections = static_cast<int>(state.range(0));
    const std::string path = makeFile(sections);
    for (auto _ : state)
        readAll(path, state);
    state.SetItemsProcessed(state.iterations() * (sections + 1));
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_ReadEverySection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEverySectionCached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
