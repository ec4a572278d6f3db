// SPDX-License-Identifier: Apache-2.0
// The saves whose block writes the crash level records: the configuration of 1,000 entries
// saved again and again with changes (one writer, then two writers at once under the
// writers' lock, as the tool takes it), the watcher's state file saved beside them, and the
// first password, enciphered by two processes at once, creating the key file.
//
//   crash_driver setup ETC REF       the first configuration (version 0), before recording
//   crash_driver run ETC STATE REF DM  the recorded saves
//
// ETC holds mount.conf and mount.key, STATE the watcher's watch.state; both lie on the
// recorded file system. REF, outside it, receives every version as it is about to be saved
// (REF/conf/N, REF/watch/N and REF/key), so that a checker can tell a whole version from a
// torn one. After each save returns, a mark "cN", "wN" or "k" goes into the log of the
// dm-log-writes device DM (a message to its target): from there on the version must
// survive a power cut. The platform settings (KOVA_PLATFORM_CONF) name the key file and
// the lock file.
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"
#include "watch_state.h"

namespace {

const unsigned kConfLock = 0x2000000u;
const int kEntries = 1000;
const int kSoloSaves = 8; // saves of the one writer
const int kDuoSaves = 5;  // saves of each of the two writers at once

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "crash_driver: %s (error code 0x%04X, %s)\n", what.c_str(),
                 static_cast<unsigned>(ZIRKCErrGet()), std::strerror(errno));
    std::exit(1);
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        die("cannot write " + path);
}

// A message "mark TEXT" to the log-writes target of the device-mapper device `dm`.
void mark(const std::string &dm, const std::string &text)
{
    alignas(struct dm_ioctl) char buf[sizeof(struct dm_ioctl) + sizeof(struct dm_target_msg) + 64];
    std::memset(buf, 0, sizeof buf);
    auto *io = reinterpret_cast<struct dm_ioctl *>(buf);
    io->version[0] = DM_VERSION_MAJOR;
    io->version[1] = 0;
    io->version[2] = 0;
    io->data_size = sizeof buf;
    io->data_start = sizeof(struct dm_ioctl);
    std::snprintf(io->name, sizeof io->name, "%s", dm.c_str());
    auto *msg = reinterpret_cast<struct dm_target_msg *>(buf + io->data_start);
    msg->sector = 0;
    std::snprintf(msg->message, 64, "mark %s", text.c_str());
    const int fd = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, DM_TARGET_MSG, io) != 0)
        die("cannot mark " + text + " in the log of " + dm);
    close(fd);
}

Section *entry(const std::string &mountPoint, int round)
{
    auto *s = new Section();
    if (s->initSection(mountPoint.c_str()) < 0 || s->setMountPoint(mountPoint.c_str()) < 0)
        die("cannot make the entry " + mountPoint);
    const std::string r = std::to_string(round);
    const char *pairs[][2] = {
        {"type", "cifs"},           {"status", "connected"},
        {"auto mount", "yes"},      {"source", "//fileserver/share/data"},
        {"actor", "alice"},         {"advance options", "vers=3.0"},
        {"use default path", "no"}, {"share edit kovaacl", "no"},
        {"account", "bob"},         {"password", "K1:placeholder"},
        {"charset", "utf8"},        {"date", r.c_str()},
    };
    for (const auto &pair : pairs)
        if (s->setAttr(pair[0], pair[1]) < 0)
            die("cannot set " + std::string(pair[0]));
    return s;
}

// Changes a loaded configuration into version `v`: a dozen entries change their status
// and date, five go and five new ones come, and one gets a freshly enciphered password
// (which needs the key file once one exists).
void change(Conf &conf, int v, bool withPassword)
{
    if (conf.setGeneral("version", std::to_string(v).c_str()) < 0)
        die("cannot set the version");
    int i = 0;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it, ++i) {
        if ((i + v) % 83 == 0) {
            (*it)->setAttr("status", v % 2 ? "disconnected" : "connected");
            (*it)->setAttr("date", std::to_string(1700000000 + v).c_str());
        }
    }
    for (int k = 0; k < 5; ++k) {
        conf.rmSection(conf.getSectionBegin() == conf.getSectionEnd()
                           ? std::string()
                           : std::string((*conf.getSectionBegin())->getKey()));
        conf.addSection(entry("/share/v" + std::to_string(v) + "/" + std::to_string(k), v));
    }
    if (withPassword) {
        char cipher[2048];
        const std::string plain = "password of version " + std::to_string(v);
        if (ZIRKCryptSzEncrypt(plain.c_str(), cipher, sizeof cipher) != 1)
            die("cannot encipher a password");
        Section *last = *std::prev(conf.getSectionEnd());
        last->setAttr("password", cipher);
        last->setAttr("plain", plain.c_str());
    }
}

