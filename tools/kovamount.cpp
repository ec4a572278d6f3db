// SPDX-License-Identifier: Apache-2.0
/* kovamount: the administrator's command-line tool over libkovamount. This file holds the
 * table of commands (name, help, options, function) and hands the command named on the
 * command line to its function (commands.h). */
#include <algorithm>
#include <iterator>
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

/* What the options of every command are read into (each command reads its own). */
struct Args {
    bool json = false; // -J after a reading command
    ListArgs list;
    std::string mountPoint;
    AddArgs add;
    bool keep = false;
    std::string type = "all";
    std::string action, volume;
    std::string user, isoWho, remoteWho;
    bool once = false;
    long interval = 0;
};

/* One command of the table. `options` declares its arguments and options (null for none),
 * `run` runs it once the command line is read and returns the exit status; a command with
 * `children` has no function of its own and takes one of them. `takesJson` marks the
 * reading commands that a -J before the command applies to. */
struct Command {
    const char *name;
    const char *help;
    void (*options)(CLI::App &cmd, Args &args);
    int (*run)(const Settings &s, Args &args);
    bool takesJson; // kJsonToo or kTextOnly
    const Command *children = nullptr;
    size_t childCount = 0;
};

constexpr bool kJsonToo = true;   // a reading command: -J before it applies to it
constexpr bool kTextOnly = false; // -J before it is refused

/* ---- the options of each command ---- */

void jsonFlag(CLI::App &cmd, Args &args)
{
    cmd.add_flag("-J,--json", args.json, "JSON output: one object holding a named array");
}

void mountPointArg(CLI::App &cmd, Args &args)
{
    cmd.add_option("mountpoint", args.mountPoint, "the entry's mount point")->required();
}

void listOptions(CLI::App &cmd, Args &args)
{
    jsonFlag(cmd, args);
    cmd.add_option("-o,--output", args.list.columns,
                   "the columns, e.g. MOUNTPOINT,STATUS (+LIST adds to the usual ones): "
                   "MOUNTPOINT TYPE SOURCE ACTOR STATUS MOUNTED AUTO DATE OPTIONS "
                   "DEFAULTPATH ACCOUNT CHARSET DOWNSINCE NEXTTRY TRIES");
    cmd.add_flag("-n,--noheadings", args.list.noHeadings, "no header line");
    cmd.add_flag("-r,--raw", args.list.raw,
                 "raw output: columns one blank apart, blanks and control characters as \\xHH");
}

void showOptions(CLI::App &cmd, Args &args)
{
    mountPointArg(cmd, args);
    jsonFlag(cmd, args);
}

/* What both kinds of new entry take, after the kind's source. */
void addCommonOptions(CLI::App &cmd, AddArgs &a)
{
    cmd.add_option("mountpoint", a.mountPoint, "the folder to mount on")->required();
    cmd.add_option("--actor", a.actor, "the account that owns the entry")->required();
    cmd.add_option("--options", a.options, "extra mount options");
    cmd.add_flag("--no-auto", a.noAuto, "do not mount it at start-up");
    cmd.add_flag("--default-path", a.defaultPath, "mark the entry as using the default path");
    cmd.add_flag("--no-mount", a.noMount, "store the entry without mounting it");
}

void addIsoOptions(CLI::App &cmd, Args &args)
{
    cmd.add_option("image", args.add.source, "path of the ISO 9660 or UDF image")->required();
    addCommonOptions(cmd, args.add);
}

void addCifsOptions(CLI::App &cmd, Args &args)
{
    AddArgs &a = args.add;
    cmd.add_option("source", a.source, "the share, //host/share or \\\\host\\share")->required();
    addCommonOptions(cmd, a);
    cmd.add_option("--account", a.account, "account on the server")->required();
    cmd.add_option("--charset", a.charset, "character set of the remote names")
        ->default_str("utf8");
    CLI::Option *pwStdin = cmd.add_flag("--password-stdin", a.passwordStdin,
                                        "read the password from standard input (one line)");
    CLI::Option *pwFile = cmd.add_option("--password-file", a.passwordFile,
                                         "read the password from the first line of a file");
    pwStdin->excludes(pwFile);
    pwFile->excludes(pwStdin);
}

void umountOptions(CLI::App &cmd, Args &args)
{
    mountPointArg(cmd, args);
    cmd.add_flag("--keep", args.keep, "keep the entry, marked disconnected");
}

