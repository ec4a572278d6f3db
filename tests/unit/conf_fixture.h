// SPDX-License-Identifier: Apache-2.0
// A small appliance for the tests of the operations over many entries: one shared folder
// inside a real temporary folder, its mount-point folders, and mount programs played by
// the fake (a successful mount lists the folder in the mount table, a successful unmount,
// umount2 through the pinned folder, removes it), with a chosen failure per mount point.
#ifndef KOVA_TESTS_UNIT_CONF_FIXTURE_H
#define KOVA_TESTS_UNIT_CONF_FIXTURE_H

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include "disk_images.h"
#include "fake_loop.h"
#include "fake_platform.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"

namespace conftest {

const char kMountProg[] = "/bin/mount";
// Not a program: ranOn(kUmountProg) gives the folders that umount2 unmounted.
const char kUmountProg[] = "umount2";
const char kNotifyProg[] = "/usr/kova/bin/kovapelnotify";

// One listed entry: entryDef("name").type("cifs").status("connected").mounted(). A name
// without a leading "/" is a folder made below the shared folder; one with it is used as
// it stands (no folder is made).
struct EntryDef {
    std::string name;
    const char *type_ = "iso";
    const char *actor_ = "alice";
    const char *autoMount_ = "yes";
    const char *status_ = "disconnected";
    bool mounted_ = false;       // listed in the mount table from the start
    const char *date_ = nullptr; // null: no "date"
    bool complete_ = true;       // a remote entry holds every key it needs to be mounted

