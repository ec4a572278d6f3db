#!/bin/bash
# Inside the appliance sandbox (bench/run starts it through tests/sandbox/sandbox-run): the
# start-up walk of IMAGES image entries and REMOTES remote entries against a shell loop that
# runs the very same mount programs with the very same arguments, read from the logs of the
# sandbox's mount doubles, with the environment the library gives its children.
#
#   walk.sh WALK-PROGRAM [IMAGES [REMOTES [ROUNDS]]]     (defaults 16, 184, 2)
#
# Each round: the walk (walk boot), everything unmounted (walk umount), the loop
# (bench/walk/replay.sh: the logged runs with their pinned folders on the same descriptors,
# and a loop device attached per image with losetup where the library binds one itself),
# everything unmounted again. Prints for every round
# "round R walk_ms W loop_ms L programs P losetup K mounted M of N loop_mounted F": P programs of the loop
# in all, K of them losetup runs; M of N entries mounted by the walk, and how many folders the
# loop mounted.
set -euo pipefail
walk=${1:?walk.sh needs the walk program}
images=${2:-16}
remotes=${3:-184}
rounds=${4:-2}
if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "walk.sh: runs only inside the appliance sandbox (tests/sandbox/sandbox-run)" >&2
    exit 2
fi

MLOG=/var/log/kova/mount.log
CLOG=/var/log/kova/mount.cifs.log
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
calls=/tmp/walk-calls
attached=/tmp/walk-attached
password='Sm6 pass,word!'

size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Unmounts every walk folder the loop mounted, and detaches the image's loop device.
unmount_loop_mounts() {
    local mp dev
    for mp in /volume1/photo/walk-iso-* /volume1/video/walk-cifs-* /volume2/media/walk-cifs-*; do
        while mountpoint -q -- "$mp"; do
            dev=$(findmnt -n -o SOURCE --mountpoint "$mp" | tail -n 1)
            umount -f -- "$mp" 2>/dev/null || umount -l -- "$mp"
            case "$dev" in /dev/loop*) losetup -d "$dev" 2>/dev/null || true ;; esac
        done
    done
}

# The walk folders that hold a mount.
count_mounted() {
    awk '$2 ~ /\/walk-(iso|cifs)-[0-9]+$/ { print $2 }' /proc/self/mounts | sort -u | wc -l
}

"$walk" prepare "$images" "$remotes"

for round in $(seq 1 "$rounds"); do
    mfrom=$(size "$MLOG")
    cfrom=$(size "$CLOG")
    out=$("$walk" boot 2>>/tmp/walk-programs.err)
    walk_ms=$(awk '$1 == "walk_ms" { print $2 }' <<<"$out")
    mounted=$(awk '$1 == "mounted" { print $2 " of " $4 }' <<<"$out")
    { tail -c +$((mfrom + 1)) "$MLOG" 2>/dev/null; tail -c +$((cfrom + 1)) "$CLOG"; } > "$calls"
    "$walk" umount 2>>/tmp/walk-programs.err

    # The children of the library start from PATH and LC_ALL=C alone, the CIFS program with
    # PASSWD added; the loop gives its children the same.
    out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C \
        bash "$here/replay.sh" "$calls" "$attached" "$password")
    loop_ms=$(awk '$1 == "replay_ms" { print $2 }' <<<"$out")
    programs=$(awk '$1 == "replay_ms" { print $4 }' <<<"$out")
    losetups=$(awk '$1 == "replay_ms" { print $6 }' <<<"$out")
    loop_mounted=$(count_mounted)
    unmount_loop_mounts
    while read -r dev; do losetup -d "$dev" 2>/dev/null || true; done < "$attached"
    echo "round $round walk_ms $walk_ms loop_ms $loop_ms programs $programs losetup $losetups" \
        "mounted $mounted loop_mounted $loop_mounted"
done
