#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The kovamount tool in the appliance sandbox, on real loop devices, real mounts and the
# sandbox's SMB server: every command's success, its refusals with their exit statuses and
# messages, JSON that parses, the writers' lock, and a password that never shows.
#
#   sandbox-run -- bash tests/sandbox/tool_test.sh BUILD_DIR
set -uo pipefail

if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "SKIP: the tool test runs inside the appliance sandbox (tests/sandbox/sandbox-run)"
    exit 77
fi
build=${1:?usage: tool_test.sh BUILD_DIR}
tool=$build/tools/kovamount
[ -x "$tool" ] || { echo "SKIP: no kovamount tool at $tool (configured with KOVA_BUILD_TOOL=OFF?)"; exit 77; }

conf=/usr/kova/etc/mount.conf
images=/volume1/video/images
password='Sm6 pass,word!'
work=$(mktemp -d /tmp/tooltest.XXXXXX)
out=$work/out
# shellcheck source=tool_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/tool_checks.sh"

json_ok() { python3 -m json.tool "$out" >/dev/null; }
status_of() { "$tool" show -J "$1" >"$out" 2>&1 && jv 'd["mounts"][0]["status"]'; }
listed() { "$tool" show "$1" >/dev/null 2>&1; }
not_listed() { ! listed "$1"; }
# add_cifs PASSWORD ARGS...: add-cifs with the password on standard input, through a
# builtin, so no process of the test itself carries it in its arguments.
add_cifs() { local pw=$1; shift; printf '%s\n' "$pw" | "$tool" add-cifs "$@" --password-stdin; }
# Nothing that processes show of themselves holds the password: ps -ef, and every
# process's arguments and environment (the pattern comes from a file, not an argument).
password_hidden() {
    ps -ef >"$work/ps"
    cat /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null | tr '\0' '\n' >>"$work/ps"
    ! grep -qFf "$work/pw" "$work/ps"
}
printf '%s\n' "$password" >"$work/pw"   # also the pattern file of the password checks
chmod 600 "$work/pw"
mkdir -p /volume1/video/iso1 /volume1/video/udf1 /volume1/video/bad /volume1/video/broken \
         /volume1/video/remote2 /volume1/video/fifo /volume1/video/tty /volume1/photo/remote /volume1/nomount/x
install -d -o alice /volume1/homes/alice/remote /volume1/homes/alice/iso

echo "== usage and help"
run 0 "--help" "$tool" --help
run 0 "--version" "$tool" --version
expect "... names the version" bash -c "grep -Eq '^kovamount [0-9]+\.[0-9]+\.[0-9]+$' '$out'"
for cmd in list show add-iso add-cifs mount umount remount boot mount-all umount-all volume \
           privilege check; do
    run 0 "$cmd --help" "$tool" "$cmd" --help
done
run 0 "privilege get --help" "$tool" privilege get --help
run 0 "privilege set --help" "$tool" privilege set --help
# Refusals of the command line itself, each said under the program's name.
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086
    run 1 "$what" "$tool" $args
    expect "... the message starts with kovamount:" bash -c "head -n1 '$out' | grep -q '^kovamount: '"
done <<'EOF'
no command|
unknown option|list --bogus
unknown --type|mount-all --type udf
volume with an unknown action|volume attach /volume1
privilege set without a kind|privilege set
privilege set --iso with an unknown value|privilege set --iso nobody
-J with a writing command|-J boot
EOF
run 1 "an unknown command" "$tool" frobnicate
expect "... is named, with where to look" said "kovamount: unknown command frobnicate; see kovamount --help"
run 1 "help of an unknown command" "$tool" help frobnicate
expect "... names it too" said "kovamount: unknown command frobnicate"
run 0 "help add-iso" "$tool" help add-iso
expect "... is the command's help, not a missing argument" bash -c "grep -q 'add a disk-image entry' '$out' && ! grep -q 'required' '$out'"
run 0 "help privilege set" "$tool" help privilege set
expect "... the help of the inner command" said "--remote"
run 0 "-V" "$tool" -V
expect "... names the version" bash -c "grep -Eq '^kovamount [0-9]+\.[0-9]+\.[0-9]+$' '$out'"
run 1 "add-cifs without a password source" "$tool" add-cifs //fileserver/public \
    /volume1/photo/remote --actor admin --account smbuser
expect "... says where the password comes from" said "--password-stdin or --password-file"
run 1 "add-cifs with both password sources" "$tool" add-cifs //fileserver/public \
    /volume1/photo/remote --actor admin --account smbuser --password-stdin --password-file /dev/null

