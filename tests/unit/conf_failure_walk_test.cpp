// SPDX-License-Identifier: Apache-2.0
// Every failure point of a caller's road (load, change, save) over a small configuration:
// each platform call and each of the library's own file calls fails in turn. At every
// point the file on disk is wholly the old one or wholly the new one, the result says
// which, nothing is left in the folder, no entry whose folder is still mounted is gone,
// and no saved status claims a mount the kernel does not list.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "fake_loop.h"
#include "fake_platform.h"
#include "file_text.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"

namespace {

using conftest::ConfBulkTest;
using conftest::entryDef;
using testsupport::readFile;

const char kCifsProg[] = "/usr/kova/bin/mount.cifs";

using testsupport::namesIn;

struct Road {
    const char *name;
    bool mayDrop; // the change may drop entries (whose folders it unmounted)
    std::function<int(Conf &)> change;
};

class ConfFailureWalk : public ConfBulkTest, public ::testing::WithParamInterface<Road> {
protected:
    // The folder of the configuration holds nothing else, so a leftover shows.
    std::string etc() const { return tmp.file("etc"); }
    std::string path() const { return tmp.file("etc/mount.conf"); }

    // The starting state of every run: the fake's tables, the old file, what is mounted.
    void start()
    {
        ConfBulkTest::SetUp();
        fake::resetLoops();
        fake::setExecHandler([](const fake::ExecCall &c) {
            const std::string at = ConfBulkTest::target(c);
            if (c.prog == conftest::kMountProg || c.prog == kCifsProg)
                fake::addMount({"/dev/loop0", at, c.prog == kCifsProg ? "cifs" : "udf"});
            else if (c.prog == conftest::kUmountProg)
                fake::removeMount(at);
            return 0;
        });
        for (const std::string &name : namesIn(etc()))
            std::remove((etc() + "/" + name).c_str());
        tmp.write("etc/mount.conf", oldBytes);
        std::remove(tmp.file("reference.conf").c_str());
        fake::addMount({"/dev/loop7", mp("a"), "iso9660"});
        fake::addMount({"/dev/loop8", mp("c"), "iso9660"});
    }

    std::set<std::string> mounted() const
    {
        std::set<std::string> out;
        for (const fake::MountEntry &e : fake::mountTable())
            out.insert(e.dir);
        return out;
    }

    std::string oldBytes;
};

TEST_P(ConfFailureWalk, TheFileIsWholeAndTheResultTellsTheTruth)
{
    const Road &road = GetParam();
    // alice's image (mounted), alice's remote share (not mounted), the administrator's
    // image (mounted).
    add(entryDef("a").actor("alice").status("connected"));
    add(entryDef("b").type("cifs").actor("alice"));
    add(entryDef("c").actor("admin").status("connected"));
    tmp.mkdir("etc");
    ASSERT_EQ(0, conf.dumpToFile(tmp.file("etc/mount.conf").c_str()));
    oldBytes = readFile(path());
    const std::vector<std::string> oldKeys = keys();

    std::unique_ptr<Conf> loaded;
    int saveRc = 0;
    const auto op = [&] {
        loaded.reset(new Conf());
        if (loaded->init(path().c_str()) < 0)
            return saveRc = loaded->dumpToFile(path().c_str()), -1;
        const int changed = road.change(*loaded);
        saveRc = loaded->dumpToFile(path().c_str());
        return changed < 0 ? changed : saveRc;
    };
    const int descriptors = fake::openDescriptorCount();
    size_t lost = 0, untrue = 0;
    const std::vector<fake::FailurePoint> points = fake::walkFailures(
        [&] { start(); }, op,
        [&](const fake::FailurePoint &, int result) {
            const std::string now = readFile(path());
            // The new file: the Conf as the road left it, saved again without failures.
            std::string newBytes;
            if (saveRc == 0) {
                ASSERT_EQ(0, loaded->dumpToFile(tmp.file("reference.conf").c_str()));
                newBytes = readFile(tmp.file("reference.conf"));
            }
            EXPECT_TRUE(now == oldBytes || (saveRc == 0 && now == newBytes))
                << "a torn or unexpected file, save result " << saveRc;
            // A failed save leaves the old file; a save that reports success wrote the new.
            if (saveRc != 0) {
                EXPECT_EQ(oldBytes, now);
            }
            EXPECT_EQ(std::vector<std::string>{"mount.conf"}, namesIn(etc()));
            if (result == 0) {
                EXPECT_EQ(0, saveRc);
            }

            Conf onDisk;
            ASSERT_EQ(0, onDisk.init(path().c_str()));
            std::set<std::string> listed;
            for (auto it = onDisk.getSectionBegin(); it != onDisk.getSectionEnd(); ++it) {
                listed.insert((*it)->getKey());
                const char *status = (*it)->getAttr("status");
                // The saved file is read by the next caller: "connected" must be true.
                if (now != oldBytes && status && std::string(status) == "connected" &&
                    mounted().count((*it)->getKey()) == 0) {
                    ++untrue;
                    ADD_FAILURE() << (*it)->getKey() << " is saved as connected, not mounted";
                }
            }
            for (const std::string &key : oldKeys)
                if (listed.count(key) == 0 && (!road.mayDrop || mounted().count(key) != 0)) {
                    ++lost;
                    ADD_FAILURE() << key << " is gone from the file, result " << result;
                }
            EXPECT_EQ(0, fake::lockDepth());
            EXPECT_EQ(0, fake::openLoopDescriptors());
            EXPECT_EQ(descriptors, fake::openDescriptorCount());
        });
    std::set<std::string> fileCalls;
    for (const fake::FailurePoint &point : points)
        if (point.isLinux)
            fileCalls.insert(point.fn);
    std::string named;
    for (const std::string &fn : fileCalls)
        named += " " + fn;
    std::printf("%s: %zu failure points (Linux calls:%s), %zu lost entries, %zu untrue "
                "statuses\n",
                road.name, points.size(), named.c_str(), lost, untrue);
    RecordProperty("failure_points", static_cast<int>(points.size()));
    EXPECT_GT(points.size(), 10u);
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0u, untrue);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ConfFailureWalk,
    ::testing::Values(
        Road{"LoadAndSave", false, [](Conf &c) { return c.setGeneral("tag", "new"); }},
        Road{"MountAll", false, [](Conf &c) { return c.mountAll(false, MOUNT_TYPE_ALL); }},
        Road{"UmountByActor", true,
             [](Conf &c) { return c.umountByActor(MOUNT_TYPE_ALL, "everyone"); }},
        Road{"SetPrivilege", true,
             [](Conf &c) {
                 KOVAMNT_PRIVILEGE adminsOnly = {0, 0};
                 return c.setPrivilege("everyone", adminsOnly);
             }}),
    [](const ::testing::TestParamInfo<Road> &p) { return std::string(p.param.name); });

} // namespace
