#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What an administrator reads when something fails, on the kernel's own drivers with the
# installed tool: in a guest of tests/vm/vm-run the project is installed with
# `cmake --install BUILD_DIR --prefix /usr`, and /usr/sbin/kovamount runs in the real-kernel
# sandbox (tests/sandbox/sandbox-run --real) against real images, the real mount.cifs and
# two real SMB servers (fileserver, and fileserver2 for the share whose server is stopped).
#
# It prints a table, case | exit status | seconds | the exact message, for: a junk image, a
# zero-length image, a wrong password, no such share, access denied, a protocol the server
# does not speak and one that does not exist, an unreachable host, a silent server
# (SIGSTOP) at mount and at unmount, a busy unmount, a malformed configuration, a refused
# user option, an unknown command and an unknown actor; then `check` with every server
# healthy, with one share's server stopped and with it silent (status, output, seconds).
#
# It checks for every case: the status; that every message line begins "kovamount: "; that
# a message carries only the codes of the step that failed (each case names the codes its
# failing step may set: a code another step recorded fails the case); and that the message
# names its cause. A cause that comes from a part of the mount roads that the tree does not
# have yet (the image format refusal, the adapter's reasons, the busy report) is checked,
# with the codes of its message, only when the library sets that part's code; such a row is
# marked "(pending: ...)" instead, with any code it would have failed on.
#
#   tests/vm/failure_table.sh BUILD_DIR
#
# Exit status: 0 when every check holds, 1 otherwise, 77 when no guest or sandbox can run here.
set -uo pipefail

here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(readlink -f -- "${1:?usage: failure_table.sh BUILD_DIR}")

# shellcheck source=installed_sandbox.sh
. "$here/installed_sandbox.sh"
in_installed_sandbox "$here/failure_table.sh" "$build"

# ---- inside the real-kernel sandbox ------------------------------------------------------
tool=${KOVA_TOOL:-/usr/sbin/kovamount} # another tool only to try the script out
[ -x "$tool" ] || { echo "FAIL  no installed tool at $tool"; exit 1; }
images=/volume1/video/images
password='Sm6 pass,word!'
work=$(mktemp -d /tmp/failures.XXXXXX)
out=$work/out
failures=0
table=()

# What of the mount roads the tree has: the library sets that part's code somewhere. A cause
# that needs it is checked only then.
have() { grep -rqw "ZIRKC_ERR_$1" "$src/src/isorecord" "$src/src/cifsrecord" "$src/src/record" "$src/src/conf"; }

