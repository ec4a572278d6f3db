// SPDX-License-Identifier: Apache-2.0
/* Outside text made safe for a terminal, and the tool's lines on standard output. */
#ifndef KOVAMOUNT_TOOL_TEXT_H
#define KOVAMOUNT_TOOL_TEXT_H

#include <string>

namespace kovatool {

/* Printable form of outside text for a terminal: bytes below 0x20 and 0x7F are written as
 * \xHH, so a name can neither break a line nor send terminal controls. Backslashes stay as
 * they are: remote sources are written with them. */
std::string printable(const std::string &text);
/* The printable form of an attribute, "-" for a missing one. */
std::string shown(const char *text);

/* Removes the final "/" characters of a path (but keeps "/" itself). */
std::string stripSlashes(std::string path);

/* One line on standard output, flushed. */
void say(const std::string &message);

} // namespace kovatool

#endif
