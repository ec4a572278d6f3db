// SPDX-License-Identifier: Apache-2.0
/* How the kovamount tool ends and tells a failure: its exit statuses, the meaning of a
 * platform error code, and the failure lines on standard error. */
#ifndef KOVAMOUNT_TOOL_ERRORS_H
#define KOVAMOUNT_TOOL_ERRORS_H

#include <string>

namespace kovatool {

/* Exit statuses in the manner of mount(8). */
enum Exit {
    kExitOk = 0,
    kExitUsage = 1,  /* wrong usage, unknown entry, permission refused */
    kExitSystem = 2, /* the configuration or a file cannot be read or written */
    kExitMount = 32, /* a mount or unmount failed, or was refused by the rules */
    kExitSome = 64   /* a bulk operation succeeded for some entries only */
};

/* 0 when every attempt succeeded (or none was made), 32 when none did, 64 otherwise. */
int bulkExit(unsigned attempted, unsigned succeeded);

/* The meaning of a platform error code; "unknown error" for a code without one. */
const char *errorText(int code);
/* "[0x%04X] meaning" of the code, or the empty text for 0. */
std::string errorSuffix(int code);

/* "kovamount: message" on standard error, with the code and its meaning when it is not 0. */
void fail(const std::string &message, int code = 0);
/* "kovamount: what: cause" on standard error, as one statement: the code follows the cause
 * in brackets, with its meaning only when the cause does not say it already (and never with
 * `withMeaning` false: a program's own reason says more than the code's general text); an
 * empty cause is the code's meaning itself. */
void failWith(const std::string &what, const std::string &cause, int code, bool withMeaning = true);
/* "what: cause" as failWith prints it, without the program's name; failureCause is the part
 * after "what: " (empty when there is neither cause nor code). */
std::string failureText(const std::string &what, const std::string &cause, int code,
                        bool withMeaning = true);
std::string failureCause(const std::string &cause, int code, bool withMeaning = true);

} // namespace kovatool

#endif
