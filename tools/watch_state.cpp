// SPDX-License-Identifier: Apache-2.0
#include "watch_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kovatool {

namespace {

// A state file is small (one short object per entry that is down); anything far larger is
// not one of ours.
const off_t kMaxStateBytes = 16 * 1024 * 1024;

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Mount points are bytes, not necessarily UTF-8, and JSON holds only UTF-8: the state file
// keeps them with "%" and every byte from 0x80 up written as %XX, which reads back exactly.
std::string encodePath(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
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

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string decodePath(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(text[i + 2]) : -1;
        if (lo < 0)
            throw std::invalid_argument("a broken %XX in a mount point");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Removes the temporary files "<name>.<pid>" that saves of `path` by processes that no
// longer exist left in its folder: a save cut off between creating its file and the rename
// (killed, or a power cut after the file's flush) leaves one, and nothing else would ever
// remove it. The file of a live process is never touched: it may be its save in progress.
// Best effort: what cannot be listed or removed waits for a later save.
void removeDeadTemporaries(const std::string &folder, const std::string &path)
{
    const std::string base = path.substr(path.rfind('/') + 1);
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const pid_t self = getpid();
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.')
            continue;
        const char *digits = name + base.size() + 1;
        const size_t n = strlen(digits);
        if (n == 0 || n > 10 || digits[0] == '0' || strspn(digits, "0123456789") != n)
            continue;
        const long long pid = strtoll(digits, nullptr, 10);
        if (pid > INT_MAX || pid == self)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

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
    retryMaxSec = std::max(retryMaxSec, retryMinSec);
    jitterPercent = std::min(std::max(jitterPercent, 0L), 50L);
    remoteMountSec = std::max(remoteMountSec, 1L);
}

double retryDelay(const WatchSettings &settings, unsigned failedTries, double unit)
{
    const double lo = static_cast<double>(settings.retryMinSec);
    const double hi = static_cast<double>(settings.retryMaxSec);
    // Doubling stops at the upper bound: 2^k past it changes nothing.
    double base = lo;
    for (unsigned n = 1; n < failedTries && base < hi; ++n)
        base *= 2;
    base = std::min(base, hi);
    unit = std::min(std::max(unit, 0.0), 1.0);
    const double delay = base * (1.0 - static_cast<double>(settings.jitterPercent) / 100.0 * unit);
    return std::min(std::max(delay, lo), hi);
}

std::string WatchState::toText() const
{
    nlohmann::ordered_json doc;
    doc["conf"] = encodePath(confPath);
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
            if (!tries.is_number_unsigned() || tries.get<uint64_t>() > UINT_MAX)
                throw std::invalid_argument("a count of tries that is not one");
            e.tries = tries.get<unsigned>();
            e.notified = row.at("notified").get<bool>();
            e.reason = row.at("reason").get<std::string>();
            if (!std::isfinite(e.downSince) || !std::isfinite(e.nextTry))
                throw std::invalid_argument("a time that is not a number");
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = systemError("cannot open", path);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
        error = path + " is not a watcher state file";
        close(fd);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = systemError("cannot read", path);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxStateBytes))
            break;
    }
    close(fd);
    if (!state.fromText(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool saveWatchState(const std::string &path, const WatchState &state, std::string &error)
{
    const std::string folder = folderOf(path);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = systemError("cannot make the folder", folder);
        return false;
    }
    removeDeadTemporaries(folder, path);
    const std::string temp = path + "." + std::to_string(getpid());
    // Always a new file: a leftover of an earlier process with this pid (or a link planted
    // under its name) is removed, never written through.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = systemError("cannot create", temp);
        return false;
    }
    const bool written = writeAll(fd, state.toText()) && fsync(fd) == 0;
    const int savedErrno = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : savedErrno;
        error = systemError("cannot write", temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = systemError("cannot rename over", path);
        unlink(temp.c_str());
        return false;
    }
    // The rename is the commit point; the folder flush makes it last a power cut.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace kovatool
