// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "commands.h"
#include "conf/section_keys.h"
#include "tool_conf.h"
#include "tool_errors.h"
#include "tool_journal.h"
#include "tool_secret.h"
#include "tool_text.h"
#include "zirkc_err.h"

/* Every failing library call leaves a platform code, which the messages show, except where
 * the failure is a program's (mount, umount): a program that ran and refused records none,
 * and doMount turns the code it finds into its result. The calls that mount, unmount or
 * place an entry therefore start from no code (ZIRKCErrSet(0)); the others need not. */

namespace kovatool {

namespace {

/* The text a failed Record::doMount result stands for, when the mount program gave no
 * reason of its own. */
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
    default: return std::string();
    }
}

/* Why the folder `mp` can take no mount: missing, not a folder, or not empty; empty when
 * none of these holds. */
std::string folderProblem(const std::string &mp, Record &rec)
{
    struct stat st;
    if (lstat(mp.c_str(), &st) != 0)
        return errno == ENOENT ? "the mount point is missing"
                               : "the mount point cannot be read: " + std::string(strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return "the mount point is not a folder";
    const int empty = rec.isMountPointEmpty();
    return empty == 0 ? "the mount point is not empty" : std::string();
}

/* The first item of a remote entry's advanced options that the library refuses for its
 * actor, by name ("credentials=", "suid"), its value left out (it may be a secret); empty
 * when no single item is refused. Each item is put to the library's own test alone; the
 * record's options are given back afterwards. */
std::string refusedOption(Record &rec)
{
    const char *stored = rec.getSection()->getAttr(kova::keys::kAdvanceOpt);
    if (!stored || !*stored || rec.getSection()->getType() != MOUNT_TYPE_CIFS)
        return std::string();
    const std::string options = stored;
    std::string found;
    size_t at = 0;
    while (found.empty() && at <= options.size()) {
        size_t comma = options.find(',', at);
        if (comma == std::string::npos)
            comma = options.size();
        const std::string item = options.substr(at, comma - at);
        at = comma + 1;
        ZIRKCErrSet(0);
        if (rec.setAdvanceOpt(item.c_str()) == 0 && rec.isRecordReady() < 0 &&
            ZIRKCErrGet() == ZIRKC_ERR_BAD_ARG) {
            const size_t eq = item.find('=');
            found = eq == std::string::npos ? item : item.substr(0, eq + 1);
            if (found.empty())
                found = "(an empty item)";
        }
    }
    rec.setAdvanceOpt(options.c_str());
    return found;
}

/* The cause of a failed mount in plain words: the mount program's own reason where it gave
 * one, else the result's meaning, else what is wrong with the folder or the options. */
std::string mountCause(Record &rec, int result, int code, const std::string &mp)
{
    const char *program = rec.getProgramReason();
    if (rec.getProgramStatus() != 0 && program && *program)
        return program;
    std::string cause = mountReason(result, code);
    if (!cause.empty())
        return cause;
    if (code == ZIRKC_ERR_OPEN || code == 0) {
        cause = folderProblem(mp, rec);
        if (!cause.empty())
            return cause;
    }
    if (code == ZIRKC_ERR_BAD_ARG) {
        const std::string option = refusedOption(rec);
        if (!option.empty())
            return "the option " + printable(option) + " is not allowed for " +
                   shown(rec.getActor()) + ", who is not an administrator";
    }
    return code ? std::string() : "the mount failed";
}

/* What an administrator sets up when a mount point is refused because the platform settings
 * lack its volume or its shared folder: off the appliance these are the first refusals a
 * fresh install meets, and the code alone does not name the file to write. Empty when the
 * code has no such cause. */
std::string mountPointHint(const std::string &mountPoint, int code)
{
    if (code == ZIRKC_ERR_NOT_FOUND) {
        const size_t end = mountPoint.find('/', 1);
        const std::string volume = mountPoint.substr(0, end);
        return printable(volume) +
               " is not a volume of the platform settings: a [volume:" + printable(volume) +
               "] section with attr=1 in platform.conf declares it "
               "(see FILES in kovamount(8))";
    }
    if (code == ZIRKC_ERR_NO_SHARE)
        return "no shared folder of the shares file holds " + printable(mountPoint) +
               " (shares.conf, see FILES in kovamount(8))";
    return std::string();
}

/* Reports a failed mount, whose code is `code` (taken right after the mount); the reason
 * it gave, as failWith printed it after "cannot mount X: ". */
std::string reportMountFailure(const std::string &mp, Record &rec, int result, int code)
{
    const std::string cause = mountCause(rec, result, code, mp);
    const bool fromProgram = cause == rec.getProgramReason();
    failWith("cannot mount " + printable(mp), cause, code, !fromProgram);
    return failureCause(cause, code, !fromProgram);
}

/* Copies what a mount or unmount of a record wrote back into the listed section. */
bool copyOutcome(const Record &rec, Section *listed)
{
    if (listed->setStatus(rec.getSection()->getStatus()) < 0)
        return false;
    const char *date = rec.getSection()->getAttr(kova::keys::kDate);
    if (date && listed->setAttr(kova::keys::kDate, date) < 0)
        return false;
    return true;
}

/* An image record counts the mounted images in the configuration the tool works on. */
int countsImagesIn(ISORecord &rec, const Settings &s)
{
    ZIRKCErrSet(0);
    if (rec.setConfPath(s.conf.c_str()) < 0) {
        fail("cannot use the configuration " + printable(s.conf), ZIRKCErrGet());
        return kExitUsage;
    }
    return kExitOk;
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

/* A new entry on its way in: what the command was given, its key and its journal lines. */
struct NewEntry {
    const AddArgs &a;
    std::string key;
    bool remote;
    const char *action;
    void journalResult(const std::string &result) const { journal(action, key, a.actor, result); }
};

/* The refusals before anything is made: an entry listed already, an actor that is no
 * account, or one who may not mount this kind. An exit status (kExitOk to go on). */
int mayAdd(const Conf &conf, const NewEntry &e)
{
    if (conf.getSection(e.key)) {
        fail(printable(e.key) + " is listed already; unmount it first");
        return kExitUsage;
    }
    // The account first: a name the platform does not know is no actor at all, whatever
    // the privilege settings say of everyone.
    const int known = accountKnown(e.a.actor);
    if (known == 0) {
        fail("no such account " + printable(e.a.actor));
        return kExitUsage;
    }
    if (known < 0) {
        fail("cannot look up the account " + printable(e.a.actor), ZIRKCErrGet());
        return kExitSystem;
    }
    // The library leaves the privilege settings to its callers: the tool refuses an
    // entry for an actor who may not mount this kind.
    KOVAMNT_PRIVILEGE p = {0, 0};
    conf.getPrivilege(e.a.actor.c_str(), &p);
    if (!(e.remote ? p.canMountRemote : p.canMountIso)) {
        const std::string why = printable(e.a.actor) + " may not mount " +
                                (e.remote ? "remote shares" : "disk images") +
                                ": only administrators may";
        fail(why);
        e.journalResult("refused: " + why);
        return kExitUsage;
    }
    return kExitOk;
}

/* The record's attributes that both kinds take, each refused value reported with its
 * code. An exit status (kExitOk to go on). */
int describe(Record &rec, const NewEntry &e)
{
    const AddArgs &a = e.a;
    // Each library step starts from no code, so a failure shows its own.
    ZIRKCErrSet(0);
    if (rec.init() < 0) {
        fail("cannot make a new entry", ZIRKCErrGet());
        return kExitSystem;
    }
    ZIRKCErrSet(0);
    if (rec.setSource(a.source.c_str()) < 0) {
        const std::string what = "refused source " + printable(a.source);
        const int code = ZIRKCErrGet();
        fail(what, code);
        e.journalResult("refused: " + failureText(what, std::string(), code));
        return kExitMount;
    }
    ZIRKCErrSet(0);
    if (rec.setMountPoint(a.mountPoint.c_str()) < 0) {
        const int code = ZIRKCErrGet();
        const std::string what = "refused mount point " + printable(a.mountPoint);
        fail(what, code);
        const std::string hint = mountPointHint(a.mountPoint, code);
        if (!hint.empty())
            fail(hint);
        e.journalResult("refused: " + failureText(what, std::string(), code));
        return kExitMount;
    }
    ZIRKCErrSet(0);
    if (rec.setActor(a.actor.c_str()) < 0 || rec.setAdvanceOpt(a.options.c_str()) < 0 ||
        rec.setAutoMnt(a.noAuto ? 0 : 1) < 0 || rec.setUseDefPath(a.defaultPath ? 1 : 0) < 0) {
        fail("cannot set the entry's attributes", ZIRKCErrGet());
        return kExitSystem;
    }
    return kExitOk;
}

/* Mounts the new entry unless --no-mount asked not to; `mounted` tells whether it did. A
 * failed mount is reported and the entry is not stored: the command leaves nothing behind. */
int mountNew(Record &rec, const NewEntry &e, bool &mounted)
{
    mounted = false;
    if (e.a.noMount)
        return kExitOk;
    ZIRKCErrSet(0);
    const int result = rec.doMount(true, false);
    if (result != 0) {
        const int code = ZIRKCErrGet();
        e.journalResult("failed: " + reportMountFailure(e.key, rec, result, code));
        return kExitMount;
    }
    mounted = true;
    return kExitOk;
}

/* Stores the new entry and saves the configuration, so that a mount whose entry cannot be
 * kept is undone. The record goes as soon as its entry is stored (before the save): a
 * remote record holds the plain password, which must not outlive the mount. */
int storeNew(Conf &conf, const Settings &s, std::unique_ptr<Record> &owned, const NewEntry &e,
             bool mounted)
{
    ZIRKCErrSet(0);
    if (conf.addSection(owned.get()) < 0) {
        fail("cannot store the entry", ZIRKCErrGet());
        if (mounted)
            owned->doUmount();
        e.journalResult("failed: the entry cannot be stored");
        return kExitSystem;
    }
    owned.reset();
    if (!saveConf(conf, s)) {
        // Undone through the stored entry (the unmount needs no password).
        if (mounted)
            conf.umountOne(e.key.c_str());
        e.journalResult("failed: the configuration cannot be saved");
        return kExitSystem;
    }
    say(std::string(mounted ? "mounted " : "added (not mounted) ") + printable(e.key));
    e.journalResult(mounted ? "ok: mounted" : "ok: stored, not mounted");
    return kExitOk;
}

/* Adding an entry, in its steps: the refusals, the record's attributes (`kindSetup` sets
 * what the kind adds and returns an exit status, kExitOk to go on), the mount, the store.
 * The configuration is saved by the last step itself, not by withWriter, so that a failed
 * save undoes the mount. */
int addEntry(const Settings &s, const AddArgs &a, std::unique_ptr<Record> owned, bool remote,
             const std::function<int(Record &)> &kindSetup)
{
    const NewEntry e{a, stripSlashes(a.mountPoint), remote, remote ? "add-cifs" : "add-iso"};
    return withWriter(s, [&](Conf &conf, bool &) {
        bool mounted = false;
        int rc = mayAdd(conf, e);
        if (rc == kExitOk)
            rc = describe(*owned, e);
        if (rc == kExitOk)
            rc = kindSetup(*owned);
        if (rc == kExitOk)
            rc = mountNew(*owned, e, mounted);
        if (rc == kExitOk)
            rc = storeNew(conf, s, owned, e, mounted);
        return rc;
    });
}

/* The listed entry and the library's record for it; exit status on failure. */
int recordFor(Conf &conf, const std::string &key, Section *&listed, std::unique_ptr<Record> &rec)
{
    listed = conf.getSection(key);
    if (!listed) {
        fail(printable(key) + " is not listed");
        return kExitUsage;
    }
    bool handled = false;
    ZIRKCErrSet(0);
    rec.reset(conf.recordOf(listed, &handled));
    if (!handled) {
        fail(printable(key) + " is of a kind that cannot be mounted here (type " +
             shown(listed->getAttr(kova::keys::kType)) + ")");
        return kExitMount;
    }
    if (!rec) {
        fail("cannot load the entry " + printable(key), ZIRKCErrGet());
        return kExitSystem;
    }
    return kExitOk;
}

// Whether the listed entry `key` is in the kernel's mount table now: kExitOk with `mounted`
// set, or the status of a refusal already reported (not listed, the table unreadable).
int listedEntryMounted(Conf &conf, const std::string &key, bool &mounted)
{
    if (!conf.getSection(key)) {
        fail(printable(key) + " is not listed");
        return static_cast<int>(kExitUsage);
    }
    MountTable table;
    if (!mountTable(table))
        return static_cast<int>(kExitSystem);
    mounted = table.has(key);
    return static_cast<int>(kExitOk);
}

} // namespace

int mountListed(Conf &conf, const std::string &key, bool &changed, std::string *why,
                const char *action)
{
    Section *listed = nullptr;
    std::unique_ptr<Record> rec;
    int rc = recordFor(conf, key, listed, rec);
    if (rc != kExitOk)
        return rc;
    const std::string actor = shown(listed->getAttr(kova::keys::kActor));
    const bool already = rec->isMounted() == 1;
    ZIRKCErrSet(0);
    if (!already && Conf::checkPlacement(rec.get()) < 0) {
        const int code = ZIRKCErrGet();
        changed = listed->setStatus(MOUNT_STATUS_FAIL) == 0;
        const std::string reason = "its mount point is no place for a mount";
        failWith("cannot mount " + printable(key), reason, code);
        journal(action, key, actor, "failed: " + failureCause(reason, code));
        if (why)
            *why = reason;
        return kExitMount;
    }
    ZIRKCErrSet(0);
    int result = rec->doMount(true, false);
    const int code = ZIRKCErrGet();
    changed = true;
    if (!copyOutcome(*rec, listed)) {
        fail("cannot record the outcome", ZIRKCErrGet());
        return kExitSystem;
    }
    if (result != 0) {
        const std::string reason = reportMountFailure(key, *rec, result, code);
        journal(action, key, actor, "failed: " + reason);
        if (why)
            *why = reason;
        return kExitMount;
    }
    if (already) {
        say("already mounted " + printable(key));
    } else {
        say(std::string(strcmp(action, "remount") == 0 ? "remounted " : "mounted ") +
            printable(key));
        journal(action, key, actor, "ok: mounted");
    }
    return kExitOk;
}

int cmdAddIso(const Settings &s, AddArgs a)
{
    int error = 0;
    std::string real = realImagePath(a.source, error);
    if (real.empty()) {
        fail("image " + printable(a.source) + ": " + strerror(error));
        return kExitMount;
    }
    a.source = real;
    return addEntry(s, a, std::make_unique<ISORecord>(), false,
                    [&s](Record &rec) { return countsImagesIn(static_cast<ISORecord &>(rec), s); });
}

int cmdAddCifs(const Settings &s, const AddArgs &a)
{
    // No core dump or same-user debugger may read the password from the moment it is read
    // until every copy is wiped (the read buffer below, the record's plain copy when the
    // record goes).
    Undumpable guard;
    if (!guard.held()) {
        fail(guard.error());
        return kExitSystem;
    }
    // The password is read before the lock is taken: waiting for a person or a pipe must
    // not stop other writers.
    Secret secret;
    std::string error;
    bool ok =
        a.passwordStdin ? secret.readLine(0, true, error) : secret.readFile(a.passwordFile, error);
    if (!ok) {
        fail(error);
        // A password file that cannot be opened fails the command as an image that cannot
        // be opened does: a file the new entry needs is not there.
        if (secret.openFailed())
            return kExitMount;
        return secret.systemFault() ? kExitSystem : kExitUsage;
    }
    return addEntry(s, a, std::make_unique<CIFSRecord>(), true, [&](Record &base) {
        CIFSRecord &rec = static_cast<CIFSRecord &>(base);
        if (rec.setAccount(a.account.c_str()) < 0 || rec.setCharset(a.charset.c_str()) < 0) {
            fail("cannot set the account or character set", ZIRKCErrGet());
            return static_cast<int>(kExitSystem);
        }
        const int stored = rec.setPlainPasswd(secret.text());
        secret.wipe(); // the record holds the one copy now
        if (stored < 0) {
            fail("cannot encipher the password", ZIRKCErrGet());
            return static_cast<int>(kExitSystem);
        }
        return static_cast<int>(kExitOk);
    });
}

int cmdMount(const Settings &s, const std::string &mpArg)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s,
                      [&](Conf &conf, bool &changed) { return mountListed(conf, key, changed); });
}