void typeOption(CLI::App &cmd, Args &args)
{
    static const std::vector<std::string> typeNames = {"iso", "cifs", "remote", "all"};
    cmd.add_option("--type", args.type, "iso, cifs, remote or all")
        ->check(CLI::IsMember(typeNames))
        ->default_str("all");
}

void volumeOptions(CLI::App &cmd, Args &args)
{
    cmd.add_option("action", args.action, "mount or umount")
        ->required()
        ->check(CLI::IsMember({"mount", "umount"}));
    cmd.add_option("volume", args.volume, "the volume, e.g. /volume1")->required();
}

void privilegeGetOptions(CLI::App &cmd, Args &args)
{
    cmd.add_option("user", args.user, "account name");
    jsonFlag(cmd, args);
}

void privilegeSetOptions(CLI::App &cmd, Args &args)
{
    cmd.add_option("--iso", args.isoWho, "admin or everyone")
        ->check(CLI::IsMember({"admin", "everyone"}));
    cmd.add_option("--remote", args.remoteWho, "admin or everyone")
        ->check(CLI::IsMember({"admin", "everyone"}));
}

void watchOptions(CLI::App &cmd, Args &args)
{
    cmd.add_flag("--once", args.once, "one pass, then exit (for a timer)");
    cmd.add_option("--interval", args.interval,
                   "seconds between passes (default: the "
                   "\"watch interval\" setting, 30)")
        ->check(CLI::Range(1L, 86400L));
}

/* ---- what some commands check before they run ---- */

int runAddCifs(const Settings &s, Args &args)
{
    if (!args.add.passwordStdin && args.add.passwordFile.empty()) {
        fail("add-cifs: give --password-stdin or --password-file (never the password itself)");
        return kExitUsage;
    }
    return cmdAddCifs(s, args.add);
}

/* mount-all and umount-all: the kind their --type names. */
int runAll(const Settings &s, const Args &args, bool mount)
{
    _mount_type_ sel = MOUNT_TYPE_ALL;
    if (!parseSelector(args.type, sel)) {
        fail("unknown type " + printable(args.type));
        return kExitUsage;
    }
    return cmdMountAll(s, sel, mount);
}

/* ---- the table, in the order of the help ---- */

const Command kPrivilegeCommands[] = {
    {"get", "what a user (default: everyone) may mount", privilegeGetOptions,
     [](const Settings &s, Args &a) { return cmdPrivilegeGet(s, a.user); }, kJsonToo},
    {"set", "who may mount each kind", privilegeSetOptions,
     [](const Settings &s, Args &a) { return cmdPrivilegeSet(s, a.isoWho, a.remoteWho); },
     kTextOnly},
};

const Command kCommands[] = {
    {"list", "list every entry with its live state", listOptions,
     [](const Settings &s, Args &a) { return cmdList(s, a.list); }, kJsonToo},
    {"show", "show one entry", showOptions,
     [](const Settings &s, Args &a) { return cmdShow(s, a.mountPoint); }, kJsonToo},
    {"add-iso", "add a disk-image entry and mount it", addIsoOptions,
     [](const Settings &s, Args &a) { return cmdAddIso(s, a.add); }, kTextOnly},
    {"add-cifs", "add a remote CIFS share entry and mount it", addCifsOptions, runAddCifs,
     kTextOnly},
    {"mount", "mount a listed entry", mountPointArg,
     [](const Settings &s, Args &a) { return cmdMount(s, a.mountPoint); }, kTextOnly},
    {"umount", "unmount a listed entry and remove it", umountOptions,
     [](const Settings &s, Args &a) { return cmdUmount(s, a.mountPoint, a.keep); }, kTextOnly},
    {"remount", "unmount and mount a listed entry again", mountPointArg,
     [](const Settings &s, Args &a) { return cmdRemount(s, a.mountPoint); }, kTextOnly},
    {"boot", "the start-up walk: mount every automatic entry, drop the rest", nullptr,
     [](const Settings &s, Args &) { return cmdBoot(s); }, kTextOnly},
    {"mount-all", "mount every entry of a kind", typeOption,
     [](const Settings &s, Args &a) { return runAll(s, a, true); }, kTextOnly},
    {"umount-all", "unmount every entry of a kind", typeOption,
     [](const Settings &s, Args &a) { return runAll(s, a, false); }, kTextOnly},
    {"volume", "mount or unmount every entry on a volume", volumeOptions,
     [](const Settings &s, Args &a) { return cmdVolume(s, a.action, a.volume); }, kTextOnly},
    {"privilege", "read or change who may mount", nullptr, nullptr, kTextOnly, kPrivilegeCommands,
     std::size(kPrivilegeCommands)},
    {"check", "compare every stored status with the kernel", jsonFlag,
     [](const Settings &s, Args &) { return cmdCheck(s); }, kJsonToo},
    {"watch", "keep the remote shares mounted: probe, detach dead mounts, mount again",
     watchOptions, [](const Settings &s, Args &a) { return cmdWatch(s, a.once, a.interval); },
     kTextOnly},
};

