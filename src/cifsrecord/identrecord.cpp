// SPDX-License-Identifier: Apache-2.0
#include "identrecord.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "zirkc_config.h"
#include "zirkc_crypt.h"
#include "zirkc_err.h"
#include "conf/section_keys.h"
#include "base/mount_table.h"

namespace {

// Capacity of the enciphered text: 1024 characters and the terminator.
const int kEncSize = 1025;
// Connections allowed when the platform sets no limit of its own.
const int kDefaultMaxConnection = 256;

} // namespace

IdentRecord::IdentRecord()
{
    memset(plainPasswd, 0, sizeof plainPasswd);
}

IdentRecord::~IdentRecord()
{
    explicit_bzero(plainPasswd, sizeof plainPasswd);
}

int IdentRecord::init(const Section *stored)
{
    if (Record::init(stored) < 0)
        return -1;
    if (decryptPasswd() < 0)
        return -1;
    return 0;
}

int IdentRecord::init()
{
    return Record::init();
}

int IdentRecord::isRecordReady()
{
    if (Record::isRecordReady() < 0)
        return -1;
    if (!section.getAttr(kova::keys::kAccount) || !section.getAttr(kova::keys::kPassword) ||
        !section.getAttr(kova::keys::kCharset))
        return -1; // no code, as the base's test
    return 0;
}

int IdentRecord::isReachLimit()
{
    int limit = ZIRKCMaxConnectionGet();
    if (limit <= 0)
        limit = kDefaultMaxConnection;

    // Every CIFS mount of the system counts, so the kernel's table is read once, whole.
    int count = 0;
    const bool read = kova::forEachMount([&](const kova::MountEntry &entry) {
        if (entry.type == "cifs")
            ++count;
        return true;
    });
    if (!read)
        return 1;
    return count >= limit ? 1 : 0;
}

int IdentRecord::setAccount(const char *account)
{
    // The CIFS program reads "," as the end of the option and "%" as the start of a
    // password: either would let the account text set something else.
    if (!account || strpbrk(account, ",%")) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kAccount, account) < 0 ? -1 : 0;
}

const char *IdentRecord::getAccount() const
{
    return section.getAttr(kova::keys::kAccount);
}

int IdentRecord::setCharset(const char *charset)
{
    if (!charset || strchr(charset, ',')) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kCharset, charset) < 0 ? -1 : 0;
}

const char *IdentRecord::getCharset() const
{
    return section.getAttr(kova::keys::kCharset);
}

int IdentRecord::setPlainPasswd(const char *plain)
{
    if (!plain) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (plain != plainPasswd) {
        // Wipe first, so no tail of a longer earlier password stays behind the terminator.
        explicit_bzero(plainPasswd, sizeof plainPasswd);
        size_t len = strnlen(plain, sizeof plainPasswd - 1);
        memcpy(plainPasswd, plain, len);
        plainPasswd[len] = '\0';
    }
    return encryptPasswd();
}

int IdentRecord::encryptPasswd()
{
    char enc[kEncSize];
    memset(enc, 0, sizeof enc);
    if (ZIRKCryptSzEncrypt(plainPasswd, enc, sizeof enc) == 0)
        return -1;
    enc[sizeof enc - 1] = '\0';
    return section.setAttr(kova::keys::kPassword, enc) < 0 ? -1 : 0;
}

int IdentRecord::setEncPasswd(const char *enc)
{
    if (!enc) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (section.setAttr(kova::keys::kPassword, enc) < 0)
        return -1;
    return decryptPasswd() < 0 ? -1 : 0;
}

int IdentRecord::decryptPasswd()
{
    const char *enc = section.getAttr(kova::keys::kPassword);
    if (!enc) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (ZIRKCryptSzDecrypt(enc, plainPasswd, sizeof plainPasswd) == 0)
        return -1;
    plainPasswd[sizeof plainPasswd - 1] = '\0';
    return 0;
}

const char *IdentRecord::getPlainPasswd() const
{
    return plainPasswd;
}
