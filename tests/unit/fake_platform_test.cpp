// SPDX-License-Identifier: Apache-2.0
// The fake platform itself: the behaviour every other unit test relies on.
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/klog.h"
#include "fake_platform.h"
#include "kova_platform.h"

namespace {

using Strings = std::vector<std::string>;

// Checks the contract of the fake platform by scripting it, calling the platform functions and
// comparing return codes, the stored error code and the recorded calls. Rules, settings and logs
// are shared state that builds up within a test, so an expected count or log index depends on the
// calls made before it in the same test. A rule must be set before the call it is meant to change,
// and ZIRKCErrGet is read straight after a failing call, before another one can replace the code.
// Real files, where needed, live in a fake::TempDir that removes itself at the end of its scope.
class FakePlatform : public fake::Test {};

TEST_F(FakePlatform, NthCallFailsForTheGivenTimes)
{
    // The last two arguments are which call fails first and how many fail in a row. With 2 and 2,
    // the call at i = 0 succeeds, those at i = 1 and 2 fail, and those at i = 3 and 4 succeed
    // again.
    fake::failCall("ZIRKCSzListAlloc", ZIRKC_ERR_NO_MEMORY, 2, 2);
    std::vector<bool> made;
    for (int i = 0; i < 5; ++i) {
        // Cleared each round, so that the code left by the first failure cannot pass for the one
        // the second failure has to set.
        ZIRKCErrSet(0);
        ZIRKCSzList *l = ZIRKCSzListAlloc(1024);
        made.push_back(l != nullptr);
        if (l == nullptr) {
            EXPECT_EQ(ZIRKC_ERR_NO_MEMORY, ZIRKCErrGet());
        }
        // Runs in the failing rounds too, so the free function has to accept a null list.
        ZIRKCSzListFree(l);
    }
    EXPECT_EQ((std::vector<bool>{true, false, false, true, true}), made);
    EXPECT_EQ(5, fake::callCount("ZIRKCSzListAlloc"));

    // "From now": counted from the calls already made.
    fake::failCall("ZIRKCSzListAlloc", 0x0200, 1);
    // Five allocations came before, so this is the sixth call and the first since the rule was
    // set. If the rule counted from the start of the test, its turn would be long past and this
    // call would succeed.
    EXPECT_EQ(nullptr, ZIRKCSzListAlloc(1));

    fake::failAlways("KOVAShareGet", 0x0A00);
    KOVA_SHARE *share = nullptr;
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(KOVAShareGet("photo", &share), 0);
    EXPECT_EQ(0x0A00, ZIRKCErrGet());

    // Drops the standing failure of KOVAShareGet, which would otherwise make the next lookup fail
    // as well. The share is added after the reset so that the lookup has something to find.
    fake::reset();
    fake::addShare("photo", "/volume1/photo");
    EXPECT_EQ(0, KOVAShareGet("photo", &share));
    KOVAShareFree(share);

    for (const char *fn : {"KOVAShareGet", "ZIRKCExecvOut", "KOVAUserOpen", "KOVAUserAccessFd",
                           "KOVANetIsSelfAddress"})
        EXPECT_TRUE(fake::canFail(fn)) << fn;
    // Release functions and the error accessors cannot be made to fail. A rule set on them anyway
    // must have no effect, which the set and get of 0x0300 after the loop confirm.
    for (const char *fn : {"KOVAShareFree", "ZIRKCSzHashFree", "ZIRKCErrSet", "ZIRKCErrGet"}) {
        EXPECT_FALSE(fake::canFail(fn)) << fn;
        fake::failCall(fn, 0x0A00);
    }
    ZIRKCErrSet(0x0300);
    EXPECT_EQ(0x0300, ZIRKCErrGet());
}

TEST_F(FakePlatform, RecordsCallsWithArguments)
{
    KOVA_USER *user = nullptr;
    EXPECT_LT(KOVAUserGet("nobody", &user), 0);
    EXPECT_EQ(ZIRKC_ERR_NO_USER, ZIRKCErrGet());
    EXPECT_EQ(0, ZIRKKovaIndexAdd("/volume1/photo/a", ZIRK_INDEX_OP_ADD));
    // Reading the error code is itself a recorded call, so an extra ZIRKCErrGet placed above this
    // line changes the expected list.
    EXPECT_EQ((Strings{"KOVAUserGet", "ZIRKCErrGet", "ZIRKKovaIndexAdd"}), fake::calls());
    // The outer list has one entry per call and the inner one holds its arguments as text, numbers
    // included: the operation appears here as "3", while indexCalls() keeps it as a value to
    // compare with the constant.
    EXPECT_EQ((std::vector<Strings>{{"/volume1/photo/a", "3"}}),
              fake::callArgs("ZIRKKovaIndexAdd"));
    ASSERT_EQ(1u, fake::indexCalls().size());
    EXPECT_EQ(ZIRK_INDEX_OP_ADD, fake::indexCalls()[0].op);
}

TEST_F(FakePlatform, TableHandleMovesOnEveryStore)
{
    // ZIRKCSzHashSetValue takes the address of the handle because a store may replace the table.
    // The fake replaces it on each successful store, so code that goes on using an older copy of
    // the handle shows up in tests. Here `before` is only compared, not read through.
    ZIRKCSzHash *h = ZIRKCSzHashAlloc(1024);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&h, "a", "1"));
    const char *a = ZIRKCSzHashGetValue(h, "a");
    ZIRKCSzHash *before = h;
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&h, "b", "2"));
    EXPECT_NE(before, h);
    EXPECT_EQ(a, ZIRKCSzHashGetValue(h, "a")); // texts stay where they were
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    before = h;
    // A failed store leaves the handle as it was and adds no key, so the caller still owns the
    // table and has to free it.
    EXPECT_EQ(-1, ZIRKCSzHashSetValue(&h, "c", "3"));
    EXPECT_EQ(before, h);
    EXPECT_EQ(nullptr, ZIRKCSzHashGetValue(h, "c"));
    ZIRKCSzHashFree(h);
}

