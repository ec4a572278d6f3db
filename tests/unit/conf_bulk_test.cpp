// SPDX-License-Identifier: Apache-2.0
// The operations over many entries: the start-up walk and mounting a kind, unmounting a
// kind, remounting and dropping one entry, and mounting or unmounting a volume's entries.
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "cifsrecord.h"
#include "isorecord.h"
#include "kova_platform.h"

namespace {

using conftest::ConfBulkTest;
using conftest::EntryDef;
using conftest::kMountProg;
using conftest::kUmountProg;
using Strings = std::vector<std::string>;

// The kind is chosen by an exact, case-sensitive match on the "type" attribute: "iso" and "cifs"
// give a record, while "ISO" is refused just like "nfs". A dynamic_cast of a null pointer gives
// null, so the same three expectations serve the refused types too.
TEST_F(ConfBulkTest, CreateRecordMakesTheKindOfTheEntry)
{
    struct Case {
        const char *type;
        bool iso, cifs;
    };
    for (const Case &c : {Case{"iso", true, false}, Case{"cifs", false, true},
                          Case{"nfs", false, false}, Case{"ISO", false, false}}) {
        SCOPED_TRACE(c.type);
        Section s;
        ASSERT_EQ(0, s.initSection("/x"));
        ASSERT_EQ(0, s.setAttr("type", c.type));
        Record *r = Conf::createRecord(&s);
        EXPECT_EQ(c.iso, dynamic_cast<ISORecord *>(r) != nullptr);
        EXPECT_EQ(c.cifs, dynamic_cast<CIFSRecord *>(r) != nullptr);
        EXPECT_EQ(c.iso || c.cifs, r != nullptr);
        // The record belongs to the caller, who deletes it. For the refused types the pointer is
        // null and the delete does nothing, so no branch is needed.
        delete r;
    }
    EXPECT_EQ(nullptr, Conf::createRecord(nullptr));
}

// Unlike createRecord, recordOf also fills the record from the entry and reports through its
// second argument whether a record class takes the entry. Both answers are pinned here, for an
// image entry and for the two inputs that get no record.
TEST_F(ConfBulkTest, RecordOfAListedEntryIsInitialisedFromIt)
{
    add(conftest::entryDef("disc"));
    add(conftest::entryDef("nfs").type("nfs"));
    bool handled = false;
    Record *r = conf.recordOf(conf.getSection(mp("disc").c_str()), &handled);
    ASSERT_NE(nullptr, dynamic_cast<ISORecord *>(r));
    EXPECT_TRUE(handled);
    EXPECT_EQ(mp("disc"), r->getMountPoint());
    delete r;

    // The casts give both elements one type, const Section *, which the braced list needs for its
    // type to be deduced; a bare nullptr beside a Section pointer would not compile.
    for (const Section *sec : {static_cast<const Section *>(conf.getSection(mp("nfs").c_str())),
                               static_cast<const Section *>(nullptr)}) {
        // The flag is set to true and the code cleared before each call, so false and the expected
        // code can only come from the call itself and not from the successful call above or the
        // round before.
        handled = true;
        ZIRKCErrSet(0);
        EXPECT_EQ(nullptr, conf.recordOf(sec, &handled));
        EXPECT_FALSE(handled);
        EXPECT_EQ(0x0D00, ZIRKCErrGet());
    }
}

// A refusal of the configuration's own leaves a code, so that a caller can say why without
// clearing the code first.
TEST_F(ConfBulkTest, RefusedEntriesLeaveTheirCode)
{
    // Two "nfs" entries are needed: the listed one is reached by its key through umountOne and
    // remountOne, the loose one is handed straight to createRecord.
    add(conftest::entryDef("nfs").type("nfs"));
    Section nfs;
    ASSERT_EQ(0, nfs.initSection("/x"));
    ASSERT_EQ(0, nfs.setAttr("type", "nfs"));
    struct Case {
        const char *what;
        // Hides how each call reports a refusal, a null pointer or a negative number, behind one
        // yes or no, so a single loop can check all the rows. The lambdas capture the test's
        // locals by reference and so must run before the test returns.
        std::function<bool()> fails;
        int code;
    };
    const Case cases[] = {
        {"record of no kind", [&] { return Conf::createRecord(&nfs) == nullptr; },
         ZIRKC_ERR_BAD_ARG},
        {"record of nothing", [] { return Conf::createRecord(nullptr) == nullptr; },
         ZIRKC_ERR_BAD_ARG},
        {"unmount of no key", [&] { return conf.umountOne(nullptr) < 0; }, ZIRKC_ERR_BAD_ARG},
        {"unmount of an unlisted key", [&] { return conf.umountOne(mp("absent").c_str()) < 0; },
         ZIRKC_ERR_NOT_FOUND},
        {"unmount of an entry of no kind", [&] { return conf.umountOne(mp("nfs").c_str()) < 0; },
         ZIRKC_ERR_BAD_ARG},
        {"remount of no key", [&] { return conf.remountOne(nullptr) < 0; }, ZIRKC_ERR_BAD_ARG},
        {"remount of an unlisted key", [&] { return conf.remountOne(mp("absent").c_str()) < 0; },
         ZIRKC_ERR_NOT_FOUND},
        {"remount of an entry of no kind", [&] { return conf.remountOne(mp("nfs").c_str()) < 0; },
         ZIRKC_ERR_BAD_ARG},
        {"walk of no volume", [&] { return conf.mountUmountOnVolume(nullptr, true) < 0; },
         ZIRKC_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Neighbouring rows often expect the same code. Without this reset, a call that set
        // nothing would pass on the code left by the row before it.
        ZIRKCErrSet(0);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(c.code, ZIRKCErrGet());
    }
}

// ---- mountAll ----------------------------------------------------------------------

TEST_F(ConfBulkTest, StartUpDropsWhatIsNeitherAutomaticNorMountedWhateverItsKind)
{
    // With start-up on and the image selector, "manual" and "manualCifs" go because they are
    // neither automatic nor mounted, the second even though the selector does not take its kind.
    // Being mounted keeps "mountedManual" and "mountedCifs", and "auto" stays because "YES" in
    // capitals counts as yes.
    add(conftest::entryDef("manual").autoMount("no"));
    add(conftest::entryDef("manualCifs").type("cifs").autoMount("no"));
    add(conftest::entryDef("mountedManual").autoMount("no").status("connected").mounted());
    add(conftest::entryDef("mountedCifs").type("cifs").autoMount("no").mounted());
    add(conftest::entryDef("auto").autoMount("YES"));

    EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ISO));