echo "== reading an empty configuration"
run 0 "list of a missing file" "$tool" list -J
expect "... parses, with an empty mounts array" [ "$(jv 'len(d["mounts"])')" = 0 ]
run 1 "show of an entry that is not listed" "$tool" show /volume1/video/iso1
expect "... says so" said "is not listed"
run 0 "-J before the command" "$tool" -J list
expect "... parses, with an empty mounts array" [ "$(jv 'len(d["mounts"])')" = 0 ]
run 0 "privilege get -J" "$tool" privilege get -J
expect "... a configuration without entries is for administrators only" \
    [ "$(jv '(d["privileges"][0]["user"], d["privileges"][0]["iso"], d["privileges"][0]["remote"])')" = "('everyone', False, False)" ]
run 0 "privilege get -J admin" "$tool" privilege get -J admin
expect "... an administrator may mount both" \
    [ "$(jv '(d["privileges"][0]["iso"], d["privileges"][0]["remote"])')" = "(True, True)" ]
printf '[general]\nx=1\n\nnot a pair\n' >"$work/broken.conf"
run 2 "a malformed --conf file is a system error" "$tool" --conf "$work/broken.conf" list
expect "... names the file, its first bad line and the code, once" \
    bash -c "grep -qF 'kovamount: cannot load $work/broken.conf: a configuration file is malformed at line 4' '$out' && grep -qF '[0x0B00]' '$out' && [ \$(grep -o 'is malformed' '$out' | wc -l) = 1 ]"
run 2 "a writer whose lock file cannot be made" "$tool" --conf /nonexistent/mount.conf boot

echo "== disk images"
run 1 "add-iso for an actor who may not mount images" "$tool" add-iso "$images/disc.iso" \
    /volume1/homes/alice/iso --actor alice
expect "... says who may" said "only administrators may"
run 1 "add-iso for an account that does not exist" "$tool" add-iso "$images/disc.iso" \
    /volume1/video/bad --actor nosuchuser
expect "... says so, not that it may not mount" bash -c "grep -qx 'kovamount: no such account nosuchuser' '$out'"
run 0 "add-iso of an ISO 9660 image" "$tool" add-iso "$images/disc.iso" /volume1/video/iso1 --actor admin
expect "... its files are visible" [ "$(cat /volume1/video/iso1/hello.txt 2>/dev/null)" = "hello from iso" ]
run 0 "add-iso of a UDF image, not automatic, path with a final /" "$tool" add-iso \
    "$images/disc.udf" /volume1/video/udf1/ --actor admin --no-auto
expect "... its files are visible" [ "$(cat /volume1/video/udf1/hello.txt 2>/dev/null)" = "hello from udf" ]
run 0 "show -J of the image entry" "$tool" show -J /volume1/video/iso1
expect "... parses with the entry's values" \
    [ "$(jv '(d["mounts"][0]["type"], d["mounts"][0]["status"], d["mounts"][0]["mounted"], d["mounts"][0]["auto"], d["mounts"][0]["source"], d["mounts"][0]["account"])')" = "('iso', 'connected', True, True, '$images/disc.iso', None)" ]
expect "... the date is a number" [ "$(jv 'type(d["mounts"][0]["date"]).__name__')" = int ]
run 0 "show (text) of the UDF entry" "$tool" show /volume1/video/udf1
expect "... names it, not automatic" bash -c "grep -q '^mount point: */volume1/video/udf1$' '$out' && grep -q '^auto mount: *no$' '$out'"
run 1 "add-iso onto a listed mount point" "$tool" add-iso "$images/disc.iso" /volume1/video/iso1 --actor admin
expect "... says it is listed" said "listed already"
run 32 "add-iso into a shared folder that refuses mounts" "$tool" add-iso "$images/disc.iso" \
    /volume1/nomount/x --actor admin
expect "... with [0x1200] and its meaning" said "[0x1200] the shared folder does not accept mounts"
run 32 "add-iso onto a volume the platform settings do not declare" "$tool" add-iso \
    "$images/disc.iso" /volume3/x --actor admin
expect "... with [0x1300] and the section that declares it" \
    bash -c "grep -qF '[0x1300]' '$out' && grep -qF '/volume3 is not a volume of the platform settings: a [volume:/volume3] section' '$out'"
sed 's|^shares file=.*|shares file=/nonexistent/shares.conf|' /usr/kova/etc/platform.conf >"$work/noshares.conf"
run 32 "add-iso with no shares file" env KOVA_PLATFORM_CONF="$work/noshares.conf" "$tool" \
    add-iso "$images/disc.iso" /volume1/video/bad --actor admin
expect "... with [0x1400] and the shares file" \
    bash -c "grep -qF '[0x1400]' '$out' && grep -qF 'no shared folder of the shares file holds /volume1/video/bad' '$out'"
run 32 "add-iso onto a mount point that is not canonical" "$tool" add-iso "$images/disc.iso" \
    /volume1/video/../video/bad --actor admin
expect "... with [0xBE00]" said "[0xBE00]"
run 32 "add-iso of a file that is no image" "$tool" add-iso "$images/notimage.bin" \
    /volume1/video/bad --actor admin
