// SPDX-License-Identifier: Apache-2.0
/* IdentRecord: the abstract kind of the mounts that log in to a remote server. Adds the
 * account, the character set and the password, kept enciphered in the "password" attribute
 * (and so in the configuration file) and plain only in memory, in a fixed buffer of the
 * record that is wiped when the record goes: delete a record that holds a password as soon
 * as it is no longer needed. The plain text is never logged. Ownership, threads and
 * failures as for Record. */
#ifndef KOVAMOUNT_IDENTRECORD_H
#define KOVAMOUNT_IDENTRECORD_H

#include "record.h"

class KOVAMOUNT_API IdentRecord : public Record {
public:
    /* Capacity of the plain password: 767 characters and the terminator. */
    enum { PLAIN_PASSWD_SIZE = 768 };

    IdentRecord();
    /* Wipes the plain password. */
    ~IdentRecord() override;

    /* Record::init, then deciphers the stored "password". 0, or -1 (0x0D00 when the entry
     * holds no password, else the cipher's code, such as 0x1100). */
    int init(const Section *stored) override;
    /* Record::init: a new entry with no account, password or character set yet. */
    int init() override;
    /* Record::isRecordReady, then "account", "password" and "charset" present. 0 or -1,
     * with no code recorded (as the base's test). */
    int isRecordReady() override;
    /* 1 when the system holds the limit of CIFS mounts already (or the mount table cannot
     * be read), else 0. */
    int isReachLimit() override;

    /* Stores the account name on the server. 0, or -1 with 0x0D00 for a null text or one
     * holding "," or "%" (the CIFS program would read them as separators). */
    int setAccount(const char *account);
    /* The "account" attribute, or null when absent. */
    const char *getAccount() const;
    /* Stores the character set of the remote file names. 0, or -1 with 0x0D00 for a null
     * text or one holding ",". */
    int setCharset(const char *charset);
    /* The "charset" attribute, or null when absent. */
    const char *getCharset() const;

    /* Keeps the first 767 characters of the text and enciphers them into "password". 0, or
     * -1 with 0x0D00 for a null text or the code of encryptPasswd. */
    int setPlainPasswd(const char *plain);
    /* Enciphers the plain password held now into "password". 0, or -1 (0x1100, or the
     * code of storing it); on failure the stored "password" is the old one. */
    int encryptPasswd();
    /* Stores the enciphered text under "password" and deciphers it. 0 or -1. */
    int setEncPasswd(const char *enc);
    /* Deciphers "password" into the plain password. 0, or -1 with 0x0D00 when there is
     * none, else the cipher's code (0x1100 for a changed text or another key's). */
    int decryptPasswd();
    /* Never null. */
    const char *getPlainPasswd() const;

private:
    char plainPasswd[PLAIN_PASSWD_SIZE];
};

#endif
