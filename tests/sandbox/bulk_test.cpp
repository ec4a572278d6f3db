// SPDX-License-Identifier: Apache-2.0
// The operations over many entries and the privilege settings, for real inside the appliance
// sandbox: the real library and platform stand-in, real loop devices, the sandbox's mount
// doubles for images and remote shares, its SMB server "fileserver", its notification double.
//
// Every folder a test mounts on and every image copy carries a tag of this run (loop devices
// are not namespaced, so the tag tells ours from those of other sandboxes). The fixture's
// TearDown unmounts whatever carries the tag, detaches the loop devices of tagged images and
// removes the folders and copies, also when a test failed half-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cifsrecord.h"
#include "isorecord.h"
#include "conf_keys.h"
#include "mount_conf.h"
#include "section.h"
#include "kova_platform.h"
#include "sandbox_support.h"

namespace {

using namespace sandbox;

const char kNotifyLog[] = "/var/log/kova/notify.log";
const char kMedia[] = "/volume2/media";
const char kAliceHome[] = "/volume1/homes/alice";
const char kSource[] = "//fileserver/public";
const char kNotifyLine[] =
    "@administrators\tAuto-mount\tUnable to mount all folders automatically.";

typedef std::map<std::string, std::string> Attrs;

// Every attribute of a section.
Attrs attrsOf(const Section *section)
{
    Attrs out;
    if (section == nullptr || section->getDatas() == nullptr)
        return out;
    ZIRKCSzList *keys = ZIRKCSzListAlloc(16);
    if (keys == nullptr)
        return out;
    if (ZIRKCSzHashEnumKey(section->getDatas(), &keys) >= 0) {
        for (int i = 0; i < keys->iCount; ++i) {
            const char *key = ZIRKCSzListGet(keys, i);
            const char *value = section->getAttr(key);
            out[key] = value ? value : "";
        }
    }
    ZIRKCSzListFree(keys);
    return out;
}

using testsupport::listedKeys;

std::string statusOf(const Conf &conf, const std::string &key)
{
    const Section *s = conf.getSection(key);
    if (s == nullptr)
        return "(not listed)";
    const char *status = s->getAttr("status");
    return status ? status : "(none)";
}

std::string general(const Conf &conf, const char *key)
{
    const char *value = conf.getGeneral(key, nullptr);
    return value ? value : "(absent)";
}

class SandboxBulk : public TaggedTest {
protected:
    SandboxBulk() : TaggedTest("bulktest") {}

    void TearDown() override
    {
        if (!active)
            return;
        // Nested mounts are not made here, but a stubborn one gets a lazy unmount.
        unmountWith(tag);
        EXPECT_TRUE(mountedWith(tag).empty()) << "mounts left behind";
        detachLoopsWith(tag);
        EXPECT_EQ(0u, waitForLoops(tag, 0).size()) << "loop devices left attached";
        // rmdir only: a folder that is somehow still mounted keeps its content.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            rmdir(it->c_str());
        for (const std::string &f : files)
            unlink(f.c_str());
        unlink(kConf);
    }

    // An empty folder (tagged) that the account alice owns: a mount made for an actor who
    // is not an administrator goes only onto a folder the actor may write.
    std::string folder(const std::string &parent, const std::string &name)
    {
        const std::string dir = makeDir(parent, name);
        const struct passwd *alice = getpwnam("alice");
        EXPECT_NE(nullptr, alice);
        if (alice != nullptr) {
            EXPECT_EQ(0, chown(dir.c_str(), alice->pw_uid, alice->pw_gid)) << strerror(errno);
        }
        return dir;
    }

    // A remote entry of the sandbox's share "public".
    static std::unique_ptr<CIFSRecord> remote(const std::string &mp, const char *actor)
    {
        auto rec = std::make_unique<CIFSRecord>();
        EXPECT_EQ(0, rec->init());
        EXPECT_EQ(0, rec->setSource(kSource)) << std::hex << ZIRKCErrGet();
        EXPECT_EQ(0, rec->setMountPoint(mp.c_str()))
            << mp << " [0x" << std::hex << ZIRKCErrGet() << "]";
        EXPECT_EQ(0, rec->setActor(actor));
        EXPECT_EQ(0, rec->setAdvanceOpt(""));
        EXPECT_EQ(0, rec->setAutoMnt(1));
        EXPECT_EQ(0, rec->setAccount(kAccount));
        EXPECT_EQ(0, rec->setCharset("utf8"));
        EXPECT_EQ(0, rec->setPlainPasswd(kPassword));
        return rec;
    }

