// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "conf/section_keys.h"
#include "kova_fs.h"
#include "tool_conf.h"
#include "tool_errors.h"
#include "tool_journal.h"
#include "tool_text.h"
#include "zirkc_err.h"

namespace kovatool {

namespace {

using Judge = std::function<bool(const Section *, const MountTable &)>;

bool isUp(const Section *sec, const MountTable &table)
{
    return sec && sec->getStatus() == MOUNT_STATUS_CONNECTED && table.has(keyOf(sec));
}

/* A remote entry that the watcher mounts again by itself once its server answers: a share
 * set to mount automatically, not unmounted on purpose (as `kovamount watch` chooses), whose
 * mount point passes the placement checks (a refused place is the administrator's to
 * mend: the watcher would fail on it for ever). */
bool watcherTakesOver(const Conf &conf, const Section *sec)
{
    if (!sec || sec->getType() != MOUNT_TYPE_CIFS || sec->isAutoMount() != 1 ||
        sec->getStatus() == MOUNT_STATUS_DISCONNECTED)
        return false;
    std::unique_ptr<Record> rec(conf.recordOf(sec));
    return rec && Conf::checkPlacement(rec.get()) == 0;
}

/* A bulk operation: `take` chooses the entries it works on (before it runs), `run` runs it,
 * `succeeded` judges each taken entry afterwards (its section is null when it was dropped).
 * A mounting operation tells the entries that were mounted before it ran ("already mounted")
 * from those it mounted. With `atBoot` a failed entry that the watcher takes over is no
 * failure of the walk: it is named, and the walk's status is 0 when nothing else failed,
 * 32 when anything did (the start-up walk reports what an administrator must act on, not
 * how much of it worked). One journal line sums the walk up under `action`. */
struct Bulk {
    const char *action;
    Judge take;
    std::function<void(Conf &)> run;
    Judge succeeded;
    const char *doneWord;
    bool atBoot = false;
};

/* The entries before the operation runs: those it works on, the others, and (for a
 * mounting one) those that are up already. */
struct Before {
    std::vector<std::string> keys, others;
    std::set<std::string> upBefore;
};

/* What became of the entries, counted as their lines are printed. */
struct Tally {
    unsigned ok = 0, handedOver = 0, dropped = 0;
    std::vector<std::string> failedKeys;
};

Before takeEntries(const Conf &conf, const Bulk &b, const MountTable &table)
{
    const bool mounting = strcmp(b.doneWord, "mounted") == 0;
    Before before;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        (b.take(*it, table) ? before.keys : before.others).push_back(keyOf(*it));
        if (mounting && isUp(*it, table))
            before.upBefore.insert(keyOf(*it));
    }
    return before;
}

/* One line per entry: the others only when they left (the start-up walk drops those that
 * are neither automatic nor mounted), every taken one with its outcome. */
Tally judgeEntries(const Conf &conf, const Bulk &b, const Before &before, const MountTable &after)
{
    Tally t;
    for (const auto &key : before.others)
        if (!conf.getSection(key)) {
            say("dropped  " + printable(key));
            ++t.dropped;
        }
    for (const auto &key : before.keys) {
        const Section *sec = conf.getSection(key);
        if (b.succeeded(sec, after)) {
            ++t.ok;
            say(std::string(before.upBefore.count(key) ? "already mounted" : b.doneWord) + "  " +
                printable(key));
        } else if (!sec) {
            say("dropped  " + printable(key));
            ++t.dropped;
        } else if (b.atBoot && watcherTakesOver(conf, sec)) {
            ++t.handedOver;
            say("WAITING  " + printable(key) + " (status " +
                shown(sec->getAttr(kova::keys::kStatus)) +
                "; kovamount watch mounts it once its server answers)");
        } else {
            t.failedKeys.push_back(key);
            say("FAILED   " + printable(key) + " (status " +
                shown(sec->getAttr(kova::keys::kStatus)) + ")");
        }
    }
    return t;
}

/* The operation's exit status, its failure line and its journal line. */
int sumUp(const Bulk &b, size_t taken, const Tally &t)
{
    const unsigned attempted = static_cast<unsigned>(taken) - t.handedOver;
    int rc = bulkExit(attempted, t.ok);
    if (b.atBoot && rc == kExitSome)
        rc = kExitMount;
    std::string summary = std::to_string(t.ok) + " of " + std::to_string(taken) + " " + b.doneWord;
    if (t.handedOver)
        summary += ", " + std::to_string(t.handedOver) + " left to the watcher";
    if (!t.failedKeys.empty())
        summary += ", " + std::to_string(t.failedKeys.size()) + " failed";
    if (t.dropped)
        summary += ", " + std::to_string(t.dropped) + " dropped";
    if (rc != kExitOk) {
        std::string names;
        for (const auto &key : t.failedKeys)
            names += (names.empty() ? "" : ", ") + printable(key);
        fail(std::to_string(attempted - t.ok) + " of " + std::to_string(attempted) +
             " entries failed" + (names.empty() ? "" : ": " + names));
    }
    journal(b.action, "-", "-", std::string(rc == kExitOk ? "ok: " : "failed: ") + summary);
    return rc;
}

int bulk(const Settings &s, const Bulk &b)
{
    return withWriter(s, [&](Conf &conf, bool &changed) {
        MountTable tableBefore;
        if (!mountTable(tableBefore))
            return static_cast<int>(kExitSystem);
        const Before before = takeEntries(conf, b, tableBefore);
        b.run(conf);
        changed = true;
        MountTable after;
        if (!mountTable(after))
            return static_cast<int>(kExitSystem);
        const Tally t = judgeEntries(conf, b, before, after);
        return sumUp(b, before.keys.size(), t);
    });
}

bool isDown(const Section *sec, const MountTable &table)
{
    return !sec || !table.has(keyOf(sec));
}

} // namespace

