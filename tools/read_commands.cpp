// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "conf/section_keys.h"
#include "json_text.h"
#include "tool_conf.h"
#include "tool_errors.h"
#include "tool_text.h"
#include "watch.h"
#include "watch_probe.h"

using json = nlohmann::ordered_json;

namespace kovatool {

namespace {

/* Every text reaches JSON through jsonSafe, so the document is UTF-8 and keeps every byte. */
json jsonText(const char *text)
{
    // An absent attribute becomes null, which keeps it apart from one that is present but empty.
    return text ? json(jsonSafe(text)) : json(nullptr);
}

// The strict handler makes dump() throw on bytes that are not UTF-8, so text from outside must
// have gone through jsonSafe first. With ensure_ascii false, other characters are printed as they
// are, as appendJsonString does too.
void printJson(const json &doc)
{
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::strict) << '\n';
}

// Gives local time, so the result depends on the machine's time zone; in UTC, 0 gives "1970-01-01
// 00:00:00". A value that cannot be converted is returned as plain digits instead of failing.
std::string dateText(long seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char buf[64];
    if (!localtime_r(&t, &parts) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(seconds);
    return buf;
}

/* What the watcher knows of an entry it is bringing back: since when it is down, when the
 * next try is due (seconds since the epoch) and how many tries failed; null and 0 for an
 * entry it does not hold down. */
template <class Sink> void watchFields(Sink &row, const WatchState &watch, const std::string &key)
{
    // The watcher's map is searched with the name keyOf() returns, so callers must pass that and
    // not a printable or escaped form of it.
    auto it = watch.down.find(key);
    if (it == watch.down.end()) {
        row.null("downsince");
        row.null("nexttry");
        row.number("tries", 0);
        return;
    }
    row.number("downsince", static_cast<long long>(it->second.downSince));
    row.number("nexttry", static_cast<long long>(it->second.nextTry));
    row.number("tries", static_cast<long long>(it->second.tries));
}

/* The watcher's words for an entry it holds down, for the text of check. */
std::string watchText(const WatchState &watch, const std::string &key)
{
    auto it = watch.down.find(key);
    if (it == watch.down.end())
        return std::string();
    // ceil moves a fractional due time up to the next whole second, so the text does not name a
    // moment before the try is due. One failure reads "1 failed try", two read "2 failed tries".
    const DownEntry &e = it->second;
    return "; down since " + dateText(static_cast<long>(e.downSince)) + ", " +
           std::to_string(e.tries) + " failed tr" + (e.tries == 1 ? "y" : "ies") + ", next try " +
           dateText(static_cast<long>(std::ceil(e.nextTry)));
}

/* The members of an entry's JSON object, in their order, handed to a sink: a document
 * (DocumentRow) for the commands that print one entry, text (JsonObjectText) for list. */
template <class Sink>
void entryFields(Sink &row, const Section *sec, const MountTable &table, const WatchState &watch)
{
    // The raw key is kept for the lookups in the mount table and the watcher's map; only the copy
    // that is printed goes through jsonSafe.
    const std::string key = keyOf(sec);
    auto text = [&row](const char *name, const char *value) {
        // The string from jsonSafe lives only until this call ends, so a sink must copy the text
        // at once and not keep the pointer. Both sinks do.
        row.text(name, value ? jsonSafe(value).c_str() : nullptr);
    };
    text("mountpoint", key.c_str());
    text("type", sec->getAttr(kova::keys::kType));
    text("source", sec->getAttr(kova::keys::kSource));
    text("actor", sec->getAttr(kova::keys::kActor));
    text("status", sec->getAttr(kova::keys::kStatus));
    row.flag("mounted", table.has(key));
    // Only the value 1 counts as automatic; any other result prints false.
    row.flag("auto", sec->isAutoMount() == 1);
    // Presence is tested on the attribute itself, so that a missing date is printed as null and
    // not as a number.
    if (sec->getAttr(kova::keys::kDate))
        row.number("date", static_cast<long long>(sec->getDate()));
    else
        row.null("date");
    text("options", sec->getAttr(kova::keys::kAdvanceOpt));
    // Three outcomes: "yes" in upper or lower case is true, any other text is false, and a missing
    // attribute is null.
    const char *defPath = sec->getAttr(kova::keys::kUseDefPath);
    if (defPath)
        row.flag("defaultpath", strcasecmp(defPath, "yes") == 0);
    else
        row.null("defaultpath");
    text("account", sec->getAttr(kova::keys::kAccount));
    text("charset", sec->getAttr(kova::keys::kCharset));
    watchFields(row, watch, key);
}

/* A sink of entryFields that builds a JSON document. */
struct DocumentRow {
    // Starts as null and becomes an object at the first assignment. As an ordered_json it keeps
    // the members in call order, which entryFields relies on to give show the same layout as list.
    json row;
    void text(const char *key, const char *value)
    {
        row[key] = value ? json(value) : json(nullptr);
    }
    void flag(const char *key, bool value) { row[key] = value; }
    void number(const char *key, long long value) { row[key] = value; }
    void null(const char *key) { row[key] = nullptr; }
};

json entryJson(const Section *sec, const MountTable &table, const WatchState &watch)
{
    DocumentRow doc;
    entryFields(doc, sec, table, watch);
    return doc.row;
}

/* The columns a terminal shows of a text: a UTF-8 sequence takes one (the cells are valid
 * UTF-8: printable over jsonSafe), so names beyond ASCII keep their columns aligned. */
size_t columnsOf(const std::string &text)
{
    size_t n = 0;
    for (char ch : text)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            ++n;
    return n;
}

/* Rows of text in columns two blanks apart; the last column is not padded. */
void printTable(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width;
    for (const auto &row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], columnsOf(row[i]));
    }
    // One write for the whole table: a flush per line costs a system call per entry.
    std::string text;
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size())
                text += std::string(width[i] - columnsOf(row[i]) + 2, ' ');
        }
        text += '\n';
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