expect "... says the mount failed" said "cannot mount /volume1/video/bad"
expect "... and stores nothing" not_listed /volume1/video/bad
expect "... and leaves no loop device" [ "$(loops_of "$images/notimage.bin")" = 0 ]
run 32 "add-iso of a missing image" "$tool" add-iso "$images/none.iso" /volume1/video/bad --actor admin
expect "... names it" said "none.iso"
# A missing folder and one that holds files are two causes, each told as itself.
rmdir /volume1/video/bad
run 32 "add-iso onto a missing mount point" "$tool" add-iso "$images/disc.iso" /volume1/video/bad --actor admin
expect "... says it is missing" said "cannot mount /volume1/video/bad: the mount point is missing"
mkdir -p /volume1/video/bad && : >/volume1/video/bad/file
run 32 "add-iso onto a mount point that holds a file" "$tool" add-iso "$images/disc.iso" /volume1/video/bad --actor admin
expect "... says it is not empty" said "cannot mount /volume1/video/bad: the mount point is not empty"
rm /volume1/video/bad/file

mkdir -p "$work/ro" /volume1/video/unsaved
: >"$work/ro/mount.conf.lock"
mount --bind "$work/ro" "$work/ro" && mount -o remount,bind,ro "$work/ro"
run 2 "add-iso whose entry cannot be saved" "$tool" --conf "$work/ro/mount.conf" add-iso \
    "$images/disc.iso" /volume1/video/unsaved --actor admin
expect "... says why" said "cannot save $work/ro/mount.conf"
expect "... and undoes the mount" not_mounted /volume1/video/unsaved
expect "... leaving no loop device of its own (iso1 holds the one)" [ "$(loops_of "$images/disc.iso")" = 1 ]
umount "$work/ro"

echo "== remote shares"
run 0 "add-cifs, password on standard input" add_cifs "$password" //fileserver/public \
    /volume1/photo/remote --actor admin --account smbuser
expect "... mounted" mounted_at /volume1/photo/remote
run 0 "show -J of the remote entry" "$tool" show -J /volume1/photo/remote
expect "... account and default charset, no password field" \
    [ "$(jv '(d["mounts"][0]["type"], d["mounts"][0]["account"], d["mounts"][0]["charset"], "password" in d["mounts"][0])')" = "('cifs', 'smbuser', 'utf8', False)" ]
run 0 "show (text) of the remote entry" "$tool" show /volume1/photo/remote
expect "... never shows the password" bash -c "! grep -qFf '$work/pw' '$out'"
expect "... no line ends in a blank (its empty options too)" \
    bash -c "grep -qx 'options:' '$out' && ! grep -q ' \$' '$out'"
expect "the configuration file holds no plain password" bash -c "! grep -qFf '$work/pw' '$conf'"
expect "the mount program's arguments hold no password" \
    bash -c "! grep -qFf '$work/pw' /var/log/kova/mount.cifs.log"
run 0 "add-cifs, password from a file, other charset" "$tool" add-cifs '\\fileserver\public' \
    /volume1/video/remote2 --actor admin --account smbuser --charset cp850 --password-file "$work/pw"
expect "... stored with that charset" bash -c "'$tool' show -J /volume1/video/remote2 | grep -q '\"charset\": \"cp850\"'"
run 0 "show of a source written with backslashes" "$tool" show /volume1/video/remote2
expect "... shows it as written" bash -c "grep -qF 'source:       \\\\fileserver\\public' '$out'"
run 32 "add-cifs with a wrong password" add_cifs wrong //fileserver/public /volume1/video/bad \
    --actor admin --account smbuser
expect "... says the login was refused" said "refused the login"
expect "... and stores nothing" not_listed /volume1/video/bad
run 32 "add-cifs of a share on the appliance itself" add_cifs x //localhost/public \
    /volume1/video/bad --actor admin --account smbuser
expect "... with [0x1000]" said "[0x1000] the remote source is this appliance itself"
run 32 "add-cifs of a malformed source" add_cifs x //fileserver /volume1/video/bad \
    --actor admin --account smbuser
expect "... with [0x0E00]" said "[0x0E00]"
run 32 "add-cifs of a source without its two leading separators" add_cifs x fileserver/public \
    /volume1/video/bad --actor admin --account smbuser
expect "... with [0x0E00]" said "[0x0E00]"
expect "... and stores nothing" not_listed /volume1/video/bad
run 1 "add-cifs with a password over 767 characters" bash -c "head -c 800 /dev/zero | tr '\\0' a | \
    '$tool' add-cifs //fileserver/public /volume1/video/bad --actor admin --account smbuser --password-stdin"
expect "... says why" said "longer than 767"
run 32 "add-cifs with a password file that cannot be opened" "$tool" add-cifs //fileserver/public \
    /volume1/video/bad --actor admin --account smbuser --password-file "$work/none"
expect "... names it" said "cannot open $work/none"
run 1 "add-cifs with an empty standard input" bash -c "'$tool' add-cifs //fileserver/public \
    /volume1/video/bad --actor admin --account smbuser --password-stdin </dev/null"
