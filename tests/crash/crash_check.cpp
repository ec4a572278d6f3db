// SPDX-License-Identifier: Apache-2.0
// Replays a dm-log-writes log onto fresh copies of the device it recorded and checks every
// state a power cut could leave: at each flush, each write with forced unit access and each
// mark the saver put in the log, and, between two of them, random subsets of the writes
// that no flush had made durable yet (a disk may have written any of them before the cut).
// Each state is mounted (the file system's journal recovery runs) and checked:
//
//   mount.conf   parses and is byte for byte one of the saved versions, never empty or a
//                mix; not older than the last version whose save had returned (lost);
//   watch.state  absent, or one whole saved version, not older than the last returned save;
//   mount.key    absent (only before its creation returned), or the whole key; and every
//                password enciphered in the configuration deciphers with it to its text;
//   leftovers    after one more save of each file (and a first password where the key file
//                is absent), nothing but the three files is left in their folders: a
//                temporary file that no later save removes is a leftover.
//
//   crash_check FSTYPE BASE LOG REF [SUBSETS [SEED]]
//
// BASE is the device as it was when recording began, LOG the log device, REF the folder of
// saved versions of crash_driver. The report says how many states were checked and what
// each check found; the exit status is 0 when every state passed, 1 when one did not, 2
// when the replay itself failed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"
#include "watch_state.h"

namespace {

// The log's format: a superblock in sector 0, then entries from sector 1, each an entry
// sector followed by its data sectors (a mark's text lies in the entry sector, after the
// fixed fields).
const uint64_t kLogMagic = 0x6a736677736872ULL;
const uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8;
const uint64_t kSector = 512;

struct LogEntry {
    uint64_t sector = 0, sectors = 0, flags = 0;
    uint64_t dataAt = 0; // offset of the data in the log
    std::string markText;
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "crash_check: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

bool readExact(int fd, void *buf, size_t size, uint64_t at)
{
    return pread(fd, buf, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::vector<LogEntry> readLog(int fd)
{
    unsigned char sb[kSector];
    if (!readExact(fd, sb, sizeof sb, 0))
        fail("cannot read the log's superblock");
    if (le64(sb) != kLogMagic || le64(sb + 8) != 1)
        fail("the log device holds no dm-log-writes log of version 1");
    const uint64_t count = le64(sb + 16);
    const uint32_t sectorSize =
        uint32_t(sb[24]) | uint32_t(sb[25]) << 8 | uint32_t(sb[26]) << 16 | uint32_t(sb[27]) << 24;
    if (sectorSize != kSector) {
        errno = EINVAL;
        fail("the log's sectors are " + std::to_string(sectorSize) + " bytes, not 512");
    }
    std::vector<LogEntry> entries;
    uint64_t at = kSector;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char e[kSector];
        if (!readExact(fd, e, sizeof e, at))
            fail("cannot read log entry " + std::to_string(i));
        LogEntry entry;
        entry.sector = le64(e);
        entry.sectors = le64(e + 8);
        entry.flags = le64(e + 16);
        const uint64_t dataLen = le64(e + 24);
        at += kSector;
        if (entry.flags & kMark) {
            entry.markText.assign(reinterpret_cast<const char *>(e + 32),
                                  std::min<uint64_t>(dataLen, kSector - 32));
        } else {
            entry.dataAt = at;
            if (!(entry.flags & kDiscard))
                at += entry.sectors * kSector;
        }
        entries.push_back(entry);
    }
    return entries;
}

std::string readFile(const std::string &path, bool *exists = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr)
        *exists = static_cast<bool>(in);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The saved versions of one file: their bytes, by version number.
std::map<std::string, int> versions(const std::string &folder)
{
    std::map<std::string, int> byBytes;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        fail("cannot list " + folder);
    while (const struct dirent *d = readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9')
            continue;
        byBytes[readFile(folder + "/" + d->d_name)] = std::atoi(d->d_name);
    }
    closedir(dir);
    return byBytes;
}

// Applies a logged write (or discard) to an image.
void apply(int image, int log, const LogEntry &e)
{
    const off_t at = static_cast<off_t>(e.sector * kSector);
    const off_t len = static_cast<off_t>(e.sectors * kSector);
    if (len == 0)
        return;
    if (e.flags & kDiscard) {
        if (fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len) != 0)
            fail("cannot discard in the image");
        return;
    }
    std::vector<char> buf(static_cast<size_t>(len));
    if (!readExact(log, buf.data(), buf.size(), e.dataAt) ||
        pwrite(image, buf.data(), buf.size(), at) != len)
        fail("cannot copy a logged write");
}

// Copies an image (its data extents only: the rest are holes in both).
void copyImage(int from, const std::string &to)
{
    struct stat st;
    if (fstat(from, &st) != 0)
        fail("cannot stat the image");
    const int out = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ftruncate(out, st.st_size) != 0)
        fail("cannot make " + to);
    off_t pos = 0;
    while (pos < st.st_size) {
        const off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = lseek(from, data, SEEK_HOLE);
        static std::vector<char> buf(1 << 20);
        for (off_t at = data; at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, 1 << 20));
            const ssize_t n = pread(from, buf.data(), want, at);
            if (n <= 0 || pwrite(out, buf.data(), static_cast<size_t>(n), at) != n)
                fail("cannot copy the image");
            at += n;
        }
        pos = hole;
    }
    close(out);
}