    // Mounts the record (as the administration interface does for a new entry) and stores it.
    static void mountAndStore(Conf &conf, Record &rec)
    {
        ASSERT_EQ(0, rec.doMount(true, false))
            << rec.getMountPoint() << " [0x" << std::hex << ZIRKCErrGet() << "]";
        ASSERT_EQ(0, conf.addSection(&rec));
    }
};

// ---- start-up ----------------------------------------------------------------------

TEST_F(SandboxBulk, StartUpWalkMountsKeepsAndDropsAsTheConfigurationSays)
{
    // Image entries: one mounted already, one to mount, one whose image is missing, one not
    // automatic but mounted (it stays); remote entries of an administrator and of a user in
    // her home; an NFS entry (no record kind handles it); one neither automatic nor mounted.
    const std::string premounted = folder(kPhoto, "premounted");
    const std::string isoMp = folder(kPhoto, "iso");
    const std::string missingMp = folder(kPhoto, "missing");
    const std::string manualMounted = folder(kPhoto, "manual-mounted");
    const std::string adminRemote = folder(kPhoto, "admin-remote");
    const std::string aliceRemote = folder(kAliceHome, "remote");
    const std::string nfsMp = folder(kPhoto, "nfs");
    const std::string manual = folder(kPhoto, "manual");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        auto pre = imageRecord(copyImage("disc.udf"), premounted, "alice");
        mountAndStore(conf, *pre);
        ASSERT_EQ(0, conf.addSection(imageRecord(copyImage("disc.iso"), isoMp, "alice").get()));
        ASSERT_EQ(0, conf.addSection(imageRecord(std::string(kImages) + "/" + tag + "-absent.iso",
                                                 missingMp, "admin")
                                         .get()));
        auto manualPre = imageRecord(copyImage("disc.udf"), manualMounted, "admin", "", 0);
        mountAndStore(conf, *manualPre);
        ASSERT_EQ(0, conf.addSection(remote(adminRemote, "admin").get()));
        ASSERT_EQ(0, conf.addSection(remote(aliceRemote, "alice").get()));

        auto *nfs = new Section();
        ASSERT_EQ(0, nfs->initSection(nfsMp.c_str()));
        ASSERT_EQ(0, nfs->setMountPoint(nfsMp.c_str()));
        ASSERT_EQ(0, nfs->setAttr("type", "nfs"));
        ASSERT_EQ(0, nfs->setAttr("source", "fileserver:/export"));
        ASSERT_EQ(0, nfs->setAttr("actor", "admin"));
        ASSERT_EQ(0, nfs->setAttr("advance options", ""));
        ASSERT_EQ(0, nfs->setAttr("auto mount", "yes"));
        conf.addSection(nfs);

        ASSERT_EQ(
            0, conf.addSection(imageRecord(copyImage("disc.udf"), manual, "alice", "", 0).get()));

        // Dates of their own, so a walk that wrote one would show.
        long date = 1500000000;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            ASSERT_EQ(0, (*it)->setDate(date += 1000));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    ASSERT_EQ((std::set<std::string>{premounted, manualMounted}), mountedWith(tag));

    Conf stored; // the file as the walk found it
    ASSERT_EQ(0, stored.init(kConf));
    ASSERT_EQ(8u, listedKeys(stored).size());

    const size_t notifyFrom = fileSize(kNotifyLog);
    const size_t mountFrom = fileSize(kMountLog);
    const size_t cifsFrom = fileSize(kCifsLog);
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }

    // The saved file: the NFS entry and the unmounted manual one are gone, the others kept
    // in their order with the outcome as status and everything else as it was.
    Conf saved;
    ASSERT_EQ(0, saved.init(kConf));
    const std::vector<std::string> kept = {premounted,    isoMp,       missingMp,
                                           manualMounted, adminRemote, aliceRemote};
    EXPECT_EQ(kept, listedKeys(saved));
    const std::map<std::string, std::string> expected = {
        {premounted, "connected"},    {isoMp, "connected"},       {missingMp, "fail"},
        {manualMounted, "connected"}, {adminRemote, "connected"}, {aliceRemote, "connected"}};
    for (const auto &e : expected) {
        EXPECT_EQ(e.second, statusOf(saved, e.first)) << e.first;
        Attrs before = attrsOf(stored.getSection(e.first));
        Attrs after = attrsOf(saved.getSection(e.first));
        ASSERT_FALSE(before.empty()) << e.first;
        EXPECT_EQ(before.at("date"), after["date"]) << e.first << ": the walk wrote a date";
        before.erase("status");
        after.erase("status");
        EXPECT_EQ(before, after) << e.first << ": more than the status changed";
    }
    EXPECT_EQ(general(stored, "iso admin only"), general(saved, "iso admin only"));
    EXPECT_EQ(general(stored, "remote admin only"), general(saved, "remote admin only"));

    // The kernel agrees: exactly the connected entries are mounted, the images on loop
    // devices of our copies (the missing image attached none).
    std::set<std::string> connected;
    for (const auto &e : expected)
        if (e.second == "connected")
            connected.insert(e.first);
    EXPECT_EQ(connected, mountedWith(tag));
    EXPECT_EQ(3u, waitForLoops(tag, 3).size());

    // Only the image to mount ran the mount program, once (its descriptors say ISO 9660),
    // on the loop device that its mount shows (the mount point is handed over as a
    // descriptor): the entries mounted already ran none, nor did the missing image, refused
    // when opened.
    const std::vector<Mount> isoMount = mountsAt(isoMp);
    ASSERT_EQ(1u, isoMount.size());
    const std::vector<std::string> mountCalls = linesSince(kMountLog, mountFrom);
    EXPECT_EQ(1u, mountCalls.size());
    for (const std::string &call : mountCalls)
        EXPECT_NE(std::string::npos, call.find("\t" + isoMount[0].dev + "\t/proc/self/fd/"))
            << call;
    EXPECT_EQ(2u, linesSince(kCifsLog, cifsFrom).size());

    // One notification for two failed attempts (the missing image, the NFS entry).
    EXPECT_EQ(std::vector<std::string>{kNotifyLine}, linesSince(kNotifyLog, notifyFrom));

    // A walk in which every attempt succeeds notifies nobody.
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        ASSERT_EQ(0, conf.rmSection(missingMp));
        EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));
        EXPECT_EQ(5u, listedKeys(conf).size());
    }
    EXPECT_EQ(std::vector<std::string>{kNotifyLine}, linesSince(kNotifyLog, notifyFrom));
}

// A file edited by hand may list an entry outside every shared folder: the walk checks its
// place again as setMountPoint would, mounts nothing there and lists it as "fail".
TEST_F(SandboxBulk, StartUpWalkRefusesAStoredEntryOutsideEveryShare)
{
    const std::string stray = makeDir("/volume1", "stray");
    const std::string good = makeDir(kPhoto, "good");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        ASSERT_EQ(0, conf.addSection(imageRecord(copyImage("disc.udf"), good, "admin").get()));
        auto *hand = new Section();
        conf.addSection(hand);
        ASSERT_EQ(0, hand->initSection(stray.c_str()));
        ASSERT_EQ(0, hand->setMountPoint(stray.c_str()));
        for (const auto &kv : Attrs{{"type", "iso"},
                                    {"source", copyImage("disc.udf")},
                                    {"actor", "admin"},
                                    {"advance options", ""},
                                    {"auto mount", "yes"},
                                    {"status", "connected"}})
            ASSERT_EQ(0, hand->setAttr(kv.first.c_str(), kv.second.c_str()));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    const size_t notifyFrom = fileSize(kNotifyLog);
    const size_t logFrom = fileSize(kSyslog);
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));
    EXPECT_EQ("fail", statusOf(conf, stray));
    EXPECT_EQ("connected", statusOf(conf, good));
    EXPECT_EQ(std::set<std::string>{good}, mountedWith(tag));
    EXPECT_EQ(1u, waitForLoops(tag, 1).size()) << "nothing attached for the stray entry";
    EXPECT_EQ(std::vector<std::string>{kNotifyLine}, linesSince(kNotifyLog, notifyFrom));
    EXPECT_TRUE(syslogHas(logFrom, stray + " is not a place for a mount[0x1400]"));
}

