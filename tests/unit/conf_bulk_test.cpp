// The operations over many entries: the start-up walk and mounting a kind, unmounting a
// kind, remounting and dropping one entry, and mounting or unmounting a volume's entries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "cifsrecord.h"
#include "isorecord.h"
#include "kova_platform.h"

namespace {

using conftest::ConfBulkTest;
using conftest::kMountProg;
using conftest::kUmountProg;
using conftest::EntryDef;
using Strings = std::vector<std::string>;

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
        delete r;
    }
    EXPECT_EQ(nullptr, Conf::createRecord(nullptr));
}

// ---- mountAll ----------------------------------------------------------------------

TEST_F(ConfBulkTest, StartUpDropsWhatIsNeitherAutomaticNorMountedWhateverItsKind)
{
    add(conftest::entryDef("manual").autoMount("no"));
    add(conftest::entryDef("manualCifs").type("cifs").autoMount("no"));
    add(conftest::entryDef("mountedManual").autoMount("no").status("connected").mounted());
    add(conftest::entryDef("mountedCifs").type("cifs").autoMount("no").mounted());
    add(conftest::entryDef("auto").autoMount("YES"));

    EXPECT_EQ(0, conf.mountAll(true, MOUNT_TYPE_ISO));

    EXPECT_EQ((Strings{mp("mountedManual"), mp("mountedCifs"), mp("auto")}), keys());
    // The mounted one is counted and rewritten without running a mount program.
    EXPECT_EQ("connected", status(mp("mountedManual")));
    EXPECT_EQ("connected", status(mp("auto")));
    EXPECT_EQ("disconnected", status(mp("mountedCifs"))) << "not taken by the selector";
    EXPECT_EQ((Strings{mp("auto")}), ranOn(kMountProg));
    EXPECT_TRUE(notifications().empty());
}

class ConfNoRecordKind : public ConfBulkTest,
                         public ::testing::WithParamInterface<_mount_type_> {};

TEST_P(ConfNoRecordKind, IsDroppedAndCountsAsAFailedAttempt)
{
    add(conftest::entryDef("nfs").type("nfs"));
    add(conftest::entryDef("disc"));
    EXPECT_EQ(0, conf.mountAll(false, GetParam()));
    EXPECT_EQ(nullptr, conf.getSection(mp("nfs")));
    ASSERT_EQ(1u, notifications().size());
    EXPECT_EQ((Strings{conftest::kNotifyProg, "@administrators", "Auto-mount",
                       "Unable to mount all folders automatically."}),
              notifications()[0].argv);
}

INSTANTIATE_TEST_SUITE_P(Selectors, ConfNoRecordKind,
                         ::testing::Values(MOUNT_TYPE_NFS, MOUNT_TYPE_ALL_REMOTE, MOUNT_TYPE_ALL));

TEST_F(ConfBulkTest, TheWalkGoesOnAfterAFailureAndNotifiesOnce)
{
    add(conftest::entryDef("broken").status("connected"));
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
    EXPECT_FALSE(indexed(mp("third"), ZIRK_INDEX_OP_REMOVE));
    EXPECT_EQ(3u, keys().size());
}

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
    fake::setTime(1700000000);
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ALL));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_STREQ("5", conf.getSection(mp("a"))->getAttr("date"));
    EXPECT_EQ(0, conf.remountOne(mp("a").c_str()));
    EXPECT_STREQ("5", conf.getSection(mp("a"))->getAttr("date"))
        << "the record's new date stays in the record";
}

TEST_F(ConfBulkTest, AnEntryWhoseInitFailsIsAFailedAttemptAndKeepsItsStatus)
{
    add(conftest::entryDef("a").status("weird"));
    fake::failCall("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(0, conf.mountAll(false, MOUNT_TYPE_ALL));
    EXPECT_EQ("weird", status(mp("a")));
    EXPECT_TRUE(ranOn(kMountProg).empty());
    EXPECT_EQ(1u, notifications().size());
}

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

// ---- umountAll ---------------------------------------------------------------------

TEST_F(ConfBulkTest, UmountAllCopiesStatusesBackAndDropsWhatNoRecordHandles)
{
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("stuck").status("connected").mounted());
    add(conftest::entryDef("nfs").type("nfs"));
    add(conftest::entryDef("cifs").type("cifs").status("connected").mounted());
    umountFails[mp("stuck")] = 32;

    EXPECT_EQ(0, conf.umountAll(MOUNT_TYPE_ALL_REMOTE));
    EXPECT_EQ("connected", status(mp("a"))) << "not taken";
    EXPECT_EQ("(dropped)", status(mp("nfs")));
    EXPECT_EQ("disconnected", status(mp("cifs")));

    EXPECT_EQ(0, conf.umountAll(MOUNT_TYPE_ISO));
    EXPECT_EQ("disconnected", status(mp("a")));
    EXPECT_EQ("connected", status(mp("stuck"))) << "a failed unmount changes nothing";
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
    EXPECT_EQ("fail_reach_limit", status(mp("b")));
}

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
    EXPECT_EQ(1u, fake::execCalls().size()) << "only the failed unmount ran";
}

// ---- umountOne ---------------------------------------------------------------------

TEST_F(ConfBulkTest, UmountOneUnmountsAndDrops)
{
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("b").status("connected").mounted());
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
        if (IsSkipped())
            return;
        // The temporary folder's first component is one volume, /volume2 another.
        tmpVolume = "/" + tmp.path().substr(1, tmp.path().find('/', 1) - 1);
        fake::addVolume(tmpVolume, KOVA_VOLUME_ATTR_MOUNTABLE);
        fake::addVolume("/volume2", KOVA_VOLUME_ATTR_MOUNTABLE);
    }
    std::string tmpVolume;
};

TEST_F(ConfVolumeTest, MountsOnlyTheEntriesOnTheVolume)
{
    add(conftest::entryDef("a").status("weird"));
    add(conftest::entryDef("/volume2/share/b").status("weird"));
    add(conftest::entryDef("/nowhere/share/c").status("weird"));
    EXPECT_EQ(0, conf.mountUmountOnVolume(tmpVolume.c_str(), true));
    EXPECT_EQ((Strings{mp("a")}), ranOn(kMountProg));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_EQ("fail", status("/volume2/share/b")) << "rewritten with its own status";
    EXPECT_EQ("weird", status("/nowhere/share/c")) << "no volume: untouched";
}

TEST_F(ConfVolumeTest, UnmountsOnlyTheEntriesOnTheVolume)
{
    add(conftest::entryDef("a").status("connected").mounted());
    add(conftest::entryDef("/volume2/share/b").status("connected").mounted());
    // A volume name that is only a prefix of the entry's volume takes nothing.
    EXPECT_EQ(0, conf.mountUmountOnVolume("/volume", false));
    EXPECT_TRUE(ranOn(kUmountProg).empty());

    EXPECT_EQ(0, conf.mountUmountOnVolume("/volume2", false));
    EXPECT_EQ((Strings{"/volume2/share/b"}), ranOn(kUmountProg));
    EXPECT_EQ("disconnected", status("/volume2/share/b"));
    EXPECT_EQ("connected", status(mp("a")));
    EXPECT_EQ(2u, keys().size());

    EXPECT_EQ(-1, conf.mountUmountOnVolume(nullptr, false));
    Conf empty;
    ASSERT_EQ(0, empty.init(tmp.file("none").c_str()));
    EXPECT_EQ(0, empty.mountUmountOnVolume("/volume2", true));
}

} // namespace