    // The survivors are compared as a list, so their order of listing is checked as well: dropping
    // entries in mid-walk must neither skip nor reorder the ones that follow.
    EXPECT_EQ((Strings{mp("mountedManual"), mp("mountedCifs"), mp("auto")}), keys());
    // The mounted one is counted and rewritten without running a mount program.
    EXPECT_EQ("connected", status(mp("mountedManual")));
    EXPECT_EQ("connected", status(mp("auto")));
    EXPECT_EQ("disconnected", status(mp("mountedCifs"))) << "not taken by the selector";
    EXPECT_EQ((Strings{mp("auto")}), ranOn(kMountProg));
    EXPECT_TRUE(notifications().empty());
}

// Runs the same test under each selector that takes an "nfs" entry, a kind for which no record
// class exists.
class ConfNoRecordKind : public ConfBulkTest, public ::testing::WithParamInterface<_mount_type_> {};

// The walk still returns 0 after such an entry; the failure shows only in the notification. The
// "disc" entry cannot be its cause, as it is either left out by the selector or mounted without
// trouble.
TEST_P(ConfNoRecordKind, IsDroppedAndCountsAsAFailedAttempt)
{
    add(conftest::entryDef("nfs").type("nfs"));
    add(conftest::entryDef("disc"));
    EXPECT_EQ(0, conf.mountAll(false, GetParam()));
    EXPECT_EQ(nullptr, conf.getSection(mp("nfs")));
    // This has to be an ASSERT: the next check reads element 0, which would be out of range if
    // nothing had been sent.
    ASSERT_EQ(1u, notifications().size());
    EXPECT_EQ((Strings{conftest::kNotifyProg, "@administrators", "Auto-mount",
                       "Unable to mount all folders automatically."}),
              notifications()[0].argv);
}

INSTANTIATE_TEST_SUITE_P(Selectors, ConfNoRecordKind,
                         ::testing::Values(MOUNT_TYPE_NFS, MOUNT_TYPE_ALL_REMOTE, MOUNT_TYPE_ALL),
                         [](const ::testing::TestParamInfo<_mount_type_> &param) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so each selector gets its own word. A
                             // selector added to the list above needs a case here, or it would
                             // share the name "All" and clash.
                             switch (param.param) {
                             case MOUNT_TYPE_NFS: return std::string("Nfs");
                             case MOUNT_TYPE_ALL_REMOTE: return std::string("AllRemote");
                             default: return std::string("All");
                             }
                         });

// The failing entries stand first and last, with a good one between them, so the walk has to pass
// a failure to reach "other". Two failures still make one notification, and the walk's result
// stays 0.
TEST_F(ConfBulkTest, TheWalkGoesOnAfterAFailureAndNotifiesOnce)
{
    add(conftest::entryDef("broken").status("connected"));
    // A status of "fail" from an earlier attempt does not keep an entry out of the walk: it is
    // tried again and ends as "connected".
    add(conftest::entryDef("other").status("fail"));
    add(conftest::entryDef("third"));
    mountFails[mp("broken")] = 32;
    mountFails[mp("third")] = 32;

    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ALL));

    EXPECT_EQ("fail", status(mp("broken")));
    EXPECT_EQ("connected", status(mp("other")));
    EXPECT_EQ("fail", status(mp("third")));
    EXPECT_EQ(1u, notifications().size());
    // A folder that was listed as mounted and now is not: its index is dropped.
    EXPECT_TRUE(indexed(mp("broken"), ZIRK_INDEX_OP_REMOVE));
    // "third" failed as well, but it was not listed as connected beforehand, so there is no index
    // to drop. The old status decides this, not the failure alone.
    EXPECT_FALSE(indexed(mp("third"), ZIRK_INDEX_OP_REMOVE));
    EXPECT_EQ(3u, keys().size());
}

