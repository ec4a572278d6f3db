// SPDX-License-Identifier: Apache-2.0
// The privilege settings: what a user may mount, and changing the settings for everyone,
// which unmounts and drops the entries of non-administrators of a kind that becomes
// administrator-only.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "kova_platform.h"

namespace {

using conftest::ConfBulkTest;
using conftest::EntryDef;
using conftest::kUmountProg;
using Strings = std::vector<std::string>;

// One row of the table: the two settings as they are stored, whether the file lists an entry, who
// asks, and the two flags expected back, where 1 grants the kind and 0 refuses it.
struct GetCase {
    const char *name;
    const char *isoSetting;    // null: absent
    const char *remoteSetting; // null: absent
    // Matters when the settings are absent: with an entry listed, alice gets 1 and 1, without one
    // she gets 0 and 0.
    bool withEntries;
    const char *user;
    int iso, remote;
};

// Deriving from the fixture gives each row the users alice and admin, with admin as the only
// administrator.
class ConfGetPrivilege : public ConfBulkTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(ConfGetPrivilege, FlagsFollowTheSettingsAndTheAdministratorTest)
{
    const GetCase &c = GetParam();
    // init wrote defaults; start from a general section without the keys.
    Conf cf;
    // The general section has to be there already: were the keys filled in with "no", the row
    // AbsentWithoutEntriesUser would yield 1 and 1 instead of 0 and 0.
    tmp.write("plain.conf", "[general]\n");
    ASSERT_EQ(0, cf.init(tmp.file("plain.conf").c_str()));
    if (c.isoSetting) {
        ASSERT_EQ(0, cf.setGeneral("iso admin only", c.isoSetting));
    }
    if (c.remoteSetting) {
        ASSERT_EQ(0, cf.setGeneral("remote admin only", c.remoteSetting));
    }
    if (c.withEntries) {
        Section *s = new Section();
        ASSERT_EQ(0, s->initSection("/v/s/a"));
        cf.addSection(s);
    }
    // Neither flag can end up as 7, so a field that getPrivilege left unwritten fails the checks
    // below.
    KOVAMNT_PRIVILEGE p = {7, 7};
    EXPECT_EQ(0, cf.getPrivilege(c.user, &p));
    EXPECT_EQ(c.iso, p.canMountIso);
    EXPECT_EQ(c.remote, p.canMountRemote);
}

// The rows show that "yes" counts in any case and that other text, even "true" or "y", restricts
// nobody. A null user is treated as a non-administrator. With both keys absent, a configuration
// with entries acts as "no" and an empty one as "yes". Each row's name becomes part of the test's
// name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfGetPrivilege,
    ::testing::Values(GetCase{"CapitalYesAdmin", "YES", "yes", true, "admin", 1, 1},
                      GetCase{"CapitalYesUser", "YES", "yes", true, "alice", 0, 0},
                      GetCase{"YesNullUser", "yes", "Yes", false, nullptr, 0, 0},
                      GetCase{"NoForEverybody", "no", "No", false, "alice", 1, 1},
                      GetCase{"OtherTextCountsAsNo", "true", "y", false, nullptr, 1, 1},
                      GetCase{"MixedSettings", "yes", "no", true, "alice", 0, 1},
                      GetCase{"AbsentWithEntriesUser", nullptr, nullptr, true, "alice", 1, 1},
                      GetCase{"AbsentWithoutEntriesUser", nullptr, nullptr, false, "alice", 0, 0},
                      GetCase{"AbsentWithoutEntriesAdmin", nullptr, nullptr, false, "admin", 1, 1},
                      GetCase{"AbsentWithoutEntriesNull", nullptr, nullptr, false, nullptr, 0, 0}),
    [](const ::testing::TestParamInfo<GetCase> &p) { return std::string(p.param.name); });

TEST_F(ConfBulkTest, AFailedAdministratorTestIsLoggedAndRefusesTheRights)
{
    // Both kinds must be restricted, or the rights would not depend on the administrator test that
    // is made to fail.
    ASSERT_EQ(0, conf.setGeneral("iso admin only", "yes"));
    ASSERT_EQ(0, conf.setGeneral("remote admin only", "yes"));
    fake::failCall("ZIRKGroupIsAdminGroupMem", ZIRKC_ERR_OPEN);
    // Starting from 1 proves that the refusal is written: the call still returns 0, so a caller
    // learns of it from the flags alone.
    KOVAMNT_PRIVILEGE p = {1, 1};
    EXPECT_EQ(0, conf.getPrivilege("admin", &p));
    EXPECT_EQ(0, p.canMountIso);
    EXPECT_EQ(0, p.canMountRemote);
    EXPECT_TRUE(fake::logged("Fail to check ZIRKGroupIsAdminGroupMem(admin)[0x0900]"));
    EXPECT_EQ(-1, conf.getPrivilege("admin", nullptr));
}

