// SPDX-License-Identifier: Apache-2.0
// Files in a test: reading one whole, the names in a folder, and the real path of one. One
// helper each for every level of the tests.
#ifndef KOVA_TESTS_FILE_TEXT_H
#define KOVA_TESTS_FILE_TEXT_H

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The whole content of a file, bytes as they are; empty when it cannot be read.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a folder, "." and ".." left out, sorted; none when it cannot be read.
inline std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The path with every link resolved (as the kernel's mount table shows a folder); empty
// when it cannot be resolved.
inline std::string realPathOf(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

} // namespace testsupport

#endif