// A loop device over an image file, detached at the end of its scope.
class Loop {
public:
    explicit Loop(const std::string &image)
    {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0)
            fail("cannot open /dev/loop-control");
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (n < 0)
            fail("no free loop device");
        path_ = "/dev/loop" + std::to_string(n);
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 || file < 0)
            fail("cannot open " + path_ + " or " + image);
        struct loop_config config;
        std::memset(&config, 0, sizeof config);
        config.fd = static_cast<uint32_t>(file);
        config.block_size = kSector;
        if (ioctl(fd_, LOOP_CONFIGURE, &config) != 0)
            fail("cannot bind " + image + " to " + path_);
        close(file);
        // Nothing of an earlier image bound to this device is read from the cache.
        ioctl(fd_, BLKFLSBUF, 0);
    }
    ~Loop()
    {
        ioctl(fd_, LOOP_CLR_FD, 0);
        close(fd_);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

struct Durable {
    int conf = 0;  // the last configuration version whose save had returned
    int watch = 0; // the same for the watcher's state
    bool key = false;
    bool operator==(const Durable &o) const
    {
        return conf == o.conf && watch == o.watch && key == o.key;
    }
};

struct Tally {
    long states = 0, cuts = 0, subsets = 0, unmountable = 0;
    long confTorn = 0, confLost = 0, confOld = 0;
    long watchAbsent = 0, watchTorn = 0, watchLost = 0;
    long keyAbsent = 0, keyTorn = 0, keyLost = 0, keyDecipheredNothing = 0, deciphered = 0;
    long tempsSeen = 0, leftovers = 0;
    long badStates = 0;
    std::set<int> confSeen, watchSeen;
    std::map<std::string, long> leftoverNames;
};

struct Refs {
    std::map<std::string, int> conf, watch;
    std::string key;
};

const char *kMnt = "/run/crash-check/mnt";
const char *kSettings = "/run/crash-check/platform.conf";

// The names in a folder other than "." and "..".
std::vector<std::string> names(const std::string &folder)
{
    std::vector<std::string> out;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const struct dirent *d = readdir(dir))
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                out.push_back(d->d_name);
        closedir(dir);
    }
    return out;
}

// The reasons a state failed, one line each.
using Why = std::vector<std::string>;

// The configuration: a saved version, never older than the last save that had returned.
void checkConf(const std::string &conf, bool exists, bool parsed, const Refs &refs,
               const Durable &durable, Tally &t, Why &why)
{
    const auto cv = refs.conf.find(conf);
    if (cv == refs.conf.end() || !parsed) {
        ++t.confTorn;
        why.push_back("mount.conf is " +
                      std::string(!exists        ? "missing"
                                  : conf.empty() ? "empty"
                                                 : "no saved version") +
                      " (" + std::to_string(conf.size()) + " bytes, " +
                      (parsed ? "parses" : "does not parse") + ")");
        return;
    }
    t.confSeen.insert(cv->second);
    if (cv->second < durable.conf) {
        ++t.confLost;
        why.push_back("mount.conf is version " + std::to_string(cv->second) +
                      ", but the save of version " + std::to_string(durable.conf) +
                      " had returned");
    } else if (cv->second < (*refs.conf.rbegin()).second) {
        ++t.confOld;
    }
}

