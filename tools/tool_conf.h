// SPDX-License-Identifier: Apache-2.0
/* The configuration the kovamount tool works on: where it is, loading and saving it, and
 * changing it under the writers' lock; and what the commands read beside it (the kernel's
 * mount table, the platform's accounts). Failures are reported here, with their codes. */
#ifndef KOVAMOUNT_TOOL_CONF_H
#define KOVAMOUNT_TOOL_CONF_H

#include <functional>
#include <set>
#include <string>

#include "base/mount_point.h"
#include "kovamount.h"

namespace kovatool {

extern const char *const kDefaultConf;
/* How long a writing command waits for the writers' lock. */
extern const int kLockTimeoutSec;

/* What every command takes from the command line. */
struct Settings {
    std::string conf = kDefaultConf;
    bool json = false;
};

/* Load and save of the configuration the tool works on; false with the failure reported. */
bool loadConf(Conf &conf, const Settings &s);
bool saveConf(const Conf &conf, const Settings &s);
/* Runs a change under the writers' lock: load, change, and save when `changed` was set.
 * A change may make records of remote entries, which hold the deciphered password: the
 * process stays undumpable until they are gone. */
int withWriter(const Settings &s, const std::function<int(Conf &, bool &)> &change);

/* The entry's key: its mount point. */
std::string keyOf(const Section *sec);

/* The mount directories the kernel lists now, read once (load(), has()). */
using MountTable = kova::MountedDirs;
/* Loads the kernel's mount table; false with the failure reported. */
bool mountTable(MountTable &table);

/* Whether the platform knows the account: 1 yes, 0 no such account, -1 the lookup failed
 * (the code is left for ZIRKCErrGet). */
int accountKnown(const std::string &account);

} // namespace kovatool

#endif
