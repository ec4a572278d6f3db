// SPDX-License-Identifier: Apache-2.0
// CIFSRecord addressing: splitting the source, refusing sources that point at the appliance
// itself, and building the target with bare host names resolved.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cifsrecord.h"
#include "fake_platform.h"
#include "zirkc_err.h"

namespace {

// Drives what a CIFSRecord does with its source: getIpShare cuts it into host and share, setSource
// also judges the host, and getRemoteTarget builds the text with a bare name resolved. Every test
// starts with a newly initialised record, and the fake platform supplies interfaces, host name and
// lookups. Where the checks of setSource would get in the way, tests store the text through the
// base class. Refusals come back as -1 with a code kept apart from the result, and the tables of
// refused sources clear that code before the calls they check.
class CifsAddressingTest : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        ASSERT_EQ(0, r.init());
    }
    // Stores a source without the checks of CIFSRecord::setSource.
    void storeSource(const std::string &source)
    {
        ASSERT_EQ(0, r.Record::setSource(source.c_str()));
    }

    CIFSRecord r;
};

TEST_F(CifsAddressingTest, GoodSourcesSplitIntoHostAndShare)
{
    const std::string host4095(4095, 'h');
    // The first separator of either kind after the host ends it, and the share keeps the rest as
    // written, later separators included. In the last row 4095 characters and their terminator
    // fill the 4096-byte host buffer exactly.
    struct Case {
        std::string source, host, share;
    } cases[] = {
        {"\\\\server\\music", "server", "music"},
        {"//server/music", "server", "music"},
        {"\\\\server/music", "server", "music"},
        {"//server\\music", "server", "music"},
        {"\\\\server\\music\\live", "server", "music\\live"},
        {"//10.0.0.9/a/b/c", "10.0.0.9", "a/b/c"},
        {"\\\\" + host4095 + "\\s", host4095, "s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.substr(0, 40));
        storeSource(c.source);
        char host[4096], share[4096];
        memset(host, 0, sizeof host);
        memset(share, 0, sizeof share);
        ASSERT_EQ(0, r.getIpShare(host, sizeof host, share, sizeof share));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.share, share);
    }
}

TEST_F(CifsAddressingTest, BadSourcesAreRefused)
{
    // The two leading separators must be of the same kind. A host of 4096 characters is well
    // formed but needs 4097 bytes with its terminator, so it gets the code for a small buffer
    // rather than for a bad source.
    struct Case {
        std::string source;
        int code;
    } cases[] = {
        {"\\/server\\music", ZIRKC_ERR_BAD_SOURCE},
        {"/\\server\\music", ZIRKC_ERR_BAD_SOURCE},
        // without two leading separators the host would lose its first two characters
        {"fileserver/public", ZIRKC_ERR_BAD_SOURCE},
        {"abserver\\music", ZIRKC_ERR_BAD_SOURCE},
        {"/fileserver/public", ZIRKC_ERR_BAD_SOURCE},
        {"x\\\\server\\music", ZIRKC_ERR_BAD_SOURCE},
        {"\\\\server", ZIRKC_ERR_BAD_SOURCE},   // no share
        {"\\\\\\music", ZIRKC_ERR_BAD_SOURCE},  // empty host
        {"\\\\server\\", ZIRKC_ERR_BAD_SOURCE}, // empty rest
        {"\\\\", ZIRKC_ERR_BAD_SOURCE},
        {"", ZIRKC_ERR_BAD_SOURCE},
        {"\\\\" + std::string(4096, 'h') + "\\s", ZIRKC_ERR_BUFFER_SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.substr(0, 40));
        storeSource(c.source);
        char host[4096], share[4096];
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.getIpShare(host, sizeof host, share, sizeof share));
        EXPECT_EQ(c.code, ZIRKCErrGet());
    }

    CIFSRecord noSource;
    ASSERT_EQ(0, noSource.init());
    char host[16], share[16];
    EXPECT_EQ(-1, noSource.getIpShare(host, sizeof host, share, sizeof share));
    EXPECT_EQ(ZIRKC_ERR_BAD_SOURCE, ZIRKCErrGet());
}

TEST_F(CifsAddressingTest, SourcesPointingAtTheApplianceAreRefusedAndStayStored)
{
    fake::setInterfaces({"192.168.1.5", "fe80::1"});
    fake::setHostname("kova");
    const char *refused[] = {
        "\\\\127.0.0.1\\music",
        "\\\\127.8.9.10\\music",
        "\\\\192.168.1.5\\music",
        "\\\\localhost\\music",
        "\\\\LocalHost\\music",
        "\\\\KoVa\\music",
        "\\\\kova.LOCAL\\music",
        "//KOVA.local/music",
        // every spelling of a loopback or own address that the resolver takes
        "//127.2/x",
        "//2130706434/x",
        "//0x7f.1/x",
        "//0177.0.0.1/x",
        "//::1/x",
        "//[::1]/x",
        "//::ffff:127.0.0.1/x",
        "//0.0.0.0/x",
        "//::/x",
        "//FE80::1/x",
        "//3232235781/x",
        // a trailing dot names the same host
        "//localhost./x",
        "//kova./x",
        "//kova.local./x",
        "//LOCALHOST./x",
    };
    for (const char *source : refused) {
        SCOPED_TRACE(source);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.setSource(source));
        EXPECT_EQ(ZIRKC_ERR_SELF_SOURCE, ZIRKCErrGet());
        // setSource keeps the text even when it refuses it, so a caller has to go by the return
        // value and not by what getSource gives back.
        EXPECT_STREQ(source, r.getSource());
    }
}