/* One member of an entry, kept as entryFields handed it (a text already through jsonSafe). */
struct Member {
    enum Kind { kText, kFlag, kNumber, kNone } kind = kNone;
    std::string text;
    long long number = 0;
};

/* A sink of entryFields that keeps every member by its name, for output in any order. */
struct MemberRow {
    std::vector<std::pair<std::string, Member>> members;
    void text(const char *key, const char *value)
    {
        Member m;
        if (value) {
            m.kind = Member::kText;
            m.text = value;
        }
        members.emplace_back(key, m);
    }
    void flag(const char *key, bool value)
    {
        Member m;
        m.kind = Member::kFlag;
        m.number = value;
        members.emplace_back(key, m);
    }
    void number(const char *key, long long value)
    {
        Member m;
        m.kind = Member::kNumber;
        m.number = value;
        members.emplace_back(key, m);
    }
    void null(const char *key) { members.emplace_back(key, Member()); }
    const Member &operator[](const std::string &key) const
    {
        static const Member none;
        for (const auto &m : members)
            if (m.first == key)
                return m.second;
        return none;
    }
};

/* The columns of list: the JSON members' names in capitals, in entryFields' order. */
const std::vector<std::string> &columnNames()
{
    static const std::vector<std::string> names = {
        "MOUNTPOINT", "TYPE",        "SOURCE",  "ACTOR",   "STATUS",    "MOUNTED", "AUTO", "DATE",
        "OPTIONS",    "DEFAULTPATH", "ACCOUNT", "CHARSET", "DOWNSINCE", "NEXTTRY", "TRIES"};
    return names;
}
const char *const kDefaultColumns = "MOUNTPOINT,TYPE,STATUS,MOUNTED,AUTO,ACTOR,SOURCE";

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

/* The columns that --output names (a list that begins with "+" adds to the usual ones), as
 * the members' names; false with the failure reported for an empty or unknown name. */
