// SPDX-License-Identifier: Apache-2.0
#include "standin_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/klog.h"
#include "zirkc_config.h"
#include "zirkc_err.h"

namespace kova {
namespace standin {

// Finds and reads the platform settings, and supplies the number, error and path helpers the
// service code uses. A query runs from settingsPath through settingsFile to setting, and for
// numbers on to settingNumber and parseNumber. The internal functions return negated codes, which
// ZIRKCSettingNumberGet records through fail. ZIRKCSupportGet and ZIRKCMaxConnectionGet instead
// answer 0 when the settings cannot be used.
std::string settingsPath()
{
    const char *env = secure_getenv(kSettingsEnv);
    return env && *env ? std::string(env) : std::string(kSettingsDefaultPath);
}

// A null result has two meanings, so callers must look at *code to tell "use defaults" from a
// failure.
std::shared_ptr<const plat::SectFile> settingsFile(int *code)
{
    const std::string path = settingsPath();
    int rc = 0;
    auto file = plat::loadSectioned(path.c_str(), &rc);
    if (file) {
        *code = 0;
        return file;
    }
    // A missing settings file is the documented "all defaults"; any other fault is not.
    *code = rc == ZIRKC_ERR_OPEN && kova::nothingAtPath(path.c_str()) ? 0 : rc;
    return nullptr;
}

int setting(const char *key, const char *def, std::string &out)
{
    int code = 0;
    auto file = settingsFile(&code);
    if (code)
        return -code;
    const char *value = nullptr;
    if (file) {
        const size_t at = file->find(kScalarSection);
        // The last assignment of a key wins, as when the section is read into a table.
        if (at < file->size())
            value = file->section(at).lastValue(key);
    }
    out = value ? value : def;
    return 0;
}

bool parseNumber(const std::string &text, long &out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8.
    const long v = strtol(text.c_str(), &end, 0);
    // strtol reports overflow only through errno, hence the reset above. The test of *end refuses
    // trailing text such as "12k".
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    out = v;
    return true;
}

int settingNumber(const char *key, long def, long &out)
{
    std::string text;
    const int code = setting(key, "", text);
    if (code < 0)
        return code;
    // A key set to nothing is treated like an absent one, without a log line.
    if (text.empty()) {
        out = def;
        return 0;
    }
    if (!parseNumber(text, out)) {
        KLOG("Setting \"%s\" of %s is not a number: [%s]; using %ld", key, settingsPath().c_str(),
             text.c_str(), def);
        out = def;
    }
    return 0;
}

int fail(int code)
{
    ZIRKCErrSet(code);
    return -1;
}

bool makeDirs(const std::string &dir, mode_t mode)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = parentDir(dir);
    // The recursion stops at the first existing ancestor, or where a path is its own parent ("/"
    // or ".").
    if (parent != dir && !makeDirs(parent, mode))
        return false;
    // Another process may create the folder after the first stat, so EEXIST is accepted, and the
    // second stat makes sure it is a directory.
    if (mkdir(dir.c_str(), mode) == 0 || errno == EEXIST)
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

std::string parentDir(const std::string &path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    // Final slashes are skipped: for "/a/b/" end is 4, the slash is found at 2 and the result is
    // "/a".
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool copyText(char *dst, size_t size, const std::string &src)
{
    // Equal sizes fail too, as the terminator needs a byte; dst is then left unchanged.
    if (src.size() >= size)
        return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

} // namespace standin
} // namespace kova

using namespace kova;

extern "C" {

int ZIRKCSupportGet(const char *key)
{
    if (!key)
        return 0;
    int code = 0;
    auto file = standin::settingsFile(&code);
    if (!file)
        return 0;
    const size_t at = file->find("support");
    if (at >= file->size())
        return 0;
    const char *value = file->section(at).lastValue(key);
    if (!value)
        return 0;
    if (!strcasecmp(value, "yes") || !strcasecmp(value, "true") || !strcasecmp(value, "on"))
        return 1;
    long number = 0;
    // Any other value must be a non-zero number to count as supported; text such as "maybe" gives
    // 0.
    return standin::parseNumber(value, number) && number != 0 ? 1 : 0;
}

int ZIRKCMaxConnectionGet(void)
{
    long limit = 0;
    if (standin::settingNumber("max connection", 0, limit) != 0)
        return 0;
    // Clamped before the cast, since a long may not fit an int; negative limits become 0.
    if (limit > INT32_MAX)
        return INT32_MAX;
    return limit < 0 ? 0 : static_cast<int>(limit);
}

int ZIRKCSettingNumberGet(const char *key, long def, long *out)
{
    if (!key || !out)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    *out = def;
    long value = def;
    const int code = standin::settingNumber(key, def, value);
    if (code < 0)
        return standin::fail(-code);
    *out = value;
    return 0;
}

} // extern "C"
