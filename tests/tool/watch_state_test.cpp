// SPDX-License-Identifier: Apache-2.0
// The watcher's back-off schedule and its state file, without any mount: the delays grow,
// stay within their bounds whatever the random draw, and the state file keeps every byte
// of a mount point, refuses what it did not write, and is replaced in one step.
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "system_support.h"
#include "watch_state.h"

using kovatool::DownEntry;
using kovatool::WatchSettings;
using kovatool::WatchState;
using systemtest::TempDir;

namespace {

// Runs normalise() last, so retryDelay sees bounds and jitter that are already in range. The
// interval and the probe timeout keep their defaults, as the schedule tests don't set them.
WatchSettings settings(long min, long max, long jitter)
{
    WatchSettings ws;
    ws.retryMinSec = min;
    ws.retryMaxSec = max;
    ws.jitterPercent = jitter;
    ws.normalise();
    return ws;
}

TEST(WatchSchedule, DelayTable)
{
    // With these settings the delay is 2 * 2^(tries - 1), capped at 8, less draw * 20 %, and never
    // under 2. Try 2 with draw 0.5 gives 4 * (1 - 0.1) = 3.6. Try 1 with draw 0.999 would give
    // about 1.6 and is lifted to 2. A draw of 7 counts as 1, hence 4 * 0.8 = 3.2.
    const WatchSettings ws = settings(2, 8, 20);
    struct Case {
        unsigned tries;
        double unit;
        double want;
    } cases[] = {
        {0, 0.0, 2.0},      // no failure yet counts as the first
        {1, 0.0, 2.0},      // the first delay is the lower bound
        {1, 0.999, 2.0},    // jitter never goes below it
        {2, 0.0, 4.0},      // doubled
        {2, 0.5, 3.6},      // less up to 20 %
        {3, 0.0, 8.0},      // the upper bound
        {4, 0.0, 8.0},      // stays there
        {4, 0.5, 7.2},      // and is still spread out
        {100000, 0.0, 8.0}, // no overflow for a very long outage
        {2, -5.0, 4.0},     // a draw outside [0, 1) is clamped
        {2, 7.0, 3.2},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, kovatool::retryDelay(ws, c.tries, c.unit), 1e-9)
            << "tries " << c.tries << ", draw " << c.unit;
}

// Whatever the draws: every delay within the bounds, and each longer than the one before
// until the upper bound is reached (at the most jitter allowed, not shorter).
TEST(WatchSchedule, GrowsWithinBoundsForAnyDraw)
{
    // 50 is the most jitter normalise() lets through. There a doubled delay can shrink to nearly
    // the undiminished one before it, so strict growth is asked only of the smaller values.
    const long jitters[] = {0, 20, 49, 50};
    for (long jitter : jitters) {
        const WatchSettings ws = settings(3, 600, jitter);
        for (double a : {0.0, 0.3, 0.999}) {
            // Odd tries draw a and even ones b, so neighbouring tries get different draws. The
            // hardest pair is a full delay followed by one cut by almost the whole jitter.
            for (double b : {0.0, 0.6, 0.999}) {
                double before = 0;
                for (unsigned n = 1; n < 40; ++n) {
                    const double d = kovatool::retryDelay(ws, n, n % 2 ? a : b);
                    EXPECT_GE(d, 3.0);
                    EXPECT_LE(d, 600.0);
                    // At the upper bound delays still vary between this edge and 600, so one may
                    // be shorter than the last. With jitter 20 the edge is 480: try 8 at 384 must
                    // still be exceeded by try 9, which is at least 480, but after that no order
                    // is required.
                    if (before < 600.0 * (1 - static_cast<double>(jitter) / 100.0)) {
                        EXPECT_GE(d, jitter < 50 && n > 1 ? before + 1e-9 : before)
                            << "jitter " << jitter << ", try " << n;
                    }
                    before = d;
                }
            }
        }
    }
}

TEST(WatchSchedule, HostileSettingsAreBroughtIntoRange)
{
    struct Case {
        // Inputs come first, then the expected values in the same order. Seconds below 1 become 1,
        // a maximum below the minimum is raised to it, and jitter is held to 0 to 50. Large values
        // have no ceiling, so LONG_MAX passes unchanged.
        long interval, probe, min, max, jitter;
        long wantInterval, wantProbe, wantMin, wantMax, wantJitter;
    } cases[] = {
        {0, 0, 0, 0, -1, 1, 1, 1, 1, 0},
        {-5, -5, -5, -10, 200, 1, 1, 1, 1, 50},
        {30, 10, 60, 5, 20, 30, 10, 60, 60, 20}, // max below min: min wins
        {LONG_MAX, LONG_MAX, LONG_MAX, LONG_MAX, 50, LONG_MAX, LONG_MAX, LONG_MAX, LONG_MAX, 50},
    };
    for (const Case &c : cases) {
        WatchSettings ws;
        ws.intervalSec = c.interval;
        ws.probeTimeoutSec = c.probe;
        ws.retryMinSec = c.min;
        ws.retryMaxSec = c.max;
        ws.jitterPercent = c.jitter;
        ws.normalise();
        EXPECT_EQ(c.wantInterval, ws.intervalSec);
        EXPECT_EQ(c.wantProbe, ws.probeTimeoutSec);
        EXPECT_EQ(c.wantMin, ws.retryMinSec);
        EXPECT_EQ(c.wantMax, ws.retryMaxSec);
        EXPECT_EQ(c.wantJitter, ws.jitterPercent);
        // With a 64-bit long, LONG_MAX doubled 999 times would be about 2^1062, beyond the range
        // of a double, so the cap has to hold even where plain doubling would give infinity.
        EXPECT_TRUE(std::isfinite(kovatool::retryDelay(ws, 1000, 0.5)));
    }
}

WatchState sampleState()
{
    WatchState state;
    state.confPath = "/usr/kova/etc/mount.conf";
    // The names need escaping in different ways. The literal %25 must come back as those three
    // characters, which fails if the text is decoded twice or the percent sign is written
    // unescaped.
    const std::string names[] = {
        "/volume1/photo/remote",          "/volume1/photo/a blank, a comma=and \"quotes\"",
        "/volume1/photo/new\nline\ttab",  "/volume1/photo/100%25 %",
        "/volume1/photo/caf\xc3\xa9",     // UTF-8
        "/volume1/photo/bad\xff\xfe\x80", // not UTF-8
    };
    // Quarters and halves are exact in binary, so expectSame can compare the times with == after a
    // round trip.
    double t = 1766550000.25;
    unsigned tries = 0;
    for (const std::string &n : names) {
        DownEntry e;
        e.downSince = t;
        e.nextTry = t + 12.5;
        e.tries = tries++;
        // tries was already incremented on the line above, so the first entry stores 0 and false,
        // the second 1 and true. Both values of the flag occur in the sample.
        e.notified = tries % 2 == 0;
        e.reason = "the server refused the login";
        state.down[n] = e;
        t += 60;
    }
    return state;
}

// An ASSERT here ends only this helper, not the calling test, though the test is still marked as
// failed.
void expectSame(const WatchState &a, const WatchState &b)
{
    EXPECT_EQ(a.confPath, b.confPath);
    // With equal sizes, finding each key of a in b proves the key sets equal, so one pass in one
    // direction is enough.
    ASSERT_EQ(a.down.size(), b.down.size());
    for (const auto &entry : a.down) {
        auto it = b.down.find(entry.first);
        ASSERT_NE(it, b.down.end()) << entry.first;
        EXPECT_EQ(entry.second.downSince, it->second.downSince);
        EXPECT_EQ(entry.second.nextTry, it->second.nextTry);
        EXPECT_EQ(entry.second.tries, it->second.tries);
        EXPECT_EQ(entry.second.notified, it->second.notified);
        EXPECT_EQ(entry.second.reason, it->second.reason);
    }
}

TEST(WatchStateText, EveryByteOfAMountPointSurvives)
{
    const WatchState before = sampleState();
    WatchState after;
    std::string error;
    ASSERT_TRUE(after.fromText(before.toText(), error)) << error;
    expectSame(before, after);
}

TEST(WatchStateText, WhatIsNotAStateIsRefusedAndLeavesNothing)
{
    // The rows go from text that is no JSON object, through missing fields and wrong types, to
    // values that are out of range: a negative count, percent escapes that are not hexadecimal
    // (%G1) or cut short (%4), and 1e999, which no double can hold.
    const std::string bad[] = {
        "",
        "{",
        "[]",
        "null",
        "{\"down\": []}",
        "{\"conf\": \"/c\"}",
        "{\"conf\": 5, \"down\": []}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m\"}]}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m\", \"downsince\": 1, \"nexttry\": 2, "
        "\"tries\": -1, \"notified\": true, \"reason\": \"\"}]}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m\", \"downsince\": \"1\", \"nexttry\": "
        "2, "
        "\"tries\": 1, \"notified\": true, \"reason\": \"\"}]}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m%G1\", \"downsince\": 1, \"nexttry\": "
        "2, "
        "\"tries\": 1, \"notified\": true, \"reason\": \"\"}]}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m%4\", \"downsince\": 1, \"nexttry\": "
        "2, "
        "\"tries\": 1, \"notified\": true, \"reason\": \"\"}]}",
        "{\"conf\": \"/c\", \"down\": [{\"mountpoint\": \"/m\", \"downsince\": 1e999, \"nexttry\": "
        "2, "
        "\"tries\": 1, \"notified\": true, \"reason\": \"\"}]}",
        "{\"conf\": \"/c\", \"down\": 7}",
    };
    for (const std::string &text : bad) {
        // Starts filled, so the checks for emptiness below prove that a refusal clears old
        // content. A fresh state would pass them without fromText doing anything.
        WatchState state = sampleState();
        std::string error;
        EXPECT_FALSE(state.fromText(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_TRUE(state.down.empty()) << text;
        EXPECT_TRUE(state.confPath.empty()) << text;
    }
}

class WatchStateFile : public ::testing::Test {
protected:
    TempDir dir{"kovawatch"};
    // The run folder does not exist when a test begins, so the first save has to create it. The
    // test framework builds a new fixture, and with it a new folder, for each test.
    std::string path() const { return dir.file("run/watch.state"); }
};

TEST_F(WatchStateFile, MissingIsEmptySavedIsLoadedAndReplaced)
{
    ASSERT_FALSE(dir.path().empty());
    WatchState state;
    std::string error;
    // A missing file is not an error: loading succeeds and gives an empty state.
    EXPECT_TRUE(kovatool::loadWatchState(path(), state, error)) << error;
    EXPECT_TRUE(state.down.empty());

    // The folder is made; the file is replaced, not appended to; no temporary file stays.
    const WatchState first = sampleState();
    ASSERT_TRUE(kovatool::saveWatchState(path(), first, error)) << error;
    // One entry against the six of the first save: text left over from the longer file would make
    // the load fail or differ.
    WatchState second;
    second.confPath = "/other.conf";
    second.down["/volume1/x"] = DownEntry();
    ASSERT_TRUE(kovatool::saveWatchState(path(), second, error)) << error;
    ASSERT_TRUE(kovatool::loadWatchState(path(), state, error)) << error;
    expectSame(second, state);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.file("run")))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"watch.state"}, names);
    struct stat st;
    ASSERT_EQ(0, stat(path().c_str(), &st));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(WatchStateFile, ALinkAtTheTemporaryNameIsNotFollowed)
{
    std::string error;
    ASSERT_TRUE(kovatool::saveWatchState(path(), sampleState(), error)) << error;
    const std::string victim = dir.file("victim");
    systemtest::writeFile(victim, "keep me\n");
    // Must match the name a save gives its temporary file, the path plus its own process id.
    // Otherwise the link is never in the way and the test proves nothing.
    const std::string temp = path() + "." + std::to_string(getpid());
    ASSERT_EQ(0, symlink(victim.c_str(), temp.c_str()));
    ASSERT_TRUE(kovatool::saveWatchState(path(), WatchState(), error)) << error;
    EXPECT_EQ("keep me\n", systemtest::readFile(victim));
    EXPECT_FALSE(systemtest::exists(temp));
}

