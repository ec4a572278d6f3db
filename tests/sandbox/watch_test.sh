#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `kovamount watch` against the sandbox's SMB server, stopped and started under it:
# - an automatic entry whose server was down during the start-up walk is mounted by the
#   watcher once the server is up;
# - a mounted share whose server stops is found dead within two intervals (on the real
#   kernel by the probe; with the doubles, whose mounts are tmpfs and never die, its mount
#   is taken away instead), and once the server is back it is mounted again and readable,
#   with exactly two notifications; on the real kernel a server that hangs makes the probe
#   pass its time limit, and the probe child is killed and reaped;
# - a share whose password became wrong on the server (and whose mount was then lost) is
#   tried with growing delays, never closer than the lower bound, with one notification;
#   check and list show since when it is down and the next try; removed by another writer,
#   it is forgotten and tried no more;
# - entries added and removed by other writers meanwhile leave it running and the share it
#   keeps readable; a second watcher is refused;
# - stopped, it leaves no child and no mount that the configuration does not record.
#
#   sandbox-run [--real BUILD_DIR] -- bash tests/sandbox/watch_test.sh BUILD_DIR
set -uo pipefail

if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "SKIP: the watch test runs inside the appliance sandbox (tests/sandbox/sandbox-run)"
    exit 77
fi
build=${1:?usage: watch_test.sh BUILD_DIR}
tool=$build/tools/kovamount
[ -x "$tool" ] || { echo "SKIP: no kovamount tool at $tool"; exit 77; }
real=${KOVA_SANDBOX_REAL:-0}

password='Sm6 pass,word!'
work=$(mktemp -d /tmp/watchtest.XXXXXX)
out=$work/out
log=$work/watch.log
notes=/var/log/kova/notify.log
# shellcheck source=tool_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/tool_checks.sh"

# Short intervals: every program start in an emulated guest is slow, so is the test.
interval=2 retry_min=2 retry_max=8
sed -i "/^\[platform\]\$/a watch interval=$interval\nwatch probe timeout=2\nwatch retry min=$retry_min\nwatch retry max=$retry_max\nwatch retry jitter=20" \
    /usr/kova/etc/platform.conf

remote=/volume1/photo/remote wrong=/volume1/photo/wrong
mkdir -p "$remote" "$wrong" /volume1/photo/churn
add_cifs() { local pw=$1; shift; printf '%s\n' "$pw" | "$tool" add-cifs "$@" --password-stdin; }
notes_now() { [ -f "$notes" ] && wc -l <"$notes" || echo 0; }
# The notifications that an outage of the folder began: one names every folder of a server
# that went down together.
notes_of() { [ -f "$notes" ] && grep -F -- "$1" "$notes" | grep -cE ' (is|are) down' || echo 0; }

