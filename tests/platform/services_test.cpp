// SPDX-License-Identifier: Apache-2.0
// Accounts, administrators, shares, NFS exports, volumes, the mount-point and hidden-entry
// tests, the index queue, features and limits, and the network calls.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <netdb.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mount_namespace.h"
#include "platform_fixture.h"

using platformtest::PlatformTest;
using platformtest::readFile;

// The two failures must be told apart: an unknown name leaves 0x1D00 and a null name 0x0D00, so a
// caller can separate "no such account" from a bad argument.
TEST_F(PlatformTest, AccountsComeFromTheNameService)
{
    KOVA_USER *user = nullptr;
    ASSERT_GE(KOVAUserGet("root", &user), 0);
    ASSERT_NE(nullptr, user);
    EXPECT_STREQ("root", user->szName);
    EXPECT_EQ(0u, user->uid);
    EXPECT_EQ(0u, user->gid);
    EXPECT_STREQ("/root", user->szHome);
    KOVAUserFree(user);
    // The free call must accept null.
    KOVAUserFree(nullptr);

    // The pointer still holds the freed account, so it is cleared first. Only then does the null
    // check below show that a failed lookup hands nothing out.
    user = nullptr;
    EXPECT_LT(KOVAUserGet("kova-no-such-account", &user), 0);
    EXPECT_EQ(0x1D00, ZIRKCErrGet());
    EXPECT_EQ(nullptr, user);
    EXPECT_LT(KOVAUserGet(nullptr, &user), 0);
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
}

// Membership is answered with 1 or 0. An unknown account gives a plain 0, just like a known one
// outside the group.
TEST_F(PlatformTest, AdministratorsAreMembersOfTheConfiguredGroup)
{
    // root's own group stands in for the administrators group.
    writeSettings("admin group=root\n");
    EXPECT_EQ(1, ZIRKGroupIsAdminGroupMem("root", 0));
    EXPECT_EQ(0, ZIRKGroupIsAdminGroupMem("kova-no-such-account", 0));
    EXPECT_EQ(0, ZIRKGroupIsAdminGroupMem("nobody", 0));
    // A configured group that does not exist has no members: even root, a member a moment ago, is
    // now refused.
    writeSettings("admin group=kova-no-such-group\n");
    EXPECT_EQ(0, ZIRKGroupIsAdminGroupMem("root", 0));
}

