/* kovamount: the administrator's command-line tool over libkovamount.
 *
 * Reading commands (list, show, privilege get, check) load the configuration without a lock:
 * the library replaces the file in one step, so a reader sees the old or the new file.
 * Writing commands take the tool's own lock ("<conf>.lock") around load, change and save,
 * and save every change with Conf::dumpToFile. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "kovamount.h"
#include "tool_support.h"
#include "zirkc_err.h"

using json = nlohmann::ordered_json;
using namespace kovatool;

namespace {

const char *const DEFAULT_CONF = "/usr/kova/etc/mount.conf";
const int LOCK_TIMEOUT_SEC = 60;

struct Settings {
    std::string conf = DEFAULT_CONF;
    bool json = false;
};

void fail(const std::string &message, int code = 0)
{
    std::string line = "kovamount: " + message;
    std::string suffix = errorSuffix(code);
    if (!suffix.empty())
        line += ": " + suffix;
    fprintf(stderr, "%s\n", line.c_str());
}

void say(const std::string &message)
{
    fprintf(stdout, "%s\n", message.c_str());
    fflush(stdout);
}

std::string shown(const char *text)
{
    return text ? printable(text) : std::string("-");
}

json jsonText(const char *text)
{
    return text ? json(text) : json(nullptr);
}

void printJson(const json &doc)
{
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

bool loadConf(Conf &conf, const Settings &s)
{
    ZIRKCErrSet(0);
    if (conf.init(s.conf.c_str()) < 0) {
        fail("cannot load " + printable(s.conf), ZIRKCErrGet());
        return false;
    }
    return true;
}

bool saveConf(const Conf &conf, const Settings &s)
{
    ZIRKCErrSet(0);
    if (conf.dumpToFile(s.conf.c_str()) < 0) {
        fail("cannot save " + printable(s.conf), ZIRKCErrGet());
        return false;
    }
    return true;
}

/* Runs a change under the writers' lock: load, change, and save when `changed` was set.
 * A change may make records of remote entries, which hold the deciphered password: the
 * process stays undumpable until they are gone. */
int withWriter(const Settings &s, const std::function<int(Conf &, bool &)> &change)
{
    Undumpable guard;
    if (!guard.held()) {
        fail(guard.error());
        return EXIT_SYSTEM;
    }
    WriterLock lock;
    std::string error;
    if (!lock.acquire(s.conf, LOCK_TIMEOUT_SEC, error)) {
        fail(error);
        return EXIT_SYSTEM;
    }
    Conf conf;
    if (!loadConf(conf, s))
        return EXIT_SYSTEM;
    bool changed = false;
    int rc = change(conf, changed);
    if (changed && !saveConf(conf, s))
        return EXIT_SYSTEM;
    return rc;
}

bool mountTable(MountTable &table)
{
    if (!table.load()) {
        fail("cannot read the kernel's mount table /proc/mounts");
        return false;
    }
    return true;
}

