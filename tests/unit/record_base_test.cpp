// SPDX-License-Identifier: Apache-2.0
// Record's attributes: both init forms, the setters and their keys, the kind, the
// completeness test, the two share-path splitters and the diagnostic dump.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "plain_record.h"
#include "kova_platform.h"
#include "record.h"
#include "section.h"

namespace {

using fake::PlainRecord;

// The fixture adds no members, so each test builds its own records and sections and shares none of
// them through it.
class RecordBaseTest : public fake::Test {};

// Reads the attribute straight from the record's section. A missing key becomes "(absent)",
// because building a std::string from a null pointer is undefined; a failed comparison then also
// shows readable text.
std::string attr(const Record &r, const char *key)
{
    const char *v = r.getSection()->getAttr(key);
    return v ? v : "(absent)";
}

TEST_F(RecordBaseTest, NewRecordHasNoKindAndIsNotReadyUntilItHasAKey)
{
    PlainRecord r;
    // These three checks run before init(): the kind is unknown, the section name is an empty
    // string and not null, and the completeness test can already be called.
    EXPECT_EQ(r.getType(), MOUNT_TYPE_UNKNOWN);
    EXPECT_STREQ(r.getSecName(), "");
    EXPECT_EQ(r.isRecordReady(), -1);

    ASSERT_EQ(r.init(), 0);
    ASSERT_EQ(r.setType("iso"), 0);
    ASSERT_EQ(r.setSource("/volume1/photo/a.iso"), 0);
    ASSERT_EQ(r.setActor("alice"), 0);
    ASSERT_EQ(r.setAdvanceOpt(""), 0);
    // Type, source, actor and advance options are all set by now, so the -1 can come from the
    // missing key alone.
    EXPECT_EQ(r.isRecordReady(), -1) << "no key yet";

    // The mount point is written through the section, not through r.setMountPoint(), and that is
    // enough to give the record its key.
    ASSERT_EQ(r.sec().setMountPoint("/volume1/photo/iso"), 0);
    EXPECT_EQ(r.isRecordReady(), 0) << "an empty \"advance options\" counts as present";
}

TEST_F(RecordBaseTest, EachMissingPieceMakesTheRecordNotReady)
{
    // Each name must match one of the comparisons in the loop exactly. A misspelt one would leave
    // nothing out, the record would be ready, and the -1 expected below would fail.
    struct Case {
        const char *missing;
    } cases[] = {{"key"}, {"source"}, {"actor"}, {"advance options"}, {"type"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.missing);
        PlainRecord r;
        ASSERT_EQ(r.init(), 0);
        const std::string m = c.missing;
        if (m != "key") {
            ASSERT_EQ(r.sec().setMountPoint("/volume1/photo/iso"), 0);
        }
        if (m != "source") {
            ASSERT_EQ(r.setSource("/volume1/photo/a.iso"), 0);
        }
        if (m != "actor") {
            ASSERT_EQ(r.setActor("alice"), 0);
        }
        if (m != "advance options") {
            ASSERT_EQ(r.setAdvanceOpt("ro"), 0);
        }
        if (m != "type") {
            ASSERT_EQ(r.setType("cifs"), 0);
        }
        // The marker is set after the setters, so if it is still there afterwards, isRecordReady()
        // has neither cleared nor replaced the code while returning -1.
        ZIRKCErrSet(0x4242);
        EXPECT_EQ(r.isRecordReady(), -1);
        EXPECT_EQ(ZIRKCErrGet(), 0x4242) << "the completeness test records no code";
    }
}

TEST_F(RecordBaseTest, SettersStoreUnderTheirKeys)
{
    PlainRecord r;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.setSource("/volume1/photo/a b.iso"), 0);
    EXPECT_EQ(r.setActor("alice"), 0);
    EXPECT_EQ(r.setAdvanceOpt("iocharset=utf8"), 0);
    EXPECT_EQ(r.setUseDefPath(1), 0);
    EXPECT_EQ(r.setAutoMnt(1), 0);
    EXPECT_STREQ(r.getSource(), "/volume1/photo/a b.iso");
    EXPECT_STREQ(r.getActor(), "alice");
    EXPECT_EQ(attr(r, "advance options"), "iocharset=utf8");
    EXPECT_EQ(attr(r, "use default path"), "yes");
    EXPECT_EQ(attr(r, "auto mount"), "yes");
    // Texts that were never set come back as null, unlike the section name, which is an empty
    // string. checkMP() still returns 0 here although no mount point is stored.
    EXPECT_EQ(r.getMountPoint(), nullptr);
    EXPECT_EQ(r.getShareACLSetting(), nullptr);
    EXPECT_EQ(r.checkMP(), 0);
    EXPECT_EQ(r.checkSrc(), 0);