// Covers the three ways to a share: by its name, by its exact root folder and by a path at or
// below that root. "No such share" is 0x1400 in each of them.
TEST_F(PlatformTest, SharesAreFoundByNameByRootAndByAnyPathInside)
{
    KOVA_SHARE *share = nullptr;
    EXPECT_LT(KOVAShareGet("photo", &share), 0); // no shares file: no shares
    EXPECT_EQ(0x1400, ZIRKCErrGet());

    // The sections vary on purpose: a root with a trailing slash, which must come back without it,
    // a name with a blank and a hexadecimal attribute, a share nested in another, and a section
    // without a path.
    write("shares.conf", "[photo]\npath=/volume1/photo/\nattr=0\n"
                         "[usb share]\npath=/volumeUSB1/usbshare\nattr=0x3\n"
                         "[inner]\npath=/volume1/photo/inner\n"
                         "[broken]\nattr=1\n");
    ASSERT_GE(KOVAShareGet("photo", &share), 0);
    EXPECT_STREQ("photo", share->szName);
    EXPECT_STREQ("/volume1/photo", share->szPath);
    EXPECT_EQ(0u, share->uAttr);
    KOVAShareFree(share);
    ASSERT_GE(KOVAShareGet("usb share", &share), 0);
    EXPECT_EQ(3u, share->uAttr);
    KOVAShareFree(share);
    // A section without a path counts as no share at all, so the code is that of an unknown name
    // and not that of a malformed file.
    EXPECT_LT(KOVAShareGet("broken", &share), 0);
    EXPECT_EQ(0x1400, ZIRKCErrGet());

    ASSERT_GE(KOVAShareGetByAttrStr("/volumeUSB1/usbshare", 1, &share), 0);
    EXPECT_STREQ("usb share", share->szName);
    KOVAShareFree(share);
    // This lookup wants the share's own root: /volumeUSB1 is the parent of /volumeUSB1/usbshare
    // and matches nothing.
    EXPECT_LT(KOVAShareGetByAttrStr("/volumeUSB1", 1, &share), 0);
    EXPECT_EQ(0x1400, ZIRKCErrGet());

    struct Case {
        const char *path;
        const char *name; // null: no share holds it
        const char *root;
    };
    // The deepest root wins: /volume1/photo/inner/x lies in both photo and inner, and inner is
    // expected. A root matches only whole path components, so /volume1/photos is not in
    // /volume1/photo although the text begins the same way. A path without a leading slash belongs
    // to no share.
    const Case cases[] = {
        {"/volume1/photo", "photo", "/volume1/photo"},
        {"/volume1/photo/", "photo", "/volume1/photo"},
        {"/volume1/photo/2024/iso", "photo", "/volume1/photo"},
        {"/volume1/photo/inner/x", "inner", "/volume1/photo/inner"},
        {"/volume1/photos", nullptr, nullptr},
        {"/volume1/phot", nullptr, nullptr},
        {"/volume1", nullptr, nullptr},
        {"volume1/photo", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char name[4096] = {0}, root[4096] = {0};
        const int rc = KOVAShareNamePathGet(c.path, name, sizeof name, root, sizeof root);
        if (!c.name) {
            EXPECT_LT(rc, 0) << c.path;
            EXPECT_EQ(0x1400, ZIRKCErrGet()) << c.path;
            continue;
        }
        ASSERT_GE(rc, 0) << c.path;
        EXPECT_STREQ(c.name, name) << c.path;
        EXPECT_STREQ(c.root, root) << c.path;
    }
    // "photo" needs six bytes with its terminator and the buffer has four. The call must fail with
    // 0x0100 rather than give a shortened name, which could be that of another share.
    char tiny[4], root[4096];
    EXPECT_LT(KOVAShareNamePathGet("/volume1/photo/x", tiny, sizeof tiny, root, sizeof root), 0);
    EXPECT_EQ(0x0100, ZIRKCErrGet());

    // The photo section is well formed and comes first, yet the unclosed "[bad" makes the lookup
    // fail. The code is 0x0B00, so a broken file is not mistaken for one without the share.
    write("shares.conf", "[photo]\npath=/volume1/photo\n[bad\n");
    EXPECT_LT(KOVAShareGet("photo", &share), 0);
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
}

// Runs small exports files through the parser and compares client, options and order, then checks
// that an absent file means no rules while a malformed one is an error.
TEST_F(PlatformTest, ExportRulesFollowTheExportsSyntax)
{
    // Holds a rule as strings of its own, so that the comparison can be made after the parsed list
    // has been freed.
    struct Rule {
        std::string client, options;
        bool operator==(const Rule &o) const { return client == o.client && options == o.options; }
    };
    struct Case {
        const char *text;
        const char *share;
        std::vector<Rule> rules;
    };
    // A path with no client, or with options alone, stands for the client "*". Options after a
    // dash are defaults for the clients behind them: in "-ro,sync a b(rw)" a takes "ro,sync" while
    // b keeps its own "rw". A backslash at the end of a line continues it, quotes and \040 both
    // put a blank in the path, and several lines for one path add their rules in file order.
    const std::vector<Case> cases = {
        {"", "/volume1/photo", {}},
        {"# /volume1/photo host(rw)\n", "/volume1/photo", {}},
        {"/volume1/photo 10.0.0.0/8(rw,sync) host.example(ro)\n",
         "/volume1/photo",
         {{"10.0.0.0/8", "rw,sync"}, {"host.example", "ro"}}},
        {"/volume1/photo/ *(ro)\n", "/volume1/photo", {{"*", "ro"}}},
        {"/volume1/photo\n", "/volume1/photo", {{"*", ""}}},
        {"/volume1/photo -ro,sync a b(rw)\n", "/volume1/photo", {{"a", "ro,sync"}, {"b", "rw"}}},
        {"/volume1/photo (rw)\n", "/volume1/photo", {{"*", "rw"}}},
        {"/volume1/photo \\\n   a(rw) \\\n   b(ro) # the rest\n",
         "/volume1/photo",
         {{"a", "rw"}, {"b", "ro"}}},
        {"\"/volume1/my photos\" a(rw)\n", "/volume1/my photos", {{"a", "rw"}}},
        {"/volume1/my\\040photos a(rw)\n", "/volume1/my photos", {{"a", "rw"}}},
        {"/volume1/photos a(rw)\n/volume1/photo/sub b(rw)\n", "/volume1/photo", {}},
        {"/volume1/photo a(rw)\n/volume1/video b(ro)\n/volume1/photo c(ro)\n",
         "/volume1/photo",
         {{"a", "rw"}, {"c", "ro"}}},
    };
    for (const Case &c : cases) {
        const std::string file = write("exports", c.text);
        KOVA_NFS_RULE *rules = nullptr;
        const int rc = KOVANFSRuleGet(file.c_str(), c.share, &rules);
        std::vector<Rule> got;
        // The nodes are copied in list order before the list is freed, since the strings belong to
        // it.
        for (KOVA_NFS_RULE *r = rules; r; r = r->pNext)
            got.push_back({r->szClient, r->szOptions});
        KOVANFSRuleFree(rules);
        // The result is the number of rules, so a share that no line mentions gives 0, which is
        // not a failure.
        EXPECT_EQ(static_cast<int>(c.rules.size()), rc) << c.text;
        EXPECT_TRUE(c.rules == got) << c.text;
    }

    KOVA_NFS_RULE *rules = nullptr;
    // An exports file that does not exist reads as an empty one: no rules and no error.
    EXPECT_EQ(0, KOVANFSRuleGet(path("no-exports").c_str(), "/volume1/photo", &rules));
    EXPECT_EQ(nullptr, rules);
    // An unclosed quote, an unclosed bracket, and text right after a closing bracket. The last one
    // stands on a line for /x, not for the share asked about, so errors on other shares' lines
    // count too.
    for (const char *bad : {"\"/volume1/photo a(rw)\n", "/volume1/photo a(rw\n", "/x a(b)c\n"}) {
        const std::string file = write("exports", bad);
        EXPECT_LT(KOVANFSRuleGet(file.c_str(), "/volume1/photo", &rules), 0) << bad;
        EXPECT_EQ(0x0B00, ZIRKCErrGet()) << bad;
        EXPECT_EQ(nullptr, rules);
    }
}

// A path is matched to the configured volume that holds it, by whole components: /volume1x/a is
// not on /volume1.
TEST_F(PlatformTest, VolumesComeFromTheSettings)
{
    writeSettings("", "[volume:/volume1]\nattr=1\n[volume:/volumeUSB1]\nattr=0x2\n");
    KOVA_VOLUME volume;
    ASSERT_GE(VolumePathParse("/volume1/photo/iso", &volume), 0);
    EXPECT_STREQ("/volume1", volume.szPath);
    EXPECT_EQ(1u, volume.uAttr);
    ASSERT_GE(VolumePathParse("/volumeUSB1", &volume), 0);
    EXPECT_EQ(2u, volume.uAttr);

    // This form takes no buffer size, so the caller has to supply KOVA_VOLUME_PATH_EX_SIZE bytes.
    char buf[KOVA_VOLUME_PATH_EX_SIZE] = {0};
    ASSERT_GE(VolumePathParseEx("/volumeUSB1/usbshare/x", buf), 0);
    EXPECT_STREQ("/volumeUSB1", buf);

    for (const char *path : {"/volume2/x", "/volume", "/", "/volume1x/a"}) {
        EXPECT_LT(VolumePathParse(path, &volume), 0) << path;
        EXPECT_EQ(0x1300, ZIRKCErrGet()) << path;
    }
    // A relative path is a bad argument, 0x0D00, whereas an absolute path on no configured volume
    // is 0x1300.
    EXPECT_LT(VolumePathParse("volume1/x", &volume), 0);
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
}

// Asks first with no settings, to see the built-in answers, and again with settings that override
// them.
TEST_F(PlatformTest, HiddenNamesFeaturesAndLimits)
{
    for (const char *name : {".", "..", "@eaDir", "@tmp", ".DS_Store"})
        EXPECT_EQ(1, KOVAEAIsHiddenFile(name)) << name;
    // Names are compared whole: "@eaDir2" and "eaDir" only resemble a built-in name, and a leading
    // dot does not hide a file by itself.
    for (const char *name : {"...", "eaDir", ".hidden", "", "@eaDir2"})
        EXPECT_EQ(0, KOVAEAIsHiddenFile(name)) << name;
    EXPECT_EQ(0, ZIRKCSupportGet("support_usb_volume"));
    EXPECT_EQ(0, ZIRKCMaxConnectionGet());

    // The blanks around the listed names must be trimmed. The list replaces the built-in one, so
    // "@eaDir" is visible again, while ".." stays hidden whatever the setting says.
    writeSettings("hidden names= #recycle , .snapshot\nmax connection=20\n",
                  "[support]\nsupport_usb_volume=yes\nsupport_other=no\nsupport_num=2\n");
    EXPECT_EQ(1, KOVAEAIsHiddenFile("#recycle"));
    EXPECT_EQ(1, KOVAEAIsHiddenFile(".snapshot"));
    EXPECT_EQ(0, KOVAEAIsHiddenFile("@eaDir"));
    EXPECT_EQ(1, KOVAEAIsHiddenFile(".."));
    // Both "yes" and a non-zero number switch a feature on; "no" and an absent key leave it off.
    EXPECT_EQ(1, ZIRKCSupportGet("support_usb_volume"));
    EXPECT_EQ(0, ZIRKCSupportGet("support_other"));
    EXPECT_EQ(1, ZIRKCSupportGet("support_num"));
    EXPECT_EQ(0, ZIRKCSupportGet("support_absent"));
    EXPECT_EQ(20, ZIRKCMaxConnectionGet());
}

// Numbers the tools read from the settings: a key that is absent or not a number gives the
// default, a broken file gives the default and a failure, never a half-read value.
TEST_F(PlatformTest, SettingNumbersFallBackToTheirDefault)
{
    // Hexadecimal is read, so 0x10 gives 16, and a sign is allowed. "12s" is refused as a whole
    // instead of being read as 12, and the last value, about 10 to the power 20, does not fit a
    // 64-bit long, so both give the default 7.
    writeSettings("watch a=12\nwatch b=0x10\nwatch c=twelve\nwatch d=12s\nwatch e=-3\n"
                  "watch f=99999999999999999999\n");
    struct Case {
        const char *key;
        long want;
    } cases[] = {
        {"watch a", 12}, {"watch b", 16}, {"watch c", 7},    {"watch d", 7},
        {"watch e", -3}, {"watch f", 7},  {"watch none", 7},
    };
    for (const Case &c : cases) {
        // Starts at 0, which no case expects, so a call that leaves the output unwritten is
        // noticed, even where the default is due.
        long out = 0;
        EXPECT_EQ(0, ZIRKCSettingNumberGet(c.key, 7, &out)) << c.key;
        EXPECT_EQ(c.want, out) << c.key;
    }
    long out = 0;
    EXPECT_LT(ZIRKCSettingNumberGet(nullptr, 7, &out), 0);
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_LT(ZIRKCSettingNumberGet("watch a", 7, nullptr), 0);

    // The good "watch a=12" stands before the broken line and must still not be used: the call
    // fails, yet the output holds the default 7 and not 12.
    platformtest::writeFileAtomic(settings_, "[platform]\nwatch a=12\nbroken line\n");
    out = 0;
    EXPECT_LT(ZIRKCSettingNumberGet("watch a", 7, &out), 0);
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
    EXPECT_EQ(7, out);
}

// A settings file that exists but cannot be parsed must show up as 0x0B00 in the calls that depend
// on it, and not be treated like an empty file.
TEST_F(PlatformTest, MalformedSettingsAreNotReplacedByDefaults)
{
    platformtest::writeFileAtomic(settings_, "[platform]\nkey file=/x\nbroken line\n");
    EXPECT_EQ(0, ZIRKCSupportGet("support_usb_volume"));
    char out[1025];
    // Zero is the failure result here, whereas for the lock call below failure is any other value.
    // The error code is what tells the reason in both.
    EXPECT_EQ(0, ZIRKCryptSzEncrypt("x", out, sizeof out));
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
    EXPECT_NE(0, ZIRKCFileLock(0x2000005, 0));
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
}

// A queue line is the operation's number, one blank, and the path up to the end of the line, so a
// path with blanks needs no quoting.
TEST_F(PlatformTest, IndexOperationsAreQueuedOneLineEach)
{
    EXPECT_EQ(0, ZIRKKovaIndexAdd("/volume1/photo/disc one", ZIRK_INDEX_OP_ADD));
    EXPECT_EQ(0, ZIRKKovaIndexAdd("/volume1/photo/disc one", ZIRK_INDEX_OP_REMOVE));
    EXPECT_EQ("3 /volume1/photo/disc one\n2 /volume1/photo/disc one\n",
              readFile(path("index/queue")));
    // Written as it is, this path would end its line early and leave "3 /etc" as a second,
    // well-formed entry. A path with a line break is therefore refused as a bad argument.
    EXPECT_LT(ZIRKKovaIndexAdd("/volume1/x\n3 /etc", ZIRK_INDEX_OP_ADD), 0);
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_LT(ZIRKKovaIndexAdd("/volume1/x", 7), 0);
    // The refused calls must not have written anything: the queue still has the two lines of the
    // accepted ones.
    const std::string queue = readFile(path("index/queue"));
    EXPECT_EQ(2, std::count(queue.begin(), queue.end(), '\n'));
}

TEST_F(PlatformTest, PathBelowAMountInsideAShareIsDetected)
{
    // A real mount of this machine whose folder has a parent other than "/" stands in for a
    // mount made inside a share: the share is that parent.
    std::string mountDir;
    FILE *table = setmntent("/proc/self/mounts", "r");
    ASSERT_NE(nullptr, table);
    while (struct mntent *m = getmntent(table)) {
        const std::string dir = m->mnt_dir;
        // Wants a second slash, so that the parent can serve as a share root: /dev/pts qualifies
        // with the parent /dev, while /proc is passed over because its parent is "/".
        if (dir.size() > 1 && dir.find('/', 1) != std::string::npos) {
            mountDir = dir;
            break;
        }
    }
    endmntent(table);
    if (mountDir.empty())
        GTEST_SKIP() << "no nested mount on this machine";
    const std::string shareRoot = mountDir.substr(0, mountDir.rfind('/'));
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint((mountDir + "/x").c_str())); // no shares yet

    write("shares.conf", "[s]\npath=" + shareRoot + "\n");
    EXPECT_EQ(1, KOVAFSPathIsUnderMntPoint((mountDir + "/x").c_str()));
    EXPECT_EQ(1, KOVAFSPathIsUnderMntPoint((mountDir + "/x/y").c_str()));
    // The mount's own folder is not below the mount, only what lies inside it is.
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint(mountDir.c_str()));
    // Without a slash after the folder's name this is a sibling that merely begins with the same
    // text.
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint((mountDir + "x/y").c_str()));
    // Inside the share but below no mount: being in a share is not enough.
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint((shareRoot + "/kova-not-a-mount/y").c_str()));

    // The share root being a mount point itself does not count.
    write("shares.conf", "[s]\npath=" + mountDir + "\n");
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint((mountDir + "/kova-not-a-mount/y").c_str()));
}