// The first walk takes "a" and passes over the "cifs" entry; the second finds no entry of its
// kind. Being passed over is not a failed attempt, so neither walk notifies.
TEST_F(ConfBulkTest, NoNotificationWhenAllSucceedOrNothingIsTaken)
{
    add(conftest::entryDef("a"));
    add(conftest::entryDef("b").type("cifs"));
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ISO));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_NFS));
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ConfBulkTest, OnlyTheStatusTravelsBack)
{
    add(conftest::entryDef("a").status("weird").date("5"));
    // The clock is fixed at a value far from the stored "5", so a date written back by the mount
    // or by the remount would show up in the comparison.
    fake::setTime(1700000000);
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ALL));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_STREQ("5", conf.getSection(mp("a"))->getAttr("date"));
    EXPECT_EQ(0, conf.remountOne(mp("a").c_str()));
    EXPECT_STREQ("5", conf.getSection(mp("a"))->getAttr("date"))
        << "the record's new date stays in the record";
}

// When a record cannot be filled there is no status to copy back, so even the odd "weird"
// survives. This differs from a record that was filled and then refused, whose entry becomes
// "fail".
TEST_F(ConfBulkTest, AnEntryWhoseInitFailsIsAFailedAttemptAndKeepsItsStatus)
{
    add(conftest::entryDef("a").status("weird"));
    // Armed only after the entry has been added, so that the failure strikes while the walk fills
    // its record.
    fake::failCall("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ALL));
    EXPECT_EQ("weird", status(mp("a")));
    EXPECT_TRUE(ranOn(kMountProg).empty());
    EXPECT_EQ(1u, notifications().size());
}

// Both entries can be turned into records but lack something a mount needs. That is found out
// before any program is started, and the two failures share one notification.
TEST_F(ConfBulkTest, AnUnreadyEntryFailsWithoutAMountProgram)
{
    add(conftest::entryDef("cifs").type("cifs").incomplete()); // no charset
    add(conftest::entryDef("noActor").actor(nullptr));
    EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));
    EXPECT_EQ("fail", status(mp("cifs")));
    EXPECT_EQ("fail", status(mp("noActor")));
    EXPECT_TRUE(ranOn(kMountProg).empty());
    EXPECT_EQ(1u, notifications().size());
}

// The program of the dead server ends as unreachable (6), or is stopped at its limit (-1).
class ConfSilentServer : public ConfBulkTest, public ::testing::WithParamInterface<int> {};

// Within one walk, a server that did not answer is remembered, and later entries on it fail at
// once instead of each waiting again. Entries on other servers are still tried.
TEST_P(ConfSilentServer, IsTriedOncePerWalk)
{
    fake::setLookup("deadsrv", {"10.0.0.1"});
    fake::setLookup("fileserver", {"10.0.0.2"});
    const char *const kCifs = "/usr/kova/bin/mount.cifs";
    const int silent = GetParam();
    {
        // The order matters. "d1" meets the silent server first, "h1" shows that another server is
        // still tried after it, and "d2" is then failed without a program. "d3" names the same
        // server in capitals and another share, so the memory goes by server and ignores case.
        // "d4" is mounted already and needs no attempt.
        const struct {
            const char *name, *source;
            bool mounted;
        } entries[] = {
            {"d1", "//deadsrv/data", false}, {"h1", "//fileserver/data", false},
            {"d2", "//deadsrv/data", false}, {"d3", "//DEADSRV/other", false},
            {"d4", "//deadsrv/data", true},
        };
        for (const auto &e : entries) {
            conftest::EntryDef def = conftest::entryDef(e.name).type("cifs").actor("admin");
            if (e.mounted)
                def.mounted();
            add(def);
            ASSERT_EQ(0, conf.getSection(mp(e.name))->setAttr("source", e.source));
        }
        // Takes over only the CIFS program and passes the others to play. It captures silent and
        // kCifs by reference, so it must not be called once they are out of scope.
        fake::setExecHandler([&](const fake::ExecCall &c) {
            if (c.prog != kCifs)
                return play(c);
            // The source argument is searched for the address and not for the server's name, so
            // the test also relies on the name being looked up before the program is started.
            if (c.argv.at(1).find("10.0.0.1") != std::string::npos) {
                // A negative result stands for a program that did not end by itself, so the error
                // code is set along with it. An ordinary exit status such as 6 comes back without
                // one.
                if (silent < 0)
                    ZIRKCErrSet(ZIRKC_ERR_EXEC);
                return silent;
            }
            // A successful run has to leave its mount in the fake table too, as a real mount
            // program would; returning 0 alone would leave nothing mounted.
            fake::addMount({c.argv.at(1), c.keepTarget, "cifs"});
            return 0;
        });

        EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));

        // Exactly two runs, in walk order: one for the silent server, through "d1", and one for
        // the server that answers.
        EXPECT_EQ((std::vector<std::string>{mp("d1"), mp("h1")}), ranOn(kCifs))
            << "the silent server's other entries were tried again";
        for (const char *name : {"d1", "d2", "d3"})
            EXPECT_EQ("fail", status(mp(name))) << name;
        EXPECT_EQ("connected", status(mp("h1")));
        EXPECT_EQ("connected", status(mp("d4"))) << "an entry mounted already stays connected";
        EXPECT_EQ(1u, notifications().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Program, ConfSilentServer, ::testing::Values(6, -1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             // The raw value cannot serve as a name, because the minus sign of -1
                             // is not allowed in a test name.
                             return std::string(p.param == 6 ? "Unreachable" : "StoppedAtItsLimit");
                         });