# ---- the SMB server, by the pids of its processes
smbd_pids() {
    local main todo pid kids
    main=$(cat /run/samba/smbd.pid 2>/dev/null) || return 0
    todo=$main
    while [ -n "$todo" ]; do
        set -- $todo; todo=""
        for pid; do
            [ -d "/proc/$pid" ] || continue
            echo "$pid"
            kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null)
            todo="$todo $kids"
        done
    done
}
smbd_answers() { timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.2/445' 2>/dev/null; }
smbd_stop() {
    local pids
    pids=$(smbd_pids)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
    for _ in $(seq 100); do
        [ -z "$(smbd_pids)" ] && ! smbd_answers && return 0
        sleep 0.1
    done
    echo "      smbd does not stop"; return 1
}
restart_server() { smbd_stop && smbd_start; }
smbd_start() {
    /usr/sbin/smbd --foreground --configfile=/etc/samba/smb.conf </dev/null \
        >>/var/log/samba/smbd.out 2>&1 &
    for _ in $(seq 150); do smbd_answers && return 0; sleep 0.1; done
    echo "      smbd does not answer"; return 1
}

# ---- the watcher, its output stamped with the time of each line
start_watcher() {
    "$tool" watch > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >>"$log") 2>&1 &
    wpid=$!
}
# wait_line TEXT SECONDS: the watcher's log holds TEXT (fixed) within SECONDS; prints the
# time of its first line after the mark (the log's line count when mark was called).
mark() { marked=$(wc -l <"$log"); }
wait_line() {
    local text=$1 limit=$2 end line
    end=$(( SECONDS + limit ))
    while [ "$SECONDS" -le "$end" ]; do
        line=$(tail -n +"$((marked + 1))" "$log" | grep -F -m1 -- "$text") && { echo "${line%% *}"; return 0; }
        sleep 0.2
    done
    echo "      no \"$text\" in the watcher's log within $limit s:" >&2
    tail -n 15 "$log" | sed 's/^/      /' >&2
    return 1
}
seen() { wait_line "$@" >/dev/null; }
within() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[2]) - float(sys.argv[1]) <= float(sys.argv[3]) else 1)' "$@"; }
readable() {
    if [ "$real" = 1 ]; then grep -q . "$1/readme.txt"; else mounted_at "$1"; fi
}
children_of() { awk -v p="$1" '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null; }
zombies_of() { awk -v p="$1" '$4 == p && $3 == "Z" { print $1 }' /proc/[0-9]*/stat 2>/dev/null; }
: >"$log"

echo "== an automatic entry whose server starts after the start-up walk"
expect "the server stops" smbd_stop
run 0 "add the share (not mounted)" add_cifs "$password" //fileserver/public "$remote" \
    --actor admin --account smbuser --no-mount
run 0 "the start-up walk leaves it to the watcher" "$tool" boot
before=$(notes_now)
start_watcher
mark
expect "the watcher's first try fails" seen "$remote: try 1 failed" 20
expect "... and the administrators hear of it once" test "$(notes_of "$remote")" = 1
expect "the server starts" smbd_start
mark
expect "the watcher mounts it" seen "$remote: mounted again" $((retry_max + 20))
expect "... readable" readable "$remote"
run 0 "... recorded as connected, with its time" "$tool" show -J "$remote"
expect "... status and date" bash -c "[ \"\$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))[\"mounts\"][0]; print(d[\"status\"], d[\"date\"] is not None, d[\"downsince\"])' '$out')\" = 'connected True None' ]"
expect "two notifications, down and back" test "$(( $(notes_now) - before ))" = 2

echo "== a mounted share whose server stops"
before=$(notes_now)
mark
t0=$EPOCHREALTIME
expect "the server stops" smbd_stop
# With the doubles the mount is a tmpfs that never dies: it goes away instead.
[ "$real" = 1 ] || umount "$remote"
if [ "$real" = 1 ]; then
    t1=$(wait_line "$remote: dead" $((interval * 2 + 10)))
    expect "found dead within two intervals (+1 s for the pass)" within "$t0" "${t1:-1e99}" $((interval * 2 + 1))
fi
expect "the try to mount it again fails" seen "$remote: try 1 failed" 30
run 32 "check: not mounted, down since, next try" "$tool" check
expect "... says so" said "down since"
expect "the server starts" smbd_start
expect "mounted again" seen "$remote: mounted again" $((retry_max + 20))
expect "... readable" readable "$remote"
expect "exactly two notifications" test "$(( $(notes_now) - before ))" = 2
expect "... down, then back" bash -c "tail -n 2 '$notes' | grep -q 'is down' && tail -n 1 '$notes' | grep -q 'mounted again'"

if [ "$real" = 1 ]; then
    echo "== a server that hangs: the probe passes its time limit"
    mark
    pids=$(smbd_pids)
    kill -STOP $pids
    t1=$(wait_line "$remote: dead (no answer within the time limit)" 30)
    expect "found dead by the time limit" test -n "$t1"
    kill -CONT $pids
    expect "mounted again" seen "$remote: mounted again" 60
    expect "... readable" readable "$remote"
    expect "no zombie probe left" test -z "$(zombies_of "$wpid")"
fi

echo "== a password that became wrong: growing delays, never closer than the bound"
# smbpasswd for the server's account: a new password, or the one the entries store.
server_password() { printf '%s\n%s\n' "$1" "$1" | smbpasswd -c /etc/samba/smb.conf -s smbuser >/dev/null; }
run 0 "add a second share, mounted" add_cifs "$password" //fileserver/public "$wrong" \
    --actor admin --account smbuser
mark
expect "the server's password changes" server_password 'a new server password'
if [ "$real" = 1 ]; then
    # The kernel keeps one session per server and account, shared by both mounts, and it
    # lives on after the change: the server restarts, every mount must log in again and
    # cannot (the kernel answers "host is down"). The other share goes down with it.
    expect "... and the server restarts" restart_server
else
    # With the doubles every mount logs in anew: this mount is lost by hand.
    expect "... and the mount is lost" umount -l "$wrong"
fi
expect "tried" seen "$wrong: try 1 failed" 20
expect "tried four times" seen "$wrong: try 4 failed" $((retry_min + 4 + retry_max * 2 + 20))
run 32 "check -J shows since when it is down and the next try" "$tool" check -J
expect "... downsince, nexttry, tries" bash -c "python3 -c '
import json,sys
row = [r for r in json.load(open(sys.argv[1]))[\"check\"] if r[\"mountpoint\"] == sys.argv[2]][0]
sys.exit(0 if row[\"downsince\"] and row[\"nexttry\"] >= row[\"downsince\"] and row[\"tries\"] >= 4 else 1)' '$out' '$wrong'"
run 0 "list -J too" "$tool" list -J
# With the doubles the other share stayed up and has nothing to show; on the real kernel
# it went down with the restart.
expect "... and for the other share only when it is down" bash -c "python3 -c '
import json,sys
rows = {r[\"mountpoint\"]: r for r in json.load(open(sys.argv[1]))[\"mounts\"]}
other_down = rows[sys.argv[3]][\"downsince\"] is not None
sys.exit(0 if rows[sys.argv[2]][\"nexttry\"] and other_down == (sys.argv[4] == \"1\") else 1)' '$out' '$wrong' '$remote' '$real'"
# Each try came at least its announced delay after the one before, and at least the lower
# bound; the delays grow until the upper bound and never pass it.
schedule_ok() {
    grep -F -- "$wrong: try " "$log" | python3 -c '
import re, sys
lo, hi = float(sys.argv[1]), float(sys.argv[2])
rows = []
for line in sys.stdin:
    m = re.search(r"^(\S+) .*: try (\d+) failed .*next try in ([0-9.]+) s", line)
    if m:
        rows.append((float(m.group(1)), int(m.group(2)), float(m.group(3))))
ok = len(rows) >= 4
for (t0, n0, d0), (t1, n1, d1) in zip(rows, rows[1:]):
    gap = t1 - t0
    print("      try %d -> %d: announced %.1f s, came after %.2f s" % (n0, n1, d0, gap))
    ok &= n1 == n0 + 1 and gap >= d0 - 0.15 and gap >= lo - 0.15
    ok &= lo <= d0 <= hi and (d1 > d0 or d1 >= hi * 0.8)
sys.exit(0 if ok else 1)' "$retry_min" "$retry_max"
}
expect "the tries follow the schedule" schedule_ok
expect "one notification for it, not one per try" test "$(notes_of "$wrong")" = 1
# mount.cifs.env is the recorder's copy of the mount program's environment, PASSWD included.
expect "the password is in no log and not in the state file" \
    bash -c "! grep -rqF --exclude=mount.cifs.env -- '$password' /var/log/kova '$log' /run/kova"
run 0 "the entry being retried is removed" "$tool" umount "$wrong"
expect "the watcher forgets it" seen "$wrong: no longer to be kept mounted" $((interval * 2 + 10))
mark
sleep $((retry_max + 1))
expect "... and tries it no more" bash -c "! tail -n +$((marked + 1)) '$log' | grep -qF '$wrong: try'"
expect "the server's password is the stored one again" server_password "$password"
if [ "$real" = 1 ]; then
    expect "... and the other share comes back" seen "$remote: mounted again" $((retry_max + 20))
    expect "... readable" readable "$remote"
fi

echo "== other writers change the configuration under it"
writers_churn() {
    local i rc=0
    for i in 1 2 3; do
        add_cifs "$password" //fileserver/public "/volume1/photo/churn/s$i" --actor admin \
            --account smbuser >/dev/null || rc=1
        mkdir -p "/volume1/photo/churn/n$i"
        add_cifs "$password" //fileserver/public "/volume1/photo/churn/n$i" --actor admin \
            --account smbuser --no-auto --no-mount >/dev/null || rc=1
        "$tool" umount "/volume1/photo/churn/s$i" >/dev/null || rc=1
        "$tool" umount "/volume1/photo/churn/n$i" >/dev/null || rc=1
    done
    return $rc
}
mkdir -p /volume1/photo/churn/s1 /volume1/photo/churn/s2 /volume1/photo/churn/s3
expect "entries added and removed by other writers" writers_churn
expect "the watcher still runs" kill -0 "$wpid"
expect "... and the share it keeps is still readable" readable "$remote"
run 2 "a second watcher is refused" "$tool" watch --once
expect "... saying why" said "another watcher"

echo "== stopping"
kill -TERM "$wpid"
wrc=0
wait "$wpid" || wrc=$?
expect "it ends with 0 on TERM" test "$wrc" = 0
expect "... saying so" grep -qF "watch: stopped" "$log"
expect "no child of it is left" test -z "$(children_of "$wpid")"
run 0 "check: every stored status agrees with the kernel (nothing half mounted)" "$tool" check
expect "no mount of a removed entry is left" bash -c "! grep -q ' /volume1/photo/churn' /proc/mounts"

echo "== one pass"
umount -l "$remote"
run 0 "watch --once mounts it again" "$tool" watch --once
expect "... readable" readable "$remote"
run 0 "watch --once with everything up" "$tool" watch --once

if [ "$real" = 1 ]; then
    echo "== three shares of one server that hangs: one pass, one try, a writer that does not wait"
    sed -i "/^\[platform\]\$/a remote mount timeout=5" /usr/kova/etc/platform.conf
    hung=()
    for i in 1 2 3; do
        mkdir -p "/volume1/photo/hung$i"
        hung+=("/volume1/photo/hung$i")
        run 0 "share $i mounted" add_cifs "$password" //fileserver/public "/volume1/photo/hung$i" \
            --actor admin --account smbuser
    done
    before=$(notes_now)
    pids=$(smbd_pids)
    kill -STOP $pids
    : >"$work/pass"
    t0=$EPOCHREALTIME
    "$tool" watch --once >"$work/pass" 2>&1 &
    ppid_=$!
    sleep 3
    tw=$EPOCHREALTIME
    run 0 "a writer during the pass's try against the hung server" "$tool" privilege set --iso everyone
    echo "      the writer took $(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$tw" "$EPOCHREALTIME") s"
    wait "$ppid_"
    echo "      the pass took $(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$EPOCHREALTIME") s"
    sed 's/^/      | /' "$work/pass"
    for mp in "${hung[@]}"; do
        expect "$mp found dead in the one pass" grep -qF "$mp: dead" "$work/pass"
        expect "... and detached" not_mounted "$mp"
    done
    expect "one try for the server: the others share its silence" test "$(grep -cF 'does not answer' "$work/pass")" -ge 2
    expect "one notification for the three" test "$(( $(notes_now) - before ))" = 1
    t0=$EPOCHREALTIME
    "$tool" boot >"$out" 2>&1
    brc=$?
    # The shares of the hung server are left to the watcher: no failure of the walk.
    expect "the start-up walk with the server hung ends, leaving them to the watcher" test "$brc" = 0
    # The walk logs each entry it did not try because its server was silent in that walk.
    sleep 1
    expect "... one bounded try for the server, not one per share" \
        test "$(grep -c 'did not answer a try of this walk' /var/log/kova/syslog)" -ge 3
    echo "      the walk took $(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$EPOCHREALTIME") s"
    kill -CONT $pids
    # The share tried while the server hung may need a second try: the real program of that
    # try can outlive its limit (until the adapter keeps it in the group the library stops).
    passes() {
        local n
        : >"$work/after"
        for n in 1 2 3; do
            "$tool" watch --once >>"$work/after" 2>&1 && return 0
            sleep 4
        done
        return 1
    }
    expect "the server answers again: the next passes mount all four" passes
    out=$work/after
    sed 's/^/      | /' "$out"
    expect "... the three among them" bash -c "for m in ${hung[*]}; do grep -qF \"\$m: mounted again\" '$out' || exit 1; done"
    for mp in "${hung[@]}"; do
        expect "$mp readable" readable "$mp"
    done
    expect "... no try failed with \"host is down\"" bash -c "! grep -qiE 'host is down|error\\(112\\)' '$out'"
    for mp in "${hung[@]}"; do "$tool" umount "$mp" >/dev/null 2>&1; done
fi

"$tool" umount-all --type remote >/dev/null 2>&1
rm -rf "$work"
finish "watch test"
