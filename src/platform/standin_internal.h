// SPDX-License-Identifier: Apache-2.0
/* Private helpers of the stand-in (not installed, not part of the C interface): the
 * platform settings file and small file-system helpers shared by the service files.
 *
 * The settings file is a sectioned file (impl/sectfile.h). Its path is
 * "/usr/kova/etc/platform.conf", or the file named by the environment variable
 * KOVA_PLATFORM_CONF, read with secure_getenv so that a set-user-ID or otherwise privileged
 * process ignores it. Every query reads the file through the parse cache, so a changed file
 * is seen by the next query. A missing file means every documented default; a malformed one
 * is refused (ZIRKC_ERR_FORMAT) rather than silently replaced by defaults. The keys are
 * listed in src/platform/README.md. */
#ifndef KOVA_PLATFORM_STANDIN_INTERNAL_H
#define KOVA_PLATFORM_STANDIN_INTERNAL_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "impl/sectfile.h"

namespace kova {
namespace standin {

constexpr const char *kSettingsDefaultPath = "/usr/kova/etc/platform.conf";
constexpr const char *kSettingsEnv = "KOVA_PLATFORM_CONF";
constexpr const char *kScalarSection = "platform";

/* The settings file in use. */
std::string settingsPath();
/* The parsed settings file; null with *code 0 when there is none, null with *code set
 * (ZIRKC_ERR_FORMAT, ZIRKC_ERR_IO, ...) when it cannot be used. */
std::shared_ptr<const plat::SectFile> settingsFile(int *code);
/* The scalar setting `key` of the section "platform" into out (def when the key or the file
 * is absent). 0, or a negated ZIRKC_ERR_* code when the settings file cannot be used. */
int setting(const char *key, const char *def, std::string &out);
/* A numeric scalar setting (decimal, or hex with 0x); a value that is not a number is
 * logged and the default used. 0 or a negated ZIRKC_ERR_* code. */
int settingNumber(const char *key, long def, long &out);

/* Parses a whole decimal or 0x-hex number; false when text is not one. */
bool parseNumber(const std::string &text, long &out);

/* Records `code` as the thread's error and returns -1. */
int fail(int code);

/* Creates `dir` and its missing parents with `mode`; true when it exists afterwards. */
bool makeDirs(const std::string &dir, mode_t mode);
/* The folder part of a path ("." for a bare name). */
std::string parentDir(const std::string &path);

/* The shares of the shares file (one section per share name, keys "path" and "attr"), in
 * file order. A missing file has no shares. 0 or a negated ZIRKC_ERR_* code. */
struct ShareInfo {
    std::string name;
    std::string root; // absolute, no final "/"
    unsigned int attr = 0;
};
int loadShares(std::vector<ShareInfo> &out);
/* True when `path` is `root` itself or lies below it (a whole-component prefix). */
bool pathWithin(const std::string &path, const std::string &root);

/* Copies src into dst of capacity size when it fits with its terminator. */
bool copyText(char *dst, size_t size, const std::string &src);

} // namespace standin
} // namespace kova

#endif