std::string dateText(long seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char buf[64];
    if (!localtime_r(&t, &parts) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(seconds);
    return buf;
}

std::string keyOf(const Section *sec)
{
    const char *key = sec->getKey();
    return key ? key : sec->getSecName();
}

json entryJson(const Section *sec, const MountTable &table)
{
    const std::string key = keyOf(sec);
    json row;
    row["mountpoint"] = key;
    row["type"] = jsonText(sec->getAttr("type"));
    row["source"] = jsonText(sec->getAttr("source"));
    row["actor"] = jsonText(sec->getAttr("actor"));
    row["status"] = jsonText(sec->getAttr("status"));
    row["mounted"] = table.has(key);
    row["auto"] = sec->isAutoMount() == 1;
    row["date"] = sec->getAttr("date") ? json(static_cast<long long>(sec->getDate())) : json(nullptr);
    row["options"] = jsonText(sec->getAttr("advance options"));
    const char *defPath = sec->getAttr("use default path");
    row["defaultpath"] = defPath ? json(strcasecmp(defPath, "yes") == 0) : json(nullptr);
    row["account"] = jsonText(sec->getAttr("account"));
    row["charset"] = jsonText(sec->getAttr("charset"));
    return row;
}

/* The text a failed Record::doMount result stands for. */
std::string mountReason(int result, int code)
{
    switch (result) {
    case -2: return "the limit of mounts of this kind is reached";
    case -3:
        return code == ZIRKC_ERR_NOT_IN_HOME
                   ? "the mount point lies outside the actor's home folder"
                   : "the server refused the login";
    case -4: return "the server or the share cannot be reached";
    case -5: return "the actor's home folder cannot be resolved";
    case -6: return "the mount point is a home folder, or a folder above one";
    case -7: return "the mount point is the Velmora folder of a home, or lies below it";
    case -8: return "the mount point is the root folder of a shared folder";
    case 1: return "the mount program refused the options or the share";
    default: return "the mount failed";
    }
}

void reportMountFailure(const std::string &mp, Record &rec, int result)
{
    int code = ZIRKCErrGet();
    std::string reason = mountReason(result, code);
    // A plain failure is often a folder that holds files or does not exist; say so.
    if (result == -1 && rec.isMountPointEmpty() == 0)
        reason = "the mount failed (the mount point is missing or not empty)";
    fail("cannot mount " + printable(mp) + ": " + reason, code);
}

/* Copies what a mount or unmount of a record wrote back into the listed section. */
bool copyOutcome(const Record &rec, Section *listed)
{
    if (listed->setStatus(rec.getSection()->getStatus()) < 0)
        return false;
    const char *date = rec.getSection()->getAttr("date");
    if (date && listed->setAttr("date", date) < 0)
        return false;
    return true;
}

/* An image record counts the mounted images in the configuration the tool works on. */
int countsImagesIn(ISORecord &rec, const Settings &s)
{
    ZIRKCErrSet(0);
    if (rec.setConfPath(s.conf.c_str()) < 0) {
        fail("cannot use the configuration " + printable(s.conf), ZIRKCErrGet());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

std::string realImagePath(const std::string &image, int &error)
{
    char *real = realpath(image.c_str(), nullptr);
    if (!real) {
        error = errno;
        return std::string();
    }
    std::string out = real;
    free(real);
    return out;
}

/* Rows of text in columns two blanks apart; the last column is not padded. */
void printTable(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width;
    for (const auto &row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        say(line);
    }
}

/* ---- reading commands ---- */

int cmdList(const Settings &s)
{
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return EXIT_SYSTEM;
    if (s.json) {
        json rows = json::array();
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            rows.push_back(entryJson(*it, table));
        json doc;
        doc["mounts"] = rows;
        printJson(doc);
        return EXIT_OK;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"MOUNTPOINT", "TYPE", "STATUS", "MOUNTED", "AUTO", "ACTOR", "SOURCE"});
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section *sec = *it;
        rows.push_back({printable(keyOf(sec)), shown(sec->getAttr("type")),
                        shown(sec->getAttr("status")), table.has(keyOf(sec)) ? "yes" : "no",
                        sec->isAutoMount() == 1 ? "yes" : "no", shown(sec->getAttr("actor")),
                        shown(sec->getAttr("source"))});
    }
    printTable(rows);
    return EXIT_OK;
}

int cmdShow(const Settings &s, const std::string &mpArg)
{
    const std::string mp = stripSlashes(mpArg);
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return EXIT_SYSTEM;
    const Section *sec = conf.getSection(mp);
    if (!sec) {
        fail(printable(mp) + " is not listed in " + printable(s.conf));
        return EXIT_USAGE;
    }
    json row = entryJson(sec, table);
    if (s.json) {
        json doc;
        doc["mounts"] = json::array({row});
        printJson(doc);
        return EXIT_OK;
    }
    auto line = [](const char *label, const std::string &value) {
        char head[32];
        snprintf(head, sizeof head, "%-14s", label);
        say(head + value);
    };
    line("mount point:", printable(mp));
    line("type:", shown(sec->getAttr("type")));
    line("source:", shown(sec->getAttr("source")));
    line("actor:", shown(sec->getAttr("actor")));
    line("status:", shown(sec->getAttr("status")));
    line("mounted:", table.has(mp) ? "yes" : "no");
    line("auto mount:", sec->isAutoMount() == 1 ? "yes" : "no");
    line("date:", sec->getAttr("date") ? dateText(sec->getDate()) + " (" +
                                             std::to_string(sec->getDate()) + ")"
                                       : std::string("-"));
    line("options:", shown(sec->getAttr("advance options")));
    line("default path:", shown(sec->getAttr("use default path")));
    if (sec->getAttr("account") || sec->getAttr("charset")) {
        line("account:", shown(sec->getAttr("account")));
        line("charset:", shown(sec->getAttr("charset")));
        line("password:", sec->getAttr("password") ? "(stored enciphered)" : "-");
    }
    return EXIT_OK;
}

int cmdPrivilegeGet(const Settings &s, const std::string &user)
{
    Conf conf;
    if (!loadConf(conf, s))
        return EXIT_SYSTEM;
    KOVAMNT_PRIVILEGE p = {0, 0};
    conf.getPrivilege(user.empty() ? nullptr : user.c_str(), &p);
    const std::string who = user.empty() ? "everyone" : user;
    if (s.json) {
        json row;
        row["user"] = who;
        row["iso"] = p.canMountIso != 0;
        row["remote"] = p.canMountRemote != 0;
        json doc;
        doc["privileges"] = json::array({row});
        printJson(doc);
        return EXIT_OK;
    }
    printTable({{"USER", "ISO", "REMOTE"},
                {printable(who), p.canMountIso ? "yes" : "no", p.canMountRemote ? "yes" : "no"}});
    return EXIT_OK;
}

int cmdCheck(const Settings &s)
{
    Conf conf;
    MountTable table;
    if (!loadConf(conf, s) || !mountTable(table))
        return EXIT_SYSTEM;
    json rows = json::array();
    unsigned disagree = 0;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section *sec = *it;
        const std::string key = keyOf(sec);
        const bool mounted = table.has(key);
        const bool storedUp = sec->getStatus() == MOUNT_STATUS_CONNECTED;
        const bool agree = mounted == storedUp;
        if (!agree)
            ++disagree;
        if (s.json) {
            json row;
            row["mountpoint"] = key;
            row["status"] = jsonText(sec->getAttr("status"));
            row["mounted"] = mounted;
            row["agree"] = agree;
            rows.push_back(row);
        } else {
            std::string what = agree ? "ok      " : "MISMATCH";
            std::string detail = "stored " + shown(sec->getAttr("status")) + ", " +
                                 (mounted ? "mounted" : "not mounted");
            say(what + "  " + printable(key) + "  (" + detail + ")");
        }
    }
    if (s.json) {
        json doc;
        doc["check"] = rows;
        printJson(doc);
    } else if (disagree) {
        fail(std::to_string(disagree) + " entr" + (disagree == 1 ? "y disagrees" : "ies disagree") +
             " with the kernel's mount table");
    }
    return disagree ? EXIT_MOUNT : EXIT_OK;
}

