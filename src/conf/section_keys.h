// SPDX-License-Identifier: Apache-2.0
// The attribute keys of a mount section and of the general section: the one table of keys
// used anywhere in the library. The texts are those of the configuration file.
#ifndef KOVAMOUNT_CONF_SECTION_KEYS_H
#define KOVAMOUNT_CONF_SECTION_KEYS_H

namespace kova {
namespace keys {

// Every mount entry.
constexpr const char kMountPoint[] = "mount point";
constexpr const char kType[] = "type";
constexpr const char kStatus[] = "status";
constexpr const char kDate[] = "date";
constexpr const char kAutoMount[] = "auto mount";
constexpr const char kSource[] = "source";
constexpr const char kActor[] = "actor";
constexpr const char kAdvanceOpt[] = "advance options";
constexpr const char kUseDefPath[] = "use default path";
constexpr const char kShareAcl[] = "share edit kovaacl";

// Remote entries.
constexpr const char kAccount[] = "account";
constexpr const char kPassword[] = "password";
constexpr const char kCharset[] = "charset";

// The general section.
constexpr const char kGeneralSection[] = "general";
constexpr const char kIsoAdminOnly[] = "iso admin only";
constexpr const char kRemoteAdminOnly[] = "remote admin only";

// The one user name the privilege settings take: every user who is no administrator.
constexpr const char kEveryone[] = "everyone";

} // namespace keys
} // namespace kova

#endif