// An NFS entry has no record kind: tightening remote mounts drops a user's one instead of
// failing on it, and still unmounts the user's remote share.
TEST_F(SandboxBulk, TighteningRemoteMountsDropsAUsersNfsEntry)
{
    const std::string nfsMp = folder(kAliceHome, "nfs");
    const std::string aliceRemote = folder(kAliceHome, "remote");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        ASSERT_EQ(0, conf.setGeneral("remote admin only", "no"));
        auto *nfs = new Section();
        conf.addSection(nfs);
        ASSERT_EQ(0, nfs->initSection(nfsMp.c_str()));
        ASSERT_EQ(0, nfs->setMountPoint(nfsMp.c_str()));
        ASSERT_EQ(0, nfs->setAttr("type", "nfs"));
        ASSERT_EQ(0, nfs->setAttr("source", "fileserver:/export"));
        ASSERT_EQ(0, nfs->setAttr("actor", "alice"));
        mountAndStore(conf, *remote(aliceRemote, "alice"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    EXPECT_EQ(0, conf.setPrivilege("everyone", KOVAMNT_PRIVILEGE{1, 0}));
    EXPECT_TRUE(listedKeys(conf).empty());
    EXPECT_TRUE(mountedWith(tag).empty());
    EXPECT_EQ("yes", general(conf, "remote admin only"));
}

// ---- one volume --------------------------------------------------------------------

TEST_F(SandboxBulk, EntriesOfOneVolumeAreUnmountedAndMountedAgain)
{
    const std::string v1Image = folder(kPhoto, "v1-image");
    const std::string v1Remote = folder(kPhoto, "v1-remote");
    const std::string v1Home = folder(kAliceHome, "v1-home");
    const std::string v2Image = folder(kMedia, "v2-image");
    const std::string v2Remote = folder(kMedia, "v2-remote");
    const std::set<std::string> all = {v1Image, v1Remote, v1Home, v2Image, v2Remote};
    const std::set<std::string> onVolume2 = {v2Image, v2Remote};
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        mountAndStore(conf, *imageRecord(copyImage("disc.udf"), v1Image, "alice"));
        mountAndStore(conf, *remote(v1Remote, "admin"));
        mountAndStore(conf, *remote(v1Home, "alice"));
        mountAndStore(conf, *imageRecord(copyImage("disc.iso"), v2Image, "alice"));
        mountAndStore(conf, *remote(v2Remote, "admin"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    ASSERT_EQ(all, mountedWith(tag));

    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));

    // The volume is compared as a whole path: neither a prefix nor a longer name matches.
    for (const char *other : {"/volume", "/volume11", "/volume1/photo", ""}) {
        EXPECT_EQ(0, conf.mountUmountOnVolume(other, false)) << other;
        EXPECT_EQ(all, mountedWith(tag)) << other;
    }
    EXPECT_EQ(-1, conf.mountUmountOnVolume(nullptr, false));

    EXPECT_EQ(0, conf.mountUmountOnVolume("/volume1", false));
    EXPECT_EQ(onVolume2, mountedWith(tag));
    EXPECT_EQ(1u, waitForLoops(tag, 1).size()) << "the /volume1 image kept its loop device";
    for (const std::string &mp : all)
        EXPECT_EQ(onVolume2.count(mp) ? "connected" : "disconnected", statusOf(conf, mp)) << mp;
    ASSERT_EQ(0, conf.dumpToFile(kConf));
    {
        Conf saved;
        ASSERT_EQ(0, saved.init(kConf));
        for (const std::string &mp : all)
            EXPECT_EQ(statusOf(conf, mp), statusOf(saved, mp)) << mp;
    }

    const size_t mountFrom = fileSize(kMountLog);
    const size_t cifsFrom = fileSize(kCifsLog);
    EXPECT_EQ(0, conf.mountUmountOnVolume("/volume1", true));
    EXPECT_EQ(all, mountedWith(tag));
    EXPECT_EQ(2u, waitForLoops(tag, 2).size());
    for (const std::string &mp : all)
        EXPECT_EQ("connected", statusOf(conf, mp)) << mp;
    // Only /volume1 entries ran a mount program.
    const std::string calls =
        readFile(kMountLog).substr(mountFrom) + readFile(kCifsLog).substr(cifsFrom);
    EXPECT_EQ(std::string::npos, calls.find(kMedia)) << calls;
    EXPECT_EQ(2u, linesSince(kCifsLog, cifsFrom).size());
    EXPECT_EQ("hello from udf\n", readFile(v1Image + "/hello.txt"));
}

// ---- one entry ---------------------------------------------------------------------

TEST_F(SandboxBulk, OneEntryIsRemountedOrUnmountedAndDropped)
{
    const std::string source = copyImage("disc.udf");
    const std::string imageMp = folder(kPhoto, "image");
    const std::string remoteMp = folder(kAliceHome, "remote");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        mountAndStore(conf, *imageRecord(source, imageMp, "alice"));
        mountAndStore(conf, *remote(remoteMp, "alice"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    const std::set<std::string> loops = loopsWith(tag);
    ASSERT_EQ(1u, loops.size());

    // Remounted: unmounted (its loop device released) and mounted again.
    const size_t mountFrom = fileSize(kMountLog);
    EXPECT_EQ(0, conf.remountOne(imageMp.c_str()));
    EXPECT_EQ("connected", statusOf(conf, imageMp));
    EXPECT_EQ((std::set<std::string>{imageMp, remoteMp}), mountedWith(tag));
    EXPECT_EQ(1u, waitForLoops(tag, 1).size());
    EXPECT_EQ(1u, linesSince(kMountLog, mountFrom).size());

    // A remount whose mount fails leaves the entry unmounted, and says so.
    ASSERT_EQ(0, unlink(source.c_str()));
    EXPECT_EQ(-1, conf.remountOne(imageMp.c_str()));
    EXPECT_EQ("fail", statusOf(conf, imageMp));
    EXPECT_EQ(std::set<std::string>{remoteMp}, mountedWith(tag));
    EXPECT_EQ(0u, waitForLoops(tag, 0).size());
    EXPECT_EQ(-1, conf.remountOne((imageMp + "-not-listed").c_str()));

    // Unmounted and dropped.
    EXPECT_EQ(0, conf.umountOne(remoteMp.c_str()));
    EXPECT_EQ(nullptr, conf.getSection(remoteMp));
    EXPECT_TRUE(mountedWith(tag).empty());
    EXPECT_EQ(std::vector<std::string>{imageMp}, listedKeys(conf));
    EXPECT_EQ(-1, conf.umountOne(remoteMp.c_str()));
}

// ---- privileges --------------------------------------------------------------------

struct Tightening {
    const char *name;
    KOVAMNT_PRIVILEGE privilege;
    bool dropsAliceImage;
    bool dropsAliceRemote;
    const char *isoAdminOnly;
    const char *remoteAdminOnly;
};

void PrintTo(const Tightening &c, std::ostream *os)
{
    *os << c.name;
}

class SandboxPrivilege : public SandboxBulk, public ::testing::WithParamInterface<Tightening> {};

TEST_P(SandboxPrivilege, TighteningDropsOnlyTheEntriesOfNonAdministrators)
{
    const Tightening &c = GetParam();
    const std::string aliceRemote = folder(kAliceHome, "remote");
    const std::string aliceImage = folder(kPhoto, "alice-image");
    const std::string adminRemote = folder(kPhoto, "admin-remote");
    const std::string adminImage = folder(kPhoto, "admin-image");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        mountAndStore(conf, *remote(aliceRemote, "alice"));
        mountAndStore(conf, *imageRecord(copyImage("disc.udf"), aliceImage, "alice"));
        mountAndStore(conf, *remote(adminRemote, "admin"));
        mountAndStore(conf, *imageRecord(copyImage("disc.iso"), adminImage, "admin"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }

    std::vector<std::string> left = {aliceRemote, aliceImage, adminRemote, adminImage};
    std::set<std::string> stillMounted(left.begin(), left.end());
    ASSERT_EQ(stillMounted, mountedWith(tag));
    auto drop = [&](const std::string &mp) {
        left.erase(std::find(left.begin(), left.end(), mp));
        stillMounted.erase(mp);
    };
    if (c.dropsAliceImage)
        drop(aliceImage);
    if (c.dropsAliceRemote)
        drop(aliceRemote);

    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    ASSERT_EQ(0, conf.setPrivilege("everyone", c.privilege));
    EXPECT_EQ(left, listedKeys(conf));
    EXPECT_EQ(stillMounted, mountedWith(tag));
    const size_t loops = c.dropsAliceImage ? 1u : 2u;
    EXPECT_EQ(loops, waitForLoops(tag, loops).size());
    for (const std::string &mp : left)
        EXPECT_EQ("connected", statusOf(conf, mp)) << mp;
    ASSERT_EQ(0, conf.dumpToFile(kConf));

    Conf saved;
    ASSERT_EQ(0, saved.init(kConf));
    EXPECT_EQ(left, listedKeys(saved));
    EXPECT_EQ(c.isoAdminOnly, general(saved, "iso admin only"));
    EXPECT_EQ(c.remoteAdminOnly, general(saved, "remote admin only"));

    for (const Conf *which : {&conf, &saved}) {
        KOVAMNT_PRIVILEGE alice = {9, 9};
        ASSERT_EQ(0, which->getPrivilege("alice", &alice));
        EXPECT_EQ(c.privilege.canMountIso, alice.canMountIso);
        EXPECT_EQ(c.privilege.canMountRemote, alice.canMountRemote);
        KOVAMNT_PRIVILEGE admin = {9, 9};
        ASSERT_EQ(0, which->getPrivilege("admin", &admin));
        EXPECT_EQ(1, admin.canMountIso);
        EXPECT_EQ(1, admin.canMountRemote);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxPrivilege,
    ::testing::Values(Tightening{"RemoteAdminOnly", {1, 0}, false, true, "no", "yes"},
                      Tightening{"IsoAdminOnly", {0, 1}, true, false, "yes", "no"},
                      Tightening{"BothAdminOnly", {0, 0}, true, true, "yes", "yes"},
                      Tightening{"Loosened", {1, 1}, false, false, "no", "no"}),
    [](const ::testing::TestParamInfo<Tightening> &p) { return std::string(p.param.name); });

TEST_F(SandboxBulk, BusyEntryFailsTheSweepButTheOthersAreStillDropped)
{
    const std::string busy = folder(kAliceHome, "busy");
    const std::string idle = folder(kAliceHome, "idle");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        mountAndStore(conf, *remote(busy, "alice"));
        mountAndStore(conf, *remote(idle, "alice"));
        ASSERT_EQ(0, conf.setGeneral("remote admin only", "no"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));

    // A file held open keeps the first mount busy: its forced unmount fails.
    const int fd = open((busy + "/held.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const size_t logFrom = fileSize(kSyslog);
    EXPECT_EQ(-1, conf.setPrivilege("everyone", KOVAMNT_PRIVILEGE{1, 0}));
    close(fd);

    EXPECT_EQ(std::vector<std::string>{busy}, listedKeys(conf));
    EXPECT_EQ("connected", statusOf(conf, busy));
    EXPECT_EQ(std::set<std::string>{busy}, mountedWith(tag));
    EXPECT_EQ("no", general(conf, "iso admin only"));
    EXPECT_EQ("no", general(conf, "remote admin only")) << "stored although the sweep failed";
    EXPECT_TRUE(syslogHas(logFrom, "umountByActor(remote, everyone) fail"));
    unlink((busy + "/held.txt").c_str());
}

TEST_F(SandboxBulk, PrivilegeOfAnyoneButEveryoneIsRefused)
{
    const std::string aliceRemote = folder(kAliceHome, "remote");
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(kConf));
        mountAndStore(conf, *remote(aliceRemote, "alice"));
        ASSERT_EQ(0, conf.dumpToFile(kConf));
    }
    Conf conf;
    ASSERT_EQ(0, conf.init(kConf));
    const std::string iso = general(conf, "iso admin only");
    const std::string rem = general(conf, "remote admin only");
    for (const char *user : {"alice", "admin", "Everyone", static_cast<const char *>(nullptr)})
        EXPECT_EQ(-1, conf.setPrivilege(user, KOVAMNT_PRIVILEGE{0, 0})) << (user ? user : "(null)");
    EXPECT_EQ(std::vector<std::string>{aliceRemote}, listedKeys(conf));
    EXPECT_EQ(std::set<std::string>{aliceRemote}, mountedWith(tag));
    EXPECT_EQ(iso, general(conf, "iso admin only"));
    EXPECT_EQ(rem, general(conf, "remote admin only"));
}

} // namespace
