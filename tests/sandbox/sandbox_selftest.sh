#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Checks the appliance sandbox from inside (run through sandbox-run): the layout the sandbox
# tests rely on, the mount double on real loop devices, the CIFS double against the SMB
# server, the system-log listener and the notification double. In a real-kernel sandbox
# (KOVA_SANDBOX_REAL=1) the same checks run against the real programs; where those answer
# differently from the doubles, the expected value names both.
set -u
real=${KOVA_SANDBOX_REAL:-0}
# by_mode DOUBLES-VALUE REAL-VALUE
by_mode() { if [ "$real" = 1 ]; then echo "$2"; else echo "$1"; fi; }

if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "SKIP: runs only inside the appliance sandbox (tests/sandbox/sandbox-run)" >&2
    exit 77
fi

failures=0
check() { # description command...
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
# Exit status of a command, for check with [ ... ].
status() { "$@" >/dev/null 2>&1; echo $?; }

# Loop devices whose backing file holds the tag of this run.
tag="selftest-$$-$RANDOM"
tagged_loops() { losetup -l -n -O NAME,BACK-FILE | awk -v t="$tag" 'index($0, t) { print $1 }'; }
device_at() { awk -v m="$1" '$2 == m { print $1 }' /proc/mounts; }
last_line() { tail -n 1 "$1"; }
# After an unmount: the real mount's loop devices free themselves (autoclear), the double's
# need losetup -d. Either way none may stay attached.
released() {
    losetup "$1" >/dev/null 2>&1 && losetup -d "$1"
    for _ in $(seq 1 50); do
        losetup "$1" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# ----- layout ---------------------------------------------------------------------------
check "host name kova-sandbox" [ "$(hostname)" = kova-sandbox ]
check "fileserver is 127.0.0.2" [ "$(getent hosts fileserver | awk '{print $1}')" = 127.0.0.2 ]
for d in /volume1/photo /volume1/video /volume1/homes /volume1/nomount /volume1/nfsshare \
         /volume2/media /volumeUSB1/usbshare; do
    check "share folder $d" [ -d "$d" ]
done
root=/var/services/homes
check "home root is a 19-character link to /volume1/homes" \
    [ "$(readlink $root)" = /volume1/homes -a ${#root} -eq 19 ]
for acct in admin alice bob 'CORP\carol' 'dave@DIR' smbuser; do
    check "account $acct" getent passwd "$acct"
done
check "admin in administrators" bash -c 'id -nG admin | grep -qw administrators'
check "alice not in administrators" bash -c '! id -nG alice | grep -qw administrators'
check "carol's home" [ "$(getent passwd 'CORP\carol' | cut -d: -f6)" = \
    /var/services/homes/@DH-CORP/12/carol-1001 ]
check "dave's home belongs to dave" [ "$(stat -c %U /var/services/homes/@LH-DIR/3/dave-1002/)" = 'dave@DIR' ]
check "alice's home belongs to alice" [ "$(stat -c %U /var/services/homes/alice/)" = alice ]
check "nfsshare exported" grep -q '^/volume1/nfsshare[[:space:]]' /etc/exports
check "platform settings" [ -f /usr/kova/etc/platform.conf ]
check "no mount.conf at start" [ ! -e /usr/kova/etc/mount.conf ]
check "no key at start" [ ! -e /usr/kova/etc/mount.key ]
img=/volume1/video/images
check "disc.iso is ISO 9660" [ "$(dd if=$img/disc.iso bs=1 skip=32769 count=5 2>/dev/null)" = CD001 ]
check "disc.udf is UDF" udfinfo $img/disc.udf
check "notimage.bin is neither" bash -c "! udfinfo $img/notimage.bin && [ \"\$(dd if=$img/notimage.bin bs=1 skip=32769 count=5 2>/dev/null)\" != CD001 ]"
check "programs installed" [ -x /usr/kova/bin/mount.cifs -a -x /usr/kova/bin/kovapelnotify -a -x /usr/bin/mount.real ]
if [ "$real" = 1 ]; then
    check "the real CIFS program behind the recorder" [ -x /usr/kova/bin/mount.cifs.real ]
    check "the notify command is set" grep -q '^notify command=' /usr/kova/etc/platform.conf
fi

# ----- disk images through /bin/mount ---------------------------------------------------
mkdir -p /volume1/photo/iso /volume1/photo/udf /volume1/photo/bad
cp $img/disc.iso "/volume1/photo/$tag.iso"
cp $img/disc.udf "/volume1/photo/$tag.udf"
cp $img/notimage.bin "/volume1/photo/$tag.bin"
iso="/volume1/photo/$tag.iso" udf="/volume1/photo/$tag.udf" bin="/volume1/photo/$tag.bin"
: > /var/log/kova/mount.log

check "udf refuses an ISO 9660 image (32)" [ "$(status /bin/mount -o ro,loop,utf8,uid=1011,gid=1011 -t udf "$iso" /volume1/photo/iso)" = 32 ]
check "iso9660 mounts an ISO 9660 image" /bin/mount -o ro,loop,utf8,uid=1011,gid=1011,check=relaxed -t iso9660 "$iso" /volume1/photo/iso
dev=$(device_at /volume1/photo/iso)
check "the mount table lists a loop device" bash -c "[[ '$dev' == /dev/loop* ]]"
check "the loop device backs the image" bash -c "losetup -n -O BACK-FILE '$dev' | grep -qF '$tag.iso'"
check "the loop device is read-only" [ "$(losetup -n -O RO "$dev" | tr -d ' ')" = 1 ]
check "hello.txt of the ISO image" [ "$(cat /volume1/photo/iso/hello.txt)" = "hello from iso" ]
check "the ISO image's folder docs" [ -d /volume1/photo/iso/docs ]
check "files owned by uid=/gid=" [ "$(stat -c %u:%g /volume1/photo/iso/hello.txt)" = 1011:1011 ]
check "umount -f of the ISO mount" umount -f /volume1/photo/iso
check "the loop device is released" released "$dev"
check "mount log line, TAB separated" [ "$(last_line /var/log/kova/mount.log)" = \
    "$(printf '/bin/mount\t-o\tro,loop,utf8,uid=1011,gid=1011,check=relaxed\t-t\tiso9660\t%s\t/volume1/photo/iso' "$iso")" ]

check "udf mounts a UDF image" /bin/mount -o ro,loop,utf8,uid=1012,gid=1012 -t udf "$udf" /volume1/photo/udf
dev=$(device_at /volume1/photo/udf)
check "the UDF mount's source is its loop device" bash -c "losetup -n -O BACK-FILE '$dev' | grep -qF '$tag.udf'"
check "hello.txt of the UDF image" [ "$(cat /volume1/photo/udf/hello.txt)" = "hello from udf" ]
check "UDF files owned by uid=/gid=" [ "$(stat -c %u:%g /volume1/photo/udf/hello.txt)" = 1012:1012 ]
check "the UDF mount is read-only" bash -c '! touch /volume1/photo/udf/x'
check "umount -f of the UDF mount" umount -f /volume1/photo/udf
check "the loop device is released" released "$dev"
check "iso9660 refuses a UDF image (32)" [ "$(status /bin/mount -o ro,loop -t iso9660 "$udf" /volume1/photo/bad)" = 32 ]
for t in udf iso9660; do
    check "$t refuses random bytes (32)" [ "$(status /bin/mount -o ro,loop -t $t "$bin" /volume1/photo/bad)" = 32 ]
done
check "nosuid,nodev reach the mount" bash -c "/bin/mount -o ro,loop,uid=1011,gid=1011,nosuid,nodev -t iso9660 '$iso' /volume1/photo/iso && grep ' /volume1/photo/iso ' /proc/mounts | grep nosuid | grep -q nodev"
dev=$(device_at /volume1/photo/iso)
umount -f /volume1/photo/iso 2>/dev/null; [ -n "$dev" ] && released "$dev"
check "other types go to the real mount" /bin/mount -t tmpfs selftest /volume1/photo/bad
check "  and are logged" [ "$(last_line /var/log/kova/mount.log)" = "$(printf '/bin/mount\t-t\ttmpfs\tselftest\t/volume1/photo/bad')" ]
umount /volume1/photo/bad
check "no loop device left behind" [ -z "$(tagged_loops)" ]

# ----- remote shares --------------------------------------------------------------------
pw='Sm6 pass,word!'
check "smbclient logs in with PASSWD" bash -c "PASSWD='$pw' smbclient //fileserver/public -U 'WORKGROUP\\smbuser' -c ls 2>&1 | grep -q readme.txt"
check "smbd is not on 127.0.0.1" bash -c '! timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/445"'
mp=/var/services/homes/alice/remote
mkdir -p "$mp"
opts='soft,user=WORKGROUP\smbuser,iocharset=utf8,uid=1011,gid=1011,nounix,file_mode=0777,dir_mode=0777,nocase'
: > /var/log/kova/mount.cifs.log; : > /var/log/kova/mount.cifs.env
check "mount.cifs mounts with PASSWD" env PASSWD="$pw" /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts"
check "  the target as the mount's source" [ "$(awk -v m="$(readlink -f "$mp")" '$2 == m { print $1 " " $3 }' /proc/mounts)" = \
    "$(by_mode '\134\134fileserver\134public tmpfs' '//fileserver/public cifs')" ]
[ "$real" = 1 ] && check "  the share's file" [ "$(cat "$mp/readme.txt" 2>/dev/null)" = "readme of the public share" ]
check "  the argv log" [ "$(last_line /var/log/kova/mount.cifs.log)" = "$(printf '/usr/kova/bin/mount.cifs\t\\\\fileserver\\public\t%s\t-o\t%s' "$mp" "$opts")" ]
check "  the environment log holds PASSWD" grep -qF "$(printf '\tPASSWD=%s\t' "$pw")" /var/log/kova/mount.cifs.env
check "  the argv log does not" bash -c "! grep -qF 'pass,word' /var/log/kova/mount.cifs.log"
umount -f "$mp"
check "a wrong password: 13" [ "$(PASSWD=wrong status /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts")" = 13 ]
check "no PASSWD: 13" [ "$(status env -u PASSWD /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts")" = 13 ]
check "a password option: refused (22)" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts,pass=x")" = 22 ]
check "no such share: 33" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\nosuch' "$mp" -o "$opts")" = 33 ]
check "unknown host: 6" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\nohost\public' "$mp" -o "$opts")" = 6 ]
check "unknown option: 22" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts,bogus")" = 22 ]
check "a missing mount point: 22" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp-missing" -o "$opts")" = 22 ]
check "a protocol version the server does not speak: 35" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\public' "$mp" -o "$opts,vers=1.0")" = 35 ]
check "a share the user may not use: 34" [ "$(PASSWD="$pw" status /usr/kova/bin/mount.cifs '\\fileserver\private' "$mp" -o "$opts")" = 34 ]
check "nothing mounted after the failures" bash -c "! mountpoint -q '$mp'"

# ----- system log and notifications -----------------------------------------------------
logger -p user.err -t selftest "message $tag"
seen=0
for _ in $(seq 1 50); do
    grep -qF "selftest: message $tag" /var/log/kova/syslog && { seen=1; break; }
    sleep 0.1
done
check "the system-log listener writes a line" [ $seen = 1 ]
check "  with its priority" grep -qF "<11>" /var/log/kova/syslog
/usr/kova/bin/kovapelnotify one 'two words' three
check "kovapelnotify records its arguments" [ "$(last_line /var/log/kova/notify.log)" = "$(printf 'one\ttwo words\tthree')" ]

rm -f "$iso" "$udf" "$bin"
echo "$failures failure(s)"
[ "$failures" = 0 ]