bool parseColumns(const std::string &wanted, std::vector<std::string> &keys)
{
    std::string list = wanted.empty() ? kDefaultColumns : wanted;
    if (list[0] == '+')
        list = std::string(kDefaultColumns) + "," + list.substr(1);
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        const std::string name = list.substr(at, comma == std::string::npos ? comma : comma - at);
        std::string upper = name;
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        bool known = false;
        for (const auto &column : columnNames())
            known = known || column == upper;
        if (!known) {
            std::string all;
            for (const auto &column : columnNames())
                all += (all.empty() ? "" : ",") + column;
            fail((name.empty() ? std::string("an empty column name")
                               : "unknown column " + printable(name)) +
                 " in --output; the columns are " + all);
            return false;
        }
        keys.push_back(lower(upper));
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

/* A cell of the text output. Raw output writes blanks and control characters as \xHH, as
 * findmnt -r does, so that every line splits at its blanks into its columns; the aligned
 * table writes control characters so (printable). The text came through jsonSafe, which
 * wrote bytes that are no UTF-8 and a backslash before "x" so already. */
std::string cellText(const std::string &key, const Member &m, bool raw)
{
    std::string text;
    switch (m.kind) {
    case Member::kNone: return "-";
    case Member::kFlag: return m.number ? "yes" : "no";
    case Member::kNumber:
        if (key == "date" || key == "downsince" || key == "nexttry")
            text = dateText(static_cast<long>(m.number));
        else
            return std::to_string(m.number);
        break;
    case Member::kText: text = m.text; break;
    }
    if (!raw)
        return printable(text);
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

namespace {

/* One selected member of an entry, copied into a JSON row. */
void copyMember(JsonObjectText &row, const std::string &key, const Member &m)
{
    switch (m.kind) {
    case Member::kText: row.text(key.c_str(), m.text.c_str()); break;
    case Member::kFlag: row.flag(key.c_str(), m.number != 0); break;
    case Member::kNumber: row.number(key.c_str(), m.number); break;
    case Member::kNone: row.null(key.c_str()); break;
    }
}

/* list --json: printed as it is made, as printJson prints {"mounts": [...]}, since a
 * document of every entry would cost several times the time and memory of the list
 * itself. Chosen columns (`keys`, when --output named them) keep the order they were named
 * in. */
void printListJson(const Conf &conf, const MountTable &table, const WatchState &watch, bool chosen,
                   const std::vector<std::string> &keys)
{
    std::string out = "{\n  \"mounts\": [";
    bool any = false;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        out += any ? ",\n    " : "\n    ";
        any = true;
        JsonObjectText row(out, 2);
        if (!chosen) {
            entryFields(row, *it, table, watch);
        } else {
            MemberRow all;
            entryFields(all, *it, table, watch);
            for (const auto &key : keys)
                copyMember(row, key, all[key]);
        }
        row.close();
        if (out.size() >= 1 << 16) {
            std::cout << out;
            out.clear();
        }
    }
    out += any ? "\n  ]\n}\n" : "]\n}\n";
    std::cout << out;
}

/* Rows of raw cells, one blank apart. */
void printRaw(const std::vector<std::vector<std::string>> &rows)
{
    std::string text;
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            text += (i ? " " : "") + row[i];
        text += '\n';
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

/* list as text: a header line (unless --noheadings) and a row of cells per entry, in
 * aligned columns or, with --raw, one blank apart. */
void printListText(const Conf &conf, const MountTable &table, const WatchState &watch,
                   const ListArgs &a, const std::vector<std::string> &keys)
{
    std::vector<std::vector<std::string>> rows;
    if (!a.noHeadings) {
        rows.emplace_back();
        for (const auto &key : keys) {
            std::string head = key;
            for (char &c : head)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            rows.back().push_back(head);
        }
    }
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        MemberRow all;
        entryFields(all, *it, table, watch);
        rows.emplace_back();
        for (const auto &key : keys)
            rows.back().push_back(cellText(key, all[key], a.raw));
    }
    if (a.raw)
        printRaw(rows);
    else
        printTable(rows);
}

} // namespace

int cmdList(const Settings &s, const ListArgs &a)
{
    if (s.json && a.raw) {
        fail("list: --raw and --json exclude each other");
        return kExitUsage;
    }
    std::vector<std::string> keys;
    if (!parseColumns(a.columns, keys))
        return kExitUsage;
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return kExitSystem;
    const WatchState watch = watchedDown(s.conf, kDefaultConf);
    if (s.json)
        printListJson(conf, table, watch, !a.columns.empty(), keys);
    else
        printListText(conf, table, watch, a, keys);
    return kExitOk;
}

int cmdShow(const Settings &s, const std::string &mpArg)
{
    const std::string mp = stripSlashes(mpArg);
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return kExitSystem;
    const Section *sec = conf.getSection(mp);
    if (!sec) {
        fail(printable(mp) + " is not listed in " + printable(s.conf));
        return kExitUsage;
    }
    json row = entryJson(sec, table, watchedDown(s.conf, kDefaultConf));
    if (s.json) {
        json doc;
        doc["mounts"] = json::array({row});
        printJson(doc);
        return kExitOk;
    }
    // An empty value leaves the label alone on its line, with no trailing blanks.
    auto line = [](const char *label, const std::string &value) {
        char head[32];
        snprintf(head, sizeof head, "%-14s", label);
        say(value.empty() ? std::string(label) : head + value);
    };
    line("mount point:", printable(mp));
    line("type:", shown(sec->getAttr(kova::keys::kType)));
    line("source:", shown(sec->getAttr(kova::keys::kSource)));
    line("actor:", shown(sec->getAttr(kova::keys::kActor)));
    line("status:", shown(sec->getAttr(kova::keys::kStatus)));
    line("mounted:", table.has(mp) ? "yes" : "no");
    line("auto mount:", sec->isAutoMount() == 1 ? "yes" : "no");
    line("date:", sec->getAttr(kova::keys::kDate)
                      ? dateText(sec->getDate()) + " (" + std::to_string(sec->getDate()) + ")"
                      : std::string("-"));
    line("options:", shown(sec->getAttr(kova::keys::kAdvanceOpt)));
    line("default path:", shown(sec->getAttr(kova::keys::kUseDefPath)));
    if (sec->getAttr(kova::keys::kAccount) || sec->getAttr(kova::keys::kCharset)) {
        line("account:", shown(sec->getAttr(kova::keys::kAccount)));
        line("charset:", shown(sec->getAttr(kova::keys::kCharset)));
        line("password:", sec->getAttr(kova::keys::kPassword) ? "(stored enciphered)" : "-");
    }
    return kExitOk;
}

int cmdPrivilegeGet(const Settings &s, const std::string &user)
{
    Conf conf;
    if (!loadConf(conf, s))
        return kExitSystem;
    KOVAMNT_PRIVILEGE p = {0, 0};
    conf.getPrivilege(user.empty() ? nullptr : user.c_str(), &p);
    const std::string who = user.empty() ? kova::keys::kEveryone : user;
    if (s.json) {
        json row;
        row["user"] = jsonSafe(who);
        row["iso"] = p.canMountIso != 0;
        row["remote"] = p.canMountRemote != 0;
        json doc;
        doc["privileges"] = json::array({row});
        printJson(doc);
        return kExitOk;
    }
    printTable({{"USER", "ISO", "REMOTE"},
                {printable(who), p.canMountIso ? "yes" : "no", p.canMountRemote ? "yes" : "no"}});
    return kExitOk;
}

namespace {

/* What check finds of one entry; the states in the order of their gravity. */
struct Finding {
    enum State { kOk, kDead, kMismatch, kDown, kFailed, kStates } state = kOk;
    bool mounted = false;
    bool agree = true;
    const ProbeResult *probe = nullptr; // null for an entry that was not probed
    std::string reason;                 // empty for an entry that is well
};

/* The word of each state, in JSON and in the text. */
const char *const kStateJson[Finding::kStates] = {"ok", "dead", "mismatch", "down", "failed"};
const char *const kStateText[Finding::kStates] = {"ok", "DEAD", "MISMATCH", "DOWN", "FAILED"};

/* Probes the remote entries the kernel lists, all together under one deadline, as the
 * watcher probes them: a check costs one limit however many shares hang. For each entry
 * its probe, or null when it was not probed (the results live in `probes`). */
std::vector<const ProbeResult *> probeMountedRemotes(const std::vector<const Section *> &entries,
                                                     const MountTable &table, Prober &prober,
                                                     std::vector<ProbeResult> &probes)
{
    std::vector<std::string> probed;
    std::vector<long> probeOf;
    for (const Section *sec : entries) {
        const std::string key = keyOf(sec);
        const bool remote = sec->isBelongType(MOUNT_TYPE_ALL_REMOTE) == 1;
        probeOf.push_back(remote && table.has(key) ? static_cast<long>(probed.size()) : -1);
        if (probeOf.back() >= 0)
            probed.push_back(key);
    }
    probes = prober.probeAll(probed);
    std::vector<const ProbeResult *> of;
    for (const long at : probeOf)
        of.push_back(at >= 0 ? &probes[static_cast<size_t>(at)] : nullptr);
    return of;
}

/* One entry judged: the stored status against the kernel's table, the probe, the watcher's
 * state; one state per entry, the gravest, and the reason for it. */
Finding judge(const Section *sec, const MountTable &table, const ProbeResult *probe,
              const WatchState &watch)
{
    Finding f;
    const std::string key = keyOf(sec);
    f.mounted = table.has(key);
    f.probe = probe;
    const _mount_status_ status = sec->getStatus();
    const bool storedUp = status == MOUNT_STATUS_CONNECTED;
    f.agree = f.mounted == storedUp;
    const bool isDead = probe && probe->verdict == ProbeResult::kDead;
    const bool isDown = watch.down.count(key) != 0;
    // Only a stored failure: an entry stored without a status was never mounted.
    const char *statusText = sec->getAttr(kova::keys::kStatus);
    const bool isFailed = !f.mounted && statusText &&
                          (status == MOUNT_STATUS_FAIL || status == MOUNT_STATUS_FAIL_REACH_LIMIT);
    if (isDead)
        f.state = Finding::kDead;
    else if (!f.agree)
        f.state = Finding::kMismatch;
    else if (isDown)
        f.state = Finding::kDown;
    else if (isFailed)
        f.state = Finding::kFailed;
    if (isDead)
        f.reason = "the probe of the mount: " + probe->text();
    else if (!f.agree && storedUp)
        f.reason = "stored as connected, but the kernel does not list the mount";
    else if (!f.agree)
        f.reason = "the kernel lists a mount, but it is stored as " + shown(statusText);
    else if (isFailed)
        f.reason = "its last mount failed";
    return f;
}

json findingJson(const Section *sec, const Finding &f, const WatchState &watch)
{
    const std::string key = keyOf(sec);
    DocumentRow row;
    row.text("mountpoint", jsonSafe(key).c_str());
    row.row["status"] = jsonText(sec->getAttr(kova::keys::kStatus));
    row.flag("mounted", f.mounted);
    row.flag("agree", f.agree);
    row.text("state", kStateJson[f.state]);
    if (f.probe)
        row.text("probe", f.probe->verdict == ProbeResult::kAlive  ? "alive"
                          : f.probe->verdict == ProbeResult::kDead ? "dead"
                                                                   : "unsure");
    else
        row.null("probe");
    if (f.reason.empty())
        row.null("reason");
    else
        row.text("reason", jsonSafe(f.reason).c_str());
    watchFields(row, watch, key);
    return row.row;
}

std::string findingLine(const Section *sec, const Finding &f, const WatchState &watch)
{
    const std::string key = keyOf(sec);
    char word[16];
    snprintf(word, sizeof word, "%-8s", kStateText[f.state]);
    std::string detail = "stored " + shown(sec->getAttr(kova::keys::kStatus)) + ", " +
                         (f.mounted ? "mounted" : "not mounted");
    if (!f.reason.empty())
        detail += "; " + printable(f.reason);
    else if (f.probe && f.probe->verdict == ProbeResult::kUnsure)
        detail += "; the probe could not tell (" + f.probe->text() + ")";
    return std::string(word) + "  " + printable(key) + "  (" + detail + watchText(watch, key) + ")";
}

/* The failure line of a check that found entries unwell: how many of each state. */
void reportUnwell(const unsigned (&count)[Finding::kStates], unsigned bad, size_t total)
{
    std::string parts;
    auto part = [&parts](unsigned n, const char *what) {
        if (n)
            parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    part(count[Finding::kDead], "dead");
    part(count[Finding::kMismatch], "disagreeing with the kernel's mount table");
    part(count[Finding::kDown], "down, for the watcher to mount again");
    part(count[Finding::kFailed], "failed");
    fail(std::to_string(bad) + " of " + std::to_string(total) + " entr" +
         (total == 1 ? "y is" : "ies are") + " not well: " + parts);
}

} // namespace

int cmdCheck(const Settings &s)
{
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return kExitSystem;
    const WatchState watch = watchedDown(s.conf, kDefaultConf);
    const WatchSettings ws = readWatchSettings();
    std::vector<const Section *> entries;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        entries.push_back(*it);
    Prober prober(ws.probeTimeoutSec * 1000);
    std::vector<ProbeResult> probes;
    const std::vector<const ProbeResult *> probeOf =
        probeMountedRemotes(entries, table, prober, probes);

    json rows = json::array();
    unsigned count[Finding::kStates] = {};
    for (size_t i = 0; i < entries.size(); ++i) {
        const Finding f = judge(entries[i], table, probeOf[i], watch);
        ++count[f.state];
        if (s.json)
            rows.push_back(findingJson(entries[i], f, watch));
        else
            say(findingLine(entries[i], f, watch));
    }
    const unsigned bad = static_cast<unsigned>(entries.size()) - count[Finding::kOk];
    if (s.json) {
        json doc;
        doc["check"] = rows;
        printJson(doc);
    } else if (bad) {
        reportUnwell(count, bad, entries.size());
    }
    return bad ? kExitMount : kExitOk;
}

} // namespace kovatool
