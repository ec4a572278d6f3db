#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A server that stops answering holds up nothing else: a mount of it ends at the program's
# limit with no mount program left running, a healthy server mounts right after, and the
# checks of an entry that lies on the dead share neither block the tool nor keep other
# administrators waiting. Each case prints its times (the figures of the notes).
#
#   sandbox-run [--real BUILD_DIR] -- bash tests/sandbox/stall_test.sh BUILD_DIR
set -uo pipefail

if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "SKIP: the stall test runs inside the appliance sandbox (tests/sandbox/sandbox-run)"
    exit 77
fi
build=${1:?usage: stall_test.sh BUILD_DIR}
tool=$build/tools/kovamount
[ -x "$tool" ] || { echo "SKIP: no kovamount tool at $tool"; exit 77; }

images=/volume1/video/images
password='Sm6 pass,word!'
work=$(mktemp -d /tmp/stalltest.XXXXXX)
out=$work/out
# shellcheck source=tool_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/tool_checks.sh"

add_cifs() { local pw=$1; shift; printf '%s\n' "$pw" | "$tool" add-cifs "$@" --password-stdin; }

# The mount programs still running, one "pid state name" line each.
mount_programs() {
    local p name
    for p in /proc/[0-9]*; do
        name=$(cat "$p/comm" 2>/dev/null) || continue
        case $name in mount.cifs*) echo "${p#/proc/} $(awk '{print $3}' "$p/stat" 2>/dev/null) $name" ;; esac
    done
}
# The processes of the SMB server of this sandbox (smbd and its helpers).
smbd_pids() {
    local p name
    for p in /proc/[0-9]*; do
        name=$(cat "$p/comm" 2>/dev/null) || continue
        case $name in smbd*) echo "${p#/proc/}" ;; esac
    done
}
# timed COMMAND...: runs it with its output in $out; $rc its status, $took its seconds, and
# $sawD 1 when a kovamount process sat in uninterruptible sleep meanwhile: seen so in ten
# samples in a row (a second or more). A glimpse of it is no stall: a local image's mount
# reads its disk in that state for a moment; a wait on a dead server lasts its limit.
timed() {
    local t0 p pid
    local -A inD=()
    t0=$(date +%s.%N)
    "$@" >"$out" 2>&1 &
    pid=$!
    sawD=0
    while kill -0 "$pid" 2>/dev/null; do
        for p in /proc/[0-9]*; do
            [ "$(cat "$p/comm" 2>/dev/null)" = kovamount ] || continue
            if [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" = D ]; then
                inD[$p]=$(( ${inD[$p]:-0} + 1 ))
                [ "${inD[$p]}" -ge 10 ] && sawD=1
            else
                inD[$p]=0
            fi
        done
        sleep 0.1
    done
    wait "$pid"
    rc=$?
    took=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" \
        "$t0" "$(date +%s.%N)")
}

silent_pid=""
other_pid=""
cleanup() {
    # Only what this test started: the server is let go on, the listener and the second
    # server stopped, by their process ids.
    for p in $(smbd_pids); do kill -CONT "$p" 2>/dev/null; done
    [ -n "$silent_pid" ] && kill "$silent_pid" 2>/dev/null
    [ -n "$other_pid" ] && kill "$other_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A shorter limit of a remote mount (the adapter stops cifs-utils' program 5 s before it)
# and a short probe limit, so that the rounds are quick; a healthy mount in an emulated
# guest still fits.
sed -i 's/^\[platform\]$/&\nremote mount timeout=17\nwatch probe timeout=3/' /usr/kova/etc/platform.conf
printf '127.0.0.3\tsilentserver\n127.0.0.5\totherserver\n' >> /etc/hosts
mkdir -p /volume1/photo/healthy /volume1/photo/other /volume1/photo/iso2
for round in 1 2 3; do mkdir -p "/volume1/photo/stall$round" "/volume1/photo/stopped$round"; done
install -d -o alice /volume1/homes/alice/remote
run 0 "everyone may mount" "$tool" privilege set --iso everyone --remote everyone

# A server that accepts connections and never answers.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.3", 445)); s.listen(64); print("up", flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$work/silent.out" 2>&1 &
silent_pid=$!
for _ in $(seq 1 50); do grep -q up "$work/silent.out" 2>/dev/null && break; sleep 0.1; done

# Three rounds of a mount of a dead server (it fails, no mount program is left running)
# and a mount of a live one right after (it mounts, and is unmounted again).
#   dead_then_live DEAD DEAD_SOURCE DEAD_FOLDER LIVE LIVE_RIGHT_AFTER LIVE_SOURCE LIVE_FOLDER
# DEAD, LIVE: the servers' words in the checks ("silent", "healthy"); LIVE_RIGHT_AFTER: the
# live one's words in its time line; DEAD_FOLDER gets the round's number.
dead_then_live() {
    local dead=$1 dead_src=$2 dead_dir=$3 live=$4 live_after=$5 live_src=$6 live_dir=$7
    local round left
    for round in 1 2 3; do
        timed add_cifs "$password" "$dead_src" "$dead_dir$round" --account smbuser --actor admin
        echo "round $round: $dead server: exit $rc after $took s: $(tail -n 1 "$out")"
        expect "round $round: the mount of the $dead server fails" [ "$rc" -eq 32 ]
        left=$(mount_programs)
        [ -n "$left" ] && echo "still running (pid state name): $left"
        expect "round $round: no mount program is left running" [ -z "$left" ]
        timed add_cifs "$password" "$live_src" "$live_dir" --account smbuser --actor admin
        echo "round $round: $live_after right after: exit $rc after $took s: $(tail -n 1 "$out")"
        expect "round $round: the $live server mounts" [ "$rc" -eq 0 ]
        run 0 "round $round: unmount the $live server" "$tool" umount "$live_dir"
    done
}

echo "== a server that never answers, three rounds"
dead_then_live silent //silentserver/public /volume1/photo/stall \
    healthy "healthy server" //fileserver/public /volume1/photo/healthy

echo "== a second SMB server, otherserver (127.0.0.5)"
mkdir -p /run/samba2 /var/lib/samba2 /var/cache/samba2 /var/log/samba2
cp -a /var/lib/samba/private /var/lib/samba2/private
sed -e 's|interfaces = .*|interfaces = 127.0.0.5/8|' \
    -e 's|/run/samba|/run/samba2|g; s|/var/lib/samba|/var/lib/samba2|g' \
    -e 's|/var/cache/samba|/var/cache/samba2|g; s|/var/log/samba|/var/log/samba2|g' \
    /etc/samba/smb.conf > "$work/smb2.conf"
/usr/sbin/smbd --foreground --configfile="$work/smb2.conf" </dev/null >"$work/smbd2.out" 2>&1 &
other_pid=$!
for _ in $(seq 1 150); do timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.5/445' 2>/dev/null && break; sleep 0.1; done

echo "== alice's entry below her mounted share, then her server stops"
run 0 "alice stores an image entry inside the folder of her share" "$tool" add-iso \
    "$images/disc.iso" /volume1/homes/alice/remote/sub --actor alice --no-mount
run 0 "alice mounts her share there" add_cifs "$password" //fileserver/public \
    /volume1/homes/alice/remote --account smbuser --actor alice
stopped=$(smbd_pids | grep -vx "$other_pid" | tr '\n' ' ')
for p in $stopped; do
    # The second server's own helpers are its children: they keep running.
    [ "$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)" = "$other_pid" ] && continue
    kill -STOP "$p"
done
echo "stopped the server fileserver (smbd processes $stopped)"

dead_then_live stopped //fileserver/public /volume1/photo/stopped \
    other "another server" //otherserver/public /volume1/photo/other

timed "$tool" mount-all
echo "mount-all: exit $rc after $took s, uninterruptible sleep seen: $sawD"
sed 's/^/      /' "$out"
expect "mount-all: the tool never sat in uninterruptible sleep" [ "$sawD" -eq 0 ]
timed "$tool" add-iso "$images/disc.iso" /volume1/photo/iso2 --actor admin
echo "an administrator's add-iso elsewhere: exit $rc after $took s, uninterruptible sleep seen: $sawD"
expect "an administrator's add-iso elsewhere works" [ "$rc" -eq 0 ]
expect "... the tool never sat in uninterruptible sleep" [ "$sawD" -eq 0 ]
timed "$tool" mount /volume1/homes/alice/remote/sub
echo "mount of alice's entry on the dead share: exit $rc after $took s: $(tail -n 1 "$out")"
expect "the entry on the dead share is refused" [ "$rc" -eq 32 ]
expect "... the tool never sat in uninterruptible sleep" [ "$sawD" -eq 0 ]
run 0 "unmount the administrator's image" "$tool" umount /volume1/photo/iso2

for p in $(smbd_pids); do kill -CONT "$p" 2>/dev/null; done
run 0 "alice's share unmounts once the server is back" "$tool" umount /volume1/homes/alice/remote

echo
if [ "$failures" -ne 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "all stall checks passed"
