// SPDX-License-Identifier: Apache-2.0
/* Record: one mount entry as an object, the abstract base of the record kinds.
 *
 * A record owns a private Section holding every attribute of the entry; texts returned by
 * the accessors belong to it. Records are created with new and destroyed through the
 * virtual destructor by whoever made them. Failures return -1 (or the reasons stated) with
 * the error code of the failing step left for ZIRKCErrGet; isRecordReady alone records
 * none (see doMount). A record does not know the Conf it came from: what it changes (its
 * status, its date) reaches the file only when the caller copies it back and saves. One
 * thread at a time.
 *
 * Life of a record: init (new or from a stored section), the setters, doMount or
 * doUmount, then the caller stores it (Conf::addSection) or copies its status back. */
#ifndef KOVAMOUNT_RECORD_H
#define KOVAMOUNT_RECORD_H

#include <string>

#include "kovamount_types.h"
#include "section.h"

class KOVAMOUNT_API Record {
public:
    Record();
    virtual ~Record();
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    /* Copies a stored entry: its name, every attribute, and the cached flag, date, type and
     * status. 0 or -1. */
    virtual int init(const Section *stored);
    /* Starts a new entry: empty name, empty table. 0 or -1. */
    virtual int init();

    /* Stores "source" as given (a kind may refuse some, see CIFSRecord). 0, or -1 with
     * 0x0D00 for a null text. */
    virtual int setSource(const char *source);
    /* Accepts a mount point: on a volume that may hold mounts, in a shared folder that
     * accepts mounts, not below another mount point, with no mount below it (the kernel's
     * table lists no path inside it), and canonical (no ".", ".." or empty component, no
     * symbolic link on the way). 0, or -1 with 0x9A00, 0x1200, 0xBE00, 0x0100, 0x0900 (the
     * mount table cannot be read) or the platform's code; a refused path leaves the record
     * as it was. */
    virtual int setMountPoint(const char *path);
    /* 0 when the record holds what every kind needs to be mounted (a key, "source",
     * "actor", "advance options" and a known type), else -1 with no code recorded: doMount
     * reads the code an earlier refused setter left to tell its reason. */
    virtual int isRecordReady();
    /* The kind's mount: 0 when mounted, else a non-zero reason. */
    virtual int mount() = 0;
    /* The kind's unmount: 0 when unmounted, non-zero on failure. */
    virtual int umount() = 0;
    /* Non-zero when no further mount of this kind may be made now. */
    virtual int isReachLimit() = 0;

    /* The kind as cached by init and setType (MOUNT_TYPE_UNKNOWN until set). */
    _mount_type_ getType() const;
    /* 1 when the cached kind is exactly `type` (no selector meaning), else 0. */
    int isType(_mount_type_ type) const;
    /* The record's own section; never null. */
    const Section *getSection() const;
    /* Never null; empty until the record has a key. */
    const char *getSecName() const;
    /* The "mount point", "source", "actor" and "share edit kovaacl" attributes, each null
     * when absent. */
    const char *getMountPoint() const;
    const char *getSource() const;
    const char *getActor() const;
    const char *getShareACLSetting() const;

    /* Kept for callers of the appliance's older interface: both accept everything and
     * return 0 (the checks live in setMountPoint and setSource). */
    int checkMP();
    int checkSrc();

    /* Store "actor" (the account the mount is made for: its rights, its home folder, its
     * uid= and gid=) and "advance options" (the caller's extra mount options, "" for none;
     * a kind decides which of them an actor who is not an administrator may give). 0, or
     * -1 with 0x0D00 for a null text. */
    int setActor(const char *actor);
    int setAdvanceOpt(const char *options);
    /* "yes" when the argument is exactly 1, otherwise "no". */
    int setUseDefPath(BOOL use);
    /* "yes" when the argument is exactly 1, otherwise "no"; the cached flag becomes true for
     * any non-zero argument. */
    int setAutoMnt(BOOL automatic);
    /* Sets the kind from "iso", "nfs" or "cifs"; any other text sets MOUNT_TYPE_UNKNOWN and
     * returns -1 with 0x0D00. */
    int setType(const char *type);

    /* The share path ("/volume/share") of path; 1, or 0 with 0x0D00, 0xBE00 or 0x0100. */
    static int getSharePath(const char *path, char *buf, unsigned size);
    /* The share name of path; 0, or -1 with 0x0D00, 0xBE00 or 0x0100. */
    static int getShareName(const char *path, char *buf, int size);

    /* Diagnostic text on standard error. */
    void dump() const;

    /* The results of doMount and of isMountPointValid, whose negative result doMount passes
     * on. A kind's own mount() may give others, which doMount passes on as they are (the
     * remote kind's -3 for a refused login, -4 for a server it cannot reach, 1 for a
     * refusal of the mount program). */
    enum MountResult : int {
        kMountDone = 0,
        kMountFailed = -1,
        kMountLimitReached = -2,
        kMountOutsideHome = -3,       /* isRecordReady refused it with 0x0300 */
        kMountHomeUnresolved = -5,    /* isRecordReady refused it with 0x1400 */
        kMountOnHomeFolder = -6,      /* a home folder, or a domain or number folder above one */
        kMountOnProtectedFolder = -7, /* the "Velmora" folder of a home, or below it */
        kMountOnShareRoot = -8,       /* the root folder of a shared folder */
    };

