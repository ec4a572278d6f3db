#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kovamount-boot.service at a real boot: a guest of tests/vm/vm-run with systemd as PID 1,
# the project installed into the guest's root with `cmake --install BUILD_DIR --prefix /usr`,
# the appliance of the sandbox built on that root with the real programs, and a mount.conf
# holding two automatic image entries and one automatic remote share whose SMB server starts
# 10 s after the walk. After the boot: the unit is enabled and ran once, after
# network-online.target and before remote-fs.target, and is not failed (status 0: the share
# is left to the watcher, said so in its journal); the two images are mounted by the kernel's
# own iso9660 and udf drivers on loop devices backed by those images; the administrators
# were told of the walk exactly once (one "Auto-mount" run of the settings' notify command);
# and the watcher mounts the share once its server answers. Then an image entry whose image
# is gone is added and the walk run again: the unit is failed (status 32), the entry is
# stored as "fail" and named in the unit's journal.
#
#   tests/vm/boot_unit.sh BUILD_DIR
#
# On the host it boots the guest (VM_SYSTEMD=1 tests/vm/vm-run, which installs systemd when it
# is missing) and runs itself there twice: before systemd starts (KOVA_VM_PHASE=boot, the
# preparation) and once the boot is done (KOVA_VM_PHASE=booted, the checks). Everything it
# writes lands in the guest's throw-away root. Exit status: 0 when every check holds, 1 otherwise, 77 when no guest can run here.
set -uo pipefail

here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(readlink -f -- "${1:?usage: boot_unit.sh BUILD_DIR}")

tool=/usr/sbin/kovamount
images=/volume1/video/images
log=/var/log/kova
entries=(/volume1/video/iso1 /volume1/video/udf1 /volume1/video/gone)
share=/volume1/photo/late

case "${KOVA_VM_PHASE:-}" in
'')
    [ -x "$build/tools/kovamount" ] && [ -x "$build/appliance/kovapelnotify" ] || {
        echo "SKIP: $build holds no built tool and appliance programs"; exit 77; }
    VM_SYSTEMD=1 VM_TIMEOUT=${VM_TIMEOUT:-600} exec "$here/vm-run" -- bash "$here/boot_unit.sh" "$build"
    ;;

boot)
    # Before systemd: the guest's root is an overlay over the host's, so everything below
    # stays in the guest. A failing step ends the run before the boot.
    set -e
    step() { echo "boot_unit: $*"; }
    modprobe -a loop iso9660 udf
    step "cmake --install $build --prefix /usr"
    cmake --install "$build" --prefix /usr >/var/tmp/install.log
    for f in "$tool" /usr/kova/bin/kovapelnotify /usr/kova/bin/mount.cifs \
             /usr/lib/systemd/system/kovamount-boot.service \
             /usr/lib/systemd/system/kovamount-watch.service; do
        [ -x "$f" ] || [ -f "$f" ] || { echo "boot_unit: not installed: $f"; exit 1; }
    done

    # The sandbox's appliance, with the installed appliance programs as its real ones.
    step "the appliance (tests/sandbox/setup/appliance.sh)"
    rm -rf /usr/kova/sandbox
    mkdir -p /usr/kova/sandbox/real
    cp -a "$src/tests/sandbox/setup" /usr/kova/sandbox/
    cp /usr/kova/bin/mount.cifs /usr/kova/bin/kovapelnotify /usr/kova/sandbox/real/
    bash /usr/kova/sandbox/setup/appliance.sh accounts
    KOVA_SANDBOX_REAL=1 bash /usr/kova/sandbox/setup/appliance.sh rest

    # Three automatic entries, stored but not mounted: two images and a remote share.
    step "mount.conf: two images and a remote share whose server starts late"
    mkdir -p "${entries[@]}" "$share"
    "$tool" add-iso "$images/disc.iso" /volume1/video/iso1 --actor admin --no-mount
    "$tool" add-iso "$images/disc.udf" /volume1/video/udf1 --actor admin --no-mount
    printf '%s\n' 'Sm6 pass,word!' | "$tool" add-cifs //fileserver/public "$share" \
        --actor admin --account smbuser --password-stdin --no-mount
    # The watcher tries often, so that the test need not wait for the default delays.
    sed -i 's/^\[platform\]$/[platform]\nwatch interval=3\nwatch retry min=3\nwatch retry max=6/' \
        /usr/kova/etc/platform.conf
    : > "$log/notify.log"

    # The SMB server of the share starts 10 s after the walk has ended.
    step "late-smbd.service: the server, 10 s after the walk"
    cat > /etc/systemd/system/late-smbd.service <<'UNIT'