// The watcher's state: absent only while no save had returned, else a saved version never
// older than the last that had.
void checkWatch(const std::string &statePath, const Refs &refs, const Durable &durable, Tally &t,
                Why &why)
{
    bool exists = false;
    const std::string state = readFile(statePath, &exists);
    if (!exists) {
        ++t.watchAbsent;
        if (durable.watch > 0) {
            ++t.watchLost;
            why.push_back("watch.state is missing, but the save of version " +
                          std::to_string(durable.watch) + " had returned");
        }
        return;
    }
    const auto wv = refs.watch.find(state);
    kovatool::WatchState ws;
    std::string error;
    if (wv == refs.watch.end() || !kovatool::loadWatchState(statePath, ws, error)) {
        ++t.watchTorn;
        why.push_back("watch.state is no saved version (" + std::to_string(state.size()) +
                      " bytes)");
        return;
    }
    t.watchSeen.insert(wv->second);
    if (wv->second < durable.watch) {
        ++t.watchLost;
        why.push_back("watch.state is version " + std::to_string(wv->second) +
                      ", but the save of version " + std::to_string(durable.watch) +
                      " had returned");
    }
}

struct KeyFile {
    bool present = false;
    bool whole = false;
};

// The key file: absent only while its creation had not returned, else the whole key, mode
// 0600.
KeyFile checkKey(const std::string &keyPath, const Refs &refs, const Durable &durable, Tally &t,
                 Why &why)
{
    KeyFile key;
    struct stat st;
    key.present = lstat(keyPath.c_str(), &st) == 0;
    if (!key.present) {
        ++t.keyAbsent;
        if (durable.key) {
            ++t.keyLost;
            why.push_back("mount.key is missing, but its creation had returned");
        }
        return key;
    }
    key.whole = S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && readFile(keyPath) == refs.key;
    if (!key.whole) {
        ++t.keyTorn;
        why.push_back("mount.key is not the key (" + std::to_string(st.st_size) + " bytes, mode " +
                      std::to_string(st.st_mode & 0777) + ")");
    }
    return key;
}

// The passwords of the configuration, each deciphered by the key file to its plain text.
void checkCiphers(const Conf &loaded, bool wholeKey, Tally &t, Why &why)
{
    int ciphers = 0, good = 0;
    for (auto it = loaded.getSectionBegin(); it != loaded.getSectionEnd(); ++it) {
        const char *plain = (*it)->getAttr("plain");
        const char *cipher = (*it)->getAttr("password");
        if (plain == nullptr || cipher == nullptr)
            continue;
        ++ciphers;
        char out[1024];
        // Never asked without a key file: the cipher would make a new one.
        good += wholeKey && ZIRKCryptSzDecrypt(cipher, out, sizeof out) == 1 &&
                std::strcmp(out, plain) == 0;
    }
    if (ciphers > 0 && good == ciphers) {
        ++t.deciphered;
    } else if (ciphers > 0) {
        ++t.keyDecipheredNothing;
        why.push_back("mount.conf holds " + std::to_string(ciphers) +
                      " enciphered passwords, and the key file deciphers " + std::to_string(good));
    }
}

bool isSavedName(const std::string &name)
{
    return name == "mount.conf" || name == "mount.key" || name == "watch.state";
}

// One more save of each file works and removes what the saves before the cut left behind.
void checkLaterSaves(const std::string &etc, const std::string &lib, Conf *loaded, bool haveKey,
                     Tally &t, Why &why)
{
    for (const std::string &folder : {etc, lib})
        for (const std::string &name : names(folder))
            t.tempsSeen += !isSavedName(name);
    const std::string confPath = etc + "/mount.conf";
    if (loaded != nullptr && loaded->dumpToFile(confPath.c_str()) != 0)
        why.push_back("a later save of mount.conf fails");
    kovatool::WatchState ws;
    std::string error;
    if (!kovatool::saveWatchState(lib + "/watch.state", ws, error))
        why.push_back("a later save of watch.state fails: " + error);
    char cipher[256];
    if (!haveKey && ZIRKCryptSzEncrypt("a later first password", cipher, sizeof cipher) != 1)
        why.push_back("a later first password cannot make the key file");
    for (const std::string &folder : {etc, lib}) {
        for (const std::string &name : names(folder)) {
            if (isSavedName(name))
                continue;
            ++t.leftovers;
            // Named by the part before the process id or random number.
            ++t.leftoverNames[name.substr(0, name.find_first_of("0123456789")) + "*"];
            why.push_back(name + " is left in " + folder.substr(std::strlen(kMnt) + 1) +
                          " after a later save");
        }
    }
}