expect "... says no password was given" said "no password given"

echo "== a password is never visible to other processes"
mkfifo "$work/pwfifo"
"$tool" add-cifs //fileserver/public /volume1/video/fifo --actor admin --account smbuser \
    --password-file "$work/pwfifo" >"$work/fifo.out" 2>&1 &
waiter=$!
for _ in $(seq 100); do
    grep -q 'pwfifo' "/proc/$waiter/cmdline" 2>/dev/null && break
    sleep 0.05
done
expect "the tool waits for the password" kill -0 "$waiter"
expect "neither ps -ef nor any process's arguments or environment show it" password_hidden
printf '%s\n' "$password" >"$work/pwfifo"
wait "$waiter"
expect "... and then mounts with it" [ $? -eq 0 ]
expect "... mounted" mounted_at /volume1/video/fifo

# On a terminal the tool prompts with echo off: the typed password never shows.
cat >"$work/prompt_on_terminal.py" <<'PY'
import os, pty, sys
password = open(sys.argv[1], "rb").read().rstrip(b"\n")
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen = b""
while b"Password: " not in seen:
    chunk = os.read(fd, 1024)
    if not chunk:
        break
    seen += chunk
os.write(fd, password + b"\n")
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
status = os.waitpid(pid, 0)[1]
sys.stdout.write(seen.decode(errors="replace"))
sys.exit(3 if password in seen else os.waitstatus_to_exitcode(status))
PY
run 0 "add-cifs on a terminal: prompt, echo off" python3 "$work/prompt_on_terminal.py" "$work/pw" "$tool" add-cifs \
    //fileserver/public /volume1/video/tty --actor admin --account smbuser --password-stdin
expect "... prompted" said "Password: "
expect "... mounted" mounted_at /volume1/video/tty
run 0 "... dropped again" "$tool" umount /volume1/video/tty

echo "== mount, umount, remount"
run 0 "umount --keep" "$tool" umount --keep /volume1/video/udf1
expect "... unmounted" not_mounted /volume1/video/udf1
expect "... entry kept as disconnected" [ "$(status_of /volume1/video/udf1)" = disconnected ]
expect "... and its loop device released" [ "$(loops_settle 0 "$images/disc.udf")" = 0 ]
run 0 "mount of an unmounted entry" "$tool" mount /volume1/video/udf1
expect "... mounted and connected" bash -c "findmnt -n --mountpoint /volume1/video/udf1 >/dev/null"
expect "... status connected" [ "$(status_of /volume1/video/udf1)" = connected ]
run 0 "mount of a mounted entry" "$tool" mount /volume1/video/udf1
expect "... says it was mounted already" said "already mounted"
run 0 "remount" "$tool" remount /volume1/video/iso1
expect "... mounted again" [ "$(cat /volume1/video/iso1/hello.txt 2>/dev/null)" = "hello from iso" ]
expect "... one loop device for the image" [ "$(loops_of "$images/disc.iso")" = 1 ]
run 0 "umount --keep of a remote share" "$tool" umount --keep /volume1/video/remote2
run 0 "remount of a remote share that is not mounted" "$tool" remount /volume1/video/remote2
expect "... mounted" mounted_at /volume1/video/remote2
run 1 "mount of an entry that is not listed" "$tool" mount /volume1/video/nothere
run 1 "umount of an entry that is not listed" "$tool" umount /volume1/video/nothere
run 1 "remount of an entry that is not listed" "$tool" remount /volume1/video/nothere
run 0 "umount drops the entry" "$tool" umount /volume1/video/fifo
expect "... unmounted" not_mounted /volume1/video/fifo
expect "... and gone" not_listed /volume1/video/fifo

echo "== check"
run 0 "check when every status agrees" "$tool" check
run 0 "check -J" "$tool" check -J
expect "... parses, every entry agrees" [ "$(jv 'all(r["agree"] for r in d["check"]) and len(d["check"]) == 4')" = True ]
dev=$(findmnt -n -o SOURCE --mountpoint /volume1/video/iso1)
# A device bound with autoclear frees itself at the unmount; detach only one that is left.
umount -f /volume1/video/iso1
[ -e "/sys/block/${dev#/dev/}/loop/backing_file" ] && losetup -d "$dev" 2>/dev/null
run 32 "check after an unmount behind the tool's back" "$tool" check
expect "... names the entry" bash -c "grep -q 'MISMATCH  /volume1/video/iso1' '$out'"
run 32 "check -J of the same" "$tool" check -J
expect "... parses, that entry disagrees" \
    [ "$(jv '[r["mountpoint"] for r in d["check"] if not r["agree"]]')" = "['/volume1/video/iso1']" ]
run 0 "mount repairs it" "$tool" mount /volume1/video/iso1
run 0 "check agrees again" "$tool" check

