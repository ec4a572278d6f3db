#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed kovamount tool on the kernel's own drivers: in a guest of tests/vm/vm-run the
# project is installed with `cmake --install BUILD_DIR --prefix /usr`, and /usr/sbin/kovamount
# runs in the real-kernel sandbox (tests/sandbox/sandbox-run --real): ISO 9660 and UDF images
# on loop devices, the sandbox's SMB server with an account with and without a domain, a
# refused login, list and show (also as JSON), the limit of 16 mounted images, and umount-all
# leaving no mount and no loop device. The standard error of every successful mount and
# unmount holds no error text.
#
#   tests/vm/installed_tool.sh BUILD_DIR
#
# On the host it boots the guest and runs itself there (KOVA_VM=1: install, then the
# sandbox), and once more inside the sandbox (KOVA_SANDBOX=1: the checks). Exit status: 0 when
# every check holds, 1 otherwise, 77 when no guest or sandbox can run here.
set -uo pipefail

here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
build=$(readlink -f -- "${1:?usage: installed_tool.sh BUILD_DIR}")

# shellcheck source=installed_sandbox.sh
. "$here/installed_sandbox.sh"
in_installed_sandbox "$here/installed_tool.sh" "$build"

# ---- inside the real-kernel sandbox ------------------------------------------------------
tool=/usr/sbin/kovamount
[ -x "$tool" ] || { echo "FAIL  no installed tool at $tool"; exit 1; }
images=/volume1/video/images
password='Sm6 pass,word!'
work=$(mktemp -d /tmp/installed.XXXXXX)
out=$work/out err=$work/err
failures=0

