// SPDX-License-Identifier: Apache-2.0
/* The watcher's rules and memory, apart from any system call: when to try a remote entry
 * that is down again (exponential back-off with jitter, bounded at both ends), and the state
 * file that remembers, for each entry that is down, since when, how many tries failed and
 * when the next one is due, so that `check` and `list` can show it and a restarted watcher
 * goes on where the last one stopped.
 *
 * The state file is the watcher's alone: the configuration's entries never get keys of
 * its own. It holds no secret (mount points, times, counts and a short reason). */
#ifndef KOVAMOUNT_WATCH_STATE_H
#define KOVAMOUNT_WATCH_STATE_H

#include <map>
#include <string>

#include "base/cifs_adapter.h"

namespace kovatool {

/* The watcher's settings, read from the platform settings file (keys in watch.cpp). */
struct WatchSettings {
    long intervalSec = 30;     // between two passes over the entries
    long probeTimeoutSec = 10; // a probe that takes longer counts as a dead mount
    long retryMinSec = 30;     // the shortest delay between two tries of one entry
    long retryMaxSec = 1800;   // the longest
    long jitterPercent = 20;   // how much of a delay is drawn at random (0 to 50)
    long remoteMountSec =
        kova::kRemoteMountTimeoutSec; // how long one try to mount a share may take

    /* Brings every value into its range (at least 1 s, max >= min, jitter 0-50). */
    void normalise();
};

/* The delay in seconds before the next try of an entry whose last `failedTries` tries
 * failed (1 for the first failure): retryMinSec doubled per further failure, less a random
 * part of up to jitterPercent of it (`unit` in [0, 1) picks it), and kept within
 * [retryMinSec, retryMaxSec]. With jitter below one half every delay is longer than the one
 * before until the upper bound is reached, and no two tries of one entry are ever closer
 * than retryMinSec. */
double retryDelay(const WatchSettings &settings, unsigned failedTries, double unit);

/* What the watcher remembers of one entry that is down. Times are seconds since the epoch
 * (the file is read by other commands and by a later watcher). */
struct DownEntry {
    double downSince = 0;  // when the watcher first found it down
    double nextTry = 0;    // when the next try is due
    unsigned tries = 0;    // failed tries since then
    bool notified = false; // the administrators were told that it is down
    std::string reason;    // why the last try failed, or why it went down
};

/* The state of one watcher over one configuration file, keyed by mount point. */
struct WatchState {
    std::string confPath;
    std::map<std::string, DownEntry> down;

    /* The file's text (JSON). */
    std::string toText() const;
    /* Reads a text made by toText. false, with a message in `error` and the state emptied,
     * for a text that is not one: a broken state file never stops the watcher, which then
     * starts afresh. */
    bool fromText(const std::string &text, std::string &error);
};

/* Loads the state file. A missing file is an empty state (true). false with a message for
 * a file that cannot be read or is not a state file (the state is empty then too). */
bool loadWatchState(const std::string &path, WatchState &state, std::string &error);
/* Replaces the state file in one step (kova::AtomicFile, as the configuration is saved): a
 * new file of its folder (unnamed where the file system allows it), flushed, renamed over it,
 * and the folder flushed. The folder is made (0755) when it is missing. The new files
 * "<path>.<pid>" that saves of processes no longer alive left (cut off before their rename
 * by a kill or a power cut) are removed first; that of a live process never. A reader sees the old
 * file or the new one, never a part. false with a message; the old file stays then. */
bool saveWatchState(const std::string &path, const WatchState &state, std::string &error);

} // namespace kovatool

#endif