echo "== an entry whose line in the kernel's table is over 10,000 characters"
long=/volume1/video/longline
mkdir -p "$long"
run 0 "add-iso of the entry" "$tool" add-iso "$images/disc.iso" "$long" --actor admin
dev=$(findmnt -n -o SOURCE --mountpoint "$long")
umount "$long" && { losetup -d "$dev" 2>/dev/null || true; }
# A tmpfs whose source is 2,500 blanks, each written "\040" in the table, through mount(2)
# itself: mount(8) may hand the source to the kernel in a way that takes only short texts.
python3 -c 'import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
ok = libc.mount(b" " * 2500, sys.argv[1].encode(), b"tmpfs", 0, b"size=64k") == 0
sys.exit(0 if ok else ctypes.get_errno())' "$long"
expect "... the kernel lists it on a line of over 10,000 characters" \
    bash -c "[ \$(grep -F ' $long tmpfs ' /proc/mounts | wc -c) -gt 10000 ]"
run 0 "list -J" "$tool" list -J
expect "... says it is mounted" \
    [ "$(jv '[r["mounted"] for r in d["mounts"] if r["mountpoint"] == "'"$long"'"]')" = "[True]" ]
run 0 "show -J" "$tool" show -J "$long"
expect "... says it is mounted" [ "$(jv 'd["mounts"][0]["mounted"]')" = True ]
run 0 "check agrees with the stored connected" "$tool" check
run 0 "umount of the entry" "$tool" umount "$long"
expect "... says it unmounted it" said "unmounted and removed $long"
expect "... the kernel no longer lists it" not_mounted "$long"
expect "... and the entry is gone" not_listed "$long"

echo "== bulk operations"
run 0 "umount-all --type iso" "$tool" umount-all --type iso
expect "... both images unmounted" bash -c "! findmnt -n --mountpoint /volume1/video/iso1 && ! findmnt -n --mountpoint /volume1/video/udf1"
expect "... the remote shares stay" mounted_at /volume1/photo/remote
expect "... no loop device left" [ "$(loops_settle 0 "$images/disc.iso" "$images/disc.udf")" = 0 ]
run 0 "mount-all --type iso" "$tool" mount-all --type iso
expect "... both images mounted" bash -c "findmnt -n --mountpoint /volume1/video/iso1 >/dev/null && findmnt -n --mountpoint /volume1/video/udf1 >/dev/null"
run 0 "umount-all --type remote" "$tool" umount-all --type remote
expect "... remote shares unmounted" not_mounted /volume1/photo/remote
run 0 "mount-all (all kinds)" "$tool" mount-all
expect "... remote shares mounted again" mounted_at /volume1/video/remote2
expect "... tells those it mounted from those mounted already" \
    bash -c "grep -qx 'mounted  /volume1/video/remote2' '$out' && grep -qx 'already mounted  /volume1/video/iso1' '$out'"
cp "$images/disc.iso" "$work/gone.iso"
run 0 "add-iso --no-mount" "$tool" add-iso "$work/gone.iso" /volume1/video/broken --actor admin --no-mount
expect "... stored" listed /volume1/video/broken
run 0 "show -J of an entry never mounted" "$tool" show -J /volume1/video/broken
expect "... status and date are null" [ "$(jv '(d["mounts"][0]["status"], d["mounts"][0]["date"], d["mounts"][0]["mounted"])')" = "(None, None, False)" ]
expect "... not mounted" not_mounted /volume1/video/broken
rm -f "$work/gone.iso"
run 64 "mount-all with one image gone" "$tool" mount-all --type iso
expect "... names the failed entry" bash -c "grep -q '^FAILED   /volume1/video/broken' '$out'"
run 0 "volume umount /volume1" "$tool" volume umount /volume1
expect "... nothing of the volume mounted" bash -c "! findmnt -n -o TARGET | grep -q '^/volume1/'"
run 64 "volume mount /volume1 with one image gone" "$tool" volume mount /volume1
expect "... the others mounted" bash -c "findmnt -n --mountpoint /volume1/video/iso1 >/dev/null && findmnt -n --mountpoint /volume1/photo/remote >/dev/null"
run 0 "volume mount of a volume without entries" "$tool" volume mount /volume2
run 1 "volume umount of a folder inside a volume" "$tool" volume umount /volume1/video
expect "... says it is no volume" said "/volume1/video is not a volume"
expect "... and unmounts nothing" mounted_at /volume1/video/iso1

echo "== JSON keeps every byte of a name"
# A byte that is never UTF-8, a valid two-byte character, the text "\x41", an overlong
# form, a surrogate and a cut sequence at the end.
odd=$'/volume1/video/odd\xff\xc3\xa9 \\x41\xc0\xaf\xed\xa0\x80\xe2\x82'
mkdir -p "$odd"
run 0 "add-iso --no-mount onto a folder whose name is not UTF-8" "$tool" add-iso \
    "$images/disc.iso" "$odd" --actor admin --no-mount
