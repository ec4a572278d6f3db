// SPDX-License-Identifier: Apache-2.0
// Helpers of the appliance program tests: a temporary folder, and running a program with a
// given argument vector, environment and working folder, its output collected.
#ifndef KOVA_TESTS_APPLIANCE_SUPPORT_H
#define KOVA_TESTS_APPLIANCE_SUPPORT_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "temp_dir.h"

namespace appliancetest {

using testsupport::readFile;

inline void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// The lines of a text, without their terminators.
inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct Result {
    int status = -1;    // exit status, or 128 + signal
    std::string output; // standard output and error
};

// Runs prog with args (after argv[0]) and exactly the environment env, in cwd when it is not
// empty. Descriptors of the caller without close-on-exec are inherited, as from any parent.
inline Result run(const std::string &prog, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const std::string &cwd = "")
{
    Result result;
    char outPath[] = "/tmp/kova-appliance-out.XXXXXX";
    const int outFd = mkostemp(outPath, O_CLOEXEC);
    if (outFd < 0) {
        ADD_FAILURE() << "mkostemp";
        return result;
    }
    unlink(outPath);

    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // A sanitizer build's settings reach the program under test (and its findings fail it).
    std::vector<std::string> fullEnv = env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name))
            fullEnv.push_back(std::string(name) + "=" + value);
    std::vector<char *> envp;
    for (const std::string &e : fullEnv)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << prog << ": " << strerror(rc);
        close(outFd);
        return result;
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);

    char buf[4096];
    ssize_t got;
    lseek(outFd, 0, SEEK_SET);
    while ((got = read(outFd, buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(got));
    close(outFd);
    return result;
}

// A test with a fresh folder of its own (dir_), removed after the test.
class TempDirTest : public ::testing::Test {
protected:
    std::string path(const std::string &rel) const { return tmp_.file(rel); }

    testsupport::TempDir tmp_{"kova-appliance"};
    const std::string dir_ = tmp_.path();
};

} // namespace appliancetest

#endif