// ---- placement checks of stored entries --------------------------------------------

// A hand-edited file can list entries that setMountPoint would never have accepted. Every
// road that mounts a stored entry runs the checks again; such an entry is not mounted and
// is listed as "fail", whatever it said before.
struct Road {
    // Used both as the suffix of the test's name and by PrintTo, so it must be unique among the
    // roads and made of letters, digits or underscores.
    const char *name;
    bool notifies; // a walk whose failed attempts notify the administrators
    // Runs the road over the listed keys; the result for each key where the road has one.
    std::function<void(Conf &, const Strings &keys, const std::string &tmpVolume)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Road. Without it, a failing test would print the struct as raw bytes.
void PrintTo(const Road &r, std::ostream *os)
{
    *os << r.name;
}

class ConfStoredPlacement : public ConfBulkTest, public ::testing::WithParamInterface<Road> {
protected:
    fake::TempDir outside; // a folder of the volume that no share holds
    fake::TempDir noMount; // a share that refuses mounts
};

TEST_P(ConfStoredPlacement, AnEntryThatFailsThemIsNeverMounted)
{
    const std::string noMountRoot = noMount.path();
    // The share is named after the last component of its folder: a root of "/tmp/ab12" gives the
    // share "ab12".
    fake::addShare(noMountRoot.substr(noMountRoot.rfind('/') + 1), noMountRoot,
                   KOVA_SHARE_ATTR_NO_MOUNT);
    // Registered with no attributes, so it lacks the KOVA_VOLUME_ATTR_MOUNTABLE flag that other
    // volumes of these tests are given.
    fake::addVolume("/volume3", 0);
    // The share of the temporary folder is exported over NFS: remote entries may not
    // mount there, images still may.
    fake::setNfsRules(tmp.path(), 1);

    // One path for each reason to refuse, in this order: outside every share, in a share that
    // forbids mounts, below another mount point, on a volume that is not mountable, and a remote
    // entry in a share exported over NFS. The entries are added in the same order, because the
    // list is later compared with keys().
    const Strings bad = {outside.mkdir("x"), noMount.mkdir("x"), mp("below"), "/volume3/share/x",
                         mp("remote")};
    // Starts as "connected" to show that the old status does not survive the refusal.
    add(conftest::entryDef(bad[0]).status("connected"));
    add(conftest::entryDef(bad[1]));
    add(conftest::entryDef("below"));
    fake::addUnderMountPoint(mp("below"));
    add(conftest::entryDef(bad[3]));
    add(conftest::entryDef("remote").type("cifs").actor("admin"));
    add(conftest::entryDef("good"));

    Strings all = bad;
    // The good entry must come last: the Remount road expects success for the final key only. It
    // lies in the same NFS-exported share as "remote", so it also shows that images are still let
    // in there.
    all.push_back(mp("good"));
    GetParam().run(conf, all, tmpVolume);

    for (const std::string &key : bad)
        EXPECT_EQ("fail", status(key)) << key;
    EXPECT_EQ("connected", status(mp("good")));
    EXPECT_EQ((Strings{mp("good")}), ranOn(kMountProg));
    EXPECT_TRUE(ranOn("/usr/kova/bin/mount.cifs").empty());
    // Five refusals still give a single notification on the walking roads, and none at all on the
    // roads that do not notify.
    EXPECT_EQ(GetParam().notifies ? 1u : 0u, notifications().size());
    EXPECT_EQ(all, keys()) << "a refused entry stays listed";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ConfStoredPlacement,
    ::testing::Values(
        Road{"StartUp", true,
             [](Conf &c, const Strings &, const std::string &) {
                 c.mountAll(true, MOUNT_TYPE_ALL);
             }},
        Road{"MountAll", true,
             [](Conf &c, const Strings &, const std::string &) {
                 c.mountAll(false, MOUNT_TYPE_ALL);
             }},
        Road{"Remount", false,
             [](Conf &c, const Strings &keys, const std::string &) {
                 // With the six keys of this test, indexes 0 to 4 are the bad entries and must
                 // give -1; only index 5, where i + 1 equals the size, must give 0.
                 for (size_t i = 0; i < keys.size(); ++i)
                     EXPECT_EQ(i + 1 == keys.size() ? 0 : -1, c.remountOne(keys[i].c_str()))
                         << keys[i];
             }},
        Road{"Volume", false,
             [](Conf &c, const Strings &, const std::string &volume) {
                 // A volume walk returns 0 even when entries on it are refused; the outcome is in
                 // their statuses. The second call is needed because "/volume3/share/x" lies on
                 // another volume and the first walk does not try it.
                 EXPECT_EQ(0, c.mountUmountOnVolume(volume.c_str(), true));
                 EXPECT_EQ(0, c.mountUmountOnVolume("/volume3", true));
             }}),
    [](const ::testing::TestParamInfo<Road> &p) { return std::string(p.param.name); });

TEST_F(ConfBulkTest, AStoredEntryThatFailsThePlacementChecksIsAFailedStartUpAttempt)
{
    fake::TempDir outside;
    const std::string stray = outside.mkdir("x");
    add(conftest::entryDef(stray).status("connected"));
    // Mounted already (by hand, say): nothing is mounted for it, so it is left as it is.
    const std::string strayMounted = outside.mkdir("y");
    // The placement is as bad as that of the first entry, but with the mount already there the
    // walk corrects "fail" to "connected" and does not count a failed attempt. The one
    // notification therefore comes from the first entry.
    add(conftest::entryDef(strayMounted).status("fail").mounted());

    EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ALL));
    EXPECT_EQ("fail", status(stray));
    EXPECT_EQ("connected", status(strayMounted));
    EXPECT_EQ(1u, notifications().size());
    EXPECT_EQ(1u, fake::execCalls().size()) << "no program but the notification ran";
    // It was listed as mounted and is not: its index entry goes.
    EXPECT_TRUE(indexed(stray, ZIRK_INDEX_OP_REMOVE));
    EXPECT_TRUE(fake::logged(stray));
}