[Unit]
Description=The share's SMB server, started late
After=kovamount-boot.service
[Service]
Type=simple
ExecStartPre=/bin/sleep 10
ExecStartPre=/bin/mkdir -p /run/samba
ExecStart=/usr/sbin/smbd --foreground --no-process-group --configfile=/etc/samba/smb.conf
[Install]
WantedBy=multi-user.target
UNIT
    systemctl enable late-smbd.service

    step "systemctl enable kovamount-boot.service"
    systemctl enable kovamount-boot.service
    # The guest boots the host's system; the daemons the host enabled for itself (a database,
    # an SMB server ...) are no part of the appliance and only slow the boot under emulation.
    for l in /etc/systemd/system/multi-user.target.wants/*; do
        case "${l##*/}" in remote-fs.target|kovamount-*|late-smbd.service) ;; *) rm -f "$l" ;; esac
    done
    step "systemctl enable kovamount-watch.service"
    systemctl enable kovamount-watch.service
    exit 0
    ;;

booted) ;;
*) echo "boot_unit: unknown phase $KOVA_VM_PHASE"; exit 1 ;;
esac

# ---- once the boot is done ---------------------------------------------------------------
failures=0
expect() { # expect DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
prop() { systemctl show -P "$2" "$1"; }
# mounted_as MOUNTPOINT FSTYPE IMAGE: the kernel lists the folder with that file system, from
# a loop device whose backing file is the image.
mounted_as() {
    local src fstype back
    read -r src fstype < <(awk -v m="$1" '$2 == m { print $1, $3 }' /proc/mounts)
    [ "$fstype" = "$2" ] || { echo "      $1: file system '${fstype:-none}'"; return 1; }
    case "$src" in /dev/loop[0-9]*) ;; *) echo "      $1: source $src"; return 1 ;; esac
    back=$(losetup -n -O BACK-FILE "$src" 2>/dev/null)
    [ "$back" = "$3" ] || { echo "      $1: $src is backed by '$back'"; return 1; }
}
status_of() {
    "$tool" show -J "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["mounts"][0]["status"])'
}

unit=kovamount-boot.service
echo "boot_unit: systemd reached multi-user.target at $(cut -d' ' -f1 /proc/uptime) s of guest uptime"
expect "$unit is enabled" [ "$(systemctl is-enabled $unit)" = enabled ]
expect "... and ran at this boot" [ "$(prop $unit ExecMainStartTimestampMonotonic)" -gt 0 ]
# The walk mounts both images and leaves the share, whose server is not up yet, to the
# watcher: nothing an administrator must act on, so the unit is not failed.
expect "... the walk ended with status 0 (the share left to the watcher)" [ "$(prop $unit ExecMainStatus)" = 0 ]
expect "... the unit is active, not failed" [ "$(prop $unit ActiveState) $(prop $unit Result)" = "active success" ]
expect "... its journal says the watcher takes the share over" \
    bash -c "journalctl -b -q -o cat -u $unit | grep -qF 'WAITING  $share'"
expect "... and has a summary line from the tool" \
    bash -c "journalctl -b -q -o cat SYSLOG_IDENTIFIER=kovamount | grep -qF 'action=boot entry=- actor=- by=root result=\"ok: 2 of 3 mounted, 1 left to the watcher\"'"
expect "... ordered after network-online.target" bash -c "systemctl show -P After $unit | tr ' ' '\n' | grep -qx network-online.target"
expect "... started once network-online.target was reached" \
    [ "$(prop $unit ExecMainStartTimestampMonotonic)" -ge "$(prop network-online.target ActiveEnterTimestampMonotonic)" ]
expect "... and done before remote-fs.target was reached" \
    [ "$(prop $unit ExecMainExitTimestampMonotonic)" -le "$(prop remote-fs.target ActiveEnterTimestampMonotonic)" ]
expect "the ISO 9660 image is mounted by the kernel on its loop device" mounted_as /volume1/video/iso1 iso9660 "$images/disc.iso"
expect "... its files are visible" [ "$(cat /volume1/video/iso1/hello.txt 2>/dev/null)" = "hello from iso" ]
expect "the UDF image is mounted by the kernel on its loop device" mounted_as /volume1/video/udf1 udf "$images/disc.udf"
expect "... its files are visible" [ "$(cat /volume1/video/udf1/hello.txt 2>/dev/null)" = "hello from udf" ]
expect "both are stored as connected" [ "$(status_of /volume1/video/iso1) $(status_of /volume1/video/udf1)" = "connected connected" ]
expect "the administrators were told of the walk once" [ "$(grep -c 'Auto-mount' "$log/notify.log")" = 1 ]
expect "... addressed to the administrators" grep -q '@administrators' "$log/notify.log"
expect "the unit's output holds no mount error text" \
    bash -c "! journalctl -b -q -o cat -u $unit | grep -Ei 'wrong fs type|detach failed'"
