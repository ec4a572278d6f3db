// SPDX-License-Identifier: Apache-2.0
// A temporary folder for tests, removed with everything in it at destruction. Every level
// of the tests (the fake platform's, the real files', the appliance programs') uses this
// one class.
#ifndef KOVA_TESTS_TEMP_DIR_H
#define KOVA_TESTS_TEMP_DIR_H

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_text.h"

namespace testsupport {

// Made as $TMPDIR/<prefix>.XXXXXX (/tmp when TMPDIR is unset); the constructor throws when
// the folder cannot be made, so a test never runs against an empty path. Removal does not
// follow links and goes on past entries that are already gone.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kovatest")
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        path_ = buf.data();
    }
    ~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Creates a folder (and its parents) below the temporary folder; returns its path.
    std::string mkdir(const std::string &rel) const
    {
        std::string full = path_;
        size_t pos = 0;
        while (pos <= rel.size()) {
            size_t next = rel.find('/', pos);
            if (next == std::string::npos)
                next = rel.size();
            if (next > pos) {
                full += "/" + rel.substr(pos, next - pos);
                if (::mkdir(full.c_str(), 0755) != 0 && errno != EEXIST)
                    throw std::runtime_error("mkdir " + full + ": " + std::strerror(errno));
            }
            pos = next + 1;
        }
        return full;
    }

    // Writes a file below the temporary folder (making its folders); returns its path.
    std::string write(const std::string &rel, const std::string &content) const
    {
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos)
            mkdir(rel.substr(0, slash));
        const std::string full = file(rel);
        FILE *f = std::fopen(full.c_str(), "we");
        if (!f)
            throw std::runtime_error("cannot create " + full + ": " + std::strerror(errno));
        const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        if (std::fclose(f) != 0 || !ok)
            throw std::runtime_error("cannot write " + full);
        return full;
    }

    // Names in the folder, "." and ".." left out, sorted.
    std::vector<std::string> names() const { return namesIn(path_); }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        return std::remove(path) == 0 || errno == ENOENT ? 0 : -1;
    }

    std::string path_;
};

} // namespace testsupport

#endif
