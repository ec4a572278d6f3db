// SPDX-License-Identifier: Apache-2.0
#include "watch_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/file_io.h"

namespace kovatool {

namespace {

// A state file is small (one short object per entry that is down); anything far larger is
// not one of ours.
const size_t kMaxStateBytes = 16 * 1024 * 1024;

// Mount points are bytes, not necessarily UTF-8, and JSON holds only UTF-8: the state file
// keeps them with "%" and every byte from 0x80 up written as %XX, which reads back exactly.
std::string encodePath(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // the shift below would index outside the table. 0xC3 comes out as "%C3", and "%" itself as
    // "%25", so no plain "%" is left to confuse decodePath.
    for (char byte : path) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '%' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Takes upper case only, the form encodePath writes; anything else, "c" included, gives -1 and
// makes decodePath refuse the text.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes encodePath. It throws on a malformed escape, so it has to run where the exception is
// caught, as in fromText's try block.
std::string decodePath(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The length test covers both digits, and the second is read only when the first was good,
        // so a text cut off after "%C" is refused without reading past its end.
        const int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
        if (lo < 0)
            throw std::invalid_argument("a broken %XX in a mount point");
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes the three characters of the escape.
        i += 2;
    }
    return out;
}

// Takes the error from errno, so a caller that holds a returned code must put it there first.
std::string systemError(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + strerror(errno);
}

} // namespace

void WatchSettings::normalise()
{
    intervalSec = std::max(intervalSec, 1L);
    probeTimeoutSec = std::max(probeTimeoutSec, 1L);
    retryMinSec = std::max(retryMinSec, 1L);
    // Comes after retryMinSec is raised, so the upper bound is held against the final lower one:
    // 60 and 10 become 60 and 60.
    retryMaxSec = std::max(retryMaxSec, retryMinSec);
    jitterPercent = std::min(std::max(jitterPercent, 0L), 50L);
    remoteMountSec = std::max(remoteMountSec, 1L);
}

// Expects normalised settings: a lower bound of 0 would never grow by doubling. With bounds 30 and
// 1800 and jitter 20, the third failure gives a base of 120, and a unit of 0.5 takes off a tenth:
// 108 seconds.
double retryDelay(const WatchSettings &settings, unsigned failedTries, double unit)
{
    const double lo = static_cast<double>(settings.retryMinSec);
    const double hi = static_cast<double>(settings.retryMaxSec);
    // Doubling stops at the upper bound: 2^k past it changes nothing.
    double base = lo;
    for (unsigned n = 1; n < failedTries && base < hi; ++n)
        base *= 2;
    // The last doubling may overshoot: from 30 the seventh failure reaches 1920, cut here to 1800
    // before the jitter is taken off.
    base = std::min(base, hi);
    unit = std::min(std::max(unit, 0.0), 1.0);
    const double delay = base * (1.0 - static_cast<double>(settings.jitterPercent) / 100.0 * unit);
    // Jitter only shortens, so the lower bound has to be applied again: a first delay of 30 stays
    // 30 whatever the unit.
    return std::min(std::max(delay, lo), hi);
}

std::string WatchState::toText() const
{
    nlohmann::ordered_json doc;
    doc["conf"] = encodePath(confPath);
    // Made an array explicitly, so that with nothing down the file holds [] and not null.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto &entry : down) {
        nlohmann::ordered_json row;
        row["mountpoint"] = encodePath(entry.first);
        row["downsince"] = entry.second.downSince;
        row["nexttry"] = entry.second.nextTry;
        row["tries"] = entry.second.tries;
        row["notified"] = entry.second.notified;
        row["reason"] = entry.second.reason;
        rows.push_back(row);
    }
    doc["down"] = rows;
    // The reason is the watcher's own text, but may quote a name: never refuse to save.
    return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Parses into locals and fills the members only once every row has passed, so a throw halfway
// leaves the state empty, not half read. A missing key or a wrong type throws from the JSON
// library and ends in the same catch.
bool WatchState::fromText(const std::string &text, std::string &error)
{
    down.clear();
    confPath.clear();
    try {
        const nlohmann::json doc = nlohmann::json::parse(text);
        const std::string conf = decodePath(doc.at("conf").get<std::string>());
        std::map<std::string, DownEntry> rows;
        for (const auto &row : doc.at("down")) {
            DownEntry e;
            e.downSince = row.at("downsince").get<double>();
            e.nextTry = row.at("nexttry").get<double>();
            const auto &tries = row.at("tries");
            // Checked before the conversion, which would turn a negative or too large number into
            // some other count without an error.
            if (!tries.is_number_unsigned() || tries.get<uint64_t>() > UINT_MAX)
                throw std::invalid_argument("a count of tries that is not one");
            e.tries = tries.get<unsigned>();
            e.notified = row.at("notified").get<bool>();
            e.reason = row.at("reason").get<std::string>();
            if (!std::isfinite(e.downSince) || !std::isfinite(e.nextTry))
                throw std::invalid_argument("a time that is not a number");
            // Should two rows name the same mount point, the later one wins.
            rows[decodePath(row.at("mountpoint").get<std::string>())] = e;
        }
        confPath = conf;
        down.swap(rows);
        return true;
    } catch (const std::exception &e) {
        error = std::string("not a watcher state: ") + e.what();
        return false;
    }
}

bool loadWatchState(const std::string &path, WatchState &state, std::string &error)
{
    state = WatchState();
    std::string text;
    kova::ReadStep failed;
    const int err = kova::readWholeFile(path.c_str(), text, O_NOFOLLOW, kMaxStateBytes, &failed);
    if (err != 0) {
        // systemError below reads errno, while readWholeFile hands its error back as a value.
        errno = err;
        // Only a failed open counts as a missing file; ENOENT from a later step is still reported
        // as an error.
        if (failed == kova::ReadStep::kOpen && err == ENOENT)
            return true;
        if (failed == kova::ReadStep::kOpen)
            error = systemError("cannot open", path);
        else if (failed == kova::ReadStep::kRead && err != EFBIG)
            error = systemError("cannot read", path);
        else
            error = path + " is not a watcher state file";
        return false;
    }
    // fromText has already emptied the state when it fails; only the path is added to its message
    // here.
    if (!state.fromText(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool saveWatchState(const std::string &path, const WatchState &state, std::string &error)
{
    const std::string folder = kova::folderOf(path);
    // mkdir makes the last folder only, so a missing parent is an error; a folder that is already
    // there keeps its mode.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = systemError("cannot make the folder", folder);
        return false;
    }
    kova::AtomicFile file;
    if (file.prepare(path) != 0 || file.create(0644) != 0) {
        // When the unnamed file could not be made, the message names the folder instead of a
        // temporary name.
        const bool inFolder = file.failedStep() == kova::AtomicFile::kCreateUnnamed;
        error = systemError("cannot create", inFolder ? file.folder() : file.tempName());
        return false;
    }
    const std::string text = state.toText();
    int err = kova::writeAll(file.fd(), text.data(), text.size());
    // Commit runs only after the whole text is written, so a short write never replaces the old
    // state.
    if (err == 0)
        err = file.commit();
    if (err != 0) {
        // Either step may have set err, and systemError needs it in errno.
        errno = err;
        if (file.failedStep() == kova::AtomicFile::kRename)
            error = systemError("cannot rename over", path);
        else
            error = systemError("cannot write", file.tempName());
        return false;
    }
    return true;
}

} // namespace kovatool