// The check compares the stored text as it stands and does not tidy it up: a good path comes out
// unchanged, and one that would need changing is refused.
TEST_F(ConfBulkTest, CheckPlacementKeepsTheStoredTextOrRefusesIt)
{
    add(conftest::entryDef("a"));
    Record *r = Conf::createRecord(conf.getSection(mp("a")));
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(0, r->init(conf.getSection(mp("a"))));
    EXPECT_EQ(0, Conf::checkPlacement(r));
    EXPECT_EQ(mp("a"), r->getMountPoint());
    delete r;

    // A stored text with a final "/" names no folder the kernel would list.
    Section slash;
    // The slash has to be in the "mount point" attribute, since that is what the record reads; the
    // section's name is given the same text to match.
    ASSERT_EQ(0, slash.initSection((mp("a") + "/").c_str()));
    ASSERT_EQ(0, slash.setAttr("mount point", (mp("a") + "/").c_str()));
    ASSERT_EQ(0, slash.setAttr("type", "iso"));
    ISORecord withSlash;
    ASSERT_EQ(0, withSlash.init(&slash));
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, Conf::checkPlacement(&withSlash));
    EXPECT_EQ(ZIRKC_ERR_NOT_IN_SHARE, ZIRKCErrGet());

    // Filled without a section, this record has no mount point to check. It is refused with -1, as
    // is a null record, so callers need no test of their own beforehand.
    ISORecord empty;
    ASSERT_EQ(0, empty.init());
    EXPECT_EQ(-1, Conf::checkPlacement(&empty));
    EXPECT_EQ(-1, Conf::checkPlacement(nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
}

// The image limit counts the image entries of the file that the caller loaded, not the
// appliance's file (mapped to an empty one here).
TEST_F(ConfBulkTest, TheImageLimitCountsTheFileThisConfigurationWasLoadedFrom)
{
    // Sixteen images, both listed as connected and present in the mount table, use up the limit,
    // so "extra", the seventeenth, has to be refused.
    for (int i = 0; i < 16; ++i) {
        const std::string name = "i" + std::to_string(i);
        add(conftest::entryDef(name).status("connected"));
        fake::addMount({"/dev/sr0", mp(name), "udf"});
    }
    add(conftest::entryDef("extra"));
    // The count reads the file and not the entries in memory, so they must be written out before
    // the first mount; otherwise the sixteen would not be counted.
    ASSERT_EQ(0, conf.dumpToFile(tmp.file("mount.conf").c_str()));

    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ISO));
    EXPECT_EQ("fail_reach_limit", status(mp("extra")));
    // Each road is to write "fail_reach_limit" by itself, so the status is reset before the next
    // one runs. Only remountOne reports the refusal in its result; the two walks return 0.
    ASSERT_EQ(0, conf.getSection(mp("extra"))->setStatus(MOUNT_STATUS_DISCONNECTED));
    EXPECT_EQ(-1, conf.remountOne(mp("extra").c_str()));
    EXPECT_EQ("fail_reach_limit", status(mp("extra")));
    ASSERT_EQ(0, conf.getSection(mp("extra"))->setStatus(MOUNT_STATUS_DISCONNECTED));
    EXPECT_EQ(0, conf.mountUmountOnVolume(tmpVolume.c_str(), true));
    EXPECT_EQ("fail_reach_limit", status(mp("extra")));
    EXPECT_TRUE(ranOn(kMountProg).empty());

    // The same entry in a configuration loaded from a file without those entries mounts.
    Conf other;
    ASSERT_EQ(0, other.init(tmp.file("other.conf").c_str()));
    Section *extra = new Section();
    other.addSection(extra);
    ASSERT_EQ(0, extra->initSection(mp("extra").c_str()));
    // The copy carries the "fail_reach_limit" status left by the last walk. That is no obstacle:
    // the new configuration tries the entry again and it ends as "connected".
    ASSERT_EQ(0, conf.getSection(mp("extra"))->copyTo(*extra));
    EXPECT_EQ(0, other.mountAll(false, MOUNT_TYPE_ISO));
    EXPECT_STREQ("connected", other.getSection(mp("extra"))->getAttr("status"));
}