// A value text stays valid until its key is set again, however many keys come after it.
TEST_F(FakePlatform, ValueTextsOutliveTableGrowth)
{
    ZIRKCSzHash *h = ZIRKCSzHashAlloc(1024);
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&h, "type", "iso"));
    const char *type = ZIRKCSzHashGetValue(h, "type");
    // None of key0 to key99 equals "type", so its value is not set again while the table grows
    // around it.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(0, ZIRKCSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), "v"));
    EXPECT_STREQ("iso", type);
    ZIRKCSzHashFree(h);
}

TEST_F(FakePlatform, SectionedFilesFollowMappedPaths)
{
    fake::TempDir dir;
    const std::string real = dir.file("mount.conf");
    // From here the fixed path stands for the file in the temporary directory. The stat below
    // looks at the real path to prove that the section was written there.
    fake::mapPath("/usr/kova/etc/mount.conf", real);
    ZIRKCSzHash *h = ZIRKCSzHashAlloc(1024);
    ASSERT_EQ(0, ZIRKCSzHashSetValue(&h, "type", "iso"));
    ASSERT_EQ(0, ZIRKCFileAddSection("/usr/kova/etc/mount.conf", "/volume1/a b", h, 0));
    ZIRKCSzHashFree(h);
    struct stat st;
    EXPECT_EQ(0, stat(real.c_str(), &st));

    ZIRKCSzList *names = ZIRKCSzListAlloc(1024);
    EXPECT_EQ(1, ZIRKCFileEnumSection("/usr/kova/etc/mount.conf", &names));
    EXPECT_STREQ("/volume1/a b", ZIRKCSzListGet(names, 0));
    ZIRKCSzListFree(names);
    ZIRKCSzHash *read = ZIRKCSzHashAlloc(1024);
    EXPECT_EQ(1, ZIRKCFileGetSection("/usr/kova/etc/mount.conf", "/volume1/a b", &read));
    EXPECT_STREQ("iso", ZIRKCSzHashGetValue(read, "type"));
    ZIRKCSzHashFree(read);
    // The log keeps the path as the caller passed it, not the mapped one, so tests can compare
    // against the fixed path.
    EXPECT_EQ("/usr/kova/etc/mount.conf", fake::callArgs("ZIRKCFileGetSection").at(0).at(0));

    names = ZIRKCSzListAlloc(1024);
    EXPECT_LT(ZIRKCFileEnumSection(dir.file("missing").c_str(), &names), 0);
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    ZIRKCSzListFree(names);
}

