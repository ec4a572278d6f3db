// SPDX-License-Identifier: Apache-2.0
// IdentRecord: the password kept plain in memory and enciphered in the section, the
// credential part of readiness, and the limit of CIFS mounts of the whole system.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "identrecord.h"
#include "section.h"
#include "zirkc_err.h"

namespace {

// The smallest concrete kind over IdentRecord.
class TestIdent : public IdentRecord {
public:
    // Reports success without doing anything; the tests below are about the credentials and the
    // limit, not about mounting.
    int mount() override { return 0; }
    int umount() override { return 0; }
};

// The tests compare the stored password with fake::fakeEncrypt, which gives the same text as the
// fake cipher call, so the expected value does not depend on the record under test.
class IdentRecordTest : public fake::Test {};

// A stored entry holding every attribute a credential record needs.
void fillStored(Section &stored, const char *password)
{
    // A failed ASSERT leaves just this helper and not the test that called it, which would go on
    // with a half-filled entry.
    ASSERT_EQ(0, stored.initSection("/volume1/photo/remote"));
    ASSERT_EQ(0, stored.setMountPoint("/volume1/photo/remote"));
    stored.setAttr("source", "\\\\server\\music");
    stored.setAttr("actor", "admin");
    // Stored as an empty text, which counts as present and is not the same as leaving the
    // attribute out.
    stored.setAttr("advance options", "");
    stored.setAttr("type", "cifs");
    stored.setAttr("account", "smbuser");
    stored.setAttr("charset", "utf8");
    // Null leaves the attribute out, which lets a test build an entry without any password.
    if (password)
        stored.setAttr("password", password);
}

// The plain password can be read at any time, even before init, and is an empty text rather than
// null. Readiness fails because no attribute has been set yet.
TEST_F(IdentRecordTest, FreshRecordHasTheEmptyPasswordAndIsNotReady)
{
    TestIdent r;
    ASSERT_NE(nullptr, r.getPlainPasswd());
    EXPECT_STREQ("", r.getPlainPasswd());
    EXPECT_EQ(0, r.init());
    EXPECT_STREQ("", r.getPlainPasswd());
    EXPECT_EQ(-1, r.isRecordReady());
}

TEST_F(IdentRecordTest, PlainPasswordIsStoredEncipheredOnly)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    ASSERT_EQ(0, r.setPlainPasswd("Sm6 pass,word!"));
    EXPECT_STREQ("Sm6 pass,word!", r.getPlainPasswd());
    const char *stored = r.getSection()->getAttr("password");
    // Must not be null, because the next line compares it with a string and the one after searches
    // it.
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(fake::fakeEncrypt("Sm6 pass,word!"), stored);
    EXPECT_EQ(nullptr, strstr(stored, "Sm6 pass"));
}

// Longer passwords are cut without an error. Of 800 characters the first 767 are kept, and both
// the plain and the enciphered form hold that same cut text.
TEST_F(IdentRecordTest, LongPasswordKeepsItsFirst767Characters)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    std::string longText;
    // A running alphabet instead of one repeated letter, so that a cut at the wrong place or a
    // shifted copy shows up.
    for (int i = 0; i < 800; ++i)
        longText += static_cast<char>('a' + i % 26);
    ASSERT_EQ(0, r.setPlainPasswd(longText.c_str()));
    const std::string kept = longText.substr(0, 767);
    EXPECT_EQ(kept, r.getPlainPasswd());
    EXPECT_EQ(fake::fakeEncrypt(kept), r.getSection()->getAttr("password"));

    // The stored form deciphers back to the same 767 characters.
    TestIdent again;
    ASSERT_EQ(0, again.init());
    ASSERT_EQ(0, again.setEncPasswd(r.getSection()->getAttr("password")));
    EXPECT_EQ(kept, again.getPlainPasswd());
}

// The second text is much shorter than the first, so any rest of the old password left behind the
// new one would be seen.
TEST_F(IdentRecordTest, ShorterPasswordReplacesALongerOne)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    ASSERT_EQ(0, r.setPlainPasswd("a rather long first password"));
    ASSERT_EQ(0, r.setPlainPasswd("short"));
    EXPECT_STREQ("short", r.getPlainPasswd());
    EXPECT_EQ(fake::fakeEncrypt("short"), r.getSection()->getAttr("password"));
}

// The plain text is replaced before the enciphering is tried. After a failure the two forms
// differ: memory holds "second" while the section still holds "first".
TEST_F(IdentRecordTest, FailedEncipheringKeepsTheOldStoredPassword)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    ASSERT_EQ(0, r.setPlainPasswd("first"));
    fake::failCall("ZIRKCryptSzEncrypt", ZIRKC_ERR_CRYPT);
    EXPECT_EQ(-1, r.setPlainPasswd("second"));
    EXPECT_EQ(ZIRKC_ERR_CRYPT, ZIRKCErrGet());
    EXPECT_STREQ("second", r.getPlainPasswd());
    EXPECT_EQ(fake::fakeEncrypt("first"), r.getSection()->getAttr("password"));
}

