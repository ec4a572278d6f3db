// SPDX-License-Identifier: Apache-2.0
// The password cipher: size and alphabet of the enciphered text, tampering, foreign keys,
// the key file's creation and checks, and buffer limits.
#include <cctype>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform_fixture.h"
#include "unnamed_files.h"

using platformtest::PlatformTest;
using platformtest::readFile;

namespace {

// Exactly 767 characters, so that with its terminator the text fills the 768-byte buffer in
// decrypt() to the last byte.
std::string longPassword()
{
    std::string p;
    // 7 and 95 share no factor, so 95 steps in a row reach all 95 values from 0x20 to 0x7e before
    // repeating: i = 13 gives 0x20 + 91 = 0x7b, and i = 14 wraps round to 0x20 + 3 = 0x23.
    for (int i = 0; i < 767; ++i)
        p.push_back(static_cast<char>(0x20 + (i * 7) % 95)); // every printable character
    return p;
}

// Failure comes back as an empty string, so callers test empty() and can then read the code from
// ZIRKCErrGet().
std::string encrypt(const std::string &plain)
{
    char out[1025] = {0};
    if (!ZIRKCryptSzEncrypt(plain.c_str(), out, sizeof out))
        return "";
    return out;
}

// *plain is written on success alone; after a refusal it keeps whatever it held before. Callers
// that only want the verdict leave it out.
bool decrypt(const std::string &enc, std::string *plain = nullptr)
{
    char out[768] = {0};
    const int ok = ZIRKCryptSzDecrypt(enc.c_str(), out, sizeof out);
    if (ok && plain)
        *plain = out;
    return ok != 0;
}

} // namespace

TEST_F(PlatformTest, LongestPasswordFitsAndComesBack)
{
    const std::string plain = longPassword();
    const std::string enc = encrypt(plain);
    ASSERT_FALSE(enc.empty()) << std::hex << ZIRKCErrGet();
    EXPECT_LE(enc.size(), 1024u);
    // The cast matters: isgraph() is undefined for a negative char. It also rejects blanks, so the
    // enciphered text has to be one unbroken word.
    for (char c : enc)
        EXPECT_TRUE(isgraph(static_cast<unsigned char>(c))) << "character " << int(c);
    EXPECT_EQ(std::string::npos, enc.find(plain.substr(0, 8)));
    std::string back;
    ASSERT_TRUE(decrypt(enc, &back));
    EXPECT_EQ(plain, back);

    // A fresh nonce every time, and the empty password works too.
    EXPECT_NE(enc, encrypt(plain));
    // `back` still holds the long password here, so the comparison with "" also shows that it was
    // overwritten. A failed encrypt would pass "" on to decrypt, which must refuse it.
    ASSERT_TRUE(decrypt(encrypt(""), &back));
    EXPECT_EQ("", back);
}

TEST_F(PlatformTest, ChangedOrForeignTextFailsToDecipher)
{
    const std::string enc = encrypt("correct horse");
    ASSERT_FALSE(enc.empty());
    for (size_t pos : {size_t(0), size_t(3), enc.size() / 2, enc.size() - 1}) {
        std::string changed = enc;
        // The replacement must differ from what stands there, so a '0' becomes '1' and anything
        // else becomes '0'.
        changed[pos] = changed[pos] == '0' ? '1' : '0';
        EXPECT_FALSE(decrypt(changed)) << "position " << pos;
    }
    EXPECT_FALSE(decrypt(enc.substr(0, enc.size() - 5)));
    EXPECT_FALSE(decrypt(enc + "00000"));
    EXPECT_FALSE(decrypt(""));
    EXPECT_FALSE(decrypt("correct horse"));
    EXPECT_FALSE(decrypt("K1:"));
    EXPECT_FALSE(decrypt("K1:\"\"\"\"\""));

    // Another appliance (another key file) cannot read it.
    writeSettings("key file=" + path("other.key") + "\n");
    EXPECT_FALSE(decrypt(enc));
    EXPECT_EQ(0x1100, ZIRKCErrGet());
}

