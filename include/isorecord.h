/* ISORecord: a disk-image file (UDF or ISO 9660) mounted read-only through a loop device.
 * The "source" attribute is the image's path. */
#ifndef KOVAMOUNT_ISORECORD_H
#define KOVAMOUNT_ISORECORD_H

#include "record.h"

struct loop_info64;

class KOVAMOUNT_API ISORecord : public Record {
public:
    ISORecord();
    ~ISORecord() override;

    /* Record::init, then the type "iso". 0 or -1. */
    int init(const Section *stored) override;
    int init() override;
    /* As UDF, then as ISO 9660: 0 when either mounted, else -1. */
    int mount() override;
    /* Unmounts (forced) and releases the loop device. 0 (also when nothing is mounted
     * there) or -1. */
    int umount() override;
    /* 1 when no free loop device is left or 16 images are mounted already; also when the
     * count cannot be taken (the configuration lock is busy, the file cannot be read). */
    int isReachLimit() override;

    /* Runs the mount program for one format; its exit status (0 mounted). -1 without running
     * it for a source or mount point that is empty or begins with "-" (0x0D00, logged), or
     * that does not fit its 4096-byte buffer (0x0100). */
    int imageMount(_image_format_ format);
    /* The option line of a format into buf (cleared over size; empty for an unknown
     * format, refused with -1 and 0x0100 when it does not fit). 0 or -1. */
    int getOpts(_image_format_ format, char *buf, int size);
    /* The device mounted exactly at mountPoint into buf: 1 found (the first such entry in
     * table order), 0 not found, -1 when the mount table cannot be read (0x0900), when the
     * device name does not fit buf (0x0100; it is never cut) or for null arguments (0x0D00). */
    static int getDev(const char *mountPoint, char *buf, int size);
    /* Reads the loop status of a loop device: 1 when read, else 0. */
    int query_loop(const char *device, struct loop_info64 *info);
    /* The number of image entries of the configuration file that are mounted now, counted
     * under the configuration lock; -1 when the lock or the file cannot be had. */
    int getCurrTypeCount();
};

#endif