// setEncPasswd stores the text first and deciphers it afterwards, so -1 does not mean that the
// section was left alone.
TEST_F(IdentRecordTest, EncipheredPasswordThatCannotBeDecipheredStaysStored)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    const std::string good = fake::fakeEncrypt("secret");
    ASSERT_EQ(0, r.setEncPasswd(good.c_str()));
    EXPECT_STREQ("secret", r.getPlainPasswd());

    std::string changed = good;
    // Picks a letter that differs from the present one; writing a fixed 'x' would change nothing
    // when the text already ends in it.
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    EXPECT_EQ(-1, r.setEncPasswd(changed.c_str()));
    EXPECT_EQ(changed, r.getSection()->getAttr("password"));
    EXPECT_EQ(-1, r.setEncPasswd("not an enciphered text"));
    EXPECT_STREQ("not an enciphered text", r.getSection()->getAttr("password"));
}

// Each setter refuses null and leaves its attribute unset, so the getters still return null
// afterwards. The error code is read once and belongs to the last call.
TEST_F(IdentRecordTest, NullTextsAreRefused)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    EXPECT_EQ(-1, r.setAccount(nullptr));
    EXPECT_EQ(-1, r.setCharset(nullptr));
    EXPECT_EQ(-1, r.setPlainPasswd(nullptr));
    EXPECT_EQ(-1, r.setEncPasswd(nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(nullptr, r.getAccount());
    EXPECT_EQ(nullptr, r.getSection()->getAttr("password"));
}

// The CIFS program reads "," as the end of an option and "%" in the account as the start of
// a password: such texts are refused and the stored value stays as it was.
TEST_F(IdentRecordTest, SeparatorsInAccountOrCharsetAreRefused)
{
    TestIdent r;
    ASSERT_EQ(0, r.init());
    // Good values are stored first, so that the loops can show a refused text does not replace
    // them.
    ASSERT_EQ(0, r.setAccount("smbuser"));
    ASSERT_EQ(0, r.setCharset("utf8"));
    for (const char *account : {"smbuser,uid=0", "smbuser%Sekret", "%", ",", "a,b%c"}) {
        SCOPED_TRACE(account);
        // Cleared in each round, or the code from the text before would satisfy the check.
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.setAccount(account));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_STREQ("smbuser", r.getAccount());
    }
    for (const char *charset : {"utf8,suid", ","}) {
        SCOPED_TRACE(charset);
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, r.setCharset(charset));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_STREQ("utf8", r.getCharset());
    }
    // What an account or character set may hold otherwise.
    for (const char *account : {"CORP\\smbuser", "smbuser@corp.example", "smb user", "", "a=b"}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(0, r.setAccount(account));
        EXPECT_STREQ(account, r.getAccount());
    }
    EXPECT_EQ(0, r.setCharset("iso8859-1"));
}