// A mount whose line in the kernel's table is over 10,000 characters (a tmpfs whose source
// is 2,500 blanks, each written "\040") is still a mount: the test reads the whole line. Made
// in a child of its own mount namespace, so nothing outlives it.
TEST_F(PlatformTest, MountWithALongTableLineIsStillFound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string shareRoot = path("share");
    const std::string inner = shareRoot + "/inner";
    ASSERT_EQ(0, mkdir(shareRoot.c_str(), 0755));
    ASSERT_EQ(0, mkdir(inner.c_str(), 0755));
    write("shares.conf", "[s]\npath=" + shareRoot + "\n");
    // The function's result comes back as rc. A mount that cannot be made has its own value, so
    // that the test is skipped and not failed.
    const int rc = testsupport::inChildMountNamespace([&] {
        const std::string source(2500, ' ');
        if (mount(source.c_str(), inner.c_str(), "tmpfs", 0, "size=64k") != 0)
            return testsupport::kNoMountNamespace;
        const int below = KOVAFSPathIsUnderMntPoint((inner + "/x").c_str());
        // The neighbour in the same share must answer 0, which shows that the 1 for the other path
        // comes from the mount.
        const int beside = KOVAFSPathIsUnderMntPoint((shareRoot + "/x").c_str());
        return below == 1 && beside == 0 ? 0 : 1;
    });
    if (rc == testsupport::kNoMountNamespace)
        GTEST_SKIP() << "no mount namespace or tmpfs here";
    EXPECT_EQ(0, rc) << "a path below the long line's mount is below a mount";
}