/* ---- writing commands ---- */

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

/* The common steps of adding an entry: refusals, the record's attributes, the mount and the
 * store. `kindSetup` sets what the kind adds; it returns an exit status (EXIT_OK to go on).
 * The record is destroyed as soon as its entry is stored (before the save): a remote
 * record holds the plain password, which must not outlive the mount. */
int addEntry(const Settings &s, const AddArgs &a, std::unique_ptr<Record> owned, bool remote,
             const std::function<int(Record &)> &kindSetup)
{
    return withWriter(s, [&](Conf &conf, bool &changed) {
        Record &rec = *owned;
        const std::string key = stripSlashes(a.mountPoint);
        if (conf.getSection(key)) {
            fail(printable(key) + " is listed already; unmount it first");
            return static_cast<int>(EXIT_USAGE);
        }
        // The library leaves the privilege settings to its callers: the tool refuses an
        // entry for an actor who may not mount this kind.
        KOVAMNT_PRIVILEGE p = {0, 0};
        conf.getPrivilege(a.actor.c_str(), &p);
        if (!(remote ? p.canMountRemote : p.canMountIso)) {
            fail(printable(a.actor) + " may not mount " +
                 (remote ? "remote shares" : "disk images") + ": only administrators may");
            return static_cast<int>(EXIT_USAGE);
        }

        ZIRKCErrSet(0);
        if (rec.init() < 0) {
            fail("cannot make a new entry", ZIRKCErrGet());
            return static_cast<int>(EXIT_SYSTEM);
        }
        ZIRKCErrSet(0);
        if (rec.setSource(a.source.c_str()) < 0) {
            fail("refused source " + printable(a.source), ZIRKCErrGet());
            return static_cast<int>(EXIT_MOUNT);
        }
        ZIRKCErrSet(0);
        if (rec.setMountPoint(a.mountPoint.c_str()) < 0) {
            fail("refused mount point " + printable(a.mountPoint), ZIRKCErrGet());
            return static_cast<int>(EXIT_MOUNT);
        }
        ZIRKCErrSet(0);
        if (rec.setActor(a.actor.c_str()) < 0 || rec.setAdvanceOpt(a.options.c_str()) < 0 ||
            rec.setAutoMnt(a.noAuto ? 0 : 1) < 0 || rec.setUseDefPath(a.defaultPath ? 1 : 0) < 0) {
            fail("cannot set the entry's attributes", ZIRKCErrGet());
            return static_cast<int>(EXIT_SYSTEM);
        }
        int rc = kindSetup(rec);
        if (rc != EXIT_OK)
            return rc;

        bool mounted = false;
        if (!a.noMount) {
            ZIRKCErrSet(0);
            int result = rec.doMount(true, false);
            if (result != 0) {
                // A failed mount is not stored: the command leaves nothing behind.
                reportMountFailure(key, rec, result);
                return static_cast<int>(EXIT_MOUNT);
            }
            mounted = true;
        }
        // Stored and saved here, so that a mount whose entry cannot be kept is undone.
        ZIRKCErrSet(0);
        if (conf.addSection(&rec) < 0) {
            fail("cannot store the entry", ZIRKCErrGet());
            if (mounted)
                rec.doUmount();
            return static_cast<int>(EXIT_SYSTEM);
        }
        owned.reset();
        if (!saveConf(conf, s)) {
            // Undone through the stored entry (the unmount needs no password).
            if (mounted)
                conf.umountOne(key.c_str());
            return static_cast<int>(EXIT_SYSTEM);
        }
        changed = false;
        say(std::string(mounted ? "mounted " : "added (not mounted) ") + printable(key));
        return static_cast<int>(EXIT_OK);
    });
}