// Checks the mounted state; the reasons it failed, one line each (empty when it passed).
Why checkState(const Refs &refs, const Durable &durable, Tally &t)
{
    Why why;
    const std::string etc = std::string(kMnt) + "/etc", lib = std::string(kMnt) + "/lib";
    const std::string confPath = etc + "/mount.conf", keyPath = etc + "/mount.key";
    bool exists = false;
    const std::string conf = readFile(confPath, &exists);
    Conf loaded;
    const bool parsed = exists && loaded.init(confPath.c_str()) == 0;
    checkConf(conf, exists, parsed, refs, durable, t, why);
    checkWatch(lib + "/watch.state", refs, durable, t, why);
    const KeyFile key = checkKey(keyPath, refs, durable, t, why);
    if (parsed)
        checkCiphers(loaded, key.whole, t, why);
    checkLaterSaves(etc, lib, parsed ? &loaded : nullptr, key.present, t, why);
    return why;
}

// Mounts the image, checks it, unmounts it; false when it failed a check.
bool checkImage(const std::string &fstype, const std::string &image, const Refs &refs,
                const Durable &durable, Tally &t, const std::string &label)
{
    ++t.states;
    std::vector<std::string> why;
    {
        Loop loop(image);
        if (mount(loop.path().c_str(), kMnt, fstype.c_str(), 0, nullptr) != 0) {
            ++t.unmountable;
            why.push_back(std::string("the file system does not mount: ") + std::strerror(errno));
        } else {
            why = checkState(refs, durable, t);
            if (umount2(kMnt, 0) != 0)
                fail("cannot unmount the state");
        }
    }
    if (why.empty())
        return true;
    if (++t.badStates <= 20) {
        std::printf("BAD   %s:\n", label.c_str());
        for (const std::string &line : why)
            std::printf("        %s\n", line.c_str());
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: crash_check FSTYPE BASE LOG REF [SUBSETS [SEED]]\n");
        return 2;
    }
    const std::string fstype = argv[1], base = argv[2], logPath = argv[3], ref = argv[4];
    const int subsetsPerWindow = argc > 5 ? std::atoi(argv[5]) : 3;
    const unsigned seed = argc > 6 ? static_cast<unsigned>(std::atoi(argv[6])) : 1;

    Refs refs;
    refs.conf = versions(ref + "/conf");
    refs.watch = versions(ref + "/watch");
    refs.key = readFile(ref + "/key");
    if (refs.conf.empty() || refs.watch.empty() || refs.key.size() != 32) {
        errno = EINVAL;
        fail("the saved versions in " + ref + " are incomplete");
    }

    mkdir("/run/crash-check", 0700);
    mkdir(kMnt, 0700);
    {
        std::ofstream settings(kSettings, std::ios::trunc);
        settings << "[platform]\nkey file = " << kMnt << "/etc/mount.key\nlock file = "
                 << "/run/crash-check/lock\n";
    }
    setenv("KOVA_PLATFORM_CONF", kSettings, 1);

    const int log = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0)
        fail("cannot open " + logPath);
    const std::vector<LogEntry> entries = readLog(log);

    // The device as the log goes along, and the copies that are mounted.
    const std::string cur = "/run/crash-check/current.img", state = "/run/crash-check/state.img";
    {
        const int from = open(base.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0)
            fail("cannot open " + base);
        copyImage(from, cur);
        close(from);
    }
    const int image = open(cur.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0)
        fail("cannot open " + cur);

    std::mt19937 random(seed);
    Tally t;
    Durable durable, checked;
    bool changed = true, first = true;
    long writes = 0, flushes = 0, marks = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry &e = entries[i];
        if (e.flags & kMark) {
            ++marks;
            const std::string &m = e.markText;
            if (m.size() > 1 && m[0] == 'c')
                durable.conf = std::max(durable.conf, std::atoi(m.c_str() + 1));
            else if (m.size() > 1 && m[0] == 'w')
                durable.watch = std::max(durable.watch, std::atoi(m.c_str() + 1));
            else if (m == "k")
                durable.key = true;
        } else {
            apply(image, log, e);
            changed = changed || e.sectors > 0;
            ++writes;
            if (e.flags & (kFlush | kFua))
                ++flushes;
        }
        const bool cut = (e.flags & (kFlush | kFua | kMark)) != 0 || i + 1 == entries.size();
        if (!cut)
            continue;
        // The state at the cut: everything logged so far.
        if (first || changed || !(durable == checked)) {
            copyImage(image, state);
            ++t.cuts;
            checkImage(fstype, state, refs, durable, t,
                       "cut at log entry " + std::to_string(i) + " (" + std::to_string(writes) +
                           " writes)");
            checked = durable;
            changed = false;
            first = false;
        }
        // The writes after it that wait for the next flush: some of them may be on disk.
        std::vector<size_t> window;
        for (size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[j].flags & (kFlush | kFua | kMark))
                break;
            if (entries[j].sectors > 0)
                window.push_back(j);
        }
        if (window.size() < 2)
            continue;
        std::set<std::vector<bool>> tried;
        for (int s = 0;
             s < subsetsPerWindow * 4 && static_cast<int>(tried.size()) < subsetsPerWindow; ++s) {
            std::vector<bool> pick(window.size());
            size_t n = 0;
            for (size_t k = 0; k < window.size(); ++k)
                n += pick[k] = (random() & 1) != 0;
            if (n == 0 || n == window.size() || !tried.insert(pick).second)
                continue;
            copyImage(image, state);
            const int fd = open(state.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                fail("cannot open " + state);
            std::string which;
            for (size_t k = 0; k < window.size(); ++k) {
                if (pick[k]) {
                    apply(fd, log, entries[window[k]]);
                    which += (which.empty() ? "" : ",") + std::to_string(window[k]);
                }
            }
            close(fd);
            ++t.subsets;
            checkImage(fstype, state, refs, durable, t,
                       "cut at log entry " + std::to_string(i) + " with " + std::to_string(n) +
                           " of the " + std::to_string(window.size()) +
                           " unflushed writes after it (entries " + which + ")");
        }
    }
    unlink(state.c_str());
    unlink(cur.c_str());

    auto range = [](const std::set<int> &seen) {
        return seen.empty()
                   ? std::string("none")
                   : std::to_string(*seen.begin()) + ".." + std::to_string(*seen.rbegin()) + " (" +
                         std::to_string(seen.size()) + " distinct)";
    };
    const char *fs = fstype.c_str();
    std::printf("crash: %s: %zu log entries (%ld writes, %ld flush or FUA, %ld marks); seed %u\n",
                fs, entries.size(), writes, flushes, marks, seed);
    std::printf("crash: %s: %ld crash states checked: %ld cuts, %ld random subsets of unflushed "
                "writes; %ld unmountable\n",
                fs, t.states, t.cuts, t.subsets, t.unmountable);
    std::printf("crash: %s: mount.conf: %ld states: %ld torn, %ld lost; %ld an older whole "
                "version; versions seen %s of %zu saved\n",
                fs, t.states, t.confTorn, t.confLost, t.confOld, range(t.confSeen).c_str(),
                refs.conf.size());
    std::printf("crash: %s: watch.state: %ld states: %ld torn, %ld lost, %ld absent; versions "
                "seen %s of %zu saved\n",
                fs, t.states, t.watchTorn, t.watchLost, t.watchAbsent, range(t.watchSeen).c_str(),
                refs.watch.size());
    std::printf("crash: %s: mount.key: %ld states: %ld torn, %ld lost, %ld absent; %ld states "
                "deciphered every password, %ld deciphered not all\n",
                fs, t.states, t.keyTorn, t.keyLost, t.keyAbsent, t.deciphered,
                t.keyDecipheredNothing);
    std::printf("crash: %s: temporary files: %ld seen in crash states, %ld left after a later "
                "save",
                fs, t.tempsSeen, t.leftovers);
    for (const auto &name : t.leftoverNames)
        std::printf(" [%s: %ld]", name.first.c_str(), name.second);
    std::printf("\ncrash: %s: %ld bad states of %ld\n", fs, t.badStates, t.states);
    return t.badStates == 0 ? 0 : 1;
}
