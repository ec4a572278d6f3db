// SPDX-License-Identifier: Apache-2.0
// What one system call costs on this machine: the floor under every per-section call of the
// sectioned-file services (a read checks the file's state with stat, an append opens, writes
// and closes). Read the configuration benchmarks against these figures.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void BM_Getppid(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_Getppid);

void BM_StatOfAFile(benchmark::State &state)
{
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat("/etc/passwd", &st));
}
BENCHMARK(BM_StatOfAFile);

} // namespace