// ---- umountAll ---------------------------------------------------------------------

TEST_F(ConfBulkTest, UmountAllCopiesStatusesBackAndDropsWhatNoRecordHandles)
{
    // The two calls split the work: the remote selector takes "nfs" and "cifs" and leaves the
    // images alone, then the image selector takes "a" and "stuck". Both return 0, although one
    // unmount fails.
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("stuck").status("connected").mounted());
    add(conftest::entryDef("nfs").type("nfs"));
    add(conftest::entryDef("cifs").type("cifs").status("connected").mounted());
    umountFails[mp("stuck")] = 32;

    EXPECT_EQ(0, conf.umountAll(MOUNT_TYPE_ALL_REMOTE));
    EXPECT_EQ("connected", status(mp("a"))) << "not taken";
    // The text "(dropped)" is what the status helper gives for a key that is no longer listed; it
    // is not a stored status.
    EXPECT_EQ("(dropped)", status(mp("nfs")));
    EXPECT_EQ("disconnected", status(mp("cifs")));

    EXPECT_EQ(0, conf.umountAll(MOUNT_TYPE_ISO));
    EXPECT_EQ("disconnected", status(mp("a")));
    EXPECT_EQ("connected", status(mp("stuck"))) << "a failed unmount changes nothing";
    // The recorded unmounts add up over both calls, so "cifs" comes first although it was added
    // last.
    EXPECT_EQ((Strings{mp("cifs"), mp("a"), mp("stuck")}), ranOn(kUmountProg));
    EXPECT_TRUE(notifications().empty());
}

// ---- remountOne --------------------------------------------------------------------

TEST_F(ConfBulkTest, RemountUnmountsAndMountsAgain)
{
    add(conftest::entryDef("a").status("connected").mounted());
    EXPECT_EQ(0, conf.remountOne(mp("a").c_str()));
    EXPECT_EQ((Strings{mp("a")}), ranOn(kUmountProg));
    EXPECT_EQ((Strings{mp("a")}), ranOn(kMountProg));
    EXPECT_EQ("connected", status(mp("a")));
}

// By the time the mount fails, the unmount has already succeeded, so the old "connected" would be
// untrue. The entry takes the new failure as its status, and its index is removed.
TEST_F(ConfBulkTest, AFailedRemountLeavesNoConnectedStatusOnAnUnmountedFolder)
{
    add(conftest::entryDef("a").status("connected").mounted());
    mountFails[mp("a")] = 32;
    EXPECT_EQ(-1, conf.remountOne(mp("a").c_str()));
    EXPECT_EQ("fail", status(mp("a")));
    EXPECT_TRUE(indexed(mp("a"), ZIRK_INDEX_OP_REMOVE));

    // A limit that stops the mount says so.
    add(conftest::entryDef("b").status("connected").mounted());
    fake::setLosetupOutput("");
    EXPECT_EQ(-1, conf.remountOne(mp("b").c_str()));
    // The reason reaches the entry: a mount stopped by a limit is told apart from the plain "fail"
    // of "a" above, though remountOne returns -1 for both.
    EXPECT_EQ("fail_reach_limit", status(mp("b")));
}

// If the unmount fails, the remount stops there: the folder is still mounted, so "connected" stays
// true and no mount may be tried on top of it. The other three calls are refused before anything
// is run.
TEST_F(ConfBulkTest, RemountRefusals)
{
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("nfs").type("nfs").status("connected"));
    umountFails[mp("a")] = 1;
    EXPECT_EQ(-1, conf.remountOne(mp("a").c_str()));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_TRUE(ranOn(kMountProg).empty());

    EXPECT_EQ(-1, conf.remountOne(mp("absent").c_str()));
    EXPECT_EQ(-1, conf.remountOne(mp("nfs").c_str()));
    EXPECT_EQ(-1, conf.remountOne(nullptr));
    // This holds although one unmount was attempted: unmounts listed by ranOn(kUmountProg) do not
    // appear among the executed programs. A check that nothing at all ran has to look at both.
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_EQ((Strings{mp("a")}), ranOn(kUmountProg)) << "only the failed unmount ran";
}