// Filling a record from a stored entry fails when the password is missing or cannot be deciphered,
// but the other attributes are taken over in each case.
TEST_F(IdentRecordTest, InitFromStoredEntryDeciphersThePassword)
{
    struct Case {
        const char *name;
        bool withPassword;
        bool tamper;
        int result;
    } cases[] = {
        {"good", true, false, 0},
        {"no password", false, false, -1},
        {"changed password", true, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string enc = fake::fakeEncrypt("Sm6 pass,word!");
        // Replaces the middle character with a different one: 'q', or 'r' if it is 'q' already.
        // The length stays the same, so the refusal rests on the content.
        if (c.tamper)
            enc[enc.size() / 2] = enc[enc.size() / 2] == 'q' ? 'r' : 'q';
        Section stored;
        fillStored(stored, c.withPassword ? enc.c_str() : nullptr);
        TestIdent r;
        EXPECT_EQ(c.result, r.init(&stored));
        // The attributes are copied whatever the password gives.
        EXPECT_STREQ("smbuser", r.getAccount());
        EXPECT_STREQ("/volume1/photo/remote", r.getSecName());
        if (c.result == 0) {
            // Checked for the good entry only; what the plain password holds after a failed init
            // is left open here.
            EXPECT_STREQ("Sm6 pass,word!", r.getPlainPasswd());
        }
    }
}

// Leaves out one attribute at a time and expects the record not to be ready. The missing "actor"
// shows that the test of the base class applies too.
TEST_F(IdentRecordTest, ReadinessNeedsAccountPasswordAndCharset)
{
    struct Case {
        const char *missing; // attribute left out, or null
        const char *charset; // charset value when present
        int result;
    } cases[] = {
        {nullptr, "utf8", 0},    {nullptr, "", 0}, // an empty value counts as present
        {"account", "utf8", -1}, {"password", "utf8", -1},
        {"charset", "utf8", -1}, {"actor", "utf8", -1}, // the base test comes first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing ? c.missing : "complete");
        Section stored;
        ASSERT_EQ(0, stored.initSection("/volume1/photo/remote"));
        ASSERT_EQ(0, stored.setMountPoint("/volume1/photo/remote"));
        const std::string enc = fake::fakeEncrypt("pw");
        // "type" is not in this list because the test sets it through setType after init. Without
        // that call the complete cases would lack it.
        const std::vector<std::pair<const char *, std::string>> attrs = {
            {"source", "\\\\server\\music"}, {"actor", "admin"}, {"advance options", ""},
            {"account", "smbuser"},          {"password", enc},  {"charset", c.charset}};
        // Stores all pairs except the one named by the case. A null name keeps them all.
        for (const auto &a : attrs)
            if (!c.missing || strcmp(c.missing, a.first) != 0)
                stored.setAttr(a.first, a.second.c_str());
        TestIdent r;
        // Without "password" init fails but still copies the rest: readiness is what counts.
        r.init(&stored);
        // Has to come after init and before the readiness check, which would otherwise see a
        // record without its type.
        ASSERT_EQ(0, r.setType("cifs"));
        EXPECT_EQ(c.result, r.isRecordReady());
    }
}

// Counts the entries of type "cifs" wherever they are mounted and compares the count with the
// configured maximum.
TEST_F(IdentRecordTest, LimitCountsCifsEntriesOfTheWholeMountTable)
{
    auto table = [](int cifs, int others) {
        std::vector<fake::MountEntry> entries;
        for (int i = 0; i < cifs; ++i)
            entries.push_back(
                {"\\\\h\\s" + std::to_string(i), "/anywhere/" + std::to_string(i), "cifs"});
        // Near misses of the type name: the comparison is exact, so "CIFS" and "cifs2" do not
        // count. With 5 others each of these types appears once.
        const char *otherTypes[] = {"nfs", "CIFS", "cifs2", "smb3", "tmpfs"};
        for (int i = 0; i < others; ++i)
            entries.push_back({"other", "/other/" + std::to_string(i), otherTypes[i % 5]});
        return entries;
    };
    // The limit is reached when the count equals it: 3 of 3 gives 1, 2 of 3 gives 0. A limit of
    // zero or less is replaced by 256, so 255 entries are still allowed and 256 are not.
    struct Case {
        int limit;
        int cifs;
        int others;
        int reached;
    } cases[] = {
        {3, 3, 0, 1},   {3, 2, 5, 0},   {3, 4, 0, 1},    {1, 0, 5, 0},
        {0, 255, 2, 0}, {0, 256, 0, 1}, {-4, 255, 0, 0}, {-4, 256, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.cifs) + " cifs");
        // Clears the call log as well, so that the count of one table read at the end of the loop
        // belongs to this case alone.
        fake::reset();
        fake::setMaxConnection(c.limit);
        fake::setMountTable(table(c.cifs, c.others));
        TestIdent r;
        ASSERT_EQ(0, r.init());
        EXPECT_EQ(c.reached, r.isReachLimit());
        EXPECT_EQ(1, fake::callCount("setmntent")); // one read of the table per count
    }
}

TEST_F(IdentRecordTest, UnreadableMountTableCountsAsReached)
{
    // With a limit of 100, a count of zero would give 0, so the 1 below comes from the unreadable
    // table.
    fake::setMaxConnection(100);
    fake::setMountTableUnreadable();
    TestIdent r;
    ASSERT_EQ(0, r.init());
    EXPECT_EQ(1, r.isReachLimit());
}

// Builds the record in a buffer owned by the test, so that its bytes can still be read after the
// destructor has run.
TEST_F(IdentRecordTest, DestructionWipesThePlainPassword)
{
    const char secret[] = "wipe-me-0123456789";
    // The alignment is required for placement new, as a plain byte array need not be aligned for
    // the class.
    alignas(TestIdent) unsigned char storage[sizeof(TestIdent)];
    TestIdent *r = new (storage) TestIdent;
    ASSERT_EQ(0, r->init());
    ASSERT_EQ(0, r->setPlainPasswd(secret));
    // Shows that the password lies inside the object itself. Without this check the search after
    // destruction would also pass if the text had been kept elsewhere. The length leaves out the
    // terminator.
    ASSERT_NE(nullptr, memmem(storage, sizeof storage, secret, sizeof secret - 1));
    // Called by hand because placement new has no matching delete; the storage itself ends with
    // the test.
    r->~TestIdent();
    EXPECT_EQ(nullptr, memmem(storage, sizeof storage, secret, sizeof secret - 1));
}

} // namespace