    // Only exactly 1 is true for the stored flags.
    for (BOOL v : {0, 2, -1}) {
        SCOPED_TRACE(v);
        // Both attributes hold "yes" from the calls above, so the first round, with 0, also proves
        // that a setter overwrites the value under its key.
        EXPECT_EQ(r.setUseDefPath(v), 0);
        EXPECT_EQ(attr(r, "use default path"), "no");
        EXPECT_EQ(r.setAutoMnt(v), 0);
        EXPECT_EQ(attr(r, "auto mount"), "no");
    }
}

TEST_F(RecordBaseTest, NullTextsAreRefusedAndNothingIsStored)
{
    PlainRecord r;
    ASSERT_EQ(r.init(), 0);
    // Good values go in first, so the checks after the refused calls can tell "left alone" from
    // "never stored".
    ASSERT_EQ(r.setSource("/volume1/photo/a.iso"), 0);
    ASSERT_EQ(r.setActor("alice"), 0);
    ASSERT_EQ(r.setAdvanceOpt("ro"), 0);
    ASSERT_EQ(r.setType("iso"), 0);

    // The code is reset before each call; otherwise the one left by an earlier refusal would
    // satisfy the next check.
    ZIRKCErrSet(0);
    EXPECT_EQ(r.setSource(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.setActor(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.setAdvanceOpt(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    ZIRKCErrSet(0);
    EXPECT_EQ(r.setMountPoint(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    // The null mount point is refused before ZIRKCSupportGet is asked, so the argument check comes
    // first in setMountPoint().
    EXPECT_EQ(fake::callCount("ZIRKCSupportGet"), 0);

    EXPECT_STREQ(r.getSource(), "/volume1/photo/a.iso");
    EXPECT_STREQ(r.getActor(), "alice");
    EXPECT_EQ(attr(r, "advance options"), "ro");
    EXPECT_STREQ(r.getSecName(), "");

    ZIRKCErrSet(0);
    // Unlike the other setters, a refused setType() does change the record: the kind it reports
    // drops to unknown while the stored "type" stays "iso". After a failure the two can disagree.
    EXPECT_EQ(r.setType(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);
    EXPECT_EQ(r.getType(), MOUNT_TYPE_UNKNOWN) << "refused like any unknown kind";
    EXPECT_EQ(attr(r, "type"), "iso");
}

TEST_F(RecordBaseTest, SetTypeAcceptsOnlyTheThreeLowerCaseKinds)
{
    PlainRecord r;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.setType("nfs"), 0);
    EXPECT_EQ(r.getType(), MOUNT_TYPE_NFS);
    EXPECT_EQ(r.isType(MOUNT_TYPE_NFS), 1);
    EXPECT_EQ(r.isType(MOUNT_TYPE_ALL_REMOTE), 0) << "selectors match nothing here";
    EXPECT_EQ(r.isType(MOUNT_TYPE_ALL), 0);

    // Matching is exact, so "ISO" is refused although "iso" is a kind. "nfs" was stored first,
    // which shows the split after a refusal: the record says unknown, while its section still says
    // NFS.
    for (const char *bad : {"ISO", "udf", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(r.setType(bad), -1);
        EXPECT_EQ(r.getType(), MOUNT_TYPE_UNKNOWN);
        EXPECT_EQ(attr(r, "type"), "nfs") << "the earlier attribute stays";
        EXPECT_EQ(r.getSection()->getType(), MOUNT_TYPE_NFS);
    }
    // A refusal is not final: the next good kind brings the record's field and the stored
    // attribute back into agreement.
    EXPECT_EQ(r.setType("cifs"), 0);
    EXPECT_EQ(r.isType(MOUNT_TYPE_CIFS), 1);
    EXPECT_EQ(attr(r, "type"), "cifs");
}

TEST_F(RecordBaseTest, TableFailuresReachTheCaller)
{
    PlainRecord fresh;
    // An injected failure is used up by the call that meets it, which is why r.init() below
    // succeeds with no reset, and why the failure is armed again before each later step.
    fake::failCall("ZIRKCSzHashAlloc", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(fresh.init(), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NO_MEMORY);

    PlainRecord r;
    ASSERT_EQ(r.init(), 0);
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.setActor("alice"), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.getActor(), nullptr);

    // The cached flag follows the argument even when storing fails.
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(r.setAutoMnt(1), -1);
    // The cached flag is read from the dump, since the attribute cannot show it: the store behind
    // it has just failed.
    testing::internal::CaptureStderr();
    r.dump();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("auto mnt:   true\n"), std::string::npos);

    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    // The kind is in the field even though the store failed, so a caller that gets -1 here must
    // not take getType() as proof that "type" was saved.
    EXPECT_EQ(r.setType("iso"), -1);
    EXPECT_EQ(r.getType(), MOUNT_TYPE_ISO) << "the field keeps the new kind";
}

TEST_F(RecordBaseTest, InitFromAStoredEntryCopiesItsAttributesAndCachesItsState)
{
    Section stored;
    ASSERT_EQ(stored.initSection("/volume1/video/disc"), 0);
    ASSERT_EQ(stored.setMountPoint("/volume1/video/disc"), 0);
    ASSERT_EQ(stored.setAttr("type", "iso"), 0);
    ASSERT_EQ(stored.setAttr("status", "connected"), 0);
    ASSERT_EQ(stored.setAttr("date", "1700000000"), 0);
    // Upper case is deliberate: a stored "YES" must be read as true, although the setter itself
    // writes "yes".
    ASSERT_EQ(stored.setAttr("auto mount", "YES"), 0);
    ASSERT_EQ(stored.setAttr("source", "/volume1/video/disc.iso"), 0);
    ASSERT_EQ(stored.setAttr("share edit kovaacl", "rw"), 0);

    PlainRecord r;
    ASSERT_EQ(r.init(&stored), 0);
    EXPECT_STREQ(r.getSecName(), "/volume1/video/disc");
    EXPECT_STREQ(r.getMountPoint(), "/volume1/video/disc");
    EXPECT_STREQ(r.getSource(), "/volume1/video/disc.iso");
    EXPECT_STREQ(r.getShareACLSetting(), "rw");
    EXPECT_EQ(r.getType(), MOUNT_TYPE_ISO);

    // A copy, not a share: changing the record leaves the stored entry alone.
    ASSERT_EQ(r.setActor("bob"), 0);
    EXPECT_EQ(stored.getAttr("actor"), nullptr);

    testing::internal::CaptureStderr();
    r.dump();
    const std::string out = testing::internal::GetCapturedStderr();
    // The cached state comes from the stored texts: "1700000000" becomes the date, "YES" becomes
    // true, "iso" becomes kind 0 and "connected" becomes status 0.
    EXPECT_NE(out.find("mnt date:   1700000000\nauto mnt:   true\nmnt type:   0\n"
                       "mnt status: 0\n"),
              std::string::npos)
        << out;
}

TEST_F(RecordBaseTest, InitFromAnEntryWithoutDateOrKnownStatus)
{
    Section stored;
    ASSERT_EQ(stored.initSection("/volume1/video/disc"), 0);
    ASSERT_EQ(stored.setAttr("status", "fail"), 0);
    ASSERT_EQ(stored.setAttr("type", "udf"), 0);

    PlainRecord r;
    // An unknown status or kind does not fail the init; each is cached as -1. The absent date also
    // gives -1, whereas a record from the plain init() dumps 0.
    ASSERT_EQ(r.init(&stored), 0);
    EXPECT_EQ(r.getType(), MOUNT_TYPE_UNKNOWN);
    testing::internal::CaptureStderr();
    r.dump();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("mnt date:   -1\nauto mnt:   false\nmnt type:   -1\nmnt status: -1\n"),
              std::string::npos)
        << out;

    PlainRecord none;
    ZIRKCErrSet(0);
    EXPECT_EQ(none.init(nullptr), -1);
    EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BAD_ARG);

    PlainRecord broken;
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY, 2);
    EXPECT_EQ(broken.init(&stored), -1) << "a failed copy fails the init";
}

TEST_F(RecordBaseTest, DumpWritesTheLabelsThenTheSection)
{
    PlainRecord r;
    ASSERT_EQ(r.init(), 0);
    ASSERT_EQ(r.setType("iso"), 0);
    // The value 2 separates the two views of the flag: the dump prints the cached one as true,
    // while the attribute is stored as "no" because it is not exactly 1.
    ASSERT_EQ(r.setAutoMnt(2), 0);
    testing::internal::CaptureStderr();
    r.dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dump record\n"
                                                      "sec name:   \n"
                                                      "mnt date:   0\n"
                                                      "auto mnt:   true\n"
                                                      "mnt type:   0\n"
                                                      "mnt status: -1\n"
                                                      "[]\n"
                                                      "type=iso\n"
                                                      "auto mount=no\n");
}

// ---- share-path splitters ----------------------------------------------------------

struct GoodSplit {
    const char *path;
    const char *sharePath; // nullptr: getSharePath refuses this path (no leading "/")
    const char *shareName;
};

// The share path is the first two components and the share name is the second. A slash after the
// share is dropped, but "/volume1/" keeps its slash and gives an empty name. getShareName() does
// not need the leading slash, as the last row shows.
const GoodSplit kGoodSplits[] = {
    {"/volume1/photo/trip", "/volume1/photo", "photo"},
    {"/volume1/photo", "/volume1/photo", "photo"},
    {"/volume1/photo/", "/volume1/photo", "photo"},
    {"/volume1/", "/volume1/", ""},
    {"/v/s/a/b/c", "/v/s", "s"},
    {"xvolume1/photo/trip", nullptr, "photo"},
};

TEST_F(RecordBaseTest, SplittersFitExactlyTheirResult)
{
    for (const auto &c : kGoodSplits) {
        SCOPED_TRACE(c.path);
        if (c.sharePath) {
            // Room for the text and its NUL: "/volume1/photo" has 14 characters, so 15 must
            // succeed and 14 must fail.
            const unsigned need = static_cast<unsigned>(strlen(c.sharePath)) + 1;
            char buf[64];
            memset(buf, '#', sizeof buf);
            EXPECT_EQ(Record::getSharePath(c.path, buf, need), 1);
            EXPECT_STREQ(buf, c.sharePath);

            memset(buf, '#', sizeof buf);
            ZIRKCErrSet(0);
            EXPECT_EQ(Record::getSharePath(c.path, buf, need - 1), 0);
            EXPECT_EQ(ZIRKCErrGet(), need - 1 == 0 ? ZIRKC_ERR_BAD_ARG : ZIRKC_ERR_BUFFER_SMALL);
            EXPECT_EQ(buf[0], '#') << "nothing written on failure";
        }
        const int need = static_cast<int>(strlen(c.shareName)) + 1;
        char buf[64];
        memset(buf, '#', sizeof buf);
        // Success is 0 here but 1 for getSharePath(), whose failure value is 0. One test of the
        // result cannot serve both splitters.
        EXPECT_EQ(Record::getShareName(c.path, buf, need), 0);
        EXPECT_STREQ(buf, c.shareName);

        // For the empty name of "/volume1/" need is 1, so this call passes size 0 and still
        // expects the "buffer small" code; getSharePath() treats size 0 as a bad argument.
        memset(buf, '#', sizeof buf);
        ZIRKCErrSet(0);
        EXPECT_EQ(Record::getShareName(c.path, buf, need - 1), -1);
        EXPECT_EQ(ZIRKCErrGet(), ZIRKC_ERR_BUFFER_SMALL);
        EXPECT_EQ(buf[0], '#') << "nothing written on failure";
    }
}

struct BadSplit {
    bool sharePath; // true: getSharePath, false: getShareName
    const char *path;
    bool nullBuffer;
    // Wide and signed so that one column can hold the -1 meant for getShareName(); the test casts
    // it to each splitter's own size type.
    long size;
    int code;
};

// The short sizes miss by one: "/volume1/photo" needs 15 and gets 14, "photo" needs 6 and gets 5.
// The splitters differ on a path without a leading slash: getSharePath() calls it a bad argument,
// while getShareName() finds no share in "volume1".
const BadSplit kBadSplits[] = {
    {true, nullptr, false, 64, ZIRKC_ERR_BAD_ARG},
    {true, "volume1/photo", false, 64, ZIRKC_ERR_BAD_ARG},
    {true, "", false, 64, ZIRKC_ERR_BAD_ARG},
    {true, "/volume1/photo", true, 64, ZIRKC_ERR_BAD_ARG},
    {true, "/volume1/photo", false, 0, ZIRKC_ERR_BAD_ARG},
    {true, "/volume1", false, 64, ZIRKC_ERR_NOT_IN_SHARE},
    {true, "/", false, 64, ZIRKC_ERR_NOT_IN_SHARE},
    {true, "/volume1/photo/trip", false, 14, ZIRKC_ERR_BUFFER_SMALL},
    {false, nullptr, false, 64, ZIRKC_ERR_BAD_ARG},
    {false, "", false, 64, ZIRKC_ERR_BAD_ARG},
    {false, "/volume1/photo", true, 64, ZIRKC_ERR_BAD_ARG},
    {false, "/volume1/photo", false, -1, ZIRKC_ERR_BAD_ARG},
    {false, "/volume1/photo", false, 0, ZIRKC_ERR_BUFFER_SMALL},
    {false, "/volume1/photo", false, 5, ZIRKC_ERR_BUFFER_SMALL},
    {false, "/volume1/", false, 0, ZIRKC_ERR_BUFFER_SMALL},
    {false, "/volume1", false, 64, ZIRKC_ERR_NOT_IN_SHARE},
    {false, "/", false, 64, ZIRKC_ERR_NOT_IN_SHARE},
    {false, "volume1", false, 64, ZIRKC_ERR_NOT_IN_SHARE},
};

TEST_F(RecordBaseTest, SplittersRefuseBadInputWithTheirOwnFailureValue)
{
    for (const auto &c : kBadSplits) {
        // A null path is replaced by "(null)" for the trace, since appending a null pointer to a
        // std::string is undefined.
        SCOPED_TRACE(std::string(c.sharePath ? "getSharePath " : "getShareName ") +
                     (c.path ? c.path : "(null)") + " size " + std::to_string(c.size));
        char buf[64];
        memset(buf, '#', sizeof buf);
        char *out = c.nullBuffer ? nullptr : buf;
        ZIRKCErrSet(0);
        if (c.sharePath)
            EXPECT_EQ(Record::getSharePath(c.path, out, static_cast<unsigned>(c.size)), 0);
        else
            EXPECT_EQ(Record::getShareName(c.path, out, static_cast<int>(c.size)), -1);
        EXPECT_EQ(ZIRKCErrGet(), c.code);
        // A refused call must leave the buffer untouched. In the rows with a null buffer buf is
        // never passed, so there the code and the return value carry the test.
        EXPECT_EQ(buf[0], '#');
    }
}

} // namespace
