// SPDX-License-Identifier: Apache-2.0
// What the system calls under each per-section call of the sectioned-file services cost on
// this machine: a read checks the file's state with one statx, of the path or (for a file
// named "/proc/self/fd/N", as a load names the file it holds open) of the descriptor; an
// append through a descriptor finds the file's end with one lseek and writes one section
// of about 355 bytes. Read the configuration benchmarks against these figures: 10,000
// sections cost 10,000 of them on each road. bench/run runs these with KOVA_BENCH_DIR set
// (the files are those of the configuration benchmarks, on the same file system).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The 10,000-entry configuration of bench/run, or a file every system has.
std::string benchConf()
{
    const char *dir = getenv("KOVA_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) + "/conf-10000.conf"
                                          : std::string("/etc/passwd");
}

void BM_Getppid(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_Getppid);

void BM_StatxOfThePath(benchmark::State &state)
{
    const std::string path = benchConf();
    struct statx stx;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT,
                  STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &stx));
}
BENCHMARK(BM_StatxOfThePath);

void BM_StatxOfADescriptor(benchmark::State &state)
{
    const int fd = open(benchConf().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    struct statx stx;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                  STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &stx));
    close(fd);
}
BENCHMARK(BM_StatxOfADescriptor);

// A file to append to, next to the configuration (/var/tmp without KOVA_BENCH_DIR), open
// to append; gone from the folder at once and cut back now and then.
int appendFile()
{
    const char *dir = getenv("KOVA_BENCH_DIR");
    const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
    return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
}

void BM_LseekToTheEnd(benchmark::State &state)
{
    const int fd = appendFile();
    if (fd < 0) {
        state.SkipWithError("cannot make a file");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(lseek(fd, 0, SEEK_END));
    close(fd);
}
BENCHMARK(BM_LseekToTheEnd);

void BM_AppendOfASection(benchmark::State &state)
{
    const int fd = appendFile();
    if (fd < 0) {
        state.SkipWithError("cannot make a file");
        return;
    }
    std::string section(354, 'v');
    section += '\n';
    long written = 0;
    for (auto _ : state) {
        if (write(fd, section.data(), section.size()) != static_cast<ssize_t>(section.size())) {
            state.SkipWithError("write failed");
            break;
        }
        // A save writes some 3.5 MB: start again at that size, outside the timing.
        if (++written % 10000 == 0) {
            state.PauseTiming();
            if (ftruncate(fd, 0) != 0)
                state.SkipWithError("ftruncate failed");
            state.ResumeTiming();
        }
    }
    close(fd);
}
BENCHMARK(BM_AppendOfASection);

} // namespace
