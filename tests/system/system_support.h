// SPDX-License-Identifier: Apache-2.0
// What the tests on real files share: a temporary folder that goes away with its content,
// and reading, writing and checking files in it.
#ifndef KOVA_TESTS_SYSTEM_SUPPORT_H
#define KOVA_TESTS_SYSTEM_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "temp_dir.h"

namespace systemtest {

using testsupport::TempDir;

using testsupport::readFile;

// Replaces the content of a file (made when missing).
inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Whether anything (also a dangling link) is at `path`.
inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace systemtest

#endif
