// SPDX-License-Identifier: Apache-2.0
#include "cifs_user.h"

#include <cstring>

namespace kova {

// Builds the user field and takes it apart again: the account bob becomes WORKGROUP\bob, which
// splits into WORKGROUP and bob.
const char kCifsDefaultDomain[] = "WORKGROUP";

std::string cifsUserField(const char *account)
{
    if (strchr(account, '\\') || strchr(account, '@'))
        return account;
    return std::string(kCifsDefaultDomain) + "\\" + account;
}

int splitCifsUser(const std::string &field, std::string &domain, std::string &name)
{
    const size_t slash = field.find('\\');
    if (slash == std::string::npos)
        return 0;
    // A leading backslash leaves no domain, a trailing one no name; both outputs are still
    // untouched here.
    if (slash == 0 || slash + 1 == field.size() || field.find('\\', slash + 1) != std::string::npos)
        return -1;
    domain = field.substr(0, slash);
    name = field.substr(slash + 1);
    return 1;
}

} // namespace kova
