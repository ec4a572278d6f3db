/* CIFSRecord: a remote CIFS share mounted onto a folder of the appliance. The "source" is
 * the share in UNC form: two separators, the host, a separator, the share. */
#ifndef KOVAMOUNT_CIFSRECORD_H
#define KOVAMOUNT_CIFSRECORD_H

#include <list>
#include <string>
#include "identrecord.h"

class KOVAMOUNT_API CIFSRecord : public IdentRecord {
public:
    CIFSRecord();
    ~CIFSRecord() override;

    /* IdentRecord::init, then the type "cifs". 0 or -1. */
    int init(const Section *stored) override;
    int init() override;
    /* Stores the source and refuses one that is malformed (0x0E00, 0x0100) or points at the
     * appliance itself (0x1000); a refused text stays stored. 0 or -1. */
    int setSource(const char *source) override;
    /* Record::setMountPoint, and refuses a shared folder exported over NFS (0x5500). */
    int setMountPoint(const char *path) override;
    /* Complete, of type cifs, and an administrator's or inside the actor's home folder
     * (0x0300 outside it, 0x1400 the home cannot be resolved). 0 or -1. */
    int isRecordReady() override;
    /* Runs the CIFS mount program: 0 mounted; -3 login refused, 1 status 22, -4 status 6,
     * -1 otherwise. */
    int mount() override;
    /* Forced unmount. 0 or -1. */
    int umount() override;

    /* Appends "-o" and the option list. 0, or -1 when the list is refused (an account or
     * character set holding ",", 0x0D00; a list too long for its buffer, 0x0100). */
    int getOpts(std::list<std::string> &args);
    /* Splits "source" into host and share. 0, or -1 with 0x0E00 or 0x0100. */
    int getIpShare(char *host, int hostSize, char *share, int shareSize) const;
    /* "\\host-or-address\share" into buf. 0 or -1. */
    int getRemoteTarget(char *buf, int size) const;
};

#endif
