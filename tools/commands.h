// SPDX-License-Identifier: Apache-2.0
/* The commands of the kovamount tool, one function each; each returns an exit status
 * (tool_errors.h) and reports its failures itself.
 *
 * Reading commands (list, show, privilege get, check) load the configuration without a lock:
 * the library replaces the file in one step, so a reader sees the old or the new file.
 * Writing commands take the tool's own lock ("<conf>.lock") around load, change and save,
 * and save every change with Conf::dumpToFile. */
#ifndef KOVAMOUNT_TOOL_COMMANDS_H
#define KOVAMOUNT_TOOL_COMMANDS_H

#include <string>

#include "kovamount.h"
#include "tool_conf.h"
#include "tool_errors.h"

namespace kovatool {

/* reading commands (read_commands.cpp) */
/* list's own options, as findmnt's: the columns (--output, names as the JSON members' in
 * capitals; "+LIST" adds to the usual ones), no header line, raw cells one blank apart. */
struct ListArgs {
    std::string columns;
    bool noHeadings = false;
    bool raw = false;
};
int cmdList(const Settings &s, const ListArgs &a);
int cmdShow(const Settings &s, const std::string &mpArg);
int cmdPrivilegeGet(const Settings &s, const std::string &user);
int cmdCheck(const Settings &s);

/* writing commands (write_commands.cpp) */
struct AddArgs {
    std::string source;
    std::string mountPoint;
    std::string actor;
    std::string options;
    bool noAuto = false;
    bool noMount = false;
    bool defaultPath = false;
    // remote shares only
    std::string account;
    std::string charset = "utf8";
    bool passwordStdin = false;
    std::string passwordFile;
};

int cmdAddIso(const Settings &s, AddArgs a);
int cmdAddCifs(const Settings &s, const AddArgs &a);
int cmdMount(const Settings &s, const std::string &mpArg);
int cmdUmount(const Settings &s, const std::string &mpArg, bool keep);
int cmdRemount(const Settings &s, const std::string &mpArg);
int cmdPrivilegeSet(const Settings &s, const std::string &iso, const std::string &remote);
/* Mounts a listed entry through a record of its kind (under the writers' lock, inside
 * withWriter) and copies status and date back. The placement checks run again first, as in
 * the library's walks: a hand-edited entry in a place where no mount may go is not mounted.
 * A failure is reported; its reason also goes to *why when given. The mount (or its failure)
 * goes to the journal under `action`. */
int mountListed(Conf &conf, const std::string &key, bool &changed, std::string *why = nullptr,
                const char *action = "mount");

/* bulk commands (bulk_commands.cpp) */
/* The kind a --type name selects; false for an unknown name. */
bool parseSelector(const std::string &text, _mount_type_ &sel);
int cmdBoot(const Settings &s);
int cmdMountAll(const Settings &s, _mount_type_ sel, bool mount);
int cmdVolume(const Settings &s, const std::string &action, const std::string &volumeArg);

} // namespace kovatool

#endif