run 0 "list -J" "$tool" list -J
# \xNN in a JSON string stands for the byte NN; every other character is itself.
expect "... is UTF-8, and its mount point reads back as the folder's bytes" python3 -c '
import json, os, re, sys
raw = open(sys.argv[1], "rb").read()
rows = json.loads(raw.decode("utf-8"))["mounts"]
back = lambda s: re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), s.encode())
sys.exit(0 if [back(r["mountpoint"]) for r in rows].count(os.fsencode(sys.argv[2])) == 1 else 1)
' "$out" "$odd"
expect "... written with \\xNN for exactly the bytes that are not UTF-8" [ "$(jv '[r["mountpoint"]
    for r in d["mounts"] if r["mountpoint"].startswith("/volume1/video/odd")] == [
    "/volume1/video/odd\\xff\u00e9 \\x5cx41\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"]')" = True ]
run 0 "umount drops it" "$tool" umount "$odd"
expect "... gone" not_listed "$odd"

echo "== the start-up walk"
"$tool" volume umount /volume1 >/dev/null 2>&1
: >/var/log/kova/notify.log
run 32 "boot with one image gone" "$tool" boot
expect "... names the entry an administrator must mend" said "entries failed: /volume1/video/broken"
expect "... drops the entry that is neither automatic nor mounted" not_listed /volume1/video/udf1
expect "... and says so" bash -c "grep -q '^dropped  /volume1/video/udf1$' '$out'"
expect "... mounts the automatic ones" bash -c "findmnt -n --mountpoint /volume1/video/iso1 >/dev/null && findmnt -n --mountpoint /volume1/video/remote2 >/dev/null"
expect "... notifies the administrators once" [ "$(grep -c '@administrators' /var/log/kova/notify.log)" = 1 ]
run 32 "check after it finds the failed entry" "$tool" check
expect "... and names it" bash -c "grep -q '^FAILED    /volume1/video/broken ' '$out'"
run 0 "umount of the broken entry drops it" "$tool" umount /volume1/video/broken
run 0 "boot when every entry mounts" "$tool" boot

echo "== privileges"
run 0 "privilege set --iso everyone --remote everyone" "$tool" privilege set --iso everyone --remote everyone
run 0 "privilege get -J alice" "$tool" privilege get -J alice
expect "... alice may mount both" [ "$(jv '(d["privileges"][0]["iso"], d["privileges"][0]["remote"])')" = "(True, True)" ]
run 0 "add-iso for alice, image path relative" bash -c "cd /volume1/video && '$tool' add-iso \
    images/disc.iso /volume1/homes/alice/iso --actor alice"
expect "... the image is stored by its full path" \
    bash -c "'$tool' show /volume1/homes/alice/iso | grep -q '^source: *$images/disc.iso$'"
expect "... files shown as hers" [ "$(stat -c %U /volume1/homes/alice/iso/hello.txt 2>/dev/null)" = alice ]
run 0 "add-cifs for alice in her home" add_cifs "$password" //fileserver/public \
    /volume1/homes/alice/remote --actor alice --account smbuser
install -d -o alice /volume1/homes/alice/idle
run 0 "add-cifs for alice, then unmounted with the entry kept" bash -c "'$tool' add-cifs \
    //fileserver/public /volume1/homes/alice/idle --actor alice --account smbuser \
    --password-file '$work/pw' && '$tool' umount --keep /volume1/homes/alice/idle"
run 32 "add-cifs for alice outside her home" add_cifs "$password" //fileserver/public \
    /volume1/video/bad --actor alice --account smbuser
expect "... says why, once, with its code" bash -c "grep -qx \"kovamount: cannot mount /volume1/video/bad: the mount point lies outside the actor's home folder \[0x0300\]\" '$out'"
install -d -o alice /volume1/homes/alice/opts
run 32 "add-cifs for alice with an option only administrators may give" add_cifs "$password" \
    //fileserver/public /volume1/homes/alice/opts --actor alice --account smbuser \
    --options 'vers=3.0,credentials=/etc/shadow-secret'
expect "... names the option, without its value, and why" \
    bash -c "grep -qF 'the option credentials= is not allowed for alice, who is not an administrator' '$out' && ! grep -qF 'shadow-secret' '$out'"
run 0 "privilege set --remote admin" "$tool" privilege set --remote admin
expect "... drops alice's remote share and names it" said "unmounted and removed /volume1/homes/alice/remote (actor alice)"
expect "... drops alice's unmounted remote share too" said "unmounted and removed /volume1/homes/alice/idle (actor alice)"
expect "... and sets remote shares administrators only" said "remote shares: administrators only"
expect "... unmounted" not_mounted /volume1/homes/alice/remote
expect "... keeps the administrator's remote shares" listed /volume1/photo/remote
expect "... keeps alice's image" listed /volume1/homes/alice/iso
run 1 "add-cifs for alice now" add_cifs "$password" //fileserver/public \
    /volume1/homes/alice/remote --actor alice --account smbuser
