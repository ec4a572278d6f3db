// SPDX-License-Identifier: Apache-2.0
/* Conf: the whole mount configuration in memory, the general section and the ordered list
 * of mount sections, with the operations over many entries and the privilege settings.
 *
 * A Conf owns its general section and every listed section. It never writes the file on
 * its own: a caller that changed it calls dumpToFile, which replaces the file in one step
 * or leaves it untouched. Serialising writers between processes is the caller's task.
 * One thread at a time.
 *
 * Entries of a kind no record handles (NFS, an unknown or missing "type"): the walks that
 * mount or unmount by selector (mountAll, umountAll) and the privilege walk drop them from
 * the list (mountAll counts each as a failed attempt); remountOne and umountOne refuse them
 * (0x0D00) and keep them; mountUmountOnVolume skips them. The file keeps them until the
 * next dumpToFile after such a walk. */
#ifndef KOVAMOUNT_MOUNT_CONF_H
#define KOVAMOUNT_MOUNT_CONF_H

#include <list>
#include <string>
#include "kovamount_types.h"
#include "section.h"

class Record;

class KOVAMOUNT_API Conf {
public:
    typedef std::list<Section *>::const_iterator const_iterator;

    Conf();
    ~Conf();
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;

    /* Loads the file and remembers the path for the image records it makes. Only a
     * missing file (nothing at the path) is an empty configuration; a file that cannot be
     * opened or read, a path that is not a regular file (a link to nothing among them) or
     * a malformed file fails with the platform's code (0x0B00 malformed, with file and
     * line logged; 0x0400, 0x0500, 0x0A00, 0x0200). A file replaced while it is read is
     * read again, up to a few times (then -1 with 0x0C00). A name given to two sections is
     * read once, as the later one, at its place. 0, or -1; after -1 the Conf holds nothing
     * (no general section, no entries), so dumpToFile refuses it. Called once on a fresh
     * Conf: a second call appends the file's entries to those listed. */
    int init(const char *path);
    /* Writes the file: the content goes into an unnamed file of the folder (or, where the
     * file system has none, a new file "<path>.<pid>"), is flushed, named "<path>.<pid>"
     * and renamed onto the path, and the folder is flushed. Temporary files of saves by
     * processes that no longer exist are removed first; one of a live process never. A
     * listed section with neither a mount point nor a name is left out. 0 once the rename
     * is done (a failed folder flush after it is only logged: the new file is in place),
     * or -1 with the old file untouched and nothing left behind (0x0D00 null path or no
     * whole configuration: not loaded, or its load failed; 0x0100 path too long; 0x0400,
     * 0x0900, 0x0A00 for a failing file call, logged). The Conf itself never changes, so
     * a failed save may be tried again. */
    int dumpToFile(const char *path) const;

    /* The general value of key, or fallback when absent; null for a null key (0x0D00). */
    const char *getGeneral(const char *key, const char *fallback) const;
    /* 0, or -1 (0x0D00 null arguments or no general section yet). */
    int setGeneral(const char *key, const char *value);

    /* The first listed section with that key (still owned by the Conf), or null. */
    Section *getSection(std::string key) const;
    /* Appends the section; the Conf takes ownership. */
    void addSection(Section *section);
    /* Stores a copy of the record's attributes, replacing a section with the same key; the
     * entry goes to the end of the list. 0 or -1. */
    int addSection(const Record *record);
    /* Deletes the first section with that key; 0, also when there is none. */
    int rmSection(std::string key);
    /* Deletes the section at that position; 0. The position is invalid afterwards. */
    int rmSection(std::list<Section *>::iterator position);
    /* Deletes every section whose type equals the argument exactly; 0. */
    int rmSectionsByType(_mount_type_ type);
    /* Listed sections of exactly that type whose mount point the kernel lists now (one
     * read of the mount table). */
    int typeCount(_mount_type_ type);

    const_iterator getSectionBegin() const;
    const_iterator getSectionEnd() const;
    /* Every listed section to standard error (not the general one). */
    void dump() const;

    /* A new, uninitialised record of the section's kind (ISORecord, CIFSRecord), or null.
     * The caller deletes it. */
    static Record *createRecord(const Section *section);
    /* The record every operation below makes for a listed entry: createRecord, then
     * Record::init(section); an image record counts mounted images in the file given to
     * init. The caller deletes it. Null when no record kind handles the entry (*handled,
     * when given, is then false; 0x0D00) or when init fails (its code). */
    Record *recordOf(const Section *section, bool *handled = nullptr) const;
    /* The placement checks of a new mount point run again on a stored entry before it is
     * mounted: the record's own setMountPoint given its stored mount point (on a volume
     * that may hold mounts, in a shared folder that accepts mounts, not below another
     * mount point, canonical, and what the kind adds: a remote entry refuses a shared
     * folder exported over NFS), which must keep the text as it is stored. Every walk
     * below runs it on each entry it is about to mount (not on one mounted already); an
     * entry that fails is not mounted and its listed status becomes "fail". 0, or -1 with
     * the error code of the failed check (0x0D00 for a null record or no mount point). */
    static int checkPlacement(Record *record);
    /* Mounts every entry the selector takes; at start-up (atBoot) first drops the entries
     * that are neither automatic nor mounted. An entry that fails checkPlacement is a
     * failed attempt. Notifies the administrators once when not every attempt succeeded. 0.
     *
     * The image records of this walk and of remountOne and mountUmountOnVolume count the
     * mounted images in the file given to init (the image limit reads that file). */
    int mountAll(bool atBoot, _mount_type_ selector);
    /* Unmounts every entry the selector takes. 0. */
    int umountAll(_mount_type_ selector);
    /* Unmounts and mounts again the entry with that key (checkPlacement in between). 0 or
     * -1; an entry left unmounted by a failed mount is listed as "fail" (or
     * "fail_reach_limit"). */
    int remountOne(const char *key);
    /* Unmounts the entry with that key and drops it. 0 or -1 (also for an entry of a kind
     * no record handles, which stays listed). */
    int umountOne(const char *key);
    /* Mounts (checkPlacement first) or unmounts every entry on the volume (isOnVolume).
     * 0, or -1 for a null volume. */
    int mountUmountOnVolume(const char *volume, bool mount);
    /* Whether mountUmountOnVolume(volume, ...) works on this entry: a record kind handles
     * it, and the platform places its mount point on exactly that volume (the volume's
     * path text compared byte for byte, so /volume1 never takes /volume10). 1 or 0; -1
     * with 0x0D00 for a null argument. */
    static int isOnVolume(const Section *section, const char *volume);

    /* What the user may mount. 0. */
    int getPrivilege(const char *user, _TAG_KOVAMNT_PRIVILEGE *privilege) const;
    /* For "everyone" only: stores the settings, first unmounting and dropping the entries
     * of non-administrators of a kind that becomes administrator-only. 0 or -1 (0x0D00 for
     * any other user or none, and nothing changes). */
    int setPrivilege(const char *user, _TAG_KOVAMNT_PRIVILEGE privilege);
    /* For "everyone" only: unmounts and drops the entries the selector takes whose actor is
     * not an administrator; an entry of a kind no record handles (NFS) is dropped as it is.
     * 0, or -1 when one of the unmounts failed (that entry stays), or -1 with 0x0D00 for any
     * other actor or none (nothing changes). */
    int umountByActor(_mount_type_ selector, const char *actor);

private:
    std::list<Section *> sections;
    Section *general;
    /* The path given to init: the file the image limit counts in. */
    std::string confPath_;
};

#endif