expect() {
    local what=$1; shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

# row NAME STATUS CODES CAUSE PENDING COMMAND...: runs the command (output in $out), adds a
# row to the table and checks it. STATUS: the exit statuses allowed, as a regular expression
# ("0|32"); CODES: the codes the failing step may set, as a regular
# expression over "0xNNNN" ("" for none at all); CAUSE: an extended regular expression the
# message must match; PENDING: "" when the cause is to be checked, else why it is not yet.
row() {
    local name=$1 want=$2 codes=$3 cause=$4 pending=$5; shift 5
    local t0 t1 got msg bad=""
    t0=$EPOCHREALTIME
    "$@" >"$out" 2>&1
    got=$?
    t1=$EPOCHREALTIME
    msg=$(grep '^kovamount: ' "$out" | paste -sd '|' | sed 's/|/ | /g')
    [ -n "$msg" ] || msg=$(head -c 300 "$out" | paste -sd ' ')
    [[ $got =~ ^($want)$ ]] || bad+=" exit $got, expected $want;"
    # Every line on the error stream is a message of the tool.
    if grep -v '^kovamount: ' "$out" | grep -v '^\(mounted\|unmounted\|removed\|remounted\|added\)' | grep -q .; then
        bad+=" a line without \"kovamount: \";"
    fi
    local code foreign=""
    for code in $(grep -o '0x[0-9A-F]\{4\}' "$out" | sort -u); do
        if [ -z "$codes" ] || ! [[ $code =~ ^($codes)$ ]]; then foreign+=" code $code is not this step's;"; fi
    done
    local mark=""
    if [ -n "$pending" ]; then
        mark=" (pending: $pending${foreign:+;$foreign})"
    else
        bad+=$foreign
        grep -Eq -- "$cause" <<<"$msg" || bad+=" the cause /$cause/ is not named;"
    fi
    local secs
    secs=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")
    table+=("| $name | $got | $secs | $msg$mark |")
    if [ -z "$bad" ]; then
        echo "ok    $name"
    else
        echo "FAIL  $name:$bad"; sed 's/^/      /' "$out"
        failures=$((failures + 1))
    fi
}

field() { awk -v m="$1" -v f="$2" '$2 == m { print $f }' /proc/mounts; }
listed() { "$tool" show "$1" >/dev/null 2>&1; }
add_cifs() { local pw=$1; shift; printf '%s\n' "$pw" | "$tool" add-cifs "$@" --password-stdin; }
# The processes of the SMB server whose pid file is $1.
server_pids() {
    local main todo pid kids all=""
    main=$(cat "$1" 2>/dev/null) || return 0
    todo=$main
    while [ -n "$todo" ]; do
        all+=" $todo"
        kids=""
        for pid in $todo; do kids+=" $(cat /proc/"$pid"/task/*/children 2>/dev/null)"; done
        todo=$(echo $kids)
    done
    echo $all
}
answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$1/445" 2>/dev/null; }

# ---- the second server: fileserver2 (127.0.0.3), its own folders, the same account
two=/var/lib/samba2
mkdir -p $two/private $two/lock $two/state $two/cache /run/samba2 /srv/smb/second
cp -a /var/lib/samba/private/. $two/private/
printf 'readme of the second server\n' >/srv/smb/second/readme.txt
chown -R smbuser:smbuser /srv/smb/second
sed -e 's|^\( *interfaces =\).*|\1 127.0.0.3/8|' \
    -e 's|^\( *pid directory =\).*|\1 /run/samba2|' \
    -e 's|^\( *lock directory =\).*|\1 '$two/lock'|' \
    -e 's|^\( *state directory =\).*|\1 '$two/state'|' \
    -e 's|^\( *cache directory =\).*|\1 '$two/cache'|' \
    -e 's|^\( *private dir =\).*|\1 '$two/private'|' \
    -e 's|^\( *log file =\).*|\1 /var/log/samba/log.smbd2|' \
    -e 's|^\( *path = \)/srv/smb/public|\1/srv/smb/second|' /etc/samba/smb.conf >/etc/samba/smb2.conf
# A share smbuser may not use, on the first server (read again on the HUP).
printf '\n[locked]\n   path = /srv/smb/public\n   valid users = alice\n' >>/etc/samba/smb.conf
kill -HUP "$(cat /run/samba/smbd.pid)"
printf '127.0.0.3\tfileserver2\n' >>/etc/hosts
/usr/sbin/smbd --foreground --configfile=/etc/samba/smb2.conf </dev/null >/var/log/samba/smbd2.out 2>&1 &
for _ in $(seq 150); do answers 127.0.0.3 && break; sleep 0.1; done
expect "the second SMB server answers" answers 127.0.0.3

mkdir -p /volume1/video/f /volume1/photo/f
mp() { mkdir -p "/volume1/video/f/$1"; echo "/volume1/video/f/$1"; }
head -c 1048576 /dev/urandom >"$images/junk.iso"
: >"$images/empty.iso"

echo "== the table"
img_pending=""; have NOT_IMAGE || img_pending="the library refuses no image by its format yet"
row "junk image" 32 '0x1500|0x1600' 'neither an ISO 9660 nor a UDF image|not a disk image' "$img_pending" \
    "$tool" add-iso "$images/junk.iso" "$(mp junk)" --actor admin
row "zero-length image" 32 '0x1500|0x1600' 'neither an ISO 9660 nor a UDF image|not a disk image|empty' "$img_pending" \
    "$tool" add-iso "$images/empty.iso" "$(mp empty)" --actor admin
row "wrong password" 32 '0x1A00|0x1600' 'refused the login' "" \
    add_cifs wrong //fileserver/public "$(mp wrongpw)" --actor admin --account smbuser
remote_pending=""
grep -qw setProgramResult "$src/src/cifsrecord/cifsrecord.cpp" || remote_pending="the remote mount gives no reason yet"
row "no such share" 32 '0x1600|0x1900' 'no share|share .*(does not exist|not found)|mount error\(2\)' "$remote_pending" \
    add_cifs "$password" //fileserver/nosuch "$(mp nosuch)" --actor admin --account smbuser
row "access denied" 32 '0x1600|0x1A00' 'denied|access|mount error\(13\)' "$remote_pending" \
    add_cifs "$password" //fileserver/locked "$(mp locked)" --actor admin --account smbuser
row "protocol not supported (vers=1.0)" 32 '0x1600|0x1900' 'protocol|version|dialect|mount error\(95\)' "$remote_pending" \
    add_cifs "$password" //fileserver/public "$(mp vers1)" --actor admin --account smbuser --options vers=1.0
row "protocol that does not exist (vers=9.9)" 32 '0x1600' 'protocol|version|vers=' "$remote_pending" \
    add_cifs "$password" //fileserver/public "$(mp vers99)" --actor admin --account smbuser --options vers=9.9
# No route: the sandbox's namespace has only its loopback, so nothing leaves it.
row "unreachable host" 32 '0x1900|0x1600' 'unreachable|cannot be reached|does not answer|mount error\(101\)|mount error\(113\)' "$remote_pending" \
    add_cifs "$password" //192.0.2.1/public "$(mp unreach)" --actor admin --account smbuser

# A silent server: its processes stopped, the port still open.
pids2=$(server_pids /run/samba2/smbd.pid)
kill -STOP $pids2
row "silent server: mount" 32 '0x1900|0x1600|0x0F00' 'not answer|timed out|time limit|did not finish|cannot be reached|mount error\(110\)|mount error\(112\)' "$remote_pending" \
    add_cifs "$password" //fileserver2/public "$(mp silent)" --actor admin --account smbuser
kill -CONT $pids2
listed "$(mp silent)" && "$tool" umount "$(mp silent)" >/dev/null 2>&1
expect "a share of fileserver2 mounts (for the next case)" \
    add_cifs "$password" //fileserver2/public "$(mp silentumount)" --actor admin --account smbuser
kill -STOP $pids2
umnt_pending=""; have UMOUNT_FAIL || umnt_pending="the unmount is not bounded yet"
# Either it ends within the bound (a lazy detach, status 0) or fails naming the server.
row "silent server: unmount" '0|32' '0x1800|0x1900' '.' "$umnt_pending" \
    "$tool" umount "$(mp silentumount)"
expect "... the entry does not stay connected on a folder the kernel does not list" bash -c "
    m=\$(awk -v m='$(mp silentumount)' '\$2 == m' /proc/mounts | grep -c .)
    s=\$('$tool' show -J '$(mp silentumount)' 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"mounts\"][0][\"status\"])' 2>/dev/null)
    [ \"\$m\" = 1 ] || [ \"\$s\" != connected ]"
kill -CONT $pids2
listed "$(mp silentumount)" && "$tool" umount "$(mp silentumount)" >/dev/null 2>&1

"$tool" add-iso "$images/disc.iso" "$(mp busy)" --actor admin >/dev/null 2>&1
(cd "$(mp busy)" && exec sleep 300) &
holder=$!
sleep 0.5
busy_pending=""; have BUSY_MOUNT || busy_pending="the unmount reports no holder yet"
row "busy unmount" 32 '0x1700|0x1800' "busy.*held by $holder \\(sleep\\)" "$busy_pending" \
    "$tool" umount "$(mp busy)"
kill $holder 2>/dev/null; wait $holder 2>/dev/null
"$tool" umount "$(mp busy)" >/dev/null 2>&1

printf '[general]\nx=1\n\n[/volume1/video/x]\ntype=iso\nno equals sign here\n' >"$work/bad.conf"
row "malformed configuration" 2 '0x0B00' "$work/bad.conf: .*malformed at line 6" "" \
    "$tool" --conf "$work/bad.conf" list

"$tool" privilege set --remote everyone >/dev/null
install -d -o alice /volume1/homes/alice/f
row "refused user option" 32 '0x0D00' 'the option credentials= is not allowed for alice' "" \
    add_cifs "$password" //fileserver/public /volume1/homes/alice/f --actor alice \
    --account smbuser --options vers=3.0,credentials=/root/secret
"$tool" privilege set --remote admin >/dev/null
row "unknown command" 1 '' '^kovamount: unknown command frobnicate; see kovamount --help$' "" \
    "$tool" frobnicate
row "unknown actor" 1 '' '^kovamount: no such account nosuchuser$' "" \
    "$tool" add-iso "$images/disc.iso" "$(mp actor)" --actor nosuchuser
row "missing mount point" 32 '0x0900' 'the mount point is missing' "" \
    "$tool" add-iso "$images/disc.iso" /volume1/video/f/nothere --actor admin
mkdir -p "$(mp full)" && : >"$(mp full)/file"
row "mount point not empty" 32 '0x0900' 'the mount point is not empty' "" \
    "$tool" add-iso "$images/disc.iso" "$(mp full)" --actor admin
expect "no failed case left an entry behind" bash -c "! '$tool' list | grep -q '/volume1/video/f/'"

echo "== check: healthy, one share's server stopped, one silent"
add_cifs "$password" //fileserver/public "$(mp one)" --actor admin --account smbuser >/dev/null
add_cifs "$password" //fileserver2/public "$(mp two)" --actor admin --account smbuser >/dev/null
"$tool" add-iso "$images/disc.iso" "$(mp iso)" --actor admin >/dev/null
checks=()
# check_row NAME STATUS: runs check, keeps its output and time.
check_row() {
    local t0 t1 got
    t0=$EPOCHREALTIME
    "$tool" check >"$out" 2>&1
    got=$?
    t1=$EPOCHREALTIME
    checks+=("## $1: exit $got, $(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1") s" "$(cat "$out")")
    expect "check, $1: exit $2" [ "$got" = "$2" ]
}
check_row "all healthy" 0
expect "... every entry ok" bash -c "! grep -v '^ok ' '$out' | grep -q ."
pids2=$(server_pids /run/samba2/smbd.pid)
kill -STOP $pids2
check_row "fileserver2 silent (SIGSTOP)" 32
expect "... names the share of fileserver2 dead" bash -c "grep -q '^DEAD      $(mp two) ' '$out'"
expect "... and the other share ok" bash -c "grep -q '^ok        $(mp one) ' '$out'"
kill -CONT $pids2
kill -TERM $pids2
for _ in $(seq 100); do answers 127.0.0.3 || break; sleep 0.1; done
check_row "fileserver2 stopped (SIGTERM)" 32
expect "... names the share of fileserver2 dead" bash -c "grep -q '^DEAD      $(mp two) ' '$out'"
"$tool" check -J >"$out" 2>&1
expect "... check -J carries the same" bash -c "python3 -c '
import json,sys
rows = {r[\"mountpoint\"]: r for r in json.load(open(sys.argv[1]))[\"check\"]}
sys.exit(0 if rows[sys.argv[2]][\"state\"] == \"dead\" and rows[sys.argv[3]][\"state\"] == \"ok\" else 1)' '$out' '$(mp two)' '$(mp one)'"

echo
echo "| case | exit status | seconds | message |"
echo "|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
printf '%s\n' "${checks[@]}"
echo

for m in $(awk '$2 ~ "^/volume1/video/f/" { print $2 }' /proc/mounts); do umount -l "$m"; done
rm -rf "$work" "$images/junk.iso" "$images/empty.iso"
if [ "$failures" -ne 0 ]; then
    echo "failure_table: $failures check(s) failed"
    exit 1
fi
echo "failure_table: all checks passed"
