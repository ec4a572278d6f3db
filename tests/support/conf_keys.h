// SPDX-License-Identifier: Apache-2.0
// The keys of a configuration's listed entries, for comparing a whole list in one check.
#ifndef KOVA_TESTS_CONF_KEYS_H
#define KOVA_TESTS_CONF_KEYS_H

#include <string>
#include <vector>

#include "mount_conf.h"

namespace testsupport {

// Every listed entry's key in list order, "(none)" for an entry without one.
inline std::vector<std::string> listedKeys(const Conf &conf)
{
    std::vector<std::string> out;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const char *key = (*it)->getKey();
        out.push_back(key ? key : "(none)");
    }
    return out;
}

} // namespace testsupport

#endif