// ---- umountOne ---------------------------------------------------------------------

TEST_F(ConfBulkTest, UmountOneUnmountsAndDrops)
{
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("b").status("connected").mounted());
    // The entry is dropped only once its unmount has succeeded. In the failing case below, "b"
    // keeps both its place in the list and its status, so the mount that is still there can be
    // unmounted later.
    EXPECT_EQ(0, conf.umountOne(mp("a").c_str()));
    EXPECT_EQ(nullptr, conf.getSection(mp("a")));
    EXPECT_EQ((Strings{mp("a")}), ranOn(kUmountProg));
    EXPECT_EQ((Strings{mp("b")}), keys());

    umountFails[mp("b")] = 1;
    EXPECT_EQ(-1, conf.umountOne(mp("b").c_str()));
    EXPECT_EQ("connected", status(mp("b")));
    EXPECT_EQ(-1, conf.umountOne(mp("absent").c_str()));
    EXPECT_EQ(-1, conf.umountOne(nullptr));
}

// Her folder renamed (or a link swapped in on the way): the table no longer lists the
// stored path, but the entry's mount lives on under the other name. The entry is never
// dropped then; with nothing of its own mounted anywhere it is.
TEST_F(ConfBulkTest, AnEntryWhoseMountWasCarriedOffIsNeverDropped)
{
    for (const bool carriedOff : {true, false}) {
        SCOPED_TRACE(carriedOff ? "its mount elsewhere" : "nothing of its own mounted");
        // Both rounds reuse the same names, so the loop devices and the unmount handling are set
        // up afresh before each.
        fake::resetLoops();
        playUnmounts();
        add(conftest::entryDef("a").status("connected"));
        ASSERT_EQ(0, rename(mp("a").c_str(), mp("a.moved").c_str()));
        // The text bound to the loop device decides whose mount it is. In the first round it names
        // this entry's image, so the mount is the entry's own under a new path; in the second it
        // names another image, so the mount does not count.
        fake::setLoopBound("/dev/loop7", 0x801, 42,
                           carriedOff ? "kovamount:" + image : std::string("kovamount:/other.iso"));
        fake::setMountTable({{"/dev/loop7", mp("a.moved"), "iso9660"}});
        ZIRKCErrSet(0);
        EXPECT_EQ(carriedOff ? -1 : 0, conf.umountOne(mp("a").c_str()));
        // No unmount is tried in either round, and the mount stays in the table: a mount found
        // under another path is reported or ignored, but not taken down.
        EXPECT_TRUE(fake::umount2Calls().empty());
        EXPECT_EQ(1u, fake::mountTable().size());
        EXPECT_EQ(carriedOff ? "connected" : "(dropped)", status(mp("a")));
        if (carriedOff) {
            EXPECT_EQ(ZIRKC_ERR_UMOUNT_FAIL, ZIRKCErrGet());
            EXPECT_TRUE(fake::logged("a mount of this entry's source stands at " + mp("a.moved")));
            // Only the refused entry is still listed. It is removed by hand so that the next round
            // can add "a" again without a duplicate.
            conf.rmSection(mp("a"));
        }
        // The folder gets its old name back, because the next round starts by renaming it again.
        ASSERT_EQ(0, rename(mp("a.moved").c_str(), mp("a").c_str()));
    }
}

// The entry is found by its mount point, since its name is "hand made". Dropping by the path that
// was passed in would miss it, so the section that was found must be the one removed. "other"
// shows that nothing else goes with it.
TEST_F(ConfBulkTest, UmountOneDropsTheEntryItUnmountedWhateverItsName)
{
    // A hand-edited entry whose section name differs from its mount point.
    const std::string path = tmp.mkdir("share/hand");
    Section *s = new Section();
    ASSERT_EQ(0, s->initSection("hand made"));
    ASSERT_EQ(0, s->setAttr("mount point", path.c_str()));
    ASSERT_EQ(0, s->setAttr("type", "iso"));
    conf.addSection(s);
    add(conftest::entryDef("other"));
    EXPECT_EQ(0, conf.umountOne(path.c_str()));
    EXPECT_EQ((Strings{mp("other")}), keys());
}

// ---- mountUmountOnVolume -----------------------------------------------------------

class ConfVolumeTest : public ConfBulkTest {
protected:
    void SetUp() override
    {
        ConfBulkTest::SetUp();
        // A skip inside the base SetUp only leaves that function, so without this check the set-up
        // here would go on with a fixture that is not ready.
        if (IsSkipped())
            return;
        // The temporary folder's first component is one volume; two more lie inside it,
        // real folders, so that an unmount can reach their mount points.
        vol2 = tmp.mkdir("volume2");
        vol20 = tmp.mkdir("volume20");
        fake::addVolume(vol2, KOVA_VOLUME_ATTR_MOUNTABLE);
        fake::addVolume(vol20, KOVA_VOLUME_ATTR_MOUNTABLE);
    }