TEST_F(WatchStateFile, ASaveRemovesTheNewFilesOfDeadSavesOnly)
{
    std::string error;
    ASSERT_TRUE(kovatool::saveWatchState(path(), sampleState(), error)) << error;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Reaping the child frees its process id. Until then it would be a zombie, which still counts
    // as an existing process.
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    // A save cut off before its rename leaves its file; so does one still running.
    const std::string dead = path() + "." + std::to_string(child);
    // The parent outlasts this test in the normal case, so its id stands for a save that is still
    // running.
    const std::string live = path() + "." + std::to_string(getppid());
    // Near misses that must survive: a suffix that is no number, one with a leading zero, one with
    // a trailing letter, and a number behind another file's name.
    const std::vector<std::string> others = {path() + ".lock", path() + ".0123", path() + ".12x",
                                             dir.file("run/other.state.1")};
    for (const std::string &name : others)
        systemtest::writeFile(name, "not a leftover\n");
    systemtest::writeFile(dead, "{\"conf\": ");
    systemtest::writeFile(live, "{\"conf\": ");
    ASSERT_TRUE(kovatool::saveWatchState(path(), WatchState(), error)) << error;
    EXPECT_FALSE(systemtest::exists(dead));
    EXPECT_TRUE(systemtest::exists(live));
    for (const std::string &name : others)
        EXPECT_TRUE(systemtest::exists(name)) << name;
}