    /* The placement test made before mounting: kMountDone (0) acceptable, kMountFailed (-1)
     * a lookup failed or the stored path is not canonical, kMountOnHomeFolder (-6),
     * kMountOnProtectedFolder (-7), kMountOnShareRoot (-8, not tested when
     * skipShareRootTest). */
    int isMountPointValid(bool skipShareRootTest);
    /* Mounts the record through the common checks and writes the outcome into "status" (and
     * "date" when updateDate is set and the mount was made). 0 when mounted afterwards; a
     * MountResult (-1, -2 for the limit, -3, -5, -6, -7, -8), or the kind's own non-zero
     * mount result. In this order: the entry complete (isRecordReady; its refusal gives -3
     * or -5 by the code it left, else -1), not mounted already (0, nothing runs), the kind's
     * lock and limit (-2), the mount point pinned and checked (empty, isMountPointValid,
     * where the folder really is, the actor's right to it), the kind's mount() on that
     * folder, the kernel's table.
     * The kind's lock (images, remote shares) is held from the limit test through the mount
     * and its check, so simultaneous requests never pass the limit; a lock not had in 30 s
     * counts as the limit reached. The mount point is pinned once (see MountTarget) and
     * every later step uses that folder: missing gives -1 with 0x0900, a link on the way or
     * a path that is not canonical -1 with 0xBE00, a folder that an actor who is not an
     * administrator may not write and search -1 with 0x0D00, a folder that is no longer at
     * the stored path or has a mount below it -1 with 0xBE00. A mount that the kernel's
     * table then does not list at exactly the stored path is undone and gives -1 with
     * 0xBE00. */
    int doMount(bool updateDate, bool skipShareRootTest);
    /* Unmounts and writes "disconnected". 0, or -1 (the kind's unmount failed: nothing else
     * changes; or the status could not be stored). The image and remote kinds unmount only
     * the mount the entry made, through its pinned folder; their failures record 0x1700
     * (busy: the reason names the processes that hold the folder), 0x1800 (refused, not
     * the entry's mount, or still mounted) or 0x0900 (the table cannot be read), and always
     * a non-zero program status with the reason (getProgramReason). */
    int doUmount();
    /* 1 when the kernel's mount table lists the mount point, else 0. */
    int isMounted();
    /* 1 when the mount-point folder holds only hidden entries, else 0 (0x0900 when it cannot
     * be opened; it is opened as doMount pins it, so a link in its place is not followed). */
    int isMountPointEmpty();

    /* What the last program this record ran to mount or unmount (the mount program, the
     * unmount, the remote mount program) gave: its exit status as the platform reports it
     * (0 success; -1 when it could not start or was stopped at its time limit), its output
     * with the password masked, and the cause in plain words for an administrator ("the
     * server has no share x (mount error 2)"), empty when there is none to tell. Status 0
     * and empty texts until a program ran; each run replaces them. The texts belong to the
     * record and live until its next program run or its destruction; never null. */
    int getProgramStatus() const;
    const char *getProgramOutput() const;
    const char *getProgramReason() const;

protected:
    /* Keeps the outcome of a program run for the accessors above. output must already have
     * the password masked (common/program_output); null texts are kept as empty. */
    void setProgramResult(int exitStatus, const char *output, const char *reason);

    /* The folder a kind's mount() hands to its mount program, pinned: a descriptor of the
     * checked mount point, opened without following any symbolic link on the way, so that
     * swapping the folder for a link after the checks cannot move the mount elsewhere.
     *
     * Inside doMount it borrows the descriptor that doMount pinned and checked (doMount
     * closes it); when mount() is called on its own it pins the stored mount point itself
     * with the same rules (a canonical path, no link on the way, and for an actor who is
     * not an administrator a folder the actor may write and search) and closes it at its
     * end. A kind uses it like this, inside mount():
     *
     *     MountTarget target(*this);
     *     if (target.fd() < 0)
     *         return -1;                      // logged, error code recorded
     *     argv: ..., target.path(), ...       // "/proc/self/fd/<n>" as the mount point
     *     ZIRKCExecvOut(prog, argv, env, target.fd(), out, sizeof out);
     *
     * The mount program must not turn the path back into a name (mount(8) needs "-c").
     * Afterwards doMount checks that the kernel's table lists exactly the stored mount
     * point and undoes the mount through the descriptor otherwise. */
    class MountTarget {
    public:
        explicit MountTarget(Record &record);
        ~MountTarget();
        MountTarget(const MountTarget &) = delete;
        MountTarget &operator=(const MountTarget &) = delete;
        /* The pinned folder, or -1 when it could not be pinned: 0x0900 (missing, not a
         * folder), 0xBE00 (a link on the way, not canonical), 0x0D00 (the actor may not
         * write it), each logged. Valid while this object lives. */
        int fd() const { return fd_; }
        /* "/proc/self/fd/<fd>", or "" when fd() is -1. */
        const char *path() const { return path_; }

    private:
        int fd_;
        bool owned_;
        char path_[32];
    };

    /* The entry's attributes; what the file stores. */
    Section section;
    /* Caches of "auto mount", "date", "type" and "status", filled by init(stored) and kept
     * by the setters; doMount and doUmount write the status and date into section too. */
    bool autoMnt;
    long date;
    _mount_type_ type;
    _mount_status_ status;

private:
    /* Pins the stored mount point (see MountTarget): the descriptor, or -1 with the kind of
     * failure in *row: -1 missing (0x0900), -2 not canonical or a link (0xBE00), -3 not
     * writable by the actor (0x0D00). */
    int pinMountPoint(int *row, bool checkActorAccess);

    /* doMount's stages and what they hold (record_mount.cpp). */
    class MountRoad;

    /* The pinned mount point while doMount runs, else -1. */
    int pinnedFd_;

    /* The last program run's outcome (see getProgramStatus). */
    int programStatus_;
    std::string programOutput_;
    std::string programReason_;
};

#endif