// While a walk holds the shared reading, the answers follow every mount and unmount made
// meanwhile: the copy is read again whenever the kernel reports a change.
TEST_F(PlatformTest, HeldTableReadingIsNeverStale)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string shareRoot = path("share");
    const std::string inner = shareRoot + "/inner";
    ASSERT_EQ(0, mkdir(shareRoot.c_str(), 0755));
    ASSERT_EQ(0, mkdir(inner.c_str(), 0755));
    write("shares.conf", "[s]\npath=" + shareRoot + "\n");
    const int rc = testsupport::inChildMountNamespace([&] {
        // Two holds are taken so that the first release below leaves one in force: a hold is
        // counted, not switched on and off.
        KOVAFSMountTableShare(1);
        KOVAFSMountTableShare(1);
        const std::string below = inner + "/x";
        // Asked before the mount so that a reading of the table without it is already there when
        // the mount is made. Otherwise the next answer could come from a first, fresh reading and
        // prove nothing about staleness.
        const int before = KOVAFSPathIsUnderMntPoint(below.c_str());
        if (mount("held", inner.c_str(), "tmpfs", 0, "size=64k") != 0)
            return testsupport::kNoMountNamespace;
        const int mounted = KOVAFSPathIsUnderMntPoint(below.c_str());
        KOVAFSMountTableShare(0);
        // One hold is left here, and the mount must still be seen after the first release.
        const int again = KOVAFSPathIsUnderMntPoint(below.c_str());
        // MNT_DETACH takes the mount out of the tree at once even if something still uses it, so
        // the next question must answer 0.
        umount2(inner.c_str(), MNT_DETACH);
        const int after = KOVAFSPathIsUnderMntPoint(below.c_str());
        KOVAFSMountTableShare(0);
        const int released = KOVAFSPathIsUnderMntPoint(below.c_str());
        return before == 0 && mounted == 1 && again == 1 && after == 0 && released == 0 ? 0 : 1;
    });
    if (rc == testsupport::kNoMountNamespace)
        GTEST_SKIP() << "no mount namespace or tmpfs here";
    EXPECT_EQ(0, rc) << "a held reading missed a mount or an unmount";
}

