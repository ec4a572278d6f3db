// SPDX-License-Identifier: Apache-2.0
/* The kovamount tool's lines in the system log: one per change it made or tried. */
#ifndef KOVAMOUNT_TOOL_JOURNAL_H
#define KOVAMOUNT_TOOL_JOURNAL_H

#include <string>

namespace kovatool {

/* Opens the system log under the tool's identifier; once, at the start. */
void openJournal();
/* One line in the system log (identifier "kovamount") for a change the tool made or tried:
 * the action, the entry, the entry's actor, the account that ran the tool and the result,
 * as key=value pairs. Never carries a password: nothing given here holds one. */
void journal(const std::string &action, const std::string &entry, const std::string &actor,
             const std::string &result);

} // namespace kovatool

#endif
