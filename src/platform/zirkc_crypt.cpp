// SPDX-License-Identifier: Apache-2.0
// The password cipher.
//
// Enciphered form: "K1:" followed by the Z85 text (the ZeroMQ base-85 alphabet, which has no
// blank, quote or backslash) of
//
//     nonce (24 random bytes) || XChaCha20-Poly1305 ciphertext and tag || padding
//
// The additional authenticated data is the version tag "K1", so a text cannot be moved to
// another version of the format. Z85 encodes groups of four bytes; the padding makes the
// byte string a multiple of four: p bytes of value p, with p from 1 to 4 (always present,
// so the last byte says how many to drop). A 767-byte password gives
// 24 + 767 + 16 + 1 = 808 bytes, 1010 Z85 characters, 1013 with the tag.
//
// The key: 32 bytes in the key file of the settings, which must be a regular file of
// exactly 32 bytes owned by the calling user and neither readable nor writable by group or
// others. When it is missing it is made from the system's random source and put in place in
// one step (kova::AtomicFile, as the configuration is saved): written to an unnamed file of
// the folder (O_TMPFILE, mode 0600), flushed, and given the key file's name only if no key
// exists yet (linkat refuses a name that exists), so two processes starting at once end up
// with the same key, and a crash or a kill leaves the whole key or none and no temporary
// file. Where the file system has no unnamed files, a new temporary file "<key file>.<pid>"
// (created exclusively, never following a link, mode 0600) is flushed and moved into place
// the same way (renameat2 RENAME_NOREPLACE, or link), and such files of processes that no
// longer exist are removed first. Copies of the key are wiped after use.
#include "zirkc_crypt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/klog.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

constexpr const char *kDefaultKeyFile = "/usr/kova/etc/mount.key";
constexpr const char kTag[] = "K1:";
constexpr size_t kTagLen = sizeof kTag - 1;
constexpr unsigned char kAad[] = {'K', '1'};
constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Wipes a key copy on every path out of a scope.
struct KeyBuf {
    unsigned char bytes[kKeyLen];
    KeyBuf() { sodium_memzero(bytes, sizeof bytes); }
    ~KeyBuf() { sodium_memzero(bytes, sizeof bytes); }
};

bool sodiumReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

void z85Encode(const unsigned char *data, size_t size, std::string &out)
{
    for (size_t i = 0; i < size; i += 4) {
        uint32_t v = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) |
                     (uint32_t(data[i + 2]) << 8) | uint32_t(data[i + 3]);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = kZ85[v % 85];
            v /= 85;
        }
        out.append(group, 5);
    }
}