expect "... says only administrators may" said "only administrators may"
run 0 "privilege set --iso admin" "$tool" privilege set --iso admin
expect "... drops alice's image" not_listed /volume1/homes/alice/iso
run 0 "privilege get" "$tool" privilege get
expect "... everyone may mount neither" bash -c "grep -Eq '^everyone +no +no$' '$out'"

echo "== the writers' lock"
# The holder says when it has the lock and keeps it until told to let go, so that a slow
# machine (an emulated guest) cannot reorder the steps.
touch "$work/hold"
flock -x "$conf.lock" bash -c 'touch "$1/held"; while [ -e "$1/hold" ]; do sleep 0.1; done' _ "$work" &
holder=$!
for _ in $(seq 300); do [ -e "$work/held" ] && break; sleep 0.1; done
"$tool" umount --keep /volume1/video/iso1 >"$work/locked.out" 2>&1 &
writer=$!
sleep 1
expect "a writer waits while another holds the lock" kill -0 "$writer"
expect "... and has changed nothing yet" mounted_at /volume1/video/iso1
rm -f "$work/hold"
wait "$writer"
expect "... then does its work" [ $? -eq 0 ]
wait "$holder"
run 0 "readers take no lock" flock -x "$conf.lock" "$tool" list
pids=()
for i in $(seq 12); do
    mkdir -p "/volume1/video/par$i"
    "$tool" add-iso "$images/disc.iso" "/volume1/video/par$i" --actor admin --no-mount \
        >/dev/null 2>&1 &
    pids+=($!)
done
all_ok=0
for pid in "${pids[@]}"; do wait "$pid" || all_ok=1; done
expect "twelve writers at once all succeed" [ "$all_ok" = 0 ]
run 0 "list -J after them" "$tool" list -J
expect "... and no change is lost" [ "$(jv 'len([r for r in d["mounts"] if r["mountpoint"].startswith("/volume1/video/par")])')" = 12 ]
for i in $(seq 12); do "$tool" umount "/volume1/video/par$i" >/dev/null 2>&1; done

echo "== --conf"
run 0 "--conf before the command" "$tool" --conf "$work/other.conf" list -J
expect "... an empty list" [ "$(jv 'len(d["mounts"])')" = 0 ]
run 0 "--conf after the command" "$tool" privilege get --conf "$work/other.conf"
mkdir "$work/folder.conf"
run 2 "--conf naming a folder" "$tool" --conf "$work/folder.conf" list
expect "... is refused with the code" said "[0x0500] the path is not a regular file"
run 2 "--conf in a folder that does not exist" "$tool" --conf "$work/nosuch/mount.conf" list
expect "... says so, and prints no table" \
    bash -c "grep -qF 'its folder $work/nosuch does not exist' '$out' && ! grep -q '^MOUNTPOINT' '$out'"

# list's columns, as findmnt's: a hand-written table whose mount points hold a blank, a
# tab and a character beyond ASCII (printf's escapes below: \303\251 is "é").
printf '[/volume1/video/a b]\ntype=iso\nsource=/volume1/x.iso\nactor=admin\nstatus=connected\n\n[/volume1/video/\303\251\tt]\ntype=iso\nsource=/volume1/y.iso\nactor=admin\nstatus=fail\n' \
    >"$work/cols.conf"
while IFS='|' read -r what args want; do
    # shellcheck disable=SC2086
    run 0 "list $args" "$tool" --conf "$work/cols.conf" list $args
    expect "... $what" diff <(printf "$want") "$out"
done <<'CASES'
raw, no header: blanks and controls escaped, one blank apart|-o MOUNTPOINT,STATUS -n -r|/volume1/video/a\\x20b connected\n/volume1/video/\303\251\\x09t fail\n
raw with a header, names in any case|-r -o status,mountpoint|STATUS MOUNTPOINT\nconnected /volume1/video/a\\x20b\nfail /volume1/video/\303\251\\x09t\n
aligned by characters, not bytes|-o MOUNTPOINT,STATUS|MOUNTPOINT             STATUS\n/volume1/video/a b     connected\n/volume1/video/\303\251\\x09t  fail\n
+LIST adds to the usual columns|-n -o +TRIES|/volume1/video/a b     iso  connected  no  no  admin  /volume1/x.iso  0\n/volume1/video/\303\251\\x09t  iso  fail       no  no  admin  /volume1/y.iso  0\n
CASES
run 0 "list -J -o keeps the named members in their order" "$tool" --conf "$work/cols.conf" list -J -o STATUS,MOUNTPOINT
expect "... and no other" [ "$(jv '[list(r) for r in d["mounts"]]')" = "[['status', 'mountpoint'], ['status', 'mountpoint']]" ]
run 1 "list -o with an unknown column" "$tool" --conf "$work/cols.conf" list -o MOUNTPOINT,BOGUS
expect "... names it and the known ones" bash -c "grep -qF 'unknown column BOGUS' '$out' && grep -qF 'MOUNTPOINT,TYPE' '$out'"
run 1 "list -r -J" "$tool" --conf "$work/cols.conf" list -r -J
run 2 "list by an account that may not read the file" setpriv --reuid=alice --regid=alice \
    --clear-groups "$tool" list
