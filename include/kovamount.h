// SPDX-License-Identifier: Apache-2.0
/* libkovamount: the table of mounted folders of the storage appliance.
 *
 * The library keeps the appliance's mount configuration (a sectioned file, by default
 * /usr/kova/etc/mount.conf: one "general" section of settings and one section per mounted
 * folder) and mounts what it lists: disk images (ISORecord) through loop devices and remote
 * CIFS shares (CIFSRecord). It calls the system only through the appliance's platform
 * library (libkovaplatform).
 *
 * Rules that hold for every class unless its header says otherwise:
 *
 *   Ownership  Whoever creates an object with new deletes it; a Conf owns the sections it
 *              lists and a record owns its section. Texts returned by accessors belong to
 *              the object and stay valid until that attribute is set again or the object
 *              goes. Nothing here is copyable.
 *   Threads    One thread at a time per object; separate objects may be used from separate
 *              threads. Processes are not serialised by the library: a writer of the
 *              configuration file holds a lock of its own around load, change and save.
 *   Results    0 (or a count, or 1/0 for a question) on success, -1 on failure, and for
 *              doMount and the kinds' mount() the documented negative reasons. A failure
 *              leaves the platform's error code for ZIRKCErrGet (0x0D00 bad argument, 0x0100
 *              does not fit, 0x0900 cannot open, 0x0A00 I/O, ...): the code of the platform
 *              call that failed, or the library's own for a refusal of its own. Three kinds
 *              of failure record no code and leave whatever was there: the completeness
 *              tests (isRecordReady; doMount turns the code an earlier failure left into its
 *              result), Section::setMountPoint(nullptr), and a mount program that ran and
 *              failed. A refused unmount records 0x1700 (busy) or 0x1800 (any other
 *              cause). A caller that reports the code of a mount, unmount or placement
 *              therefore clears it (ZIRKCErrSet(0)) before the call.
 *   Logging    Failures worth an administrator's eye go to the system log at LOG_ERR as
 *              "file:line message"; nothing is printed, except by the dump() helpers, which
 *              write to standard error. No password reaches the log.
 *   Files      The configuration file is only ever replaced whole (Conf::dumpToFile); a
 *              failed call leaves no temporary file, descriptor, loop device or child.
 *
 * Calling sequence. Each road below runs inside the caller's writer lock; on any -1 the
 * caller stops, reports ZIRKCErrGet(), and does not save.
 *
 *   Start-up (every listed automatic entry mounted again):
 *
 *       Conf conf;
 *       conf.init(path);                       // a missing file is an empty configuration
 *       conf.mountAll(true, MOUNT_TYPE_ALL);   // drops what is neither automatic nor mounted
 *       conf.dumpToFile(path);                 // the statuses the walk wrote
 *
 *   A new mount:
 *
 *       conf.init(path);
 *       conf.getPrivilege(actor, &p);          // refuse a kind the actor may not mount
 *       ISORecord *rec = new ISORecord;        // or CIFSRecord
 *       rec->init();
 *       rec->setSource(src); rec->setMountPoint(mp); rec->setActor(actor);
 *       rec->setAdvanceOpt(opts); rec->setAutoMnt(1); rec->setUseDefPath(0);
 *       // CIFS: setAccount, setCharset, setPlainPasswd (the plain text lives only in rec)
 *       rec->setConfPath(path);                // images: the file the image limit counts in
 *       ZIRKCErrSet(0);
 *       if (rec->doMount(true, false) != 0)    // the reason; nothing is stored
 *           ...;
 *       conf.addSection(rec);                  // a copy; on failure undo with doUmount
 *       delete rec;                            // before saving: it holds the password
 *       conf.dumpToFile(path);                 // on failure unmount through the stored entry
 *
 *   A privilege change (who may mount images, remote shares):
 *
 *       conf.init(path);
 *       conf.getPrivilege(nullptr, &p);  p.canMountIso = 0;
 *       ZIRKCErrSet(0);
 *       int rc = conf.setPrivilege("everyone", p); // unmounts and drops the entries of
 *                                                  // non-administrators of a tightened kind
 *       conf.dumpToFile(path);                 // also when rc is -1: what was dropped stays
 *                                              // dropped, the unchanged setting stays
 *
 * The other walks (umountAll, remountOne, umountOne, mountUmountOnVolume) follow the same
 * pattern: init, the walk, dumpToFile. */
#ifndef KOVAMOUNT_H
#define KOVAMOUNT_H
#include "kovamount_types.h"
#include "section.h"
#include "record.h"
#include "isorecord.h"
#include "identrecord.h"
#include "cifsrecord.h"
#include "mount_conf.h"
#endif
