#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Waits (up to 15 s) until the system-log socket exists and the SMB server answers.
for _ in $(seq 1 150); do
    if [ -S /dev/log ] && timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.2/445' 2>/dev/null; then
        exit 0
    fi
    sleep 0.1
done
[ -S /dev/log ] || echo "wait-ready: no system-log listener on /dev/log" >&2
echo "wait-ready: the SMB server does not answer on 127.0.0.2:445" >&2
tail -n 20 /var/log/samba/smbd.out /var/log/samba/log.smbd >&2 2>/dev/null
exit 1