namespace {

/* Unmounts the listed entry through its record; the failure reported (with the unmount's
 * own reason and code) and journalled under `action`. true when it is unmounted. */
bool unmountListed(Section *listed, Record &rec, const std::string &key, const char *action)
{
    const std::string actor = shown(listed->getAttr(kova::keys::kActor));
    ZIRKCErrSet(0);
    if (rec.doUmount() == 0)
        return true;
    const int code = ZIRKCErrGet();
    const char *program = rec.getProgramReason();
    std::string cause = program && *program ? program : std::string();
    const bool fromProgram = !cause.empty();
    if (cause.empty() && code == 0)
        cause = "the unmount failed";
    failWith("cannot unmount " + printable(key), cause, code, !fromProgram);
    journal(action, key, actor, "failed: " + failureCause(cause, code, !fromProgram));
    return false;
}

} // namespace

namespace {

/* After an unmount that failed: the status follows what the kernel lists once the unmount
 * has ended, so an entry whose folder is no longer mounted does not stay behind as
 * connected. Only when the unmount itself went through (a later step failed): a refused
 * one may have found the entry's mount carried off under another name, alive. */
int afterFailedUnmount(Conf &conf, Section *listed, const Record &rec, const std::string &key,
                       bool keep, bool &changed)
{
    MountTable table;
    if (rec.getProgramStatus() == 0 && table.load() && !table.has(key)) {
        changed = true;
        if (!keep) {
            conf.rmSection(key);
            fail(printable(key) + " is no longer mounted all the same; its entry is removed");
        } else if (listed->setStatus(MOUNT_STATUS_DISCONNECTED) == 0) {
            fail(printable(key) + " is no longer mounted all the same; its entry is kept "
                                  "as disconnected");
        }
    } else if (!keep) {
        fail("the entry " + printable(key) + " stays listed");
    }
    return kExitMount;
}

/* After an unmount that went through: the entry removed, or kept with the record's outcome. */
int afterUnmount(Conf &conf, Section *listed, const Record &rec, const std::string &key,
                 const std::string &actor, bool keep)
{
    if (!keep) {
        conf.rmSection(key);
        say("unmounted and removed " + printable(key));
        journal("umount", key, actor, "ok: unmounted, entry removed");
        return kExitOk;
    }
    if (!copyOutcome(rec, listed)) {
        fail("cannot record the outcome", ZIRKCErrGet());
        return kExitSystem;
    }
    say("unmounted " + printable(key) + " (entry kept)");
    journal("umount", key, actor, "ok: unmounted, entry kept");
    return kExitOk;
}

} // namespace