// The listed entries of every kind and owner.
class ConfSetPrivilege : public ConfBulkTest {
protected:
    void SetUp() override
    {
        // Goes first because add() needs the shared folder, the image and the initialised conf.
        ConfBulkTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be tested here
        // before entries are added.
        if (IsSkipped())
            return;
        // The order of these calls is the order in which keys() and ranOn() report the folders,
        // and the expected lists below rely on it.
        add(conftest::entryDef("isoUser").status("connected").mounted());
        add(conftest::entryDef("isoAdmin").actor("admin").status("connected").mounted());
        add(conftest::entryDef("cifsUser").type("cifs").status("connected").mounted());
        add(conftest::entryDef("cifsAdmin")
                .type("cifs")
                .actor("admin")
                .status("connected")
                .mounted());
        // A null actor leaves the "actor" key out; the sweeps treat such an entry as a
        // non-administrator's.
        add(conftest::entryDef("cifsNobody")
                .type("cifs")
                .actor(nullptr)
                .status("connected")
                .mounted());
        ASSERT_EQ(0, conf.setGeneral("iso admin only", "no"));
        ASSERT_EQ(0, conf.setGeneral("remote admin only", "no"));
    }
    // Returns "(absent)" for a missing key, so a failed check tells it apart from a stored value.
    std::string general(const char *key) const
    {
        const char *v = conf.getGeneral(key, nullptr);
        return v ? v : "(absent)";
    }
};

TEST_F(ConfSetPrivilege, TighteningRemoteDropsTheRemoteEntriesOfNonAdministrators)
{
    // The flags are the reverse of the stored text: 1 for images is kept as "no" and 0 for remote
    // as "yes".
    EXPECT_EQ(0, conf.setPrivilege("everyone", {1, 0}));
    EXPECT_EQ((Strings{mp("isoUser"), mp("isoAdmin"), mp("cifsAdmin")}), keys());
    EXPECT_EQ((Strings{mp("cifsUser"), mp("cifsNobody")}), ranOn(kUmountProg));
    EXPECT_EQ("no", general("iso admin only"));
    EXPECT_EQ("yes", general("remote admin only"));
}

TEST_F(ConfSetPrivilege, TighteningImagesLeavesEveryRemoteEntry)
{
    EXPECT_EQ(0, conf.setPrivilege("everyone", {0, 1}));
    EXPECT_EQ((Strings{mp("isoAdmin"), mp("cifsUser"), mp("cifsAdmin"), mp("cifsNobody")}), keys());
    EXPECT_EQ("yes", general("iso admin only"));
    EXPECT_EQ("no", general("remote admin only"));
}

TEST_F(ConfSetPrivilege, LooseningUnmountsNothingAndTheSweepRunsAgainWhenAlreadyTight)
{
    ASSERT_EQ(0, conf.setGeneral("iso admin only", "yes"));
    EXPECT_EQ(0, conf.setPrivilege("everyone", {1, 1}));
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_EQ(5u, keys().size());
    EXPECT_EQ("no", general("iso admin only"));

    // setGeneral stores the text without sweeping, so isoUser is still listed although the setting
    // is already "yes". setPrivilege must therefore not skip the sweep when the value is
    // unchanged.
    ASSERT_EQ(0, conf.setGeneral("iso admin only", "yes"));
    EXPECT_EQ(0, conf.setPrivilege("everyone", {0, 1}));
    EXPECT_EQ(nullptr, conf.getSection(mp("isoUser")));
}

TEST_F(ConfSetPrivilege, AFailedUnmountStopsThatSettingButNotTheWalk)
{
    // Listed after isoUser, so its removal shows that the walk went on past the failure.
    add(conftest::entryDef("isoUser2").status("connected").mounted());
    umountFails[mp("isoUser")] = 1;
    EXPECT_EQ(-1, conf.setPrivilege("everyone", {0, 0}));
    EXPECT_TRUE(fake::logged("umountByActor(iso, everyone) fail"));
    EXPECT_EQ("no", general("iso admin only"));
    EXPECT_EQ("no", general("remote admin only")) << "the remote step is not reached";
    EXPECT_EQ("connected", status(mp("isoUser")));
    EXPECT_EQ("(dropped)", status(mp("isoUser2")));
    // Six entries less isoUser2: the remote ones are all still there.
    EXPECT_EQ(5u, keys().size());

    // A failure in the remote step keeps the image setting already stored.
    fake::reset();
    // The reset also discards the fake's handlers, so both are installed again.
    fake::setExecHandler([this](const fake::ExecCall &c) { return play(c); });
    playUnmounts();
    // Puts cifsUser back in the mount table; unlisted, it would be dropped as not mounted and the
    // chosen failure would never be met.
    fake::addMount({"//fileserver/public", mp("cifsUser"), "cifs"});
    umountFails.clear();
    umountFails[mp("cifsUser")] = 1;
    EXPECT_EQ(-1, conf.setPrivilege("everyone", {1, 0}));
    EXPECT_TRUE(fake::logged("umountByActor(remote, everyone) fail"));
    EXPECT_EQ("no", general("iso admin only"));
    EXPECT_EQ("no", general("remote admin only"));
    // cifsNobody comes after the failing cifsUser and is still dropped, as in the image step.
    EXPECT_EQ(nullptr, conf.getSection(mp("cifsNobody")));
}