TEST_F(WatchStateFile, BrokenOrForeignFilesAreRefusedAsEmpty)
{
    std::string error;
    ASSERT_TRUE(kovatool::saveWatchState(path(), sampleState(), error)) << error;
    struct Case {
        const char *what;
        // Turns the good file just saved at the path into the broken one. It is a std::function
        // because one of the lambdas captures the fixture.
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"a torn file", [](const std::string &p) { truncate(p.c_str(), 40); }},
        {"a folder",
         [](const std::string &p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0755);
         }},
        {"a link",
         [this](const std::string &p) {
             unlink(p.c_str());
             // The target holds a valid state, so only the link itself can be the reason for the
             // refusal.
             systemtest::writeFile(dir.file("real"), sampleState().toText());
             symlink(dir.file("real").c_str(), p.c_str());
         }},
        {"a huge file", [](const std::string &p) { truncate(p.c_str(), 17L * 1024 * 1024); }},
        {"a FIFO",
         [](const std::string &p) {
             unlink(p.c_str());
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here: a load that simply opened the path would hang the test.
             mkfifo(p.c_str(), 0600);
         }},
    };
    for (const Case &c : cases) {
        // The case before may have left a folder here, which a rename of a plain file cannot
        // replace, so the path is emptied before the next save.
        std::system(("rm -rf '" + path() + "'").c_str());
        ASSERT_TRUE(kovatool::saveWatchState(path(), sampleState(), error)) << error;
        c.make(path());
        WatchState state = sampleState();
        // Drops any older message, so the check below sees only what this load reports.
        error.clear();
        EXPECT_FALSE(kovatool::loadWatchState(path(), state, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(state.down.empty()) << c.what;
    }
}

TEST_F(WatchStateFile, AFolderThatCannotBeMadeFailsAndKeepsNothing)
{
    // A plain file in the folder's place makes the creation fail even for root, whom permission
    // bits would not stop.
    systemtest::writeFile(dir.file("run"), "a file where the folder should be\n");
    std::string error;
    EXPECT_FALSE(kovatool::saveWatchState(path(), sampleState(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ("a file where the folder should be\n", systemtest::readFile(dir.file("run")));
}

} // namespace