int cmdAddIso(const Settings &s, AddArgs a)
{
    int error = 0;
    std::string real = realImagePath(a.source, error);
    if (real.empty()) {
        fail("image " + printable(a.source) + ": " + strerror(error));
        return EXIT_MOUNT;
    }
    a.source = real;
    return addEntry(s, a, std::make_unique<ISORecord>(), false, [&s](Record &rec) {
        return countsImagesIn(static_cast<ISORecord &>(rec), s);
    });
}

int cmdAddCifs(const Settings &s, const AddArgs &a)
{
    // No core dump or same-user debugger may read the password from the moment it is read
    // until every copy is wiped (the read buffer below, the record's plain copy when the
    // record goes).
    Undumpable guard;
    if (!guard.held()) {
        fail(guard.error());
        return EXIT_SYSTEM;
    }
    // The password is read before the lock is taken: waiting for a person or a pipe must
    // not stop other writers.
    Secret secret;
    std::string error;
    bool ok = a.passwordStdin ? secret.readLine(0, true, error) : secret.readFile(a.passwordFile, error);
    if (!ok) {
        fail(error);
        return secret.systemFault() ? EXIT_SYSTEM : EXIT_USAGE;
    }
    return addEntry(s, a, std::make_unique<CIFSRecord>(), true, [&](Record &base) {
        CIFSRecord &rec = static_cast<CIFSRecord &>(base);
        ZIRKCErrSet(0);
        if (rec.setAccount(a.account.c_str()) < 0 || rec.setCharset(a.charset.c_str()) < 0) {
            fail("cannot set the account or character set", ZIRKCErrGet());
            return static_cast<int>(EXIT_SYSTEM);
        }
        ZIRKCErrSet(0);
        const int stored = rec.setPlainPasswd(secret.text());
        secret.wipe(); // the record holds the one copy now
        if (stored < 0) {
            fail("cannot encipher the password", ZIRKCErrGet());
            return static_cast<int>(EXIT_SYSTEM);
        }
        return static_cast<int>(EXIT_OK);
    });
}

