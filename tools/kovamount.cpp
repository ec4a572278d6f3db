// SPDX-License-Identifier: Apache-2.0
/* kovamount: the administrator's command-line tool over libkovamount. This file reads the
 * command line and hands each command to its function (commands.h). */
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "tool_conf.h"
#include "tool_errors.h"
#include "tool_journal.h"
#include "tool_text.h"
#include "watch.h"

using namespace kovatool;

namespace {

/* The command of that name below `parent`, or null. */
CLI::App *subcommandOf(const CLI::App *parent, const std::string &name)
{
    try {
        return parent->get_subcommand(name);
    } catch (const CLI::OptionNotFound &) {
        return nullptr;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Settings s;
    CLI::App app{"kovamount: the table of mounted folders of the storage appliance"};
    // Every message starts with the program's name, the command line's own ones too.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("kovamount: ") + e.what() + "; see kovamount --help\n";
    });
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("kovamount ") + KOVA_VERSION);
    app.add_option("--conf", s.conf, "configuration file")->default_str(kDefaultConf);
    // -J before the command (or after one that has no -J of its own, which hands it up).
    bool globalJson = false;
    app.add_flag("-J,--json", globalJson, "JSON output of a reading command");
    app.footer(
        "kovamount help COMMAND describes a command.\n"
        "Exit status: 0 success, 1 wrong usage (also an unknown entry or a refused right),\n"
        "2 system error, 32 mount failure (also a refusal by the placement rules, an image or\n"
        "password file that cannot be opened, or a check that found disagreement), 64 some\n"
        "entries of a bulk operation failed.");

    auto addJson = [&s](CLI::App *sub) {
        sub->add_flag("-J,--json", s.json, "JSON output: one object holding a named array");
    };

    ListArgs listArgs;
    CLI::App *list = app.add_subcommand("list", "list every entry with its live state");
    addJson(list);
    list->add_option("-o,--output", listArgs.columns,
                     "the columns, e.g. MOUNTPOINT,STATUS (+LIST adds to the usual ones): "
                     "MOUNTPOINT TYPE SOURCE ACTOR STATUS MOUNTED AUTO DATE OPTIONS "
                     "DEFAULTPATH ACCOUNT CHARSET DOWNSINCE NEXTTRY TRIES");
    list->add_flag("-n,--noheadings", listArgs.noHeadings, "no header line");
    list->add_flag("-r,--raw", listArgs.raw,
                   "raw output: columns one blank apart, blanks and control characters as \\xHH");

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

    CLI::App *addCifs =
        app.add_subcommand("add-cifs", "add a remote CIFS share entry and mount it");
    addCifs->add_option("source", a.source, "the share, //host/share or \\\\host\\share")
        ->required();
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
        ->check(CLI::IsMember(typeNames))
        ->default_str("all");
    CLI::App *umountAll = app.add_subcommand("umount-all", "unmount every entry of a kind");
    umountAll->add_option("--type", typeText, "iso, cifs, remote or all")
        ->check(CLI::IsMember(typeNames))
        ->default_str("all");

    std::string action, volume;
    CLI::App *volumeCmd = app.add_subcommand("volume", "mount or unmount every entry on a volume");
    volumeCmd->add_option("action", action, "mount or umount")
        ->required()
        ->check(CLI::IsMember({"mount", "umount"}));
    volumeCmd->add_option("volume", volume, "the volume, e.g. /volume1")->required();

    std::string user, isoWho, remoteWho;
    CLI::App *priv = app.add_subcommand("privilege", "read or change who may mount");
    priv->require_subcommand(1);
    CLI::App *privGet = priv->add_subcommand("get", "what a user (default: everyone) may mount");
    privGet->add_option("user", user, "account name");
    addJson(privGet);
    CLI::App *privSet = priv->add_subcommand("set", "who may mount each kind");
    privSet->add_option("--iso", isoWho, "admin or everyone")
        ->check(CLI::IsMember({"admin", "everyone"}));
    privSet->add_option("--remote", remoteWho, "admin or everyone")
        ->check(CLI::IsMember({"admin", "everyone"}));

    CLI::App *check = app.add_subcommand("check", "compare every stored status with the kernel");
    addJson(check);

    bool watchOnce = false;
    long watchInterval = 0;
    CLI::App *watch = app.add_subcommand("watch", "keep the remote shares mounted: probe, "
                                                  "detach dead mounts, mount again");
    watch->add_flag("--once", watchOnce, "one pass, then exit (for a timer)");
    watch
        ->add_option("--interval", watchInterval,
                     "seconds between passes (default: the "
                     "\"watch interval\" setting, 30)")
        ->check(CLI::Range(1L, 86400L));

    // The command is named before the command line is read: an unknown one is told as such
    // (not as a missing or unexpected argument), and "help CMD" is "CMD --help".
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--conf") {
            ++i; // its value
            continue;
        }
        if (word.empty() || word[0] == '-')
            continue;
        if (word == "help") {
            args.erase(args.begin() + static_cast<long>(i));
            if (i < args.size() && !args[i].empty() && args[i][0] != '-' &&
                !subcommandOf(&app, args[i])) {
                fail("unknown command " + printable(args[i]) + "; see kovamount --help");
                return kExitUsage;
            }
            // "help privilege set": the help of the deepest command named.
            size_t end = i;
            const CLI::App *at = &app;
            while (end < args.size() && subcommandOf(at, args[end]))
                at = subcommandOf(at, args[end++]);
            args.insert(args.begin() + static_cast<long>(end), "--help");
            break;
        }
        if (!subcommandOf(&app, word)) {
            fail("unknown command " + printable(word) + "; see kovamount --help");
            return kExitUsage;
        }
        break;
    }
    std::reverse(args.begin(), args.end()); // CLI11 takes the arguments last first

    openJournal();
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    if (globalJson) {
        if (!list->parsed() && !show->parsed() && !privGet->parsed() && !check->parsed()) {
            fail("-J applies to list, show, privilege get and check only");
            return kExitUsage;
        }
        s.json = true;
    }

    try {
        if (list->parsed())
            return cmdList(s, listArgs);
        if (show->parsed())
            return cmdShow(s, mp);
        if (addIso->parsed())
            return cmdAddIso(s, a);
        if (addCifs->parsed()) {
            if (!a.passwordStdin && a.passwordFile.empty()) {
                fail("add-cifs: give --password-stdin or --password-file (never the password "
                     "itself)");
                return kExitUsage;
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
                return kExitUsage;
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
        if (watch->parsed())
            return cmdWatch(s, watchOnce, watchInterval);
    } catch (const std::bad_alloc &) {
        fail("out of memory");
        return kExitSystem;
    }
    return kExitUsage;
}