int cmdUmount(const Settings &s, const std::string &mpArg, bool keep)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s, [&](Conf &conf, bool &changed) {
        bool mounted = false;
        if (const int rc = listedEntryMounted(conf, key, mounted); rc != kExitOk)
            return rc;
        const std::string actor = shown(conf.getSection(key)->getAttr(kova::keys::kActor));
        if (!keep && !mounted) {
            // Nothing to unmount: the entry is simply dropped (also one of a kind that no
            // record handles, such as NFS, which the library cannot unmount).
            conf.rmSection(key);
            changed = true;
            say("removed " + printable(key) + " (it was not mounted)");
            journal("drop", key, actor, "ok: removed, it was not mounted");
            return static_cast<int>(kExitOk);
        }
        Section *listed = nullptr;
        std::unique_ptr<Record> rec;
        if (const int rc = recordFor(conf, key, listed, rec); rc != kExitOk)
            return rc;
        if (!unmountListed(listed, *rec, key, "umount"))
            return afterFailedUnmount(conf, listed, *rec, key, keep, changed);
        changed = true;
        return afterUnmount(conf, listed, *rec, key, actor, keep);
    });
}

int cmdRemount(const Settings &s, const std::string &mpArg)
{
    const std::string key = stripSlashes(mpArg);
    return withWriter(s, [&](Conf &conf, bool &changed) {
        bool mounted = false;
        if (const int rc = listedEntryMounted(conf, key, mounted); rc != kExitOk)
            return rc;
        if (mounted) {
            // Unmounted and mounted through records of the entry, so that each step's own
            // reason reaches the message; the mount runs the placement checks again.
            Section *listed = nullptr;
            std::unique_ptr<Record> rec;
            if (const int rc = recordFor(conf, key, listed, rec); rc != kExitOk)
                return rc;
            const bool down = unmountListed(listed, *rec, key, "remount");
            changed = true;
            if (!copyOutcome(*rec, listed)) {
                fail("cannot record the outcome", ZIRKCErrGet());
                return static_cast<int>(kExitSystem);
            }
            if (!down)
                return static_cast<int>(kExitMount);
        }
        // Remounting an entry that is not mounted is mounting it.
        return mountListed(conf, key, changed, nullptr, "remount");
    });
}

