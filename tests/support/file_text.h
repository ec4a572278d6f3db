// Reading a whole file in a test: one helper for every level of the tests.
#ifndef KOVA_TESTS_FILE_TEXT_H
#define KOVA_TESTS_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// The whole content of a file, bytes as they are; empty when it cannot be read.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testsupport

#endif
