// SPDX-License-Identifier: Apache-2.0
// Fixture of the stand-in tests: a temporary folder holding the platform settings file
// (found through KOVA_PLATFORM_CONF) with the lock file, key file, shares file and index
// queue all inside it, so that no test touches the machine's own files.
#ifndef KOVA_TESTS_PLATFORM_FIXTURE_H
#define KOVA_TESTS_PLATFORM_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kova_platform.h"
#include "file_text.h"
#include "temp_dir.h"

namespace platformtest {

using testsupport::readFile;

// Writes a file in one step (a new inode every time), so the parse cache never mistakes a
// rewritten file for the old one.
inline void writeFileAtomic(const std::string &path, const std::string &content)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(0, rename(tmp.c_str(), path.c_str()));
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = dir_ + "/platform.conf";
        setenv("KOVA_PLATFORM_CONF", settings_.c_str(), 1);
        writeSettings();
        ZIRKCErrSet(0);
    }
    void TearDown() override { unsetenv("KOVA_PLATFORM_CONF"); }

    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    std::string write(const std::string &rel, const std::string &content) const
    {
        const std::string p = path(rel);
        writeFileAtomic(p, content);
        return p;
    }
    // The settings file: the fixture's paths, then `platformKeys` (more "key=value" lines of
    // the section "platform"), then `sections` (whole further sections).
    void writeSettings(const std::string &platformKeys = "", const std::string &sections = "")
    {
        std::string text = "[platform]\n"
                           "lock file=" +
                           path("run/config.lock") +
                           "\n"
                           "key file=" +
                           path("etc/mount.key") +
                           "\n"
                           "shares file=" +
                           path("shares.conf") +
                           "\n"
                           "index queue=" +
                           path("index/queue") + "\n" + platformKeys + sections;
        writeFileAtomic(settings_, text);
    }

    testsupport::TempDir tmp_{"kovaplat"};
    const std::string dir_ = tmp_.path();
    std::string settings_;
};

} // namespace platformtest

#endif
