// SPDX-License-Identifier: Apache-2.0
/* `kovamount watch`: keeps remote shares mounted.
 *
 * Every pass reads the configuration (without a lock) and the kernel's mount table, and
 * looks at every remote entry that should be mounted: stored as "connected", or set to mount
 * automatically (unless an administrator unmounted it and it is stored "disconnected"), or
 * down in the watcher's own state. A mounted one is probed (watch_probe.h); a dead one is
 * detached; one that is not mounted is mounted again through the library when its try is
 * due, with growing delays (watch_state.h). Each change is made under the writers' lock,
 * with the configuration loaded anew, and saved as every writing command saves; the lock
 * is never held while probing or waiting. The administrators are told once when an entry
 * goes down (its first try to mount it again failed) and once when it is back. */
#ifndef KOVAMOUNT_WATCH_H
#define KOVAMOUNT_WATCH_H

#include <string>

#include "tool_conf.h"
#include "watch_state.h"

namespace kovatool {

/* The state file of the watcher of the configuration file `confPath`: /run/kova/watch.state
 * for the default configuration, a file of its own beside it for any other. */
std::string watchStatePath(const std::string &confPath, const std::string &defaultConf);

/* What the watcher of that configuration knows of its entries that are down (an empty
 * state when it knows nothing, or its file belongs to another configuration). */
WatchState watchedDown(const std::string &confPath, const std::string &defaultConf);

/* The watcher's settings from the platform settings file, with their defaults. */
WatchSettings readWatchSettings();

/* `kovamount watch`: passes over the remote entries until a stop signal, or one pass with
 * `once`; intervalSec > 0 overrides the setting. An exit status (tool_errors.h). */
int cmdWatch(const Settings &s, bool once, long intervalSec);

} // namespace kovatool

#endif