TEST_F(CifsAddressingTest, OtherMachinesAreAcceptedWithoutNameResolution)
{
    fake::setInterfaces({"192.168.1.5"});
    const char *accepted[] = {
        "\\\\192.168.1.20\\music", "\\\\192.168.1.50\\music",
        "\\\\fileserver\\music",   "\\\\kova2\\music",
        "\\\\files.corp\\music",   "\\\\localhost.corp\\music",
        "//fileserver/x",          "//192.0.2.7/x",
        "//files.example/x",       "//[2001:db8::1]/x",
        "//2001:db8::1/x",         "//fileserver./x",
        "//localhost../x",         "//kova.lan/x",
        "//128.0.0.1/x",
    };
    for (const char *source : accepted) {
        SCOPED_TRACE(source);
        EXPECT_EQ(0, r.setSource(source));
        EXPECT_STREQ(source, r.getSource());
    }
    EXPECT_EQ(0, fake::callCount("KOVANetLookupIP"));
}

TEST_F(CifsAddressingTest, CommaAnywhereInTheSourceIsRefused)
{
    fake::setInterfaces({"192.168.1.5"});
    const char *refused[] = {
        "//fileserver/public/sub,uid=0,ip=192.0.2.66",
        "//fileserver/public,ip=192.0.2.66",
        "//files.example,ip=192.0.2.66/public",
        "\\\\fileserver\\pub,lic",
    };
    for (const char *source : refused) {
        SCOPED_TRACE(source);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.setSource(source));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_TRUE(fake::logged("[0x0D00]"));
        // ... and so is the target made from a stored one
        storeSource(source);
        fake::setLookup("fileserver", {"192.168.1.20"});
        char target[4096];
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.getRemoteTarget(target, sizeof target));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    }
}

TEST_F(CifsAddressingTest, SetSourceFailuresAreLogged)
{
    EXPECT_EQ(-1, r.setSource("\\\\server"));
    EXPECT_TRUE(fake::logged("Fail to getIpShare(\\\\server)[0x0E00]"));
    EXPECT_STREQ("\\\\server", r.getSource());

    // The interfaces cannot be read: an address cannot be told apart from the appliance's own.
    fake::failCall("KOVANetIsSelfAddress", ZIRKC_ERR_IO);
    EXPECT_EQ(-1, r.setSource("\\\\192.168.1.20\\music"));
    EXPECT_TRUE(fake::logged("No net interface found.[0x0A00]"));

    // fileserver is a name, so it is checked against the appliance's own host name; if that cannot
    // be read, the source is refused instead of let through.
    fake::failCall("KOVALnxGetHostname", ZIRKC_ERR_IO);
    EXPECT_EQ(-1, r.setSource("\\\\fileserver\\music"));
    EXPECT_TRUE(fake::logged("Fail to get hostname[0x0A00]"));
    EXPECT_STREQ("\\\\fileserver\\music", r.getSource());
}

TEST_F(CifsAddressingTest, TargetUsesTheFirstAddressOfABareName)
{
    fake::setLookup("fileserver", {"192.168.1.20", "192.168.1.21"});
    fake::setLookup("files.corp", {"10.1.1.1"});
    fake::setLookup("10.0.0.9", {"10.0.0.9"});
    fake::setLookup("fe80::9", {"fe80::9"});
    // A name with a dot stays as it is: files.corp is kept although it resolves to 10.1.1.1. The
    // leading pair and the separator after the host become backslashes, while the slash inside
    // music/live stays.
    struct Case {
        const char *source, *target;
    } cases[] = {
        {"\\\\fileserver\\music", "\\\\192.168.1.20\\music"},
        {"//fileserver/music/live", "\\\\192.168.1.20\\music/live"},
        {"\\\\files.corp\\music", "\\\\files.corp\\music"},
        {"\\\\10.0.0.9\\music", "\\\\10.0.0.9\\music"},
        {"\\\\fe80::9\\music", "\\\\fe80::9\\music"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        storeSource(c.source);
        char target[4096];
        ASSERT_EQ(0, r.getRemoteTarget(target, sizeof target));
        EXPECT_STREQ(c.target, target);
    }
}

TEST_F(CifsAddressingTest, TargetFailsWhenTheLookupFailsEvenForAnAddress)
{
    storeSource("\\\\10.0.0.9\\music");
    char target[64];
    // A marker to show that the caller's buffer is left as it was when no target can be built.
    strcpy(target, "untouched");
    EXPECT_EQ(-1, r.getRemoteTarget(target, sizeof target));
    EXPECT_STREQ("untouched", target);
    EXPECT_TRUE(fake::logged("Fail to KOVANetLookupIP(10.0.0.9)[0x1300]"));
}

TEST_F(CifsAddressingTest, TargetThatDoesNotFitIsRefusedNotCut)
{
    fake::setLookup("fileserver", {"192.168.1.20"});
    storeSource("\\\\fileserver\\music");
    // The resolved target has 20 characters. sizeof counts the terminator, so the exact buffer has
    // 21 bytes and this one 20, one short.
    char small[sizeof "\\\\192.168.1.20\\music" - 1];
    EXPECT_EQ(-1, r.getRemoteTarget(small, sizeof small));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    char exact[sizeof "\\\\192.168.1.20\\music"];
    EXPECT_EQ(0, r.getRemoteTarget(exact, sizeof exact));
    EXPECT_STREQ("\\\\192.168.1.20\\music", exact);

    // A share longer than the split buffers would be cut to another share's name.
    storeSource("\\\\fileserver\\" + std::string(4100, 's'));
    // Far more room than the target needs, so the refusal comes from the split and not from this
    // buffer.
    char big[16384];
    EXPECT_EQ(-1, r.getRemoteTarget(big, sizeof big));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
}

} // namespace