TEST_F(FakePlatform, CipherRoundTripsAndRefusesOtherTexts)
{
    // The edge cases are an empty text, quotes and separators, control and non-ASCII bytes, and
    // 767 characters, the longest text that fits the 768-byte output buffer with its terminator.
    const std::string texts[] = {"",
                                 "secret",
                                 "pass word%with=odd\"chars'",
                                 "\x01\x7f\xff\n",
                                 std::string(767, 'x'),
                                 std::string(767, '~')};
    for (const std::string &plain : texts) {
        char enc[1025];
        // These two functions return nonzero on success and 0 on failure, unlike the calls above
        // that return 0 when they succeed.
        ASSERT_NE(0, ZIRKCryptSzEncrypt(plain.c_str(), enc, sizeof enc));
        for (const char *p = enc; *p; ++p)
            EXPECT_TRUE(*p > 0x20 && *p < 0x7f) << plain;
        // strstr finds an empty text at the start of any string, so the check that the plain text
        // does not show would fail for the empty case.
        if (!plain.empty()) {
            EXPECT_EQ(nullptr, strstr(enc, plain.c_str()));
        }
        char out[768];
        ASSERT_NE(0, ZIRKCryptSzDecrypt(enc, out, sizeof out));
        EXPECT_EQ(plain, out);
    }
    // The prefix takes 5 characters, then come 4 more and one for each of the 6 letters of
    // "secret", 15 in all.
    EXPECT_EQ(fake::fakeEncrypt("secret").size(), strlen("FAKE:") + 4 + 6);

    char out[768];
    std::string changed = fake::fakeEncrypt("secret");
    // Flipping the lowest bit of the last character keeps the prefix and the length intact, so the
    // text can only be refused for its content.
    changed[changed.size() - 1] ^= 1;
    for (const std::string &bad : {changed, std::string("secret"), std::string("FAKE:"),
                                   std::string("FAKE:zzzz"), std::string("K1:abcdef")}) {
        EXPECT_EQ(0, ZIRKCryptSzDecrypt(bad.c_str(), out, sizeof out)) << bad;
        EXPECT_EQ(ZIRKC_ERR_CRYPT, ZIRKCErrGet());
    }
    // Both directions must refuse a short buffer: the encrypted "secret" needs 15 characters and a
    // terminator, and the decrypted "longer than 8" needs 13 and a terminator, against 8 bytes
    // here.
    char small[8];
    EXPECT_EQ(0, ZIRKCryptSzEncrypt("secret", small, sizeof small));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    EXPECT_EQ(0,
              ZIRKCryptSzDecrypt(fake::fakeEncrypt("longer than 8").c_str(), small, sizeof small));
}

TEST_F(FakePlatform, ProgramsAreRecordedAndScripted)
{
    EXPECT_EQ(0, ZIRKCExec("/sbin/losetup", "-d", "/dev/loop3", nullptr));
    EXPECT_EQ(0, ZIRKCExec("/bin/a", "1", "2", "3", "4", nullptr));
    // The status applies to runs that are waited for. With a last argument of 0, as in the third
    // run below, the caller gets 0 for the start alone, although 32 is still scripted.
    fake::setExecResult("/bin/mount", 32);
    char *argv[] = {const_cast<char *>("/bin/mount"), const_cast<char *>("-t"),
                    const_cast<char *>("udf"), nullptr};
    char *env[] = {const_cast<char *>("PASSWD=s3cret"), nullptr};
    EXPECT_EQ(32, ZIRKCExecv("/bin/mount", argv, 1));
    EXPECT_EQ(32, ZIRKCExecvEnv("/bin/mount", argv, env, 1));
    EXPECT_EQ(0, ZIRKCExecv("/bin/mount", argv, 0)); // started, not waited for

    const auto &runs = fake::execCalls();
    ASSERT_EQ(5u, runs.size());
    EXPECT_EQ((Strings{"/sbin/losetup", "-d", "/dev/loop3"}), runs[0].argv);
    EXPECT_EQ((Strings{"/bin/a", "1", "2", "3", "4"}), runs[1].argv);
    EXPECT_EQ((Strings{"/bin/mount", "-t", "udf"}), runs[2].argv);
    EXPECT_TRUE(runs[2].env.empty());
    EXPECT_EQ((Strings{"PASSWD=s3cret"}), runs[3].env);
    EXPECT_EQ(0, runs[4].wait);
    // The call log names the variable but never shows its value.
    for (const fake::Call &c : fake::callLog())
        for (const std::string &a : c.args)
            EXPECT_EQ(std::string::npos, a.find("s3cret"));

    // A handler takes precedence over the fixed result: /bin/mount returns -1 here, not 32,
    // because its argv has three entries. A result of -1 is reported as a failed start with
    // ZIRKC_ERR_EXEC, while /bin/true with one entry gets the plain status 5.
    fake::setExecHandler([](const fake::ExecCall &c) { return c.argv.size() > 2 ? -1 : 5; });
    EXPECT_EQ(-1, ZIRKCExecv("/bin/mount", argv, 1));
    EXPECT_EQ(ZIRKC_ERR_EXEC, ZIRKCErrGet());
    EXPECT_EQ(5, ZIRKCExec("/bin/true", nullptr));

    fake::failCall("ZIRKCExec", ZIRKC_ERR_EXEC);
    EXPECT_EQ(-1, ZIRKCExec("/bin/true", nullptr));
    // Five runs from before plus the two answered by the handler make 7. The handler's -1 still
    // counts as a run, but a call refused by failCall does not.
    EXPECT_EQ(7u, fake::execCalls().size()); // the failed start ran nothing
}

