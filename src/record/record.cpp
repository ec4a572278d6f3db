// SPDX-License-Identifier: Apache-2.0
/* Record: the attributes common to every mount kind, and the outcome of the last program a
 * record ran. Where a mount point may lie is in record_placement.cpp, the guarded road by
 * which a record is mounted and unmounted in record_mount.cpp. */
#include "record.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "conf/section_keys.h"
#include "kova_platform.h"

namespace {

const char *orEmpty(const char *text)
{
    return text ? text : "";
}

} // namespace

Record::Record()
    : autoMnt(false), date(0), type(MOUNT_TYPE_UNKNOWN), status(MOUNT_STATUS_FAIL), pinnedFd_(-1),
      programStatus_(0)
{
}

Record::~Record() = default;

int Record::getProgramStatus() const
{
    return programStatus_;
}

const char *Record::getProgramOutput() const
{
    return programOutput_.c_str();
}

const char *Record::getProgramReason() const
{
    return programReason_.c_str();
}

void Record::setProgramResult(int exitStatus, const char *output, const char *reason)
{
    programStatus_ = exitStatus;
    programOutput_ = output ? output : "";
    programReason_ = reason ? reason : "";
}

int Record::init(const Section *stored)
{
    if (stored == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    if (section.initSection(stored->getSecName()) < 0)
        return -1;
    if (stored->copyTo(section) < 0)
        return -1;
    autoMnt = section.isAutoMount() != 0;
    date = section.getDate();
    type = section.getType();
    status = section.getStatus();
    return 0;
}

int Record::init()
{
    return section.initSection("");
}

_mount_type_ Record::getType() const
{
    return type;
}

int Record::isType(_mount_type_ kind) const
{
    return kind == type ? 1 : 0;
}

const Section *Record::getSection() const
{
    return &section;
}

const char *Record::getSecName() const
{
    return orEmpty(section.getSecName());
}

const char *Record::getMountPoint() const
{
    return section.getAttr(kova::keys::kMountPoint);
}

const char *Record::getSource() const
{
    return section.getAttr(kova::keys::kSource);
}

const char *Record::getActor() const
{
    return section.getAttr(kova::keys::kActor);
}

const char *Record::getShareACLSetting() const
{
    return section.getAttr(kova::keys::kShareAcl);
}

int Record::checkMP()
{
    return 0;
}

int Record::checkSrc()
{
    return 0;
}

// The text setters refuse a null text: the table stores strings, and an absent value is
// told by an absent key, never by a null one.
int Record::setSource(const char *source)
{
    if (source == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kSource, source);
}

int Record::setActor(const char *actor)
{
    if (actor == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kActor, actor);
}

int Record::setAdvanceOpt(const char *options)
{
    if (options == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kAdvanceOpt, options);
}

int Record::setUseDefPath(BOOL use)
{
    return section.setAttr(kova::keys::kUseDefPath, use == 1 ? "yes" : "no");
}

int Record::setAutoMnt(BOOL automatic)
{
    const int rc = section.setAttr(kova::keys::kAutoMount, automatic == 1 ? "yes" : "no");
    autoMnt = automatic != 0;
    return rc;
}

int Record::setType(const char *text)
{
    if (text == nullptr) {
        type = MOUNT_TYPE_UNKNOWN;
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    type = Section::type2mntType(text);
    if (type == MOUNT_TYPE_UNKNOWN) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    return section.setAttr(kova::keys::kType, text) < 0 ? -1 : 0;
}

int Record::isRecordReady()
{
    const char *name = section.getSecName();
    // No code is recorded here: doMount turns the code an earlier failure left into its
    // result, and a refused setter is such a failure.
    if (name == nullptr || name[0] == '\0' || section.getAttr(kova::keys::kSource) == nullptr ||
        section.getAttr(kova::keys::kActor) == nullptr ||
        section.getAttr(kova::keys::kAdvanceOpt) == nullptr || type == MOUNT_TYPE_UNKNOWN)
        return -1;
    return 0;
}

int Record::getSharePath(const char *path, char *buf, unsigned size)
{
    if (path == nullptr || path[0] != '/' || buf == nullptr || size == 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return 0;
    }
    const char *volumeEnd = strchr(path + 1, '/');
    if (volumeEnd == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return 0;
    }
    const char *shareEnd = strchr(volumeEnd + 1, '/');
    const size_t len = shareEnd ? static_cast<size_t>(shareEnd - path) : strlen(path);
    if (len + 1 > size) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return 0;
    }
    memcpy(buf, path, len);
    buf[len] = '\0';
    return 1;
}

int Record::getShareName(const char *path, char *buf, int size)
{
    // The search starts after the first character, which an empty path does not have.
    if (path == nullptr || path[0] == '\0' || buf == nullptr || size < 0) {
        ZIRKCErrSet(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const char *volumeEnd = strchr(path + 1, '/');
    if (volumeEnd == nullptr) {
        ZIRKCErrSet(ZIRKC_ERR_NOT_IN_SHARE);
        return -1;
    }
    const char *name = volumeEnd + 1;
    const char *nameEnd = strchr(name, '/');
    const size_t len = nameEnd ? static_cast<size_t>(nameEnd - name) : strlen(name);
    if (static_cast<size_t>(size) <= len) {
        ZIRKCErrSet(ZIRKC_ERR_BUFFER_SMALL);
        return -1;
    }
    memcpy(buf, name, len);
    buf[len] = '\0';
    return 0;
}

void Record::dump() const
{
    fprintf(stderr, "dump record\n");
    fflush(stderr);
    fprintf(stderr, "sec name:   %s\n", getSecName());
    fflush(stderr);
    fprintf(stderr, "mnt date:   %ld\n", date);
    fflush(stderr);
    fprintf(stderr, "auto mnt:   %s\n", autoMnt ? "true" : "false");
    fflush(stderr);
    fprintf(stderr, "mnt type:   %d\n", static_cast<int>(type));
    fflush(stderr);
    fprintf(stderr, "mnt status: %d\n", static_cast<int>(status));
    fflush(stderr);
    section.dump();
}