/* The listed entry and a record of its kind initialised from it; exit status on failure. */
int recordFor(const Settings &s, Conf &conf, const std::string &key, Section *&listed,
              std::unique_ptr<Record> &rec)
{
    listed = conf.getSection(key);
    if (!listed) {
        fail(printable(key) + " is not listed");
        return EXIT_USAGE;
    }
    rec.reset(Conf::createRecord(listed));
    if (!rec) {
        fail(printable(key) + " is of a kind that cannot be mounted here (type " +
             shown(listed->getAttr("type")) + ")");
        return EXIT_MOUNT;
    }
    ZIRKCErrSet(0);
    if (rec->init(listed) < 0) {
        fail("cannot load the entry " + printable(key), ZIRKCErrGet());
        return EXIT_SYSTEM;
    }
    if (ISORecord *image = dynamic_cast<ISORecord *>(rec.get()))
        return countsImagesIn(*image, s);
    return EXIT_OK;
}

/* Mounts a listed entry through a record of its kind and copies status and date back. The
 * placement checks run again first, as in the library's walks: a hand-edited entry in a
 * place where no mount may go is not mounted. */
int mountListed(const Settings &s, Conf &conf, const std::string &key, bool &changed)
{
    Section *listed = nullptr;
    std::unique_ptr<Record> rec;
    int rc = recordFor(s, conf, key, listed, rec);
    if (rc != EXIT_OK)
        return rc;
    const bool already = rec->isMounted() == 1;
    ZIRKCErrSet(0);
    if (!already && Conf::checkPlacement(rec.get()) < 0) {
        const int code = ZIRKCErrGet();
        changed = listed->setStatus(MOUNT_STATUS_FAIL) == 0;
        fail("cannot mount " + printable(key) + ": its mount point is no place for a mount",
             code);
        return EXIT_MOUNT;
    }
    ZIRKCErrSet(0);
    int result = rec->doMount(true, false);
    changed = true;
    if (!copyOutcome(*rec, listed)) {
        fail("cannot record the outcome", ZIRKCErrGet());
        return EXIT_SYSTEM;
    }
    if (result != 0) {
        reportMountFailure(key, *rec, result);
        return EXIT_MOUNT;
    }
    say((already ? "already mounted " : "mounted ") + printable(key));
    return EXIT_OK;
}

int cmdMount(const Settings &s, const std::string &mpArg)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s, [&](Conf &conf, bool &changed) { return mountListed(s, conf, key, changed); });
}

int cmdUmount(const Settings &s, const std::string &mpArg, bool keep)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s, [&](Conf &conf, bool &changed) {
        if (!keep) {
            if (!conf.getSection(key)) {
                fail(printable(key) + " is not listed");
                return static_cast<int>(EXIT_USAGE);
            }
            MountTable table;
            if (!mountTable(table))
                return static_cast<int>(EXIT_SYSTEM);
            if (!table.has(key)) {
                // Nothing to unmount: the entry is simply dropped (also one of a kind that no
                // record handles, such as NFS, which the library cannot unmount).
                conf.rmSection(key);
                changed = true;
                say("removed " + printable(key) + " (it was not mounted)");
                return static_cast<int>(EXIT_OK);
            }
            ZIRKCErrSet(0);
            if (conf.umountOne(key.c_str()) < 0) {
                fail("cannot unmount " + printable(key) + "; the entry stays", ZIRKCErrGet());
                return static_cast<int>(EXIT_MOUNT);
            }
            changed = true;
            say("unmounted and removed " + printable(key));
            return static_cast<int>(EXIT_OK);
        }
        Section *listed = nullptr;
        std::unique_ptr<Record> rec;
        int rc = recordFor(s, conf, key, listed, rec);
        if (rc != EXIT_OK)
            return rc;
        ZIRKCErrSet(0);
        if (rec->doUmount() < 0) {
            fail("cannot unmount " + printable(key), ZIRKCErrGet());
            return static_cast<int>(EXIT_MOUNT);
        }
        changed = true;
        if (!copyOutcome(*rec, listed)) {
            fail("cannot record the outcome", ZIRKCErrGet());
            return static_cast<int>(EXIT_SYSTEM);
        }
        say("unmounted " + printable(key) + " (entry kept)");
        return static_cast<int>(EXIT_OK);
    });
}

