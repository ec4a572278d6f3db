// SPDX-License-Identifier: Apache-2.0
// The start-up walk, measured inside the appliance sandbox (bench/walk/walk.sh runs it).
//
//   walk prepare IMAGES REMOTES [STOPPED]
//                                 image copies, empty mount-point folders in the shared
//                                 folders and /usr/kova/etc/mount.conf with IMAGES image
//                                 entries and REMOTES remote entries, all automatic, of the
//                                 administrator; every other one of the first 2*STOPPED
//                                 remote entries is a share of the server "stopped"
//   walk boot                     loads the file, times Conf::mountAll(true, every kind) and
//                                 saves the file; prints "walk_ms T" and "mounted M of N"
//   walk umount                   unmounts every entry (Conf::umountAll) and saves the file
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cifsrecord.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"

namespace {

const char kConf[] = "/usr/kova/etc/mount.conf";
const char kImages[] = "/volume1/video/images";
// Escaped for C: the text itself is \\fileserver\public, with two leading backslashes and one
// before the share.
const char kSource[] = "\\\\fileserver\\public";
const char kAccount[] = "smbuser";
const char kPassword[] = "Sm6 pass,word!";

// Returns 1 so that a caller can report and leave with a failing exit status in one statement.
int fail(const char *what, const std::string &about)
{
    fprintf(stderr, "walk: %s %s [0x%04X]\n", what, about.c_str(), ZIRKCErrGet());
    return 1;
}

bool makeDir(const std::string &dir)
{
    // Makes one level only, so the parent folder must exist. A name that is already there counts
    // as success, which lets a folder left by an earlier run be used again.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Inserting a stream buffer that yields no characters sets the fail bit of out, so an empty
    // source file counts as a failed copy.
    out << in.rdbuf();
    // Closing flushes the last buffered bytes; done before the test below, so that a write error
    // at that point still makes the copy fail.
    out.close();
    return in.good() && out.good();
}

int prepare(int images, int remotes, int stopped)
{
    Conf conf;
    if (conf.init(kConf) != 0)
        return fail("cannot load", kConf);
    for (int i = 0; i < images; ++i) {
        const std::string image = std::string(kImages) + "/walk-" + std::to_string(i) + ".iso";
        if (!copyFile(std::string(kImages) + "/disc.iso", image))
            return fail("cannot copy", image);
        const std::string mp = "/volume1/photo/walk-iso-" + std::to_string(i);
        if (!makeDir(mp))
            return fail("cannot make", mp);
        ISORecord r;
        if (r.init() != 0 || r.setSource(image.c_str()) != 0 || r.setMountPoint(mp.c_str()) != 0 ||
            r.setActor("admin") != 0 || r.setAdvanceOpt("") != 0 || r.setAutoMnt(1) != 0 ||
            conf.addSection(&r) != 0)
            return fail("cannot add", mp);
    }
    for (int i = 0; i < remotes; ++i) {
        // Spread over two shares of two volumes.
        const std::string mp = std::string(i % 2 ? "/volume2/media" : "/volume1/video") +
                               "/walk-cifs-" + std::to_string(i);
        if (!makeDir(mp))
            return fail("cannot make", mp);
        CIFSRecord r;
        const char *source = i % 2 == 0 && i / 2 < stopped ? "\\\\stopped\\public" : kSource;
        if (r.init() != 0 || r.setSource(source) != 0 || r.setMountPoint(mp.c_str()) != 0 ||
            r.setActor("admin") != 0 || r.setAdvanceOpt("") != 0 || r.setAutoMnt(1) != 0 ||
            r.setAccount(kAccount) != 0 || r.setCharset("utf8") != 0 ||
            r.setPlainPasswd(kPassword) != 0 || conf.addSection(&r) != 0)
            return fail("cannot add", mp);
    }
    return conf.dumpToFile(kConf) == 0 ? 0 : fail("cannot save", kConf);
}

// An entry without a status counts in the total but not as connected: statuses "connected", none
// and "connected" give 2 of 3.
int countConnected(const Conf &conf, int *total)
{
    int connected = 0;
    *total = 0;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        ++*total;
        const char *status = (*it)->getAttr("status");
        connected += status && strcmp(status, "connected") == 0;
    }
    return connected;
}

int boot()
{
    Conf conf;
    if (conf.init(kConf) != 0)
        return fail("cannot load", kConf);
    // Only mountAll lies between the two clock readings; loading and saving stay out of the
    // figure.
    const auto start = std::chrono::steady_clock::now();
    conf.mountAll(true, MOUNT_TYPE_ALL);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    int total = 0;
    const int connected = countConnected(conf, &total);
    printf("walk_ms %.1f\nmounted %d of %d\n", took.count(), connected, total);
    // The save stands first in the condition, so the file is written even when some entries did
    // not connect. An empty configuration gives 0 of 0 and succeeds.
    return conf.dumpToFile(kConf) == 0 && connected == total ? 0 : 1;
}

int umountEvery()
{
    Conf conf;
    if (conf.init(kConf) != 0)
        return fail("cannot load", kConf);
    conf.umountAll(MOUNT_TYPE_ALL);
    int still = 0;
    // Success is judged by asking each entry whether it is still mounted, not by its status text
    // as boot does.
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        still += (*it)->isMounted();
    if (still)
        fprintf(stderr, "walk: %d entries still mounted\n", still);
    return conf.dumpToFile(kConf) == 0 && still == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "prepare") == 0)
        return prepare(atoi(argv[2]), atoi(argv[3]), argc == 5 ? atoi(argv[4]) : 0);
    if (argc == 2 && strcmp(argv[1], "boot") == 0)
        return boot();
    if (argc == 2 && strcmp(argv[1], "umount") == 0)
        return umountEvery();
    fprintf(stderr, "usage: walk prepare IMAGES REMOTES [STOPPED] | walk boot | walk umount\n");
    return 2;
}