// A lent reader answers the under-a-mount test for as long as it is lent; one that fails
// part way leaves the answer to the platform's own reading of the kernel's table.
TEST_F(PlatformTest, LentTableReaderStandsInForTheOwnReading)
{
    const std::string shareRoot = path("share");
    ASSERT_EQ(0, mkdir(shareRoot.c_str(), 0755));
    write("shares.conf", "[s]\npath=" + shareRoot + "\n");
    // The reader's context: what it reports, how it ends, and how often it was asked. The count
    // shows which reader answered a question.
    struct Table {
        std::string dir; // the one mount of this table
        bool fails;      // fails after handing over its entry
        int reads = 0;
    };
    // A lambda without captures converts to the plain function pointer the call takes, so its
    // state has to travel through the context pointer.
    const KOVA_MOUNT_READ read = [](void *context, KOVA_MOUNT_VISIT visit, void *visitCtx) {
        auto *table = static_cast<Table *>(context);
        ++table->reads;
        // The entry is handed over before the result is known. A failing reader has thus already
        // reported a mount that would make the answer 1, and the test can see whether that partial
        // table is thrown away.
        visit(visitCtx, "lent", table->dir.c_str(), "tmpfs", "rw");
        return table->fails ? -1 : 0;
    };
    Table lent{shareRoot + "/inner", false};
    Table broken{shareRoot + "/inner", true};
    const std::string below = shareRoot + "/inner/x";

    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint(below.c_str())); // nothing is mounted there
    EXPECT_EQ(0, KOVAFSMountTableLend(read, &lent));
    EXPECT_EQ(1, KOVAFSPathIsUnderMntPoint(below.c_str()));
    // The lent table has a mount, but not above this path, so the entries themselves are compared.
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint((shareRoot + "/other/x").c_str()));
    EXPECT_EQ(0, KOVAFSMountTableLend(read, &broken)); // nested: the last lent is used
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint(below.c_str()))
        << "the answer of a reader that failed was taken";
    // The failing reader was asked once and then passed over. The answer 0 came from the kernel's
    // table, not from the reader lent before it.
    EXPECT_EQ(1, broken.reads);
    // A null reader takes back the last one lent, so the first is in use again.
    EXPECT_EQ(0, KOVAFSMountTableLend(nullptr, nullptr));
    EXPECT_EQ(1, KOVAFSPathIsUnderMntPoint(below.c_str()));
    // One reading for each of the three questions it answered: two before the broken reader was
    // lent and one after. Without a hold, nothing is kept between questions.
    EXPECT_EQ(3, lent.reads);
    EXPECT_EQ(0, KOVAFSMountTableLend(nullptr, nullptr));
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint(below.c_str()));
    EXPECT_EQ(0, KOVAFSMountTableLend(nullptr, nullptr)); // nothing lent: no effect
    // Still three, so the reader was not called again once it was taken back. Its context may then
    // go out of scope.
    EXPECT_EQ(3, lent.reads);
}

