// SPDX-License-Identifier: Apache-2.0
/* Types shared by every class of libkovamount. */
#ifndef KOVAMOUNT_TYPES_H
#define KOVAMOUNT_TYPES_H

#define KOVAMOUNT_API __attribute__((visibility("default")))

#ifndef BOOL
/* The platform's integer truth type; the setters that take it treat exactly 1 as true. */
typedef int BOOL;
#endif

/* Kind of an entry. 4 and 5 are selectors only: every remote kind, every kind. */
enum _mount_type_ {
    MOUNT_TYPE_UNKNOWN = -1, /* missing or unrecognised "type" */
    MOUNT_TYPE_ISO = 0,      /* "iso": a disk image */
    MOUNT_TYPE_NFS = 1,      /* "nfs" */
    MOUNT_TYPE_CIFS = 2,     /* "cifs" */
    MOUNT_TYPE_REMOTE_OTHER = 3,
    MOUNT_TYPE_ALL_REMOTE = 4,
    MOUNT_TYPE_ALL = 5
};

/* State of an entry. */
enum _mount_status_ {
    MOUNT_STATUS_FAIL = -1,           /* "fail"; also any unrecognised text */
    MOUNT_STATUS_CONNECTED = 0,       /* "connected" */
    MOUNT_STATUS_DISCONNECTED = 1,    /* "disconnected" */
    MOUNT_STATUS_FAIL_REACH_LIMIT = 2 /* "fail_reach_limit" */
};

/* File system of a disk image. */
enum _image_format_ { IMAGE_FORMAT_ISO9660 = 0, IMAGE_FORMAT_UDF = 1 };

/* What a user may mount: each flag is 0 or 1. */
typedef struct _TAG_KOVAMNT_PRIVILEGE {
    unsigned char canMountIso;
    unsigned char canMountRemote;
} KOVAMNT_PRIVILEGE;

#endif