TEST_F(PlatformTest, KeyFileIsMadeOnceAndPrivately)
{
    const std::string keyFile = path("etc/mount.key");
    ASSERT_FALSE(encrypt("x").empty());
    struct stat st;
    ASSERT_EQ(0, stat(keyFile.c_str(), &st));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so these
    // must be clear as well.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    const std::string key = readFile(keyFile);
    const std::string enc = encrypt("y");
    EXPECT_EQ(key, readFile(keyFile)); // not made again
    EXPECT_TRUE(decrypt(enc));

    // Processes starting at once agree on one key.
    writeSettings("key file=" + path("race/mount.key") + "\n");
    const std::string raceKey = path("race/mount.key");
    pid_t kids[4];
    for (pid_t &kid : kids) {
        kid = fork();
        // The child leaves by _exit so that it neither runs on into the rest of the test nor
        // flushes stdio buffers copied from the parent.
        if (kid == 0)
            _exit(encrypt("z").empty() ? 1 : 0);
    }
    for (pid_t kid : kids) {
        int status = 0;
        // Every child is reaped before the key is read, so no process is still working on the
        // folder when its content is checked.
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string first = readFile(raceKey);
    EXPECT_EQ(32u, first.size());
    EXPECT_TRUE(decrypt(encrypt("w")));
    EXPECT_EQ(first, readFile(raceKey));
    // No temporary file is left next to the key.
    int entries = 0;
    // The iterator skips "." and "..", so a count of 1 means the key file alone.
    for (const auto &e : std::filesystem::directory_iterator(path("race"))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(1, entries);
}

// Where the file system has no unnamed files the key goes through a named temporary file:
// made once, private, the same for processes starting at once, and nothing left beside it.
TEST_F(PlatformTest, WithoutUnnamedFilesTheKeyFileIsMadeAlike)
{
    writeSettings("key file=" + path("named/mount.key") + "\n");
    pid_t kids[4];
    for (pid_t &kid : kids) {
        kid = fork();
        // Status 3 means that unnamed files could not be refused, 1 that enciphering failed.
        if (kid == 0)
            _exit(!testsupport::refuseUnnamedFiles() ? 3 : encrypt("z").empty() ? 1 : 0);
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        // The raw wait status is printed: on Linux exit code 3 shows as 768 and 1 as 256.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    struct stat st;
    ASSERT_EQ(0, stat(path("named/mount.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path("named")))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"mount.key"}, names);
}

TEST_F(PlatformTest, UnsafeOrDamagedKeyFileIsRefused)
{
    const std::string keyFile = path("etc/mount.key");
    ASSERT_FALSE(encrypt("x").empty());

    ASSERT_EQ(0, chmod(keyFile.c_str(), 0644));
    EXPECT_TRUE(encrypt("x").empty());
    EXPECT_EQ(0x1100, ZIRKCErrGet());

    // The mode is put right first, so that the length, 31 bytes instead of 32, is the only fault
    // left.
    ASSERT_EQ(0, chmod(keyFile.c_str(), 0600));
    ASSERT_EQ(0, truncate(keyFile.c_str(), 31));
    EXPECT_TRUE(encrypt("x").empty());
    EXPECT_EQ(0x1100, ZIRKCErrGet());

    // symlink() fails on a name that exists, so the damaged file has to go first.
    ASSERT_EQ(0, unlink(keyFile.c_str()));
    ASSERT_EQ(0, symlink(path("elsewhere.key").c_str(), keyFile.c_str()));
    EXPECT_TRUE(encrypt("x").empty());
    // The link pointed at nothing, and no key may have been created through it.
    EXPECT_NE(0, access(path("elsewhere.key").c_str(), F_OK));
}

TEST_F(PlatformTest, SmallBuffersAndBadArgumentsFail)
{
    const std::string plain = longPassword();
    char small[100];
    EXPECT_EQ(0, ZIRKCryptSzEncrypt(plain.c_str(), small, sizeof small));
    EXPECT_EQ(0x0100, ZIRKCErrGet());
    EXPECT_EQ(0, ZIRKCryptSzEncrypt(nullptr, small, sizeof small));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());

    const std::string enc = encrypt(plain);
    ASSERT_FALSE(enc.empty());
    char shortOut[767]; // one byte short of the password and its terminator
    EXPECT_EQ(0, ZIRKCryptSzDecrypt(enc.c_str(), shortOut, sizeof shortOut));
    EXPECT_EQ(0x0100, ZIRKCErrGet());
    // The size given would be enough, which leaves the null pointer as the only fault.
    EXPECT_EQ(0, ZIRKCryptSzDecrypt(enc.c_str(), nullptr, 768));
}
