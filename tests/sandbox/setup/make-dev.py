#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Fills the sandbox's private /dev (a fresh tmpfs, given as the only argument).

The host's /dev is not bound in whole: the system-log socket /dev/log is made inside the
sandbox and must not land on the host. The nodes copy the host's device numbers and modes;
loop nodes are made for every possible index up front, because the kernel creates new loop
devices on the host's /dev only (losetup -f may hand out one that did not exist yet)."""
import os
import stat
import sys

dev = sys.argv[1]

for name in ("null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control", "kmsg"):
    try:
        st = os.stat("/dev/" + name)
    except FileNotFoundError:
        continue
    os.mknod(os.path.join(dev, name), st.st_mode, st.st_rdev)
    os.chown(os.path.join(dev, name), st.st_uid, st.st_gid)
    os.chmod(os.path.join(dev, name), stat.S_IMODE(st.st_mode))

# Loop device N has minor N << max_part-shift; read the shift from the module when known.
shift = 0
try:
    with open("/sys/module/loop/parameters/max_part") as f:
        parts = int(f.read().strip() or "0")
    while parts > 0 and (1 << shift) <= parts:
        shift += 1
except (OSError, ValueError):
    pass
try:
    loop_gid = os.stat("/dev/loop0").st_gid
except OSError:
    loop_gid = 0
major = 7
for i in range(256):
    path = os.path.join(dev, "loop%d" % i)
    os.mknod(path, stat.S_IFBLK | 0o660, os.makedev(major, i << shift))
    os.chown(path, 0, loop_gid)

for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                     ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                     ("core", "/proc/kcore")):
    os.symlink(target, os.path.join(dev, name))