int cmdPrivilegeSet(const Settings &s, const std::string &iso, const std::string &remote)
{
    if (iso.empty() && remote.empty()) {
        fail("privilege set: give --iso, --remote or both");
        return kExitUsage;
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
            const char *actor = (*it)->getAttr(kova::keys::kActor);
            before[keyOf(*it)] = actor ? actor : "";
        }
        ZIRKCErrSet(0);
        int result = conf.setPrivilege(kova::keys::kEveryone, p);
        changed = true;
        for (const auto &entry : before)
            if (!conf.getSection(entry.first)) {
                say("unmounted and removed " + printable(entry.first) + " (actor " +
                    printable(entry.second) + ")");
                journal("drop", entry.first, entry.second,
                        "ok: unmounted and removed by a privilege change");
            }
        const std::string setting =
            std::string("disk images: ") + (p.canMountIso ? "everyone" : "administrators only") +
            "; remote shares: " + (p.canMountRemote ? "everyone" : "administrators only");
        if (result < 0) {
            fail("some entries could not be unmounted; the setting of that kind is unchanged");
            journal("privilege", "-", kova::keys::kEveryone,
                    "failed: some entries could not be unmounted (asked: " + setting + ")");
            return static_cast<int>(kExitMount);
        }
        say(setting);
        journal("privilege", "-", kova::keys::kEveryone, "ok: " + setting);
        return static_cast<int>(kExitOk);
    });
}

} // namespace kovatool
