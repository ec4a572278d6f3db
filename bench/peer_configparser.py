#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Peers of the configuration benchmarks, driven by bench/run.

  peer_configparser.py gen N PATH        write a configuration of N entries, a dozen keys each
  peer_configparser.py configparser PATH  load and save PATH with Python's configparser
  peer_configparser.py floor PATH         copy PATH with cp and flush the copy with sync

Each timing is the median of several runs, printed as one line "name milliseconds".
configparser saves the way a careful script writer would: a temporary file in the same
folder, flushed, renamed over the target, the folder flushed. The floor is the cost of
putting the same bytes on the same file system durably with the standard tools.
"""
import configparser
import os
import statistics
import subprocess
import sys
import time

KEYS_PER_ENTRY = 12


def generate(n, path):
    # The same shape as the library's own saves: the general section first, then one
    # section per entry named by its mount point, values that need no escapes.
    out = ["[general]", "iso admin only=no", "remote admin only=no", ""]
    for i in range(n):
        mp = "/volume1/share%d/mount %d" % (i % 10, i)
        kind = "iso" if i % 2 else "cifs"
        pairs = [
            ("mount point", mp),
            ("type", kind),
            ("status", "connected"),
            ("date", "1700000000"),
            ("auto mount", "yes"),
            ("source", "//fileserver/share%d" % i),
            ("actor", "admin"),
            ("advance options", "vers=3.0"),
            ("use default path", "no"),
            ("account", "user%d@DOMAIN" % i),
            ("password", "K1:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         ".-:+^!/*?&<>()[]{}@%$0000000000"),
            ("charset", "utf8"),
        ]
        assert len(pairs) == KEYS_PER_ENTRY
        out.append("[%s]" % mp)
        out.extend("%s=%s" % kv for kv in pairs)
        out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def runs_for(path):
    return 20 if os.path.getsize(path) < 1_000_000 else 7


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def fsync_dir(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def with_configparser(path):
    def load():
        parser = configparser.ConfigParser(interpolation=None, strict=False)
        # Keys as written (the library's keys are case-sensitive texts).
        parser.optionxform = str
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
        return parser

    parser = load()
    entries = len(parser.sections()) - 1
    out = path + ".py"
    folder = os.path.dirname(os.path.abspath(out))

    def save():
        tmp = "%s.%d" % (out, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            parser.write(f, space_around_delimiters=False)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, out)
        fsync_dir(folder)

    runs = runs_for(path)
    load_ms = median_ms(load, runs)
    save_ms = median_ms(save, runs)
    size = os.path.getsize(out)
    os.unlink(out)
    print("entries %d" % entries)
    print("configparser_load %.3f" % load_ms)
    print("configparser_save %.3f" % save_ms)
    print("configparser_saved_bytes %d" % size)


def floor(path):
    out = path + ".cp"

    def copy():
        subprocess.run(["cp", path, out], check=True)
        subprocess.run(["sync", out], check=True)

    copy()  # the first copy creates the file; the timed ones replace its content
    ms = median_ms(copy, runs_for(path))
    os.unlink(out)
    print("cp_sync %.3f" % ms)


def main(argv):
    if len(argv) == 4 and argv[1] == "gen":
        generate(int(argv[2]), argv[3])
    elif len(argv) == 3 and argv[1] == "configparser":
        with_configparser(argv[2])
    elif len(argv) == 3 and argv[1] == "floor":
        floor(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