expect "... names the file and the code, no empty table" \
    bash -c "grep -qF 'cannot load /usr/kova/etc/mount.conf' '$out' && grep -qF '[0x0400]' '$out' && ! grep -q '^MOUNTPOINT' '$out'"
run 0 "list (text)" "$tool" list
expect "... a header and the entries" bash -c "head -n1 '$out' | grep -q '^MOUNTPOINT' && grep -q '^/volume1/photo/remote ' '$out'"

echo "== clean up"
run 0 "umount-all" "$tool" umount-all
run 0 "umount of a remote share that is not mounted drops it" "$tool" umount /volume1/photo/remote
expect "... says it was not mounted" said "it was not mounted"
expect "... gone" not_listed /volume1/photo/remote
for mp in $("$tool" list -J | python3 -c 'import json,sys; print("\n".join(r["mountpoint"] for r in json.load(sys.stdin)["mounts"]))'); do
    "$tool" umount "$mp" >/dev/null 2>&1 || echo "could not drop $mp"
done
run 0 "list after cleaning up" "$tool" list -J
expect "... empty" [ "$(jv 'len(d["mounts"])')" = 0 ]
expect "no loop device of the images is left" \
    [ "$(loops_settle 0 "$images/disc.iso" "$images/disc.udf")" = 0 ]

echo "== the journal: one line per change, never a password"
# log_caught_up: the listener has written every line sent before now (it may lag behind
# under load): a line of our own, sent now, has reached the file.
log_caught_up() {
    local mark="tool-test mark $$ $RANDOM"
    logger -t tool-test -- "$mark"
    for _ in $(seq 100); do grep -aqF -- "$mark" /var/log/kova/syslog && return 0; sleep 0.1; done
    return 1
}
# logged LINE...: each text is on one line of the system log from the tool.
logged() {
    local line
    log_caught_up
    for line; do
        # Not grep -q: under pipefail the first grep would die of SIGPIPE when the second
        # stops at its match, and a line that is there would count as missing.
        grep -aF 'kovamount[' /var/log/kova/syslog | grep -aF -- "$line" >/dev/null || {
            echo "      not logged: $line"
            echo "      the tool's journal lines:"
            grep -aF 'action=' /var/log/kova/syslog | sed 's/^/      | /'
            return 1
        }
    done
}
expect "adds, mounts, unmounts, drops, privileges and walks" logged \
    'action=add-iso entry=/volume1/video/iso1 actor=admin by=root result="ok: mounted"' \
    'action=add-cifs entry=/volume1/photo/remote actor=admin by=root result="ok: mounted"' \
    'action=umount entry=/volume1/video/udf1 actor=admin by=root result="ok: unmounted, entry kept"' \
    'action=mount entry=/volume1/video/udf1 actor=admin by=root result="ok: mounted"' \
    'action=remount entry=/volume1/video/iso1 actor=admin by=root result="ok: mounted"' \
    'action=drop entry=/volume1/homes/alice/remote actor=alice' \
    'action=privilege entry=- actor=everyone by=root result="ok: disk images: everyone; remote shares: administrators only"' \
    'action=boot entry=- actor=- by=root result="failed: ' \
    'action=add-cifs entry=/volume1/video/bad actor=admin by=root result="failed: the server refused the login'
expect "... and no password" bash -c "! grep -aqFf '$work/pw' /var/log/kova/syslog"

echo "== a fresh machine"
# Nothing has made the configuration's folder yet; the platform settings stay where the
# stand-in is told to look.
mv /usr/kova/etc "$work/etc.kept"
export KOVA_PLATFORM_CONF=$work/etc.kept/platform.conf
run 0 "a first writer makes the folder" "$tool" privilege set --iso admin
expect "... mode 0755" [ "$(stat -c %a /usr/kova/etc 2>/dev/null)" = 755 ]
expect "... and saves the file" grep -qx 'iso admin only=yes' "$conf"
run 2 "a writer that is not root" setpriv --reuid=alice --regid=alice --clear-groups \
    "$tool" privilege set --iso everyone
expect "... names the file and says writers need root" \
    bash -c "grep -F '/usr/kova/etc/mount.conf' '$out' | grep -qF 'needs root'"
expect "... and changes nothing" grep -qx 'iso admin only=yes' "$conf"
rm -rf /usr/kova/etc
mv "$work/etc.kept" /usr/kova/etc
unset KOVA_PLATFORM_CONF
rm -rf "$work"

finish "tool test"