// While a walk keeps the account answers, every change of the account and group files is
// seen by the next question: a group file rewritten in place with the same size (asked
// about once its times have settled, so only its stamp tells), an account file just written
// (too recent for its times to tell), and an account that was missing when first asked.
TEST_F(PlatformTest, KeptAccountAnswersFollowEveryChangeOfTheFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "replacing the account files in a mount namespace needs root";
    const std::string groups = readFile("/etc/group");
    const std::string accounts = readFile("/etc/passwd");
    // The copy of the group file gains a group whose one member is nobody; the machine's own file
    // is only read.
    const std::string groupFile = write("group", groups + "kova-walk-admins:x:64000:nobody\n");
    const std::string passwdFile = write("passwd", accounts);
    writeSettings("admin group=kova-walk-admins\n");
    // Until a second has passed after its last change, a file's times cannot show the next.
    const auto settle = [](const std::string &file) {
        // Works in whole seconds: for a change at second 100 the loop runs while the clock shows
        // 101 or less and ends at 102. It also ends if the file cannot be examined.
        struct stat st;
        while (stat(file.c_str(), &st) == 0 && time(nullptr) <= st.st_ctim.tv_sec + 1)
            usleep(100 * 1000);
    };
    // Truncates and writes the same file. The bind mounts made below are tied to the inode, so a
    // new file renamed over this path would not show up under /etc.
    const auto rewrite = [](const std::string &file, const std::string &text) {
        const int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool ok =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return fd >= 0 && close(fd) == 0 && ok;
    };
    // Both files are settled before the first question, so that the answers to it may be kept on
    // the strength of the files' times.
    settle(groupFile);
    settle(passwdFile);
    // The mounts and holds are made in a child, which leaves the parent's own view of /etc as it
    // was. The child reports by exit status and leaves with _exit, so it does not run the exit
    // handlers it inherited from the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new namespace is made private first, since on a system with shared mounts the two
        // bind mounts would otherwise spread back to it. Status 77 stands for a setup that could
        // not be made, not for a failed check.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        KOVAUserLookupShare(1);
        KOVAUserLookupShare(1);
        KOVA_USER *user = nullptr;
        // Asked twice, so that the second question meets an answer that is already kept.
        if (ZIRKGroupIsAdminGroupMem("nobody", 0) != 1 ||
            ZIRKGroupIsAdminGroupMem("nobody", 0) != 1)
            _exit(1);
        // The negative answer matters too: if it were kept without a check, the account added
        // further down would stay unknown.
        if (KOVAUserGet("kova-walk-new", &user) >= 0)
            _exit(2);
        // The same size: nobody is no member any more.
        if (!rewrite(groupFile, groups + "kova-walk-admins:x:64000:nobodx\n"))
            _exit(77);
        // Once the times have settled, size and age look the same as before the rewrite, and only
        // the changed time stamp gives it away.
        settle(groupFile);
        if (ZIRKGroupIsAdminGroupMem("nobody", 0) != 0)
            _exit(3);
        // This file is deliberately not settled, so the question follows while its times are still
        // too recent to rely on.
        if (!rewrite(passwdFile,
                     accounts + "kova-walk-new:x:64001:64000::/nonexistent:/usr/sbin/nologin\n"))
            _exit(77);
        if (KOVAUserGet("kova-walk-new", &user) < 0 || user->uid != 64001)
            _exit(4);
        KOVAUserFree(user);
        KOVAUserLookupShare(0);
        KOVAUserLookupShare(0);
        KOVAUserLookupShare(0); // one more than held: no effect
        // With no hold left, the answer must still come from the rewritten group file, where
        // nobody is not a member.
        _exit(ZIRKGroupIsAdminGroupMem("nobody", 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // The setup's status is sorted out before the check below, which would otherwise report it as
    // failed step 77.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "step " << WEXITSTATUS(status)
        << " failed: 1 the administrator test, 2 a missing account found, 3 a group rewritten"
           " in place not seen, 4 a new account not seen, 5 after the hold ended";
}

TEST(NetworkCalls, DottedIPv4IsSplitExactly)
{
    struct Case {
        const char *text;
        int result;
        int ip[4];
    };
    // Stricter than the usual address parsers: exactly four decimal parts from 0 to 255, with no
    // blanks, signs, hexadecimal or shortened forms.
    const Case cases[] = {
        {"192.168.1.20", 4, {192, 168, 1, 20}},
        {"0.0.0.0", 4, {0, 0, 0, 0}},
        {"255.255.255.255", 4, {255, 255, 255, 255}},
        {"256.1.1.1", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"1.2.3.-4", 0, {}},
        {"0x7f.0.0.1", 0, {}},
        {"1..2.3", 0, {}},
        {"fileserver", 0, {}},
        {"::1", 0, {}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        // Filled with -1, which no valid part can be, to show that a refused text leaves the
        // output alone: "1.2.3" must not have stored its first three parts.
        int ip[4] = {-1, -1, -1, -1};
        EXPECT_EQ(c.result, cZIRKISepIP(c.text, ip)) << c.text;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.result ? c.ip[i] : -1, ip[i]) << c.text;
    }
}

TEST(NetworkCalls, InterfacesLookupAndHostName)
{
    ZIRK_NET_IF_INFO info[32];
    const int n = ZIRKNetGetInterfaceInfo(info, 32, ZIRK_NET_IF_ALL);
    ASSERT_GE(n, 1);
    bool loopback = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(info[i].iFamily == AF_INET || info[i].iFamily == AF_INET6);
        // The loopback address is the one entry that can be expected on any machine with its
        // loopback interface up.
        loopback = loopback || !strcmp(info[i].szIP, "127.0.0.1");
    }
    EXPECT_TRUE(loopback);
    const int v4 = ZIRKNetGetInterfaceInfo(info, 32, ZIRK_NET_IF_IPV4);
    for (int i = 0; i < v4; ++i)
        EXPECT_EQ(AF_INET, info[i].iFamily);
    // With room for one entry the result is 1: it counts the entries filled in, not the interfaces
    // there are.
    EXPECT_EQ(1, ZIRKNetGetInterfaceInfo(info, 1, ZIRK_NET_IF_ALL));

    // The result is a row of fixed-width slots: address i starts at i * KOVA_NET_ADDR_SLOT, and
    // the count passed to the call is in slots, not bytes.
    char buf[20 * KOVA_NET_ADDR_SLOT];
    ASSERT_GE(KOVANetLookupIP("127.0.0.1", buf, 20, 0), 1);
    EXPECT_STREQ("127.0.0.1", buf);
    const int found = KOVANetLookupIP("localhost", buf, 20, 0);
    ASSERT_GE(found, 1);
    for (int i = 0; i < found; ++i) {
        const char *addr = buf + i * KOVA_NET_ADDR_SLOT;
        EXPECT_TRUE(!strcmp(addr, "127.0.0.1") || !strcmp(addr, "::1")) << addr;
        // Compares each address with those before it, as a host's address must not be listed
        // twice.
        for (int j = 0; j < i; ++j)
            EXPECT_STRNE(addr, buf + j * KOVA_NET_ADDR_SLOT);
    }
    // The .invalid domain is reserved and does not resolve, so this does not depend on the
    // network.
    EXPECT_LT(KOVANetLookupIP("kova-no-such-host.invalid", buf, 20, 0), 0);
    EXPECT_EQ(0x1300, ZIRKCErrGet());

    char host[64], expected[256] = {0};
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // cuts off.
    ASSERT_EQ(0, gethostname(expected, sizeof expected - 1));
    ASSERT_GE(KOVALnxGetHostname(host, sizeof host), 0);
    EXPECT_STREQ(expected, host);
    // One byte has room for the terminator only. The call must fail with 0x0100 instead of
    // returning an empty name.
    EXPECT_LT(KOVALnxGetHostname(host, 1), 0);
    EXPECT_EQ(0x0100, ZIRKCErrGet());
}

namespace {

// The file credentials and groups of the calling thread, from the kernel's own view.
std::string ownCredentials()
{
    // The kernel keeps credentials for each thread, so the thread's own entry is read; /proc/self
    // would show the main thread's.
    std::string status = readFile("/proc/thread-self/status");
    std::string out;
    size_t pos = 0;
    while (pos < status.size()) {
        const size_t end = status.find('\n', pos);
        // For a last line without a line break, end is npos and the length becomes huge; substr
        // cuts it off at the end of the text.
        const std::string line = status.substr(pos, end - pos);
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // effective capabilities are included because they can differ even when the ids are back
        // to what they were.
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
            line.rfind("Groups:", 0) == 0 || line.rfind("CapEff:", 0) == 0)
            out += line + "\n";
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}

// Accounts of every Debian system: daemon (1:1) and nobody (65534:65534).
constexpr uid_t kDaemon = 1;
constexpr gid_t kNogroup = 65534;

class AccountRights : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // A skip in SetUp also keeps the test's body from running.
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as another account needs root";
        // The temporary folder is root's 0700: the accounts must be able to pass it.
        ASSERT_EQ(0, chmod(path("").c_str(), 0755));
    }

    // A file of `uid`:`gid` with `mode`.
    std::string file(const std::string &rel, uid_t uid, gid_t gid, mode_t mode)
    {
        const std::string p = write(rel, "content\n");
        EXPECT_EQ(0, chown(p.c_str(), uid, gid));
        // Sets the mode outright, so the umask in force when the file was written has no effect on
        // it.
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
};

} // namespace

