// SPDX-License-Identifier: Apache-2.0
/* Section: one named section of the mount configuration, a name and a table of string
 * attributes.
 *
 * A Section owns its attribute table. Texts returned by getAttr and its views belong to the
 * table and stay valid until that key is set again or the section is destroyed. Failures
 * return -1 with the platform's error code (ZIRKCErrGet) left in place; null arguments
 * record 0x0D00 where stated. No operation logs. One thread at a time. */
#ifndef KOVAMOUNT_SECTION_H
#define KOVAMOUNT_SECTION_H

#include <string>
#include "kovamount_types.h"

struct ZIRKCSzHash;

class KOVAMOUNT_API Section {
public:
    Section();
    ~Section();
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    /* Names the section and creates its empty table. 0; -1 for a null name (0x0D00) or when
     * the table cannot be made. Called once. */
    int initSection(const char *name);
    /* Names the section and fills it from section `name` of the sectioned file `path`.
     * 0; -1 for null arguments (0x0D00, nothing changed) or when reading fails. */
    int initSection(const char *path, const char *name);

    const char *getSecName() const;
    /* The attribute table (owned by the section), or null before initSection. */
    ZIRKCSzHash *getDatas() const;

    /* The value of key, or null when absent. */
    const char *getAttr(const char *key) const;
    /* Stores a copy of value under key, replacing an earlier one. 0 or -1. */
    int setAttr(const char *key, const char *value);
    /* The entry's identity: its "mount point" value, or null. */
    const char *getKey() const;

    /* The status of a text ("connected", "disconnected", "fail_reach_limit"; anything else
     * is MOUNT_STATUS_FAIL) and the kind of a type text ("iso", "nfs", "cifs", exactly;
     * anything else is MOUNT_TYPE_UNKNOWN). */
    static _mount_status_ status2mntStatus(std::string text);
    static _mount_type_ type2mntType(std::string text);
    /* The kind and status the "type" and "status" attributes say (absent: unknown, fail). */
    _mount_type_ getType() const;
    _mount_status_ getStatus() const;
    /* Stores the status text ("fail" for any value without one of its own). 0 or -1. */
    int setStatus(_mount_status_ status);
    /* 1 for the remote kinds 1, 2 and 3, else 0. */
    int isRemoteType() const;
    /* 1 when the selector takes this section: 5, the section's own type, or 4 and a remote
     * type; else 0. */
    int isBelongType(_mount_type_ selector) const;
    /* Stores the number under "date" in decimal. 0 or -1. */
    int setDate(long seconds);
    /* Records the current time under "date". 0 or -1. */
    int setTimeStamp();
    /* "date" read as a signed decimal number; -1 when absent (a value, not a failure: no
     * code is recorded). */
    long getDate() const;
    /* 1 when "auto mount" equals "yes" ignoring case, else 0. */
    int isAutoMount() const;
    /* 1 when the kernel's mount table lists the "mount point" value now, else 0. */
    int isMounted() const;
    /* Sets the name and "mount point" to the path less one final "/". -1 for a null path
     * (no error code) or when storing fails. */
    int setMountPoint(const char *path);

    /* Copies every attribute into target, which keeps its name and its other keys. 0 or -1
     * (keys copied before a failure stay copied). */
    int copyTo(Section &target) const;
    /* "[name]" and one "key=value" line per attribute, to standard error. */
    void dump() const;

private:
    // The configuration's loader hands over tables read in one pass over the file.
    friend struct SectionTableHandover;

    std::string name;
    ZIRKCSzHash *datas;
};

#endif