int cmdRemount(const Settings &s, const std::string &mpArg)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s, [&](Conf &conf, bool &changed) {
        if (!conf.getSection(key)) {
            fail(printable(key) + " is not listed");
            return static_cast<int>(EXIT_USAGE);
        }
        MountTable table;
        if (!mountTable(table))
            return static_cast<int>(EXIT_SYSTEM);
        if (!table.has(key)) {
            // Nothing to unmount first: remounting is mounting, and the mount time is
            // recorded as for the mount command.
            return mountListed(s, conf, key, changed);
        }
        ZIRKCErrSet(0);
        int result = conf.remountOne(key.c_str());
        changed = true;
        if (result < 0) {
            fail("cannot remount " + printable(key), ZIRKCErrGet());
            return static_cast<int>(EXIT_MOUNT);
        }
        say("remounted " + printable(key));
        return static_cast<int>(EXIT_OK);
    });
}

bool parseSelector(const std::string &text, _mount_type_ &sel)
{
    static const std::map<std::string, _mount_type_> names = {
        {"iso", MOUNT_TYPE_ISO}, {"cifs", MOUNT_TYPE_CIFS},
        {"remote", MOUNT_TYPE_ALL_REMOTE}, {"all", MOUNT_TYPE_ALL}};
    auto it = names.find(text);
    if (it == names.end())
        return false;
    sel = it->second;
    return true;
}

/* A bulk operation: `take` chooses the entries it works on (before it runs), `run` runs it,
 * `succeeded` judges each taken entry afterwards (its section is null when it was dropped). */
int bulk(const Settings &s, const std::function<bool(const Section *, const MountTable &)> &take,
         const std::function<void(Conf &)> &run,
         const std::function<bool(const Section *, const MountTable &)> &succeeded,
         const char *doneWord)
{
    return withWriter(s, [&](Conf &conf, bool &changed) {
        MountTable before;
        if (!mountTable(before))
            return static_cast<int>(EXIT_SYSTEM);
        std::vector<std::string> keys, others;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            (take(*it, before) ? keys : others).push_back(keyOf(*it));
        run(conf);
        changed = true;
        MountTable after;
        if (!mountTable(after))
            return static_cast<int>(EXIT_SYSTEM);
        // Entries the operation was not meant for may still leave (the start-up walk drops
        // those that are neither automatic nor mounted).
        for (const auto &key : others)
            if (!conf.getSection(key))
                say("dropped  " + printable(key));
        unsigned ok = 0;
        for (const auto &key : keys) {
            const Section *sec = conf.getSection(key);
            if (succeeded(sec, after)) {
                ++ok;
                say(std::string(doneWord) + "  " + printable(key));
            } else if (!sec) {
                say("dropped  " + printable(key));
            } else {
                say("FAILED   " + printable(key) + " (status " + shown(sec->getAttr("status")) + ")");
            }
        }
        int rc = bulkExit(static_cast<unsigned>(keys.size()), ok);
        if (rc != EXIT_OK)
            fail(std::to_string(keys.size() - ok) + " of " + std::to_string(keys.size()) +
                 " entries failed");
        return rc;
    });
}

bool isUp(const Section *sec, const MountTable &table)
{
    return sec && sec->getStatus() == MOUNT_STATUS_CONNECTED && table.has(keyOf(sec));
}

bool isDown(const Section *sec, const MountTable &table)
{
    return !sec || !table.has(keyOf(sec));
}

int cmdBoot(const Settings &s)
{
    // At start-up the library drops the entries that are neither automatic nor mounted;
    // they are not attempts.
    auto take = [](const Section *sec, const MountTable &table) {
        return sec->isAutoMount() == 1 || table.has(keyOf(sec));
    };
    return bulk(s, take, [](Conf &conf) { conf.mountAll(true, MOUNT_TYPE_ALL); }, isUp, "mounted");
}

int cmdMountAll(const Settings &s, _mount_type_ sel, bool mount)
{
    auto take = [sel](const Section *sec, const MountTable &) { return sec->isBelongType(sel) == 1; };
    if (mount)
        return bulk(s, take, [sel](Conf &conf) { conf.mountAll(false, sel); }, isUp, "mounted");
    return bulk(s, take, [sel](Conf &conf) { conf.umountAll(sel); }, isDown, "unmounted");
}