TEST_F(AccountRights, OpenUsesTheAccountsRightsOnly)
{
    const std::string daemons = file("daemons", kDaemon, kDaemon, 0600);
    // Only the group may read this file, so nobody gets in through its group and daemon does not.
    const std::string groupRead = file("group-read", 0, kNogroup, 0040);
    ASSERT_EQ(0, symlink(daemons.c_str(), path("link").c_str()));
    // Taken before the calls and compared after them: acting as another account must leave the
    // thread's own ids, groups and capabilities as they were.
    const std::string before = ownCredentials();

    struct Case {
        const char *account;
        std::string path;
        int flags;
        int err; // 0: opens
    } cases[] = {
        {"daemon", daemons, O_RDONLY, 0},
        {"daemon", daemons, O_RDWR, 0},
        {"nobody", daemons, O_RDONLY, EACCES},
        {"root", daemons, O_RDONLY, 0},
        {"nobody", groupRead, O_RDONLY, 0}, // through its group
        {"nobody", groupRead, O_WRONLY, EACCES},
        {"daemon", groupRead, O_RDONLY, EACCES},
        {"daemon", path("link"), O_RDONLY, 0},
        {"daemon", path("link"), O_RDONLY | O_NOFOLLOW, ELOOP},
        {"daemon", path("missing"), O_RDONLY, ENOENT},
    };
    for (const Case &c : cases) {
        // Both error stores are cleared, so a value left by the previous case cannot pass for this
        // one's.
        ZIRKCErrSet(0);
        errno = 0;
        const int fd = KOVAUserOpen(c.account, c.path.c_str(), c.flags);
        // Saved at once, since the checks and the close below may change errno.
        const int err = errno;
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.account << " " << c.path;
            if (fd >= 0) {
                // None of the cases asks for O_CLOEXEC, yet the descriptor must come back with it,
                // so that it does not leak into programs started later.
                EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
                close(fd);
            }
        } else {
            EXPECT_EQ(-1, fd) << c.account << " " << c.path;
            EXPECT_EQ(c.err, err) << c.account << " " << c.path;
            EXPECT_EQ(0x0900, ZIRKCErrGet());
        }
    }
    // The caller itself, root, still opens the file directly.
    const int direct = open(daemons.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(direct, 0);
    close(direct);
    EXPECT_EQ(before, ownCredentials());

    // These fail before any file is tried, and with codes of their own: 0x1D00 for an unknown
    // account and 0x0D00 for a null argument, against 0x0900 for a refused open.
    EXPECT_EQ(-1, KOVAUserOpen("kova-no-such-account", daemons.c_str(), O_RDONLY));
    EXPECT_EQ(0x1D00, ZIRKCErrGet());
    EXPECT_EQ(-1, KOVAUserOpen("daemon", nullptr, O_RDONLY));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_EQ(-1, KOVAUserOpen(nullptr, daemons.c_str(), O_RDONLY));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
}