TEST_F(FakePlatform, CapturedRunsAreRecordedWithTheirOutput)
{
    char *argv[] = {const_cast<char *>("/sbin/losetup"), const_cast<char *>("-f"), nullptr};
    char *env[] = {const_cast<char *>("PASSWD=s3cret"), nullptr};
    char out[64];
    // The default free loop device, as a run of losetup -f prints it.
    EXPECT_EQ(0, ZIRKCExecvOut("/sbin/losetup", argv, nullptr, -1, out, sizeof out));
    EXPECT_STREQ("/dev/loop0\n", out);
    fake::setLosetupOutput("/dev/loop7\n");
    // This is a wait status, which carries the exit code in its second byte, so 1 << 8 comes back
    // to the caller as 1.
    fake::setLosetupStatus(1 << 8);
    EXPECT_EQ(1, ZIRKCExecvOut("/sbin/losetup", argv, nullptr, -1, out, sizeof out));
    EXPECT_STREQ("/dev/loop7\n", out);
    fake::failLosetupRun();
    EXPECT_EQ(-1, ZIRKCExecvOut("/sbin/losetup", argv, nullptr, -1, out, sizeof out));
    EXPECT_EQ(ZIRKC_ERR_EXEC, ZIRKCErrGet());
    // The buffer still held /dev/loop7 from the run before. A failed run has to empty it, or a
    // caller could take the old device for a new answer.
    EXPECT_STREQ("", out);

    // Scripted per program, cut to the buffer; a handler's own output comes first.
    fake::TempDir dir;
    const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Descriptors 0 to 2 cannot be kept, so the test needs a higher number for its valid case.
    ASSERT_GE(folder, 3);
    char *mount[] = {const_cast<char *>("/bin/mount"), nullptr};
    fake::setExecOutput("/bin/mount", "mount: wrong fs type\n");
    fake::setExecResult("/bin/mount", 32);
    // Seven bytes hold the six characters of "mount:" and the terminator, so the rest of the
    // scripted output is cut off and the exit status stays 32.
    char small[7];
    EXPECT_EQ(32, ZIRKCExecvOut("/bin/mount", mount, env, folder, small, sizeof small));
    EXPECT_STREQ("mount:", small);
    EXPECT_EQ(32, ZIRKCExecvOut("/bin/mount", mount, nullptr, -1, nullptr, 0));
    // The handler replaces both the scripted status 32 and the scripted text. It sets the output
    // while the run is being handled, which makes it the output of that run.
    fake::setExecHandler([](const fake::ExecCall &c) {
        fake::setCurrentOutput("handled " + c.prog);
        return 0;
    });
    EXPECT_EQ(0, ZIRKCExecvOut("/bin/mount", mount, nullptr, -1, out, sizeof out));
    EXPECT_STREQ("handled /bin/mount", out);

    const auto &runs = fake::execCalls();
    // Three losetup runs and three mount runs. The failed losetup run is among them, which puts
    // the first mount run at index 3.
    ASSERT_EQ(6u, runs.size());
    EXPECT_TRUE(runs[0].captured);
    EXPECT_EQ(-1, runs[0].keepFd);
    EXPECT_EQ(folder, runs[3].keepFd);
    EXPECT_EQ(dir.path(), runs[3].keepTarget);
    EXPECT_EQ((Strings{"PASSWD=s3cret"}), runs[3].env);
    EXPECT_EQ(1, runs[3].wait);
    // The logged arguments are the program, its argv, the name of the environment variable without
    // its value, the kept descriptor and the buffer size. The full environment is found only in
    // the exec record checked above.
    EXPECT_EQ((Strings{"/bin/mount", "/bin/mount", "PASSWD", std::to_string(folder), "7"}),
              fake::callArgs("ZIRKCExecvOut").at(3));
    EXPECT_FALSE(fake::logged("s3cret"));

    // A descriptor that is not open (or one of the standard three) cannot be kept.
    close(folder);
    // The variable still holds the old number after the close, and nothing is opened in between
    // that could take that number again.
    for (int fd : {folder, 1}) {
        EXPECT_EQ(-1, ZIRKCExecvOut("/bin/mount", mount, nullptr, fd, out, sizeof out));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    }
    fake::failCall("ZIRKCExecvOut", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(-1, ZIRKCExecvOut("/bin/mount", mount, nullptr, -1, out, sizeof out));
    EXPECT_EQ(ZIRKC_ERR_NO_MEMORY, ZIRKCErrGet());
    EXPECT_EQ(6u, fake::execCalls().size()); // neither refused run ran
}

TEST_F(FakePlatform, AccountFileRightsAreScripted)
{
    fake::TempDir dir;
    const std::string file = dir.write("f", "x");
    const std::string sub = dir.mkdir("sub");
    fake::addUser("alice", 1026, 100, fake::homePath("/alice"));
    fake::addUser("bob", 1027, 100, fake::homePath("/bob"));
    fake::denyUserRead("bob", file);
    fake::denyUserAccess("bob", sub, W_OK);

    int fd = KOVAUserOpen("alice", file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // Denied under another spelling of the same path too.
    for (const std::string &p : {file, dir.path() + "/sub/../f"}) {
        // Reset for each spelling, so that EACCES from the first round cannot satisfy the check in
        // the second.
        errno = 0;
        EXPECT_EQ(-1, KOVAUserOpen("bob", p.c_str(), O_RDONLY)) << p;
        EXPECT_EQ(EACCES, errno);
        EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    }
    EXPECT_EQ(-1, KOVAUserOpen("alice", dir.file("missing").c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    // Nobody added carol, and an unknown account is reported as such before the question of
    // rights: the file itself exists and alice could open it.
    EXPECT_EQ(-1, KOVAUserOpen("carol", file.c_str(), O_RDONLY));
    EXPECT_EQ(ZIRKC_ERR_NO_USER, ZIRKCErrGet());

    const int folder = open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Only writing is denied to bob. Read and search together pass for him, while a request that
    // includes W_OK fails as a whole, whatever else it asks for.
    EXPECT_EQ(0, KOVAUserAccessFd("alice", folder, W_OK | X_OK));
    EXPECT_EQ(0, KOVAUserAccessFd("bob", folder, R_OK | X_OK));
    EXPECT_EQ(-1, KOVAUserAccessFd("bob", folder, X_OK | W_OK));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(ZIRKC_ERR_OPEN, ZIRKCErrGet());
    EXPECT_EQ(-1, KOVAUserAccessFd("carol", folder, R_OK));
    EXPECT_EQ(ZIRKC_ERR_NO_USER, ZIRKCErrGet());
    // The valid bits R_OK, W_OK and X_OK add up to 7, so 8 lies outside the mask and is a bad
    // argument, not a denial.
    EXPECT_EQ(-1, KOVAUserAccessFd("alice", folder, 8));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    close(folder);
    EXPECT_EQ(-1, KOVAUserAccessFd("alice", folder, R_OK));
    EXPECT_EQ(EBADF, errno);

    fake::failCall("KOVAUserOpen", ZIRKC_ERR_IO);
    EXPECT_EQ(-1, KOVAUserOpen("alice", file.c_str(), O_RDONLY));
    EXPECT_EQ(ZIRKC_ERR_IO, ZIRKCErrGet());
    // Index 0 is the first successful open by alice: the log starts with the test's first call and
    // holds user, path and flags, with O_RDONLY written as "0".
    EXPECT_EQ((Strings{"alice", file, "0"}), fake::callArgs("KOVAUserOpen").at(0));
}

TEST_F(FakePlatform, SelfAddressesFollowTheInterfaces)
{
    fake::setInterfaces({"192.168.1.5", "fd00::5"});
    struct Case {
        const char *host;
        int self;
    } cases[] = {{"192.168.1.5", 1}, {"::ffff:192.168.1.5", 1},
                 {"[fd00::5]", 1},   {"3232235781", 1},
                 {"127.2", 1},       {"0x7f.1", 1},
                 {"::1", 1},         {"0.0.0.0", 1},
                 {"192.168.1.6", 0}, {"fd00::6", 0},
                 {"localhost", 0},   {"", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.self, KOVANetIsSelfAddress(c.host)) << c.host;
    EXPECT_EQ(0, KOVANetIsSelfAddress(nullptr));
    fake::failCall("KOVANetIsSelfAddress", ZIRKC_ERR_IO);
    // A failure is negative and so differs from both 0 and 1. Code that tests only for nonzero
    // would read it as "own address".
    EXPECT_LT(KOVANetIsSelfAddress("127.0.0.1"), 0);
    EXPECT_EQ(ZIRKC_ERR_IO, ZIRKCErrGet());
}

TEST_F(FakePlatform, LockNestsAndCanBeBusy)
{
    EXPECT_EQ(0, ZIRKCFileLock(0x2000005, 5));
    EXPECT_EQ(0, ZIRKCFileLock(0x2000005, 5));
    EXPECT_EQ(2, fake::lockDepth());
    // The unlock value lacks the low 5 of the lock value and still releases the same lock. It
    // takes one unlock per lock, so the third one fails.
    EXPECT_EQ(0, ZIRKCFileUnlock(0x2000000));
    EXPECT_EQ(0, ZIRKCFileUnlock(0x2000000));
    EXPECT_LT(ZIRKCFileUnlock(0x2000000), 0);
    fake::setLockBusy(true);
    EXPECT_NE(0, ZIRKCFileLock(0x2000005, 5));
    EXPECT_EQ(ZIRKC_ERR_BUSY, ZIRKCErrGet());
    EXPECT_EQ(0, fake::lockDepth());
    // Refused calls are recorded too: two locks, three unlocks and the busy lock make six, with
    // the first unlock at index 2.
    ASSERT_EQ(6u, fake::lockCalls().size());
    EXPECT_EQ(5, fake::lockCalls()[0].timeoutSec);
    EXPECT_FALSE(fake::lockCalls()[2].lock);

    // Each name nests on its own.
    fake::setLockBusy(false);
    EXPECT_EQ(0, ZIRKCFileLock(0x2010005, 5));
    EXPECT_EQ(0, ZIRKCFileLock(0x2000005, 5));
    EXPECT_LT(ZIRKCFileUnlock(0x2020000), 0);
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_EQ(0, ZIRKCFileUnlock(0x2000000));
    EXPECT_LT(ZIRKCFileUnlock(0x2000000), 0);
    // The depth is summed over all names. 0x2000000 is fully released by now, so the 1 left
    // belongs to 0x2010000.
    EXPECT_EQ(1, fake::lockDepth());
    EXPECT_EQ(0, ZIRKCFileUnlock(0x2010000));
}

TEST_F(FakePlatform, MountTableFixture)
{
    // Reads the table as production code would, one "source|folder|type" text per entry. An
    // unreadable table gives a marker text, because an empty list already means a table without
    // entries.
    auto dirs = [] {
        Strings out;
        FILE *f = setmntent("/proc/mounts", "r");
        if (f == nullptr)
            return Strings{"(unreadable)"};
        while (struct mntent *m = getmntent(f))
            out.push_back(std::string(m->mnt_fsname) + "|" + m->mnt_dir + "|" + m->mnt_type);
        endmntent(f);
        return out;
    };
    EXPECT_EQ(Strings{}, dirs());
    fake::setMountTable(
        {{"/dev/loop0", "/volume1/my photo", "iso9660"}, {"//srv/s", "/volume1/a\\b\tc", "cifs"}});
    // The space, backslash and tab must come back unchanged, although the table format has to
    // write them as escapes.
    EXPECT_EQ((Strings{"/dev/loop0|/volume1/my photo|iso9660", "//srv/s|/volume1/a\\b\tc|cifs"}),
              dirs());
    fake::removeMount("/volume1/my photo");
    fake::addMount({"/dev/loop1", "/volume1/x", "udf"});
    EXPECT_EQ((Strings{"//srv/s|/volume1/a\\b\tc|cifs", "/dev/loop1|/volume1/x|udf"}), dirs());
    fake::setMountTableUnreadable();
    EXPECT_EQ(Strings{"(unreadable)"}, dirs());
    // One for each use of dirs(), including the one that could not open the table.
    EXPECT_EQ(4, fake::callCount("setmntent"));

    // Any other table is the real one.
    FILE *f = setmntent("/proc/self/mounts", "r");
    // The fixture is still set to unreadable at this point, yet this path opens.
    ASSERT_NE(nullptr, f);
    EXPECT_NE(nullptr, getmntent(f));
    endmntent(f);
}

TEST_F(FakePlatform, LogLinesAndClock)
{
    KLOG("mount %s failed [0x%04X]", "/volume1/x", 0x0900);
    ASSERT_EQ(1u, fake::logLines().size());
    EXPECT_TRUE(fake::logged("fake_platform_test.cpp:"));
    EXPECT_TRUE(fake::logged(" mount /volume1/x failed [0x0900]"));
    EXPECT_FALSE(fake::logged("nothing"));

    fake::setTime(1700000000);
    time_t t = 0;
    EXPECT_EQ(1700000000, time(&t));
    EXPECT_EQ(1700000000, t);
    // -1 is what time() returns on failure, so this setting lets other tests try a clock that
    // cannot be read.
    fake::setTime(static_cast<time_t>(-1));
    EXPECT_EQ(static_cast<time_t>(-1), time(nullptr));
    fake::resetTime();
    // Compares with the machine's own clock, so the check needs that clock to be set later than
    // the fixed time used above.
    EXPECT_GT(time(nullptr), 1700000000);
}

TEST_F(FakePlatform, SharesVolumesAccountsAndNetwork)
{
    fake::addShare("photo", "/volume1/photo", KOVA_SHARE_ATTR_NO_MOUNT);
    fake::addShare("photo2", "/volume1/photo2");
    char name[4096], root[4096];
    struct Case {
        const char *path;
        const char *share; // null: none holds it
    };
    // A share holds a path only at a folder boundary: /volume1/photox begins with the text
    // /volume1/photo but belongs to no share, and /volume1/photo2/x goes to photo2, not photo.
    const Case cases[] = {{"/volume1/photo", "photo"},
                          {"/volume1/photo/a/b", "photo"},
                          {"/volume1/photo2/x", "photo2"},
                          {"/volume1/photox", nullptr},
                          {"/volume1", nullptr}};
    for (const Case &c : cases) {
        int rc = KOVAShareNamePathGet(c.path, name, sizeof name, root, sizeof root);
        if (c.share == nullptr) {
            EXPECT_LT(rc, 0) << c.path;
            EXPECT_EQ(ZIRKC_ERR_NO_SHARE, ZIRKCErrGet());
        } else {
            EXPECT_GE(rc, 0) << c.path;
            EXPECT_STREQ(c.share, name);
        }
    }
    KOVA_SHARE *share = nullptr;
    ASSERT_GE(KOVAShareGetByAttrStr("/volume1/photo", 1, &share), 0);
    EXPECT_EQ(KOVA_SHARE_ATTR_NO_MOUNT, share->uAttr);
    KOVAShareFree(share);

    fake::addVolume("/volume1", KOVA_VOLUME_ATTR_MOUNTABLE);
    KOVA_VOLUME vol;
    ASSERT_GE(VolumePathParse("/volume1/photo/x", &vol), 0);
    EXPECT_STREQ("/volume1", vol.szPath);
    // The same boundary rule for volumes: /volume10 starts with the text /volume1 but is a
    // different folder.
    EXPECT_LT(VolumePathParse("/volume10/photo", &vol), 0);
    char ex[KOVA_VOLUME_PATH_EX_SIZE] = {0};
    ASSERT_GE(VolumePathParseEx("/volume1", ex), 0);
    EXPECT_STREQ("/volume1", ex);

    fake::addUser("alice", 1001, 100, fake::homePath("/alice"));
    KOVA_USER *user = nullptr;
    ASSERT_GE(KOVAUserGet("alice", &user), 0);
    // A home path is a root of fixed length followed by the part given to homePath, so skipping
    // KOVA_HOME_ROOT_LEN characters leaves "/alice".
    EXPECT_EQ(KOVA_HOME_ROOT_LEN + strlen("/alice"), strlen(user->szHome));
    EXPECT_STREQ("/alice", user->szHome + KOVA_HOME_ROOT_LEN);
    KOVAUserFree(user);
    fake::setAdmins({"admin"});
    EXPECT_EQ(1, ZIRKGroupIsAdminGroupMem("admin", 0));
    EXPECT_EQ(0, ZIRKGroupIsAdminGroupMem("alice", 0));

    fake::setNfsRules("/volume1/photo", 2);
    KOVA_NFS_RULE *rules = nullptr;
    EXPECT_EQ(2, KOVANFSRuleGet("/etc/exports", "/volume1/photo", &rules));
    ASSERT_NE(nullptr, rules);
    EXPECT_NE(nullptr, rules->pNext);
    KOVANFSRuleFree(rules);
    // `rules` still points at the list just freed. With no rules the call returns 0 and must set
    // the pointer to null, or the caller would hold a dangling one.
    EXPECT_EQ(0, KOVANFSRuleGet("/etc/exports", "/volume1/photo2", &rules));
    EXPECT_EQ(nullptr, rules);

    fake::setInterfaces({"192.168.1.5", "fe80::1"});
    ZIRK_NET_IF_INFO info[32];
    EXPECT_EQ(2, ZIRKNetGetInterfaceInfo(info, 32, ZIRK_NET_IF_ALL));
    EXPECT_STREQ("fe80::1", info[1].szIP);
    EXPECT_EQ(1, ZIRKNetGetInterfaceInfo(info, 32, ZIRK_NET_IF_IPV4));
    fake::setLookup("fileserver", {"10.0.0.7", "10.0.0.8"});
    // The addresses are written at a fixed stride of KOVA_NET_ADDR_SLOT bytes, so the second
    // starts at addrs plus one slot, however short the first is.
    char addrs[20 * KOVA_NET_ADDR_SLOT];
    EXPECT_EQ(2, KOVANetLookupIP("fileserver", addrs, 20, 0));
    EXPECT_STREQ("10.0.0.7", addrs);
    EXPECT_STREQ("10.0.0.8", addrs + KOVA_NET_ADDR_SLOT);
    EXPECT_LT(KOVANetLookupIP("unknown", addrs, 20, 0), 0);
    EXPECT_EQ(0x1300, ZIRKCErrGet());
    char host[64];
    ASSERT_GE(KOVALnxGetHostname(host, sizeof host), 0);
    EXPECT_STREQ("kova", host);

    fake::setHiddenNames({"@eaDir"});
    EXPECT_EQ(1, KOVAEAIsHiddenFile(".."));
    EXPECT_EQ(1, KOVAEAIsHiddenFile("@eaDir"));
    EXPECT_EQ(0, KOVAEAIsHiddenFile("photo.jpg"));
    fake::addUnderMountPoint("/volume1/photo/disc/sub");
    EXPECT_EQ(1, KOVAFSPathIsUnderMntPoint("/volume1/photo/disc/sub"));
    // Only the exact path that was added matches. Its parent folder does not.
    EXPECT_EQ(0, KOVAFSPathIsUnderMntPoint("/volume1/photo/disc"));
    fake::setSupport("support_usb_volume", 1);
    EXPECT_EQ(1, ZIRKCSupportGet("support_usb_volume"));
    EXPECT_EQ(0, ZIRKCSupportGet("other"));
    fake::setMaxConnection(3);
    EXPECT_EQ(3, ZIRKCMaxConnectionGet());
}

TEST_F(FakePlatform, DottedAddresses)
{
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {{"10.0.0.1", 4},  {"255.255.255.255", 4}, {"0.0.0.0", 4},
                          {"256.1.1.1", 0}, {"1.2.3", 0},           {"1.2.3.4.5", 0},
                          {"1.2.3.4 ", 0},  {"a.b.c.d", 0},         {"01.2.3.4", 0},
                          {"", 0},          {"1..2.3", 0},          {"1234.1.1.1", 0}};
    for (const Case &c : cases) {
        // The result is 4, the number of parts, or 0. The -1 values show that a refused text
        // leaves the first element untouched, even for "1.2.3", whose parts are all valid numbers.
        int ip[4] = {-1, -1, -1, -1};
        EXPECT_EQ(c.result, cZIRKISepIP(c.text, ip)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(-1, ip[0]) << c.text;
        }
    }
    int ip[4];
    ASSERT_EQ(4, cZIRKISepIP("192.168.0.254", ip));
    EXPECT_EQ(192, ip[0]);
    EXPECT_EQ(254, ip[3]);
}

TEST(FakeTempDir, CreatesAndRemovesEverything)
{
    // Declared outside the inner block because the path is checked after the directory object, and
    // with it the directory, is gone.
    std::string path;
    {
        fake::TempDir dir;
        path = dir.path();
        // Missing parent folders are created on the way, here and in the write to x/y.txt below.
        const std::string sub = dir.mkdir("a/b/c");
        EXPECT_EQ(path + "/a/b/c", sub);
        const std::string file = dir.write("x/y.txt", "hello");
        FILE *f = fopen(file.c_str(), "r");
        ASSERT_NE(nullptr, f);
        char buf[16] = "";
        // Asking for 16 bytes and getting 5 shows that the file holds the text alone, with no
        // terminator or newline added.
        EXPECT_EQ(5u, fread(buf, 1, sizeof buf, f));
        fclose(f);
        ASSERT_EQ(0, symlink("/", dir.file("link").c_str())); // removed, never followed
    }
    EXPECT_NE(0, access(path.c_str(), F_OK));
    // Removal that went through the link to "/" would have reached /etc, so this checks that only
    // the link itself was deleted.
    EXPECT_EQ(0, access("/etc", F_OK));
}

} // namespace