int cmdVolume(const Settings &s, const std::string &action, const std::string &volumeArg)
{
    const std::string volume = stripSlashes(volumeArg);
    const bool mount = action == "mount";
    auto take = [volume](const Section *sec, const MountTable &) {
        const std::string key = keyOf(sec);
        return key.size() > volume.size() && key.compare(0, volume.size(), volume) == 0 &&
               key[volume.size()] == '/';
    };
    auto run = [volume, mount](Conf &conf) { conf.mountUmountOnVolume(volume.c_str(), mount); };
    return mount ? bulk(s, take, run, isUp, "mounted") : bulk(s, take, run, isDown, "unmounted");
}

int cmdPrivilegeSet(const Settings &s, const std::string &iso, const std::string &remote)
{
    if (iso.empty() && remote.empty()) {
        fail("privilege set: give --iso, --remote or both");
        return EXIT_USAGE;
    }
    return withWriter(s, [&](Conf &conf, bool &changed) {
        KOVAMNT_PRIVILEGE p = {0, 0};
        conf.getPrivilege(nullptr, &p);
        if (!iso.empty())
            p.canMountIso = iso == "everyone" ? 1 : 0;
        if (!remote.empty())
            p.canMountRemote = remote == "everyone" ? 1 : 0;
        std::map<std::string, std::string> before;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            const char *actor = (*it)->getAttr("actor");
            before[keyOf(*it)] = actor ? actor : "";
        }
        ZIRKCErrSet(0);
        int result = conf.setPrivilege("everyone", p);
        changed = true;
        for (const auto &entry : before)
            if (!conf.getSection(entry.first))
                say("unmounted and removed " + printable(entry.first) + " (actor " +
                    printable(entry.second) + ")");
        if (result < 0) {
            fail("some entries could not be unmounted; the setting of that kind is unchanged");
            return static_cast<int>(EXIT_MOUNT);
        }
        say(std::string("disk images: ") + (p.canMountIso ? "everyone" : "administrators only") +
            "; remote shares: " + (p.canMountRemote ? "everyone" : "administrators only"));
        return static_cast<int>(EXIT_OK);
    });
}

} // namespace