bool z85Decode(const char *text, size_t len, std::vector<unsigned char> &out)
{
    static int8_t value[256];
    static std::once_flag once;
    std::call_once(once, [] {
        memset(value, -1, sizeof value);
        for (int i = 0; i < 85; ++i)
            value[static_cast<unsigned char>(kZ85[i])] = static_cast<int8_t>(i);
    });
    if (len % 5 != 0)
        return false;
    out.clear();
    out.reserve(len / 5 * 4);
    for (size_t i = 0; i < len; i += 5) {
        uint64_t v = 0;
        for (size_t k = 0; k < 5; ++k) {
            const int8_t d = value[static_cast<unsigned char>(text[i + k])];
            if (d < 0)
                return false;
            v = v * 85 + static_cast<uint64_t>(d);
        }
        if (v > 0xFFFFFFFFu)
            return false;
        out.push_back(static_cast<unsigned char>(v >> 24));
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

bool readKeyFd(int fd, const std::string &path, unsigned char *key)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KLOG("The key file %s is not a regular file", path.c_str());
        return false;
    }
    if (st.st_size != static_cast<off_t>(kKeyLen)) {
        KLOG("The key file %s has %lld bytes instead of %zu", path.c_str(),
             static_cast<long long>(st.st_size), kKeyLen);
        return false;
    }
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        KLOG("The key file %s is open to other users (mode %04o, owner %u); refused", path.c_str(),
             static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
        return false;
    }
    size_t got = 0;
    while (got < kKeyLen) {
        const ssize_t n = read(fd, key + got, kKeyLen - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            KLOG("Cannot read the key file %s", path.c_str());
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Makes a new key file unless one appears meanwhile. true when a key file exists afterwards.
bool createKeyFile(const std::string &path)
{
    const std::string dir = standin::parentDir(path);
    standin::makeDirs(dir, 0755);
    kova::AtomicFile file;
    if (file.prepare(path) != 0 || file.create(0600) != 0) {
        if (file.failedStep() == kova::AtomicFile::kCreateUnnamed)
            KLOG("Cannot create the key file in %s: %m", dir.c_str());
        else
            KLOG("Cannot create the key file %s: %m",
                 (file.tempName().empty() ? path : file.tempName()).c_str());
        return false;
    }
    KeyBuf key;
    randombytes_buf(key.bytes, sizeof key.bytes);
    int err = kova::writeAll(file.fd(), key.bytes, sizeof key.bytes);
    if (err == 0)
        err = file.commitNew();
    // Never replaces a key that another process put in place first: that key is used.
    if (err == EEXIST && file.failedStep() == kova::AtomicFile::kPlace)
        return true;
    if (err != 0) {
        errno = err;
        if (file.failedStep() == kova::AtomicFile::kPlace)
            KLOG("Cannot put the key file %s in place: %m", path.c_str());
        else
            KLOG("Cannot write the key file %s: %m",
                 (file.unnamed() ? path : file.tempName()).c_str());
        return false;
    }
    if (const int folderErr = file.folderFlushError()) {
        errno = folderErr;
        KLOG("Fail to flush the folder %s: %m; the key file %s may not survive a crash",
             file.folder().c_str(), path.c_str());
    }
    return true;
}

// Loads the key, creating the key file on first use. 0 or a negated ZIRKC_ERR_* code.
int loadKey(unsigned char *key)
{
    std::string path;
    const int code = standin::setting("key file", kDefaultKeyFile, path);
    if (code < 0)
        return code;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const kova::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (fd)
            return readKeyFd(fd.get(), path, key) ? 0 : -ZIRKC_ERR_CRYPT;
        if (errno != ENOENT || attempt > 0 || !createKeyFile(path))
            break;
    }
    KLOG("Cannot open the key file %s: %m", path.c_str());
    return -ZIRKC_ERR_CRYPT;
}

/* The checks both directions begin with; false with the error code recorded. */
bool argumentsUsable(const char *in, const char *out, int outSize)
{
    if (!in || !out || outSize <= 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return false;
    }
    if (!sodiumReady()) {
        ZIRKCErrSet(ZIRKC_ERR_CRYPT);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int ZIRKCryptSzEncrypt(const char *plain, char *out, int outSize)
{
    if (!argumentsUsable(plain, out, outSize))
        return 0;
    const size_t plainLen = strlen(plain);
    const size_t raw = kNonceLen + plainLen + kTagBytes;
    const size_t pad = 4 - raw % 4;
    const size_t total = raw + pad;
    const size_t textLen = kTagLen + total / 4 * 5;
    if (textLen + 1 > static_cast<size_t>(outSize)) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return 0;
    }
    KeyBuf key;
    const int code = loadKey(key.bytes);
    if (code < 0) {
        ZIRKCErrSet(-code);
        return 0;
    }
    std::vector<unsigned char> bytes(total);
    randombytes_buf(bytes.data(), kNonceLen);
    unsigned long long cipherLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes.data() + kNonceLen, &cipherLen, reinterpret_cast<const unsigned char *>(plain),
        plainLen, kAad, sizeof kAad, nullptr, bytes.data(), key.bytes);
    memset(bytes.data() + raw, static_cast<int>(pad), pad);
    std::string text(kTag);
    z85Encode(bytes.data(), bytes.size(), text);
    memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

int ZIRKCryptSzDecrypt(const char *enc, char *out, int outSize)
{
    if (!argumentsUsable(enc, out, outSize))
        return 0;
    const size_t encLen = strlen(enc);
    std::vector<unsigned char> bytes;
    if (encLen < kTagLen || memcmp(enc, kTag, kTagLen) != 0 ||
        !z85Decode(enc + kTagLen, encLen - kTagLen, bytes) || bytes.empty()) {
        ZIRKCErrSet(ZIRKC_ERR_CRYPT);
        return 0;
    }
    const size_t pad = bytes.back();
    if (pad < 1 || pad > 4 || pad > bytes.size() || bytes.size() - pad < kNonceLen + kTagBytes) {
        ZIRKCErrSet(ZIRKC_ERR_CRYPT);
        return 0;
    }
    for (size_t i = bytes.size() - pad; i < bytes.size(); ++i) {
        if (bytes[i] != pad) {
            ZIRKCErrSet(ZIRKC_ERR_CRYPT);
            return 0;
        }
    }
    const size_t raw = bytes.size() - pad;
    const size_t plainLen = raw - kNonceLen - kTagBytes;
    if (plainLen + 1 > static_cast<size_t>(outSize)) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return 0;
    }
    KeyBuf key;
    const int code = loadKey(key.bytes);
    if (code < 0) {
        ZIRKCErrSet(-code);
        return 0;
    }
    std::vector<unsigned char> plain(plainLen + 1);
    unsigned long long gotLen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &gotLen, nullptr, bytes.data() + kNonceLen, raw - kNonceLen, kAad,
        sizeof kAad, bytes.data(), key.bytes);
    // A plain text holding NUL cannot be handed back as a C string.
    if (rc != 0 || gotLen != plainLen || memchr(plain.data(), 0, plainLen)) {
        sodium_memzero(plain.data(), plain.size());
        ZIRKCErrSet(ZIRKC_ERR_CRYPT);
        return 0;
    }
    memcpy(out, plain.data(), plainLen);
    out[plainLen] = '\0';
    sodium_memzero(plain.data(), plain.size());
    return 1;
}

} // extern "C"