expect "no other loop device than the two images'" [ "$(losetup -n -l | grep -c .)" = 2 ]
# wait_for SECONDS COMMAND...: the command succeeds within the time.
wait_for() {
    local limit=$1; shift
    for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
    return 1
}
share_up() { [ "$(awk -v m="$share" '$2 == m { print $3 }' /proc/mounts)" = cifs ] && [ -f "$share/readme.txt" ]; }
expect "the server started late" wait_for 60 bash -c "systemctl is-active -q late-smbd.service"
expect "... and the watcher mounts the share (cifs, its files visible)" wait_for 90 share_up
expect "... stored as connected" wait_for 10 bash -c "[ \"\$('$tool' show -J '$share' | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"mounts\"][0][\"status\"])')\" = connected ]"
expect "... and the boot unit stays not failed" [ "$(prop $unit ActiveState) $(prop $unit Result)" = "active success" ]

# The watcher: a service that runs after the walk, survives a crash and stops cleanly.
watch=kovamount-watch.service
# wait_prop UNIT PROPERTY VALUE: the property takes the value within 60 s.
wait_prop() {
    for _ in $(seq 300); do [ "$(prop "$1" "$2")" = "$3" ] && return 0; sleep 0.2; done
    echo "      $1: $2 is '$(prop "$1" "$2")'"; return 1
}
expect "$watch is enabled" [ "$(systemctl is-enabled $watch)" = enabled ]
expect "... and runs" wait_prop $watch SubState running
expect "... started once the walk was done" \
    [ "$(prop $watch ExecMainStartTimestampMonotonic)" -ge "$(prop $unit ExecMainExitTimestampMonotonic)" ]
expect "... it holds its lock" test -f /run/kova/watch.state.lock
restarts=$(prop $watch NRestarts)
systemctl kill -s SIGKILL --kill-whom=main $watch
expect "... killed, it is started again" wait_prop $watch NRestarts $((restarts + 1))
expect "... and runs again" wait_prop $watch SubState running
systemctl stop $watch
expect "... stopped, it ends cleanly (not failed)" [ "$(prop $watch Result) $(prop $watch ActiveState)" = "success inactive" ]
expect "... saying so" bash -c "journalctl -b -q -o cat -u $watch | grep -qF 'watch: stopped'"
expect "... and leaves no process" [ "$(prop $watch MainPID)" = 0 ]

# An image that cannot be mounted is the administrator's to mend: the walk fails the unit.
cp "$images/disc.iso" "$images/gone.iso"
"$tool" add-iso "$images/gone.iso" /volume1/video/gone --actor admin --no-mount >/dev/null
rm "$images/gone.iso"
systemctl restart $unit
expect "with an image that is gone, the walk fails the unit" [ "$(prop $unit Result) $(prop $unit ExecMainStatus)" = "exit-code 32" ]
expect "... shown as failed" [ "$(systemctl is-failed $unit)" = failed ]
expect "... the entry is stored as fail" [ "$(status_of /volume1/video/gone)" = fail ]
expect "... and is not mounted" bash -c "! awk '\$2 == \"/volume1/video/gone\"' /proc/mounts | grep -q ."
expect "... its journal names it" bash -c "journalctl -b -q -o cat -u $unit | grep -qF 'entries failed: /volume1/video/gone'"
expect "... the images stay mounted" bash -c "[ \"\$(awk '\$2 == \"/volume1/video/iso1\" || \$2 == \"/volume1/video/udf1\"' /proc/mounts | grep -c .)\" = 2 ]"

echo "boot_unit: what the journal says of the walks, the late server and the watcher:"
journalctl -b -q -o short-monotonic -u $unit -u $watch -u late-smbd.service |
    grep -E 'WAITING|FAILED|action=boot|entries failed|mounted again|try 1 failed|Started late-smbd|Main process exited' |
    sed 's/^/      /'

if [ "$failures" -ne 0 ]; then
    echo "boot_unit: $failures check(s) failed; the units' journal and the notifications:"
    journalctl -b -q -o short-monotonic -u $unit -u $watch -u late-smbd.service | sed 's/^/      /'
    systemctl status late-smbd.service 2>&1 | sed 's/^/      /'
    tail -n 20 /var/log/samba/log.smbd 2>/dev/null | sed 's/^/      /'
    sed 's/^/      /' "$log/notify.log"
    exit 1
fi
echo "boot_unit: all checks passed"