// A user's remote entry that is not mounted has nothing to undo: tightening drops it
// instead of failing on it for ever.
TEST_F(ConfSetPrivilege, TighteningDropsAUsersRemoteEntryThatIsNotMounted)
{
    add(conftest::entryDef("cifsIdle").type("cifs").status("disconnected"));
    EXPECT_EQ(0, conf.setPrivilege("everyone", {1, 0}));
    EXPECT_EQ(nullptr, conf.getSection(mp("cifsIdle")));
    // cifsIdle is missing from this list: it was dropped without an unmount being tried.
    EXPECT_EQ((Strings{mp("cifsUser"), mp("cifsNobody")}), ranOn(kUmountProg));
    EXPECT_EQ("yes", general("remote admin only"));
}

// An NFS entry has no record kind: the library can neither mount nor unmount it. The sweep
// drops a user's one as the bulk walks drop such entries; unmounting it on its own still
// fails and keeps it.
TEST_F(ConfSetPrivilege, TighteningDropsAUsersEntryOfAKindNoRecordHandles)
{
    add(conftest::entryDef("nfsUser").type("nfs").status("connected"));
    add(conftest::entryDef("nfsAdmin").type("nfs").actor("admin").status("connected"));
    EXPECT_EQ(-1, conf.umountOne(mp("nfsUser").c_str()));
    EXPECT_EQ("connected", status(mp("nfsUser")));

    // The remote step covers the nfs type too, so nfsUser goes and the administrator's nfsAdmin
    // stays.
    EXPECT_EQ(0, conf.setPrivilege("everyone", {1, 0}));
    EXPECT_EQ((Strings{mp("isoUser"), mp("isoAdmin"), mp("cifsAdmin"), mp("nfsAdmin")}), keys());
    EXPECT_EQ((Strings{mp("cifsUser"), mp("cifsNobody")}), ranOn(kUmountProg));
    EXPECT_EQ("yes", general("remote admin only"));
}

TEST_F(ConfSetPrivilege, OnlyEveryoneIsAccepted)
{
    // "Everyone" shows that the match is case-sensitive. The cast gives the null the same type as
    // the other items, without which the list's type could not be deduced.
    for (const char *user : {"alice", "admin", "Everyone", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(user ? user : "(null)");
        ZIRKCErrSet(ZIRKC_ERR_NONE);
        EXPECT_EQ(-1, conf.setPrivilege(user, {0, 0}));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        // Cleared again so that the second check cannot pass on the error left by setPrivilege.
        ZIRKCErrSet(ZIRKC_ERR_NONE);
        EXPECT_EQ(-1, conf.umountByActor(MOUNT_TYPE_ALL, user));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    }
    EXPECT_TRUE(fake::execCalls().empty());
    EXPECT_EQ(5u, keys().size());
    EXPECT_EQ("no", general("iso admin only"));
    EXPECT_EQ("no", general("remote admin only"));
}

TEST_F(ConfSetPrivilege, UmountByActorTakesTheSelectorsEntries)
{
    EXPECT_EQ(0, conf.umountByActor(MOUNT_TYPE_CIFS, "everyone"));
    EXPECT_EQ((Strings{mp("isoUser"), mp("isoAdmin"), mp("cifsAdmin")}), keys());
    // After the first sweep only isoUser is left to a non-administrator, so the wider selector
    // removes just that one.
    EXPECT_EQ(0, conf.umountByActor(MOUNT_TYPE_ALL, "everyone"));
    EXPECT_EQ((Strings{mp("isoAdmin"), mp("cifsAdmin")}), keys());
    // Settings are not touched by the sweep itself.
    EXPECT_EQ("no", general("iso admin only"));
}

TEST_F(ConfBulkTest, DefaultsOfANewGeneralSectionNeedNoUnmount)
{
    // Unlike a file with an empty general section, this one has none at all, so init adds it with
    // both settings at "no". That restricts nobody, and alice's entry stays listed.
    tmp.write("entries.conf", "[/v/s/a]\nmount point=/v/s/a\ntype=iso\nactor=alice\n");
    Conf cf;
    ASSERT_EQ(0, cf.init(tmp.file("entries.conf").c_str()));
    EXPECT_STREQ("no", cf.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("no", cf.getGeneral("remote admin only", nullptr));
    EXPECT_NE(nullptr, cf.getSection("/v/s/a"));
    EXPECT_TRUE(fake::execCalls().empty());
}

} // namespace