# run STATUS DESCRIPTION COMMAND...: standard output in $out, standard error in $err.
run() {
    local want=$1 what=$2; shift 2
    "$@" >"$out" 2>"$err"
    local got=$?
    if [ "$got" -eq "$want" ]; then
        echo "ok    $what"
    else
        echo "FAIL  $what: exit $got, expected $want"; sed 's/^/      /' "$out" "$err"
        failures=$((failures + 1))
    fi
}
expect() {
    local what=$1; shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
# A successful mount or unmount says nothing of a failure on standard error (the UDF try of
# mount(8), a loop device that freed itself before losetup -d ...).
quiet() {
    ! grep -Ei 'wrong fs type|detach failed|error|fail|cannot|unable' "$err" ||
        { sed 's/^/      stderr: /' "$err"; false; }
}
said() { grep -qF -- "$1" "$out" "$err"; }
jv() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$out" "$1"; }
field() { awk -v m="$1" -v f="$2" '$2 == m { print $f }' /proc/mounts; }
# mounted_as MOUNTPOINT FSTYPE [IMAGE]: the kernel lists the folder with that file system;
# for an image, from a loop device whose backing file is the image.
mounted_as() {
    local fstype dev back
    fstype=$(field "$1" 3)
    [ "$fstype" = "$2" ] || { echo "      $1: file system '${fstype:-none}'"; return 1; }
    [ $# -lt 3 ] && return 0
    dev=$(field "$1" 1)
    case "$dev" in /dev/loop[0-9]*) ;; *) echo "      $1: source $dev"; return 1 ;; esac
    back=$(losetup -n -O BACK-FILE "$dev" 2>/dev/null)
    [ "$back" = "$3" ] || { echo "      $1: $dev is backed by '$back'"; return 1; }
}
options_have() { field "$1" 4 | tr ',' '\n' | grep -qx -- "$2"; }
# cifs_as MOUNTPOINT USER [DOMAIN]: a cifs mount logged in as that user (of that domain).
cifs_as() {
    mounted_as "$1" cifs && options_have "$1" "username=$2" &&
        { [ $# -lt 3 ] || options_have "$1" "domain=$3"; } ||
        { echo "      $1 options: $(field "$1" 4)"; false; }
}
not_listed() { ! "$tool" show "$1" >/dev/null 2>&1; }
loops() { losetup -n -l | grep -c .; }
kernel_mounts() { awk '$3 ~ /^(iso9660|udf|cifs)$/' /proc/mounts | grep -c .; }
add_cifs() { local pw=$1; shift; printf '%s\n' "$pw" | "$tool" add-cifs "$@" --password-stdin; }

mkdir -p /volume1/video/iso1 /volume1/video/udf1 /volume1/photo/remote /volume1/video/remote2 \
         /volume1/video/bad /volume1/video/wrong /volume1/video/limit
echo "== disk images (installed tool, the kernel's iso9660 and udf)"
run 0 "add-iso of an ISO 9660 image" "$tool" add-iso "$images/disc.iso" /volume1/video/iso1 --actor admin
expect "... nothing of a failure on stderr" quiet
expect "... iso9660 on a loop device of the image" mounted_as /volume1/video/iso1 iso9660 "$images/disc.iso"
expect "... its files are visible" [ "$(cat /volume1/video/iso1/hello.txt 2>/dev/null)" = "hello from iso" ]
run 0 "add-iso of a UDF image" "$tool" add-iso "$images/disc.udf" /volume1/video/udf1 --actor admin
expect "... nothing of a failure on stderr (no ISO 9660 try first)" quiet
expect "... udf on a loop device of the image" mounted_as /volume1/video/udf1 udf "$images/disc.udf"
expect "... its files are visible" [ "$(cat /volume1/video/udf1/hello.txt 2>/dev/null)" = "hello from udf" ]

echo "== remote shares (the adapter over cifs-utils, the kernel's cifs, the sandbox's smbd)"
run 0 "add-cifs with an account without a domain" add_cifs "$password" //fileserver/public \
    /volume1/photo/remote --actor admin --account smbuser
expect "... nothing of a failure on stderr" quiet
expect "... cifs, as that user" cifs_as /volume1/photo/remote smbuser
expect "... the share's files are visible" [ "$(cat /volume1/photo/remote/readme.txt 2>/dev/null)" = "readme of the public share" ]
run 0 "add-cifs with a DOMAIN\\name account" add_cifs "$password" //fileserver/public \
    /volume1/video/remote2 --actor admin --account 'WORKGROUP\smbuser'
expect "... nothing of a failure on stderr" quiet
expect "... cifs, user and domain apart" cifs_as /volume1/video/remote2 smbuser WORKGROUP
expect "... the share's files are visible" [ -f /volume1/video/remote2/readme.txt ]
run 32 "add-cifs with a wrong password" add_cifs wrong //fileserver/public /volume1/video/bad \
    --actor admin --account smbuser
expect "... says the login was refused (-3)" said "the server refused the login"
expect "... stores nothing" not_listed /volume1/video/bad
expect "... mounts nothing" [ -z "$(field /volume1/video/bad 3)" ]
run 0 "a stored entry with a wrong password (--no-mount)" add_cifs wrong //fileserver/public \
    /volume1/video/wrong --actor admin --account smbuser --no-mount
run 32 "... its mount is refused" "$tool" mount /volume1/video/wrong
expect "... says the login was refused (-3)" said "the server refused the login"
run 0 "... show -J" "$tool" show -J /volume1/video/wrong
expect "... stored as fail" [ "$(jv 'd["mounts"][0]["status"]')" = fail ]
run 0 "... dropped" "$tool" umount /volume1/video/wrong

echo "== list and show"
run 0 "list" "$tool" list
expect "... names the four entries" bash -c "for m in /volume1/video/iso1 /volume1/video/udf1 /volume1/photo/remote /volume1/video/remote2; do grep -qF \"\$m\" '$out' || exit 1; done"
run 0 "list -J" "$tool" list -J
expect "... four entries, all connected and mounted" \
    [ "$(jv 'sorted((m["mountpoint"], m["type"], m["status"], m["mounted"]) for m in d["mounts"])')" = "[('/volume1/photo/remote', 'cifs', 'connected', True), ('/volume1/video/iso1', 'iso', 'connected', True), ('/volume1/video/remote2', 'cifs', 'connected', True), ('/volume1/video/udf1', 'iso', 'connected', True)]" ]
run 0 "show of the domain account's entry" "$tool" show /volume1/video/remote2
expect "... names the account as given, never the password" \
    bash -c "grep -qF 'WORKGROUP\\smbuser' '$out' && ! grep -qF '$password' '$out'"
run 0 "show --json of the UDF entry" "$tool" show --json /volume1/video/udf1
expect "... its source and status" [ "$(jv '(d["mounts"][0]["source"], d["mounts"][0]["status"])')" = "('$images/disc.udf', 'connected')" ]

echo "== the image limit: 16 mounted, the 17th refused"
for i in $(seq 3 17); do
    cp "$images/disc.iso" "$images/limit$i.iso"
    mkdir -p "/volume1/video/limit/$i"
done
for i in $(seq 3 16); do
    run 0 "add-iso of image $i" "$tool" add-iso "$images/limit$i.iso" "/volume1/video/limit/$i" --actor admin
    expect "... nothing of a failure on stderr" quiet
done
expect "16 images mounted by the kernel, on 16 loop devices" \
    [ "$(awk '$3 == "iso9660" || $3 == "udf"' /proc/mounts | grep -c .) $(loops)" = "16 16" ]
run 32 "add-iso of a 17th image" "$tool" add-iso "$images/limit17.iso" /volume1/video/limit/17 --actor admin
expect "... says the limit is reached" said "the limit of mounts of this kind is reached"
expect "... stores nothing" not_listed /volume1/video/limit/17
expect "... takes no loop device" [ "$(loops)" = 16 ]

echo "== umount of everything"
run 0 "umount-all" "$tool" umount-all
expect "... nothing of a failure on stderr" quiet
expect "... no iso9660, udf or cifs mount left" [ "$(kernel_mounts)" = 0 ]
expect "... no loop device left" [ "$(loops)" = 0 ]
run 0 "list -J after it" "$tool" list -J
expect "... no entry connected" [ "$(jv 'sum(m["status"] == "connected" or m["mounted"] for m in d["mounts"])')" = 0 ]

rm -rf "$work" "$images"/limit*.iso
if [ "$failures" -ne 0 ]; then
    echo "installed_tool: $failures check(s) failed"
    exit 1
fi
echo "installed_tool: all checks passed"