int main(int argc, char **argv)
{
    Settings s;
    CLI::App app{"kovamount: the table of mounted folders of the storage appliance"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("kovamount ") + KOVA_VERSION);
    app.add_option("--conf", s.conf, "configuration file")->default_str(DEFAULT_CONF);
    app.footer(
        "Exit status: 0 success, 1 wrong usage (also an unknown entry or a refused right),\n"
        "2 system error, 32 mount failure (also a refusal by the placement rules, or a\n"
        "check that found disagreement), 64 some entries of a bulk operation failed.");

    auto addJson = [&s](CLI::App *sub) {
        sub->add_flag("-J,--json", s.json, "JSON output: one object holding a named array");
    };

    CLI::App *list = app.add_subcommand("list", "list every entry with its live state");
    addJson(list);

    std::string mp;
    CLI::App *show = app.add_subcommand("show", "show one entry");
    show->add_option("mountpoint", mp, "the entry's mount point")->required();
    addJson(show);

    AddArgs a;
    auto addCommon = [&a](CLI::App *sub) {
        sub->add_option("mountpoint", a.mountPoint, "the folder to mount on")->required();
        sub->add_option("--actor", a.actor, "the account that owns the entry")->required();
        sub->add_option("--options", a.options, "extra mount options");
        sub->add_flag("--no-auto", a.noAuto, "do not mount it at start-up");
        sub->add_flag("--default-path", a.defaultPath, "mark the entry as using the default path");
        sub->add_flag("--no-mount", a.noMount, "store the entry without mounting it");
    };
    CLI::App *addIso = app.add_subcommand("add-iso", "add a disk-image entry and mount it");
    addIso->add_option("image", a.source, "path of the ISO 9660 or UDF image")->required();
    addCommon(addIso);

    CLI::App *addCifs = app.add_subcommand("add-cifs", "add a remote CIFS share entry and mount it");
    addCifs->add_option("source", a.source, "the share, //host/share or \\\\host\\share")->required();
    addCommon(addCifs);
    addCifs->add_option("--account", a.account, "account on the server")->required();
    addCifs->add_option("--charset", a.charset, "character set of the remote names")
        ->default_str("utf8");
    CLI::Option *pwStdin = addCifs->add_flag("--password-stdin", a.passwordStdin,
                                             "read the password from standard input (one line)");
    CLI::Option *pwFile = addCifs->add_option("--password-file", a.passwordFile,
                                              "read the password from the first line of a file");
    pwStdin->excludes(pwFile);
    pwFile->excludes(pwStdin);

    CLI::App *mountCmd = app.add_subcommand("mount", "mount a listed entry");
    mountCmd->add_option("mountpoint", mp, "the entry's mount point")->required();

    bool keep = false;
    CLI::App *umountCmd = app.add_subcommand("umount", "unmount a listed entry and remove it");
    umountCmd->add_option("mountpoint", mp, "the entry's mount point")->required();
    umountCmd->add_flag("--keep", keep, "keep the entry, marked disconnected");

    CLI::App *remount = app.add_subcommand("remount", "unmount and mount a listed entry again");
    remount->add_option("mountpoint", mp, "the entry's mount point")->required();

    app.add_subcommand("boot", "the start-up walk: mount every automatic entry, drop the rest");

    std::string typeText = "all";
    const std::vector<std::string> typeNames = {"iso", "cifs", "remote", "all"};
    CLI::App *mountAll = app.add_subcommand("mount-all", "mount every entry of a kind");
    mountAll->add_option("--type", typeText, "iso, cifs, remote or all")
        ->check(CLI::IsMember(typeNames))->default_str("all");
    CLI::App *umountAll = app.add_subcommand("umount-all", "unmount every entry of a kind");
    umountAll->add_option("--type", typeText, "iso, cifs, remote or all")
        ->check(CLI::IsMember(typeNames))->default_str("all");

    std::string action, volume;
    CLI::App *volumeCmd = app.add_subcommand("volume", "mount or unmount every entry on a volume");
    volumeCmd->add_option("action", action, "mount or umount")
        ->required()->check(CLI::IsMember({"mount", "umount"}));
    volumeCmd->add_option("volume", volume, "the volume, e.g. /volume1")->required();

    std::string user, isoWho, remoteWho;
    CLI::App *priv = app.add_subcommand("privilege", "read or change who may mount");
    priv->require_subcommand(1);
    CLI::App *privGet = priv->add_subcommand("get", "what a user (default: everyone) may mount");
    privGet->add_option("user", user, "account name");
    addJson(privGet);
    CLI::App *privSet = priv->add_subcommand("set", "who may mount each kind");
    privSet->add_option("--iso", isoWho, "admin or everyone")->check(CLI::IsMember({"admin", "everyone"}));
    privSet->add_option("--remote", remoteWho, "admin or everyone")
        ->check(CLI::IsMember({"admin", "everyone"}));

    CLI::App *check = app.add_subcommand("check", "compare every stored status with the kernel");
    addJson(check);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }

    try {
        if (list->parsed())
            return cmdList(s);
        if (show->parsed())
            return cmdShow(s, mp);
        if (addIso->parsed())
            return cmdAddIso(s, a);
        if (addCifs->parsed()) {
            if (!a.passwordStdin && a.passwordFile.empty()) {
                fail("add-cifs: give --password-stdin or --password-file (never the password "
                     "itself)");
                return EXIT_USAGE;
            }
            return cmdAddCifs(s, a);
        }
        if (mountCmd->parsed())
            return cmdMount(s, mp);
        if (umountCmd->parsed())
            return cmdUmount(s, mp, keep);
        if (remount->parsed())
            return cmdRemount(s, mp);
        if (app.got_subcommand("boot"))
            return cmdBoot(s);
        _mount_type_ sel = MOUNT_TYPE_ALL;
        if (mountAll->parsed() || umountAll->parsed()) {
            if (!parseSelector(typeText, sel)) {
                fail("unknown type " + printable(typeText));
                return EXIT_USAGE;
            }
            return cmdMountAll(s, sel, mountAll->parsed());
        }
        if (volumeCmd->parsed())
            return cmdVolume(s, action, volume);
        if (privGet->parsed())
            return cmdPrivilegeGet(s, user);
        if (privSet->parsed())
            return cmdPrivilegeSet(s, isoWho, remoteWho);
        if (check->parsed())
            return cmdCheck(s);
    } catch (const std::bad_alloc &) {
        fail("out of memory");
        return EXIT_SYSTEM;
    }
    return EXIT_USAGE;
}
