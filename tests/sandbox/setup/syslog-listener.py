#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The sandbox's system log: listens on a datagram socket (argument 1, /dev/log) and writes
every message received, one a line, to a file (argument 2), flushed at once. A message is
written as received ("<PRI>TIMESTAMP TAG: TEXT"), its own line breaks turned into blanks."""
import os
import socket
import sys

path, out = sys.argv[1], sys.argv[2]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
os.chmod(path, 0o666)
with open(out, "ab", buffering=0) as log:
    while True:
        data = sock.recv(65536)
        if not data:
            continue
        data = data.rstrip(b"\0\n").replace(b"\n", b" ").replace(b"\0", b" ")
        log.write(data + b"\n")