/* The program's own options, help and messages; -J before the command sets `globalJson`. */
void declareProgram(CLI::App &app, Settings &s, bool &globalJson)
{
    // Every message starts with the program's name, the command line's own ones too.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("kovamount: ") + e.what() + "; see kovamount --help\n";
    });
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("kovamount ") + KOVA_VERSION);
    app.add_option("--conf", s.conf, "configuration file")->default_str(kDefaultConf);
    // -J before the command (or after one that has no -J of its own, which hands it up).
    app.add_flag("-J,--json", globalJson, "JSON output of a reading command");
    app.footer(
        "kovamount help COMMAND describes a command.\n"
        "Exit status: 0 success, 1 wrong usage (also an unknown entry or a refused right),\n"
        "2 system error, 32 mount failure (also a refusal by the placement rules, an image or\n"
        "password file that cannot be opened, or a check that found disagreement), 64 some\n"
        "entries of a bulk operation failed.");
}

/* Declares the commands of a table below `parent`, with their options. */
void declareCommands(CLI::App &parent, const Command *table, size_t count, Args &args)
{
    for (size_t i = 0; i < count; ++i) {
        const Command &c = table[i];
        CLI::App *cmd = parent.add_subcommand(c.name, c.help);
        if (c.options)
            c.options(*cmd, args);
        if (c.children) {
            cmd->require_subcommand(1);
            declareCommands(*cmd, c.children, c.childCount, args);
        }
    }
}

/* The command of that name below `parent`, or null. */
CLI::App *subcommandOf(const CLI::App *parent, const std::string &name)
{
    try {
        return parent->get_subcommand(name);
    } catch (const CLI::OptionNotFound &) {
        return nullptr;
    }
}

/* The command is named before the command line is read: an unknown one is told as such
 * (not as a missing or unexpected argument), and "help CMD" becomes "CMD --help". false
 * with the failure reported for an unknown command. */
bool nameCommand(const CLI::App &app, std::vector<std::string> &args)
{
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
                return false;
            }
            // "help privilege set": the help of the deepest command named.
            size_t end = i;
            const CLI::App *at = &app;
            while (end < args.size() && subcommandOf(at, args[end]))
                at = subcommandOf(at, args[end++]);
            args.insert(args.begin() + static_cast<long>(end), "--help");
            return true;
        }
        if (!subcommandOf(&app, word)) {
            fail("unknown command " + printable(word) + "; see kovamount --help");
            return false;
        }
        return true;
    }
    return true;
}

/* The entry of the table for the command the command line named, or null. */
const Command *chosenCommand(const CLI::App &app, const Command *table, size_t count)
{
    const std::vector<CLI::App *> parsed = app.get_subcommands();
    if (parsed.empty())
        return nullptr;
    const std::string &name = parsed.front()->get_name();
    const Command *end = table + count;
    const Command *c =
        std::find_if(table, end, [&name](const Command &e) { return e.name == name; });
    if (c == end)
        return nullptr;
    return c->children ? chosenCommand(*parsed.front(), c->children, c->childCount) : c;
}

} // namespace

int main(int argc, char **argv)
{
    Settings s;
    Args args;
    bool globalJson = false;
    CLI::App app{"kovamount: the table of mounted folders of the storage appliance"};
    declareProgram(app, s, globalJson);
    declareCommands(app, kCommands, std::size(kCommands), args);

    std::vector<std::string> words(argv + 1, argv + argc);
    if (!nameCommand(app, words))
        return kExitUsage;
    std::reverse(words.begin(), words.end()); // CLI11 takes the arguments last first
    openJournal();
    try {
        app.parse(words);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    const Command *command = chosenCommand(app, kCommands, std::size(kCommands));
    if (!command)
        return kExitUsage;
    if (globalJson && !command->takesJson) {
        fail("-J applies to list, show, privilege get and check only");
        return kExitUsage;
    }
    s.json = args.json || globalJson;
    try {
        return command->run(s, args);
    } catch (const std::bad_alloc &) {
        fail("out of memory");
        return kExitSystem;
    }
}
