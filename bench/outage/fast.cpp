// SPDX-License-Identifier: Apache-2.0
// Fast stand-ins and helpers for the outage benchmarks (bench/outage/outage.sh runs them in
// the appliance sandbox), so that what is measured is the library's and the watcher's own
// work, not a log-in to an SMB server.
//
//   fast ...                as /bin/mount or /usr/kova/bin/mount.cifs (by the name it is run
//                           under): mounts a small tmpfs on its mount point (the last
//                           argument of mount, the second of mount.cifs; "/proc/self/fd/N"
//                           as given) and logs its arguments, one run a line, to
//                           /run/kova-bench/runs; a mount.cifs run for a host listed in
//                           /run/kova-bench/stopped waits forever instead (a server that
//                           accepts the connection and never answers), until it is killed
//   fast hang DIR...        mounts a FUSE file system on each DIR that never answers (every
//                           call on it waits in the kernel), then waits until killed
//   fast probe-floor DIR... the floor of probing: one child per DIR at once doing stat and
//                           statfs, all waited for; prints "probe_floor_ms T"
//   fast replay LOG         runs every logged run again, directly (posix_spawn and wait, the
//                           same program and arguments, the logged folder on the same
//                           descriptor); prints "direct_ms T runs N"
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const char kRuns[] = "/run/kova-bench/runs";
const char kStopped[] = "/run/kova-bench/stopped";

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string base(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The host of "\\host\share" or "//host/share".
std::string hostOf(const std::string &target)
{
    size_t at = 2;
    std::string host;
    while (at < target.size() && target[at] != '\\' && target[at] != '/')
        host += target[at++];
    return host;
}

bool stopped(const std::string &host)
{
    std::ifstream in(kStopped);
    std::string line;
    while (std::getline(in, line))
        if (line == host)
            return true;
    return false;
}

void logRun(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += i ? "\t" : "";
        line += argv[i];
    }
    // The folder behind a descriptor argument, so that the run can be made again.
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "/proc/self/fd/", 14) == 0) {
            char target[4096];
            const ssize_t n = readlink(a, target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                line += std::string("\t@fd:") + (a + 14) + "=" + target;
            }
        }
    }
    line += '\n';
    const int fd = open(kRuns, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line.data(), line.size()) < 0) {
        }
        close(fd);
    }
}

int mountTmpfs(const char *where)
{
    if (mount("kova-fast", where, "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0) {
        perror("fast: mount");
        return 32;
    }
    return 0;
}

int hang(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        const int fd = open("/dev/fuse", O_RDWR);
        if (fd < 0) {
            perror("fast: /dev/fuse");
            return 1;
        }
        const std::string opts =
            "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("kova-hung", argv[i], "fuse", 0, opts.c_str()) != 0) {
            perror("fast: mount fuse");
            return 1;
        }
    }
    printf("hung %d\n", argc - 2);
    fflush(stdout);
    for (;;)
        pause();
}

int probeFloor(int argc, char **argv)
{
    const double start = nowMs();
    std::vector<pid_t> kids;
    for (int i = 2; i < argc; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            struct stat st;
            struct statfs fs;
            _exit(stat(argv[i], &st) == 0 && statfs(argv[i], &fs) == 0 ? 0 : 1);
        }
        if (pid > 0)
            kids.push_back(pid);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    printf("probe_floor_ms %.2f\n", nowMs() - start);
    return 0;
}

int replay(const char *log)
{
    std::ifstream in(log);
    std::string line;
    int runs = 0;
    double total = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> words;
        std::stringstream ss(line);
        std::string w;
        while (std::getline(ss, w, '\t'))
            words.push_back(w);
        std::vector<std::pair<int, std::string>> folders;
        while (!words.empty() && words.back().rfind("@fd:", 0) == 0) {
            const std::string note = words.back().substr(4);
            words.pop_back();
            const size_t eq = note.find('=');
            folders.emplace_back(atoi(note.substr(0, eq).c_str()), note.substr(eq + 1));
        }
        if (words.empty())
            continue;
        // The folder is opened as the library pins it, on the descriptor the run names.
        std::vector<int> opened;
        for (const auto &f : folders) {
            const int fd = open(f.second.c_str(), O_PATH | O_DIRECTORY);
            if (fd >= 0 && fd != f.first) {
                dup2(fd, f.first);
                close(fd);
            }
            opened.push_back(f.first);
        }
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        const double start = nowMs();
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
            waitpid(pid, nullptr, 0);
        total += nowMs() - start;
        for (int fd : opened)
            close(fd);
        ++runs;
    }
    printf("direct_ms %.1f runs %d\n", total, runs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "hang") == 0)
        return hang(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "probe-floor") == 0)
        return probeFloor(argc, argv);
    if (argc == 3 && strcmp(argv[1], "replay") == 0)
        return replay(argv[2]);
    logRun(argc, argv);
    const std::string name = base(argv[0]);
    if (name == "mount.cifs") {
        if (argc < 3)
            return 22;
        if (stopped(hostOf(argv[1])))
            for (;;)
                pause();
        return mountTmpfs(argv[2]);
    }
    if (name == "mount")
        return argc < 2 ? 1 : mountTmpfs(argv[argc - 1]);
    fprintf(stderr, "fast: run as mount or mount.cifs\n");
    return 2;
}
