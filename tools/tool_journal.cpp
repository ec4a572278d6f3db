// SPDX-License-Identifier: Apache-2.0
#include "tool_journal.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "tool_text.h"

namespace kovatool {

namespace {

/* A value of a journal line: as it is when it holds no blank, quote or backslash, else in
 * double quotes with those escaped; control bytes as \xHH in any case. */
std::string journalValue(const std::string &text)
{
    const std::string shownText = printable(text.empty() ? std::string("-") : text);
    if (shownText.find_first_of(" \t\"\\=") == std::string::npos)
        return shownText;
    std::string out = "\"";
    for (char c : shownText) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string invokingAccount()
{
    struct passwd pw, *found = nullptr;
    char buf[4096];
    const uid_t uid = getuid();
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

} // namespace

void openJournal()
{
    openlog("kovamount", LOG_PID, LOG_USER);
}

void journal(const std::string &action, const std::string &entry, const std::string &actor,
             const std::string &result)
{
    const std::string line = "action=" + journalValue(action) + " entry=" + journalValue(entry) +
                             " actor=" + journalValue(actor) +
                             " by=" + journalValue(invokingAccount()) +
                             " result=" + journalValue(result);
    const bool ok = result == "ok" || result.compare(0, 3, "ok ") == 0 ||
                    result.compare(0, 3, "ok:") == 0 || result.compare(0, 3, "ok,") == 0;
    syslog((ok ? LOG_NOTICE : LOG_WARNING), "%s", line.c_str());
}
} // namespace kovatool
