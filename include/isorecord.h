// SPDX-License-Identifier: Apache-2.0
/* ISORecord: a disk-image file (UDF or ISO 9660) mounted read-only through a loop device.
 * The "source" attribute is the image's path. Ownership, threads and failures as for
 * Record; a failed mount leaves no loop device, descriptor or child behind.
 *
 * The image limit (isReachLimit) counts in a configuration file of its own: the one given
 * to setConfPath, else the fixed /usr/kova/etc/mount.conf, read under the appliance's
 * configuration lock. A caller that works on another file (a test, the tool's --conf) sets
 * it, or the count reads the appliance's file; the Conf walks that mount and
 * Conf::recordOf set it to the file the Conf was loaded from. */
#ifndef KOVAMOUNT_ISORECORD_H
#define KOVAMOUNT_ISORECORD_H

#include <string>

#include "record.h"

struct loop_info64;

class KOVAMOUNT_API ISORecord : public Record {
public:
    ISORecord();
    ~ISORecord() override;

    /* Record::init (a stored entry, or a new one), then the type "iso". 0 or -1. */
    int init(const Section *stored) override;
    int init() override;
    /* Mounts the image on the mount point: 0 when it mounted, else -1 (logged with what the
     * mount program said; nothing is printed). The image is opened once, by the library,
     * through its folder and without following a link in its last part (with the actor's
     * rights unless the actor is an administrator: an image she may not read, a link or
     * anything but a regular file is refused with 0x0D00, 0x0900 for an administrator's
     * image that cannot be opened). Its volume descriptors tell which formats it holds
     * (ISO 9660: a primary "CD001" descriptor from byte 32768 on; UDF: "NSR02" or "NSR03"
     * in the recognition sequence there); only those are tried, UDF first: a file that
     * holds neither is refused before any loop device is bound (0x1500, logged). The image is
     * bound read-only to a loop device of its own that frees itself when it is unmounted,
     * and "/bin/mount -c -o <options> -t <type> /dev/loopN /proc/self/fd/<n>" is run on the
     * pinned mount point (see Record::MountTarget). Every mount carries nosuid,nodev
     * (getOpts); an administrator lifts one by naming "suid" or "dev" in the advanced
     * options (the only two an image entry takes: any other, or either for an actor who is
     * not an administrator, is refused with 0x0D00), and it is lifted only when the image
     * file is owned by root or the actor and its folder by root or the actor, neither
     * writable by group or others (logged otherwise). A mount program that ran and refused
     * gives 0x1600; one that could not run leaves the platform's code. Either way the
     * program's status, output and the cause in plain words are kept (getProgramReason:
     * "the kernel refused the image as udf: <what mount said>"). */
    int mount() override;
    /* Unmounts the mount at the entry's own folder, through its pinned parent (umount2 of
     * "/proc/self/fd/<n>/<name>" with UMOUNT_NOFOLLOW, never by a path that a link or a
     * mount laid over the parent could redirect), and releases the loop device when it
     * still holds this image (one that freed itself, or that another image took meanwhile,
     * is left alone). 0 (also when nothing is mounted there) or -1, logged, with the
     * reason in getProgramReason: 0x1700 busy (the holding processes named), 0x1800 refused
     * (also: the folder cannot be reached, or its mount seems carried off elsewhere), 0x0900
     * the mount table cannot be read. */
    int umount() override;
    /* 1 when no free loop device is left or 16 images are mounted already; also when the
     * count cannot be taken (the configuration lock is busy, the file cannot be read).
     * Record::doMount calls it under the image-mounts lock. */
    int isReachLimit() override;

    /* The whole mount() for one format alone: pins the mount point, opens and binds the
     * image, runs the mount program once for that format (asked for, so run even when the
     * descriptors do not show it) and lets the loop device go again. The program's exit
     * status (0 mounted; 0x1600 recorded for a refusal), or -1 without running it: a source
     * or mount point that is empty or begins with "-" (0x0D00, logged), does not fit its
     * 4096-byte buffer (0x0100), an image, option or mount point refused as for mount(), a
     * file that is no image (0x1500), no loop device (0x0900). */
    int imageMount(_image_format_ format);
    /* The option line of a format into buf, "-o ro,utf8,uid=U,gid=G[,check=relaxed]
     * ,nosuid,nodev -t <type>" (cleared over size; empty for an unknown format, refused
     * with -1 and 0x0100 when it does not fit). 0 or -1. The line of a mount that lifts
     * nothing: only mount() can judge an image fit for "suid" or "dev". */
    int getOpts(_image_format_ format, char *buf, int size);
    /* The device mounted exactly at mountPoint into buf: 1 found (the first such entry in
     * table order), 0 not found, -1 when the mount table cannot be read (0x0900), when the
     * device name does not fit buf (0x0100; it is never cut) or for null arguments (0x0D00). */
    static int getDev(const char *mountPoint, char *buf, int size);
    /* Reads the loop status of a loop device (LOOP_GET_STATUS64): 1 when read, else 0. */
    int query_loop(const char *device, struct loop_info64 *info);
    /* The number of images mounted now, counted under the configuration lock: the image
     * entries of the configuration file (see setConfPath) whose mount point is mounted, and
     * every other mount point whose source is a loop device this library attached (so a
     * mount not saved yet counts too). -1 when the lock or the file cannot be had. */
    int getCurrTypeCount();
    /* The configuration file that getCurrTypeCount reads: the one the caller loaded
     * (default "/usr/kova/etc/mount.conf"). The text is copied. 0, or -1 for a null or
     * empty path (0x0D00) or one of 4096 bytes or more (0x0100); the old path stays then. */
    int setConfPath(const char *path);

private:
    /* Which of nosuid and nodev a mount leaves out. */
    struct ImageLift {
        bool suid = false;
        bool dev = false;
    };
    /* Reads the advanced options `list` of a mount for actor into *lift: true, or false
     * (logged, 0x0D00) for options an image mount does not take (see mount()). */
    static bool imageOptions(const char *list, const char *actor, const char *mountPoint,
                             ImageLift *lift);
    /* getOpts, leaving out what lift names. */
    int buildOpts(_image_format_ format, char *buf, int size, const ImageLift &lift);
    /* The image opened for the actor, a regular file: the descriptor, or -1 (logged).
     * *trusted tells whether nobody but root and the actor can have changed it (the file
     * and the folder it was opened in). */
    int openImage(const char *source, const char *actor, const char *mountPoint, bool *trusted);
    /* The open image bound to a free loop device named into dev (the image descriptor is
     * closed either way): the device's descriptor, or -1. */
    int attachImage(int image, const char *source, const char *mountPoint, char *dev, int devSize);
    /* One run of the mount program for a format: its exit status, or -1; output in out. */
    int runMount(_image_format_ format, const ImageLift &lift, const char *dev,
                 const MountTarget &target, const char *mountPoint, char *out, int outSize);
    /* mount() over the given formats in order (only those the image holds when onlyPresent):
     * 0 at the first that mounted, else the last status or -1. */
    int mountFormats(const _image_format_ *formats, int count, bool onlyPresent);

    std::string confPath_;
};

#endif