    // A real folder `rest` below `volume`.
    std::string on(const std::string &volume, const std::string &rest)
    {
        // mkdir takes a path relative to the temporary folder, so that part and its slash are cut
        // off. With a temporary folder "/tmp/t1", the volume "/tmp/t1/volume2" and the rest
        // "share/b" give "volume2/share/b". The volume must lie below the temporary folder, or the
        // cut would be wrong or throw.
        return tmp.mkdir(volume.substr(tmp.path().size() + 1) + "/" + rest);
    }

    std::string vol2;
    std::string vol20;
};

// Entry "b" lies inside the temporary folder by its path but belongs to the inner volume, so
// walking the outer one does not mount it. Its unknown status "weird" is still read and written
// back as "fail", while "c", which is on no volume, keeps its text.
TEST_F(ConfVolumeTest, MountsOnlyTheEntriesOnTheVolume)
{
    const std::string b = vol2 + "/share/b";
    add(conftest::entryDef("a").status("weird"));
    add(conftest::entryDef(b).status("weird"));
    add(conftest::entryDef("/nowhere/share/c").status("weird"));
    EXPECT_EQ(0, conf.mountUmountOnVolume(tmpVolume.c_str(), true));
    EXPECT_EQ((Strings{mp("a")}), ranOn(kMountProg));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_EQ("fail", status(b)) << "rewritten with its own status";
    EXPECT_EQ("weird", status("/nowhere/share/c")) << "no volume: untouched";
}

TEST_F(ConfVolumeTest, UnmountsOnlyTheEntriesOnTheVolume)
{
    const std::string b = on(vol2, "share/b");
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef(b).status("connected").mounted());
    // A volume name that is only a prefix of the entry's volume takes nothing.
    EXPECT_EQ(0, conf.mountUmountOnVolume(tmp.file("volume").c_str(), false));
    EXPECT_TRUE(ranOn(kUmountProg).empty());

    EXPECT_EQ(0, conf.mountUmountOnVolume(vol2.c_str(), false));
    EXPECT_EQ((Strings{b}), ranOn(kUmountProg));
    EXPECT_EQ("disconnected", status(b));
    EXPECT_EQ("connected", status(mp("a")));
    // A volume walk that unmounts changes statuses but keeps the entries listed, unlike umountOne,
    // so they can be mounted again later.
    EXPECT_EQ(2u, keys().size());

    EXPECT_EQ(-1, conf.mountUmountOnVolume(nullptr, false));
    Conf empty;
    ASSERT_EQ(0, empty.init(tmp.file("none").c_str()));
    // With nothing listed there is nothing to do, which counts as success; only the missing volume
    // name above is an error.
    EXPECT_EQ(0, empty.mountUmountOnVolume(vol2.c_str(), true));
}

// The tool decides what a volume walk works on by asking isOnVolume: it must name exactly
// the entries the walk touches, by the volume the platform places them on.
TEST_F(ConfVolumeTest, IsOnVolumeNamesExactlyWhatTheWalkTouches)
{
    const std::string b = on(vol2, "share/b");
    const std::string c = on(vol20, "share/c");
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef(b).status("connected").mounted());
    add(conftest::entryDef(c).status("connected").mounted());
    add(conftest::entryDef(on(vol2, "share/nfs")).type("nfs").status("connected").mounted());
    add(conftest::entryDef("/nowhere/share/d").status("connected").mounted());
    // Besides the two real volumes, the list holds a mere prefix of their names and a folder
    // inside one of them. Neither is a volume, so both the question and the walk have to come up
    // empty for them.
    for (const std::string &volume : {vol2, vol20, tmp.file("volume"), vol2 + "/share"}) {
        SCOPED_TRACE(volume);
        // The recorded unmounts add up over the rounds, so their number is noted here and that
        // many are cut off the front below, leaving this round's own. The signed type suits the
        // iterator arithmetic.
        const auto before = static_cast<std::ptrdiff_t>(ranOn(kUmountProg).size());
        Strings named;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            if (Conf::isOnVolume(*it, volume.c_str()) == 1)
                named.push_back((*it)->getKey());
        EXPECT_EQ(0, conf.mountUmountOnVolume(volume.c_str(), false));
        Strings ran = ranOn(kUmountProg);
        ran.erase(ran.begin(), ran.begin() + before);
        EXPECT_EQ(named, ran);
        // Puts back what the walk has just unmounted, so that later rounds again find every named
        // entry mounted.
        for (const std::string &key : named)
            fake::addMount({"/dev/loop7", key, "iso9660"});
    }
    Strings on2;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        if (Conf::isOnVolume(*it, vol2.c_str()) == 1)
            on2.push_back((*it)->getKey());
    // Names the expected answer outright, since the loop above would also pass if both lists were
    // empty. The "nfs" entry is on this volume too but is left out, as no record handles it.
    EXPECT_EQ((Strings{b}), on2);

    ZIRKCErrSet(0);
    EXPECT_EQ(-1, Conf::isOnVolume(nullptr, vol2.c_str()));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_EQ(-1, Conf::isOnVolume(*conf.getSectionBegin(), nullptr));
}

} // namespace