TEST_F(AccountRights, AccessOfADescriptorIsJudgedForTheAccount)
{
    const std::string privateDir = path("private");
    ASSERT_EQ(0, mkdir(privateDir.c_str(), 0700));
    ASSERT_EQ(0, chown(privateDir.c_str(), kDaemon, kDaemon));
    const std::string openDir = path("open");
    ASSERT_EQ(0, mkdir(openDir.c_str(), 0755));
    ASSERT_EQ(0, chown(openDir.c_str(), kDaemon, kDaemon));
    // O_PATH descriptors name a folder without opening it for reading, so the answer has to come
    // from the folder's owner and mode and not from how the descriptor was opened.
    const int priv = open(privateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int pub = open(openDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(priv, 0);
    ASSERT_GE(pub, 0);
    const std::string before = ownCredentials();

    // The private folder is daemon's with 0700, the open one daemon's with 0755. F_OK asks only
    // whether the folder exists, so nobody gets 0 even on the private one. On the open one others
    // have read and search but not write, so W_OK | X_OK fails as a whole.
    struct Case {
        const char *account;
        int fd;
        int mode;
        int result;
    } cases[] = {
        {"daemon", priv, R_OK | W_OK | X_OK, 0},
        {"root", priv, W_OK | X_OK, 0},
        {"nobody", priv, X_OK, -1},
        {"nobody", priv, F_OK, 0},
        {"nobody", pub, R_OK | X_OK, 0},
        {"nobody", pub, W_OK | X_OK, -1},
    };
    for (const Case &c : cases) {
        ZIRKCErrSet(0);
        errno = 0;
        const int rc = KOVAUserAccessFd(c.account, c.fd, c.mode);
        EXPECT_EQ(c.result, rc) << c.account << " " << c.fd << " " << c.mode;
        if (rc != 0) {
            EXPECT_EQ(EACCES, errno);
            EXPECT_EQ(0x0900, ZIRKCErrGet());
        }
    }
    EXPECT_EQ(before, ownCredentials());

    close(pub);
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, KOVAUserAccessFd("nobody", pub, R_OK)); // no longer open
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(0x0900, ZIRKCErrGet());
    // The valid bits add up to 4 + 2 + 1 = 7, so 8 lies outside them and is a bad argument.
    EXPECT_EQ(-1, KOVAUserAccessFd("nobody", priv, 8));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    // A negative number is refused as an argument, 0x0D00, while the closed descriptor above was a
    // failure of the system, 0x0900 with EBADF.
    EXPECT_EQ(-1, KOVAUserAccessFd("nobody", -1, R_OK));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_EQ(-1, KOVAUserAccessFd("kova-no-such-account", priv, R_OK));
    EXPECT_EQ(0x1D00, ZIRKCErrGet());
    close(priv);
}

// Without root, a process acts only as its own account.
TEST_F(AccountRights, UnprivilegedCallerActsOnlyAsItself)
{
    const std::string mine = file("mine", 65534, kNogroup, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: groups and gid go first, because after setuid the process no longer
        // has the right to change them.
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(65534) != 0)
            _exit(10);
        const int fd = KOVAUserOpen("nobody", mine.c_str(), O_RDONLY);
        if (fd < 0)
            _exit(11);
        close(fd);
        const int folder = open("/", O_PATH | O_CLOEXEC);
        if (KOVAUserAccessFd("nobody", folder, R_OK | X_OK) != 0)
            _exit(12);
        // The expected error is EPERM, not EACCES: the caller may not act as daemon at all,
        // whatever rights daemon has on the folder.
        if (KOVAUserAccessFd("daemon", folder, R_OK) != -1 || errno != EPERM)
            _exit(14);
        if (KOVAUserOpen("daemon", mine.c_str(), O_RDONLY) != -1 || errno != EPERM)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    // Each check in the child leaves with its own number, so a non-zero status tells which one
    // failed.
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(NetworkCalls, SelfAddressesInEverySpelling)
{
    struct Case {
        std::string host;
        int self;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", 1},
        {"127.2", 1},
        {"2130706434", 1},
        {"0x7f.1", 1},
        {"0177.0.0.1", 1},
        {"::1", 1},
        {"[::1]", 1},
        {"::ffff:127.0.0.1", 1},
        {"[::ffff:7f00:1]", 1},
        {"::127.0.0.1", 1},
        {"::0.0.0.2", 0},
        {"127.0.0.1 ", 0},
        {"127.0.0.1%lo", 0},
        {"0.0.0.0", 1},
        {"0", 1},
        {"::", 1},
        {"fileserver", 0},
        {"localhost", 0},
        {"", 0},
        {"[]", 0},
        {"[::1", 0},
        {"[[::1]]", 0},
        {"::2", 0},
        {"128.0.0.1", 0},
    };
    // Every address of this machine's interfaces, plainly, in brackets and (IPv4) mapped.
    struct ifaddrs *list = nullptr;
    ASSERT_EQ(0, getifaddrs(&list));
    std::vector<std::string> own;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!ifa->ifa_addr ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
            continue;
        char text[INET6_ADDRSTRLEN];
        // The IPv6 size is passed for both families, being the larger of the two. A link-local
        // IPv6 address is printed with its zone, as in fe80::1%eth0, and that spelling is then
        // expected to count as this machine's.
        ASSERT_EQ(0, getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in6), text, sizeof text,
                                 nullptr, 0, NI_NUMERICHOST));
        own.push_back(text);
        cases.push_back({text, 1});
        cases.push_back({"[" + std::string(text) + "]", 1});
        if (ifa->ifa_addr->sa_family == AF_INET)
            cases.push_back({"::ffff:" + std::string(text), 1});
    }
    freeifaddrs(list);
    // This address is from a range set aside for documentation, so it serves as a foreign one,
    // unless the machine happens to have it.
    if (std::find(own.begin(), own.end(), "192.0.2.7") == own.end())
        cases.push_back({"192.0.2.7", 0});
    for (const Case &c : cases)
        EXPECT_EQ(c.self, KOVANetIsSelfAddress(c.host.c_str())) << "'" << c.host << "'";
    EXPECT_EQ(0, KOVANetIsSelfAddress(nullptr));
}
