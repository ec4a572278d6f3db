// SPDX-License-Identifier: Apache-2.0
#include "tool_errors.h"

#include <cstdio>

#include "zirkc_err.h"

namespace kovatool {

int bulkExit(unsigned attempted, unsigned succeeded)
{
    if (succeeded >= attempted)
        return kExitOk;
    return succeeded == 0 ? kExitMount : kExitSome;
}

const char *errorText(int code)
{
    switch (code) {
    case ZIRKC_ERR_NONE: return "no error";
    case ZIRKC_ERR_BUFFER_SMALL: return "a text is too long for its buffer";
    case ZIRKC_ERR_NOT_IN_HOME: return "the mount point lies outside the actor's home folder";
    case ZIRKC_ERR_OPEN: return "a file, folder or program cannot be opened, or is missing";
    case ZIRKC_ERR_BAD_ARG: return "bad argument";
    case ZIRKC_ERR_BAD_SOURCE: return "malformed remote source";
    case ZIRKC_ERR_SELF_SOURCE: return "the remote source is this appliance itself";
    case ZIRKC_ERR_NO_MOUNT_SHARE: return "the shared folder does not accept mounts";
    case ZIRKC_ERR_NO_SHARE: return "a needed shared folder or home folder is missing";
    case ZIRKC_ERR_NOT_IMAGE: return "the file is neither an ISO 9660 nor a UDF image";
    case ZIRKC_ERR_MOUNT_FAIL: return "the mount program refused the mount";
    case ZIRKC_ERR_BUSY_MOUNT: return "the folder is busy: a process holds it";
    case ZIRKC_ERR_UMOUNT_FAIL: return "the unmount failed or did not finish";
    case ZIRKC_ERR_NO_USER: return "no such account";
    case ZIRKC_ERR_NFS_EXPORTED: return "the shared folder is exported over NFS";
    case ZIRKC_ERR_VOLUME_DENIED: return "the volume may not hold mounts";
    case ZIRKC_ERR_NOT_IN_SHARE:
        return "the path is not inside a shared folder, is not canonical, or lies below "
               "another mount point";
    case ZIRKC_ERR_NO_MEMORY: return "out of memory";
    case ZIRKC_ERR_DENIED: return "permission denied";
    case ZIRKC_ERR_NOT_FILE: return "the path is not a regular file";
    case ZIRKC_ERR_IO: return "reading or writing a file failed";
    case ZIRKC_ERR_FORMAT: return "a configuration file is malformed";
    case ZIRKC_ERR_BUSY: return "a lock could not be taken in time";
    case ZIRKC_ERR_EXEC: return "a program could not run or did not finish";
    case ZIRKC_ERR_CRYPT: return "enciphering or deciphering failed";
    case ZIRKC_ERR_NOT_FOUND: return "a name or address does not exist";
    case ZIRKC_ERR_UNREACHABLE: return "the server does not answer or cannot be reached";
    case ZIRKC_ERR_LOGIN: return "the server refused the login";
    default: return "unknown error";
    }
}

std::string errorSuffix(int code)
{
    if (code == 0)
        return std::string();
    char head[16];
    snprintf(head, sizeof head, "[0x%04X] ", static_cast<unsigned>(code) & 0xFFFFu);
    return head + std::string(errorText(code));
}

void fail(const std::string &message, int code)
{
    std::string line = "kovamount: " + message;
    std::string suffix = errorSuffix(code);
    if (!suffix.empty())
        line += ": " + suffix;
    fprintf(stderr, "%s\n", line.c_str());
}

std::string failureCause(const std::string &cause, int code, bool withMeaning)
{
    if (cause.empty())
        return errorSuffix(code);
    if (code == 0)
        return cause;
    char head[16];
    snprintf(head, sizeof head, "[0x%04X]", static_cast<unsigned>(code) & 0xFFFFu);
    // One statement: the meaning is left out when the cause says it already.
    if (!withMeaning || cause.find(errorText(code)) != std::string::npos)
        return cause + " " + head;
    return cause + " (" + head + " " + errorText(code) + ")";
}

std::string failureText(const std::string &what, const std::string &cause, int code,
                        bool withMeaning)
{
    const std::string told = failureCause(cause, code, withMeaning);
    return told.empty() ? what : what + ": " + told;
}

void failWith(const std::string &what, const std::string &cause, int code, bool withMeaning)
{
    fprintf(stderr, "kovamount: %s\n", failureText(what, cause, code, withMeaning).c_str());
}
} // namespace kovatool