bool parseSelector(const std::string &text, _mount_type_ &sel)
{
    static const std::map<std::string, _mount_type_> names = {{"iso", MOUNT_TYPE_ISO},
                                                              {"cifs", MOUNT_TYPE_CIFS},
                                                              {"remote", MOUNT_TYPE_ALL_REMOTE},
                                                              {"all", MOUNT_TYPE_ALL}};
    auto it = names.find(text);
    if (it == names.end())
        return false;
    sel = it->second;
    return true;
}

int cmdBoot(const Settings &s)
{
    // At start-up the library drops the entries that are neither automatic nor mounted;
    // they are not attempts.
    auto take = [](const Section *sec, const MountTable &table) {
        return sec->isAutoMount() == 1 || table.has(keyOf(sec));
    };
    return bulk(s, {"boot", take, [](Conf &conf) { conf.mountAll(true, MOUNT_TYPE_ALL); }, isUp,
                    "mounted", true});
}

int cmdMountAll(const Settings &s, _mount_type_ sel, bool mount)
{
    auto take = [sel](const Section *sec, const MountTable &) {
        return sec->isBelongType(sel) == 1;
    };
    if (mount)
        return bulk(s, {"mount-all", take, [sel](Conf &conf) { conf.mountAll(false, sel); }, isUp,
                        "mounted"});
    return bulk(
        s, {"umount-all", take, [sel](Conf &conf) { conf.umountAll(sel); }, isDown, "unmounted"});
}

int cmdVolume(const Settings &s, const std::string &action, const std::string &volumeArg)
{
    const std::string volume = stripSlashes(volumeArg);
    const bool mount = action == "mount";
    // The platform knows the volumes: a folder inside one, or a path on none, would take no
    // entry and say nothing.
    char placed[KOVA_VOLUME_PATH_EX_SIZE] = {};
    ZIRKCErrSet(0);
    if (VolumePathParseEx(volume.c_str(), placed) < 0 ||
        strnlen(placed, sizeof placed) != volume.size() || volume.compare(placed) != 0) {
        fail(printable(volume) + " is not a volume", ZIRKCErrGet());
        return kExitUsage;
    }
    // The entries the library's volume walk works on, by its own rule.
    auto take = [volume](const Section *sec, const MountTable &) {
        return Conf::isOnVolume(sec, volume.c_str()) == 1;
    };
    auto run = [volume, mount](Conf &conf) { conf.mountUmountOnVolume(volume.c_str(), mount); };
    return mount ? bulk(s, {"volume mount", take, run, isUp, "mounted"})
                 : bulk(s, {"volume umount", take, run, isDown, "unmounted"});
}

} // namespace kovatool