// One load-change-save of the configuration as the next version; the writers' lock is
// held from the load to the end of the save (and the mark). The version's bytes go to
// REF/conf/N first.
void confSave(const std::string &etc, const std::string &ref, const std::string &dm,
              bool withPassword)
{
    const std::string path = etc + "/mount.conf";
    if (ZIRKCFileLock(kConfLock, 60) != 0)
        die("cannot take the writers' lock");
    {
        Conf conf;
        if (conf.init(path.c_str()) < 0)
            die("cannot load " + path);
        const int v = std::atoi(conf.getGeneral("version", "0")) + 1;
        change(conf, v, withPassword);
        const std::string refPath = ref + "/conf/" + std::to_string(v);
        if (conf.dumpToFile(refPath.c_str()) < 0)
            die("cannot write the reference " + refPath);
        if (conf.dumpToFile(path.c_str()) < 0)
            die("cannot save " + path);
        mark(dm, "c" + std::to_string(v));
    }
    ZIRKCFileUnlock(kConfLock);
}

// The watcher's state as its version `v`: a few entries down, their tries counted up.
void watchSave(const std::string &state, const std::string &ref, const std::string &dm, int v)
{
    kovatool::WatchState ws;
    ws.confPath = "/usr/kova/etc/mount.conf";
    for (int k = 0; k <= v % 7; ++k) {
        kovatool::DownEntry e;
        e.downSince = 1700000000 + k;
        e.nextTry = 1700000000 + 30 * v;
        e.tries = static_cast<unsigned>(v);
        e.notified = v > 2;
        e.reason = "the server does not answer (version " + std::to_string(v) + ")";
        ws.down["/share/down/" + std::to_string(k)] = e;
    }
    writeAll(ref + "/watch/" + std::to_string(v), ws.toText());
    std::string error;
    if (!kovatool::saveWatchState(state + "/watch.state", ws, error))
        die("cannot save the watcher's state: " + error);
    mark(dm, "w" + std::to_string(v));
}

void waitAll(int children)
{
    for (int i = 0; i < children; ++i) {
        int status = 0;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("a writer failed");
    }
}

int setup(const std::string &etc, const std::string &ref)
{
    Conf conf;
    if (conf.init((etc + "/mount.conf").c_str()) < 0)
        die("cannot load the missing configuration");
    if (conf.setGeneral("version", "0") < 0)
        die("cannot set the version");
    for (int i = 0; i < kEntries; ++i)
        conf.addSection(entry("/share/base/" + std::to_string(i), 0));
    if (conf.dumpToFile((ref + "/conf/0").c_str()) < 0 ||
        conf.dumpToFile((etc + "/mount.conf").c_str()) < 0)
        die("cannot save the first configuration");
    return 0;
}

int run(const std::string &etc, const std::string &state, const std::string &ref,
        const std::string &dm)
{
    // The watcher first writes its state while the configuration is saved.
    for (int v = 1; v <= 2; ++v) {
        watchSave(state, ref, dm, v);
        confSave(etc, ref, dm, false);
    }

    // The first password, enciphered by two processes at once: one key file, the same for
    // both, and it must decipher both texts.
    int go[2];
    if (pipe(go) != 0)
        die("cannot make a pipe");
    for (int i = 0; i < 2; ++i) {
        if (fork() == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(3);
            char cipher[256];
            _exit(ZIRKCryptSzEncrypt("first password", cipher, sizeof cipher) == 1 ? 0 : 2);
        }
    }
    close(go[0]);
    close(go[1]);
    waitAll(2);
    const std::string key = readAll(etc + "/mount.key");
    if (key.size() != 32)
        die("the key file holds " + std::to_string(key.size()) + " bytes");
    writeAll(ref + "/key", key);
    mark(dm, "k");

    for (int i = 0; i < kSoloSaves; ++i) {
        confSave(etc, ref, dm, true);
        if (i % 2 == 0)
            watchSave(state, ref, dm, 3 + i / 2);
    }

    // Two writers at once; the first also writes the watcher's state between its saves.
    for (int w = 0; w < 2; ++w) {
        if (fork() == 0) {
            for (int i = 0; i < kDuoSaves; ++i) {
                confSave(etc, ref, dm, i % 2 == 0);
                if (w == 0)
                    watchSave(state, ref, dm, 10 + i);
            }
            _exit(0);
        }
    }
    waitAll(2);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "setup" && argc == 4)
        return setup(argv[2], argv[3]);
    if (cmd == "run" && argc == 6)
        return run(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: crash_driver setup ETC REF | run ETC STATE REF DM\n");
    return 2;
}
