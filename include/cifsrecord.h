// SPDX-License-Identifier: Apache-2.0
/* CIFSRecord: a remote CIFS share mounted onto a folder of the appliance. The "source" is
 * the share in UNC form: two separators, the host, a separator, the share. Ownership,
 * threads and failures as for Record, the password as for IdentRecord: the plain text goes
 * to the mount program only in the child's environment. */
#ifndef KOVAMOUNT_CIFSRECORD_H
#define KOVAMOUNT_CIFSRECORD_H

#include <list>
#include <string>
#include "identrecord.h"

class KOVAMOUNT_API CIFSRecord : public IdentRecord {
public:
    CIFSRecord();
    ~CIFSRecord() override;

    /* IdentRecord::init (a stored entry, or a new one), then the type "cifs". 0 or -1. */
    int init(const Section *stored) override;
    int init() override;
    /* Stores the source and refuses one that is malformed (0x0E00, 0x0100), holds a ","
     * (0x0D00: the CIFS program would read the rest as options) or points at the appliance
     * itself (0x1000: loopback, unspecified or an own address in any numeric spelling, or
     * the names localhost, the host name and the host name with ".local", compared as text
     * without case and without one trailing "."); a refused text stays stored. 0 or -1. */
    int setSource(const char *source) override;
    /* Record::setMountPoint, and refuses a shared folder exported over NFS (0x5500). */
    int setMountPoint(const char *path) override;
    /* Complete, of type cifs, and an administrator's; or else inside the actor's home
     * folder (0x0300 outside it, 0x1400 the home cannot be resolved) with only harmless
     * advanced options (0x0D00; see getOpts). 0 or -1. */
    int isRecordReady() override;
    /* Runs the CIFS mount program on the pinned mount point ("/proc/self/fd/<n>", a
     * descriptor of the checked folder kept open in the child), the password in the
     * child's environment alone: 0 mounted; -3 login refused, 1 status 22, -4 status 6,
     * -1 otherwise (also when the folder cannot be pinned or the list is refused, before
     * anything runs). What the program wrote is logged only when it fails, with every copy
     * of the password masked. Every run keeps its status, masked output and cause in plain
     * words for getProgramStatus/Output/Reason; a failed run records a code of its own:
     * 0x1A00 login refused (status 13), 0x1900 server unreachable or not answering (status
     * 6, or the program stopped at its time limit), 0x0F00 the program could not run,
     * 0x1600 any other refusal (the adapter's 22, 32, 33 no such share, 34 share refused,
     * 35 protocol not spoken). */
    int mount() override;
    /* Forced unmount (MNT_FORCE) of the mount at the entry's own folder, through its pinned
     * parent as for images (see ISORecord::umount); nothing mounted there is 0. It runs in a
     * child under the platform setting "remote umount timeout" (15 s by default); a child
     * that has not ended by then is stopped and the mount detached (MNT_DETACH) through the
     * same folder, and the outcome is read from the kernel's table: unmounted or detached 0
     * (getProgramReason tells a detach), else -1 with 0x1700 or 0x1800, logged. */
    int umount() override;

    /* Appends "-o" and the option list. 0, or -1 when the list is refused, leaving `args`
     * as it was: 0x0D00 for an account holding "," or "%", a character set holding ",", or
     * advanced options of an actor who is not an administrator (a failed test counts as
     * none) other than vers=<version such as 3.0>, cache=<strict|none|loose|singleclient|
     * ro>, actimeo=, rsize=, wsize=, bsize=<digits> and ro; 0x0100 for a list too long for
     * its buffer. */
    int getOpts(std::list<std::string> &args);
    /* Splits "source" into host and share. 0, or -1 with 0x0E00, 0x0100 or 0x0D00 (a ","
     * anywhere in the source). */
    int getIpShare(char *host, int hostSize, char *share, int shareSize) const;
    /* "\\host-or-address\share" into buf. 0 or -1. */
    int getRemoteTarget(char *buf, int size) const;
};

#endif