    EntryDef &type(const char *v)
    {
        type_ = v;
        return *this;
    }
    EntryDef &actor(const char *v)
    {
        actor_ = v;
        return *this;
    }
    EntryDef &autoMount(const char *v)
    {
        autoMount_ = v;
        return *this;
    }
    EntryDef &status(const char *v)
    {
        status_ = v;
        return *this;
    }
    EntryDef &date(const char *v)
    {
        date_ = v;
        return *this;
    }
    EntryDef &mounted()
    {
        mounted_ = true;
        return *this;
    }
    EntryDef &incomplete()
    {
        complete_ = false;
        return *this;
    }
};

inline EntryDef entryDef(const std::string &name)
{
    EntryDef s;
    s.name = name;
    return s;
}

class ConfBulkTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        char buf[PATH_MAX];
        if (realpath(tmp.path().c_str(), buf) == nullptr || tmp.path() != buf)
            GTEST_SKIP() << "the temporary folder " << tmp.path() << " is not canonical";
        // The temporary folder is a shared folder ("/tmp/<name>": volume "/tmp", share
        // <name>) that accepts mounts, so stored entries pass the placement checks that
        // the walks run again before mounting.
        tmpVolume = "/" + tmp.path().substr(1, tmp.path().find('/', 1) - 1);
        fake::addVolume(tmpVolume, KOVA_VOLUME_ATTR_MOUNTABLE);
        fake::addShare(tmp.path().substr(tmp.path().rfind('/') + 1), tmp.path());
        shareRoot = tmp.mkdir("share");
        // The image of every image entry: a real file, opened for the mount.
        image = tmp.write("images/disc.iso", testsupport::isoImage());
        fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
        fake::addUser("admin", 1024, 101, fake::homePath("/admin"));
        fake::setAdmins({"admin"});
        // The image limit re-reads the appliance's file: keep it inside the test.
        fake::mapPath("/usr/kova/etc/mount.conf", tmp.file("appliance.conf"));
        ASSERT_EQ(0, conf.init(tmp.file("mount.conf").c_str()));
        fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
        fake::resetLoops();
        playUnmounts();
    }

    // An unmount through the pinned folder fails with the errno of umountFails (again
    // after a fake::reset()).
    void playUnmounts()
    {
        fake::setUmount2Handler([this](const fake::Umount2Call &c) {
            auto it = umountFails.find(c.resolved);
            return it != umountFails.end() ? it->second : 0;
        });
    }
    void TearDown() override { fake::resetLoops(); }

    std::string mp(const std::string &name) const { return shareRoot + "/" + name; }

    void add(const EntryDef &s)
    {
        const std::string path = s.name[0] == '/' ? s.name : tmp.mkdir("share/" + s.name);
        Section *sec = new Section();
        ASSERT_EQ(0, sec->initSection(path.c_str()));
        ASSERT_EQ(0, sec->setMountPoint(path.c_str()));
        ASSERT_EQ(0, sec->setAttr("type", s.type_));
        ASSERT_EQ(0, sec->setAttr("source", image.c_str()));
        if (s.actor_) {
            ASSERT_EQ(0, sec->setAttr("actor", s.actor_));
        }
        ASSERT_EQ(0, sec->setAttr("advance options", ""));
        ASSERT_EQ(0, sec->setAttr("auto mount", s.autoMount_));
        ASSERT_EQ(0, sec->setAttr("status", s.status_));
        if (std::string(s.type_) == "cifs") {
            ASSERT_EQ(0, sec->setAttr("source", "//fileserver/data"));
            ASSERT_EQ(0, sec->setAttr("account", "bob"));
            ASSERT_EQ(0, sec->setAttr("password", fake::fakeEncrypt("secret").c_str()));
            if (s.complete_) {
                ASSERT_EQ(0, sec->setAttr("charset", "utf8"));
            }
        }
        if (s.date_) {
            ASSERT_EQ(0, sec->setAttr("date", s.date_));
        }
        conf.addSection(sec);
        if (s.mounted_) {
            if (std::string(s.type_) == "cifs")
                fake::addMount({"//fileserver/data", path, "cifs"});
            else
                fake::addMount({"/dev/loop7", path, "iso9660"});
        }
    }

    // The mount point of a run: the folder handed over as a descriptor, else the last word.
    static std::string target(const fake::ExecCall &c)
    {
        return c.keepTarget.empty() ? c.argv.back() : c.keepTarget;
    }

    int play(const fake::ExecCall &c)
    {
        if (c.prog == kMountProg) {
            auto it = mountFails.find(target(c));
            if (it != mountFails.end())
                return it->second;
            fake::addMount({"/dev/loop0", target(c), "udf"});
            return 0;
        }
        return 0;
    }

    std::string status(const std::string &path) const
    {
        const Section *s = conf.getSection(path);
        if (s == nullptr)
            return "(dropped)";
        const char *v = s->getAttr("status");
        return v ? v : "(absent)";
    }

    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            out.push_back((*it)->getKey());
        return out;
    }

    // The mount points that a program ran on (kUmountProg: that were unmounted through
    // their pinned folder), in order.
    std::vector<std::string> ranOn(const char *prog) const
    {
        std::vector<std::string> out;
        if (prog == std::string(kUmountProg)) {
            for (const fake::Umount2Call &c : fake::umount2Calls())
                if (c.flags & UMOUNT_NOFOLLOW)
                    out.push_back(c.resolved);
            return out;
        }
        for (const fake::ExecCall &c : fake::execCalls())
            if (c.prog == prog)
                out.push_back(target(c));
        return out;
    }

    std::vector<fake::ExecCall> notifications() const
    {
        std::vector<fake::ExecCall> out;
        for (const fake::ExecCall &c : fake::execCalls())
            if (c.prog == kNotifyProg)
                out.push_back(c);
        return out;
    }

    bool indexed(const std::string &path, int op) const
    {
        for (const fake::IndexCall &c : fake::indexCalls())
            if (c.path == path && c.op == op)
                return true;
        return false;
    }

    fake::TempDir tmp;
    std::string tmpVolume;
    std::string shareRoot;
    std::string image;
    Conf conf;
    std::map<std::string, int> mountFails;
    std::map<std::string, int> umountFails;
};

} // namespace conftest

#endif
