#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Inside the appliance sandbox (bench/run starts it through tests/sandbox/sandbox-run): the
# start-up walk of IMAGES image entries and REMOTES remote entries against a shell loop that
# runs the very same mount programs with the very same arguments, read from the logs of the
# sandbox's mount doubles, with the environment the library gives its children.
#
#   walk.sh [--split|--trace] WALK-PROGRAM [IMAGES [REMOTES [ROUNDS]]]     (defaults 16, 184, 2)
#
# Each round: the walk (walk boot), everything unmounted (walk umount), the loop
# (bench/walk/replay.sh: the logged runs with their pinned folders on the same descriptors,
# and a loop device attached per image with losetup where the library binds one itself),
# everything unmounted again. Prints for every round
# "round R walk_ms W loop_ms L programs P losetup K mounted M of N loop_mounted F": the loop
# ran P programs in all, K of them losetup; the walk mounted M of its N entries, the loop F
# folders.
#
# --split: the two mount programs are wrapped in a script that records when each run began
# and ended, and every round also prints "split R runs N walk_outside_ms W loop_outside_ms L":
# the time of the walk and of the loop spent outside the mount programs (starting them,
# and everything else the library or the loop does). The wrapper's own start-up is counted
# outside in both. The program time itself (a log-in to the SMB server, FUSE) varies from
# run to run far more than this part does.
#
# --trace: instead of the rounds, one walk under strace (the walk program alone, not its
# children), printing "trace entries E table_reads R listmounts L statmounts M clones C
# syscalls S traced_walk_ms T": how often the library read the kernel's mount table whole,
# listed the mounts by ID and asked for one mount, started a program or a thread, and how
# many system calls it made itself, for E entries; T is the walk's time under strace, which
# slows it (a copy of the table is read whole at its first change after each second).
set -euo pipefail
split=0 trace=0
case "${1:-}" in
    --split) split=1; shift ;;
    --trace) trace=1; shift ;;
esac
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

# The time spent inside the programs that ran since a mark: "RUNS MILLISECONDS".
times=/tmp/walk-times
inside_ms() {
    awk '{ t += $2 - $1; n++ } END { printf "%d %.1f\n", n, t * 1000 }' "$times"
}
if [ "$split" = 1 ]; then
    for prog in /bin/mount /usr/kova/bin/mount.cifs; do
        mv -- "$prog" "$prog.timed"
        cat > "$prog" <<'WRAP'
#!/bin/bash
start=$EPOCHREALTIME
"$0.timed" "$@"
rc=$?
echo "$start $EPOCHREALTIME" >> /tmp/walk-times
exit $rc
WRAP
        chmod 755 "$prog"
    done
fi

"$walk" prepare "$images" "$remotes"

if [ "$trace" = 1 ]; then
    start=$(date +%s%N)
    strace -qq -o /tmp/walk-strace "$walk" boot >/dev/null
    traced_ms=$((($(date +%s%N) - start) / 1000000))
    "$walk" umount 2>>/tmp/walk-programs.err
    # listmount and statmount by name, or by number (457, 458) where strace does not know them.
    awk -v e=$((images + remotes)) -v ms="$traced_ms" '
        /^[a-z_0-9]+\(/ { n++ }
        /open(at)?2?\(.*"\/proc\/(self\/)?(mounts|mountinfo)"/ { t++ }
        /^(clone|clone3|fork|vfork)\(/ { c++ }
        /^(listmount|syscall_0x1ca)\(/ { l++ }
        /^(statmount|syscall_0x1c9)\(/ { s++ }
        END { printf "trace entries %d table_reads %d listmounts %d statmounts %d clones %d syscalls %d traced_walk_ms %d\n", e, t, l, s, c, n, ms }' \
        /tmp/walk-strace
    exit 0
fi

for round in $(seq 1 "$rounds"); do
    mfrom=$(size "$MLOG")
    cfrom=$(size "$CLOG")
    : > "$times"
    out=$("$walk" boot 2>>/tmp/walk-programs.err)
    walk_inside=$(inside_ms)
    walk_ms=$(awk '$1 == "walk_ms" { print $2 }' <<<"$out")
    mounted=$(awk '$1 == "mounted" { print $2 " of " $4 }' <<<"$out")
    # Wrapped, the doubles log their own path: the loop runs the wrappers as the library did.
    { tail -c +$((mfrom + 1)) "$MLOG" 2>/dev/null; tail -c +$((cfrom + 1)) "$CLOG"; } |
        sed 's#^\([^\t]*\)\.timed\t#\1\t#' > "$calls"
    "$walk" umount 2>>/tmp/walk-programs.err

    : > "$times"
    # The children of the library start from PATH and LC_ALL=C alone, the CIFS program with
    # PASSWD added; the loop gives its children the same.
    out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C \
        bash "$here/replay.sh" "$calls" "$attached" "$password")
    loop_ms=$(awk '$1 == "replay_ms" { print $2 }' <<<"$out")
    programs=$(awk '$1 == "replay_ms" { print $4 }' <<<"$out")
    losetups=$(awk '$1 == "replay_ms" { print $6 }' <<<"$out")
    loop_inside=$(inside_ms)
    loop_mounted=$(count_mounted)
    unmount_loop_mounts
    while read -r dev; do losetup -d "$dev" 2>/dev/null || true; done < "$attached"
    echo "round $round walk_ms $walk_ms loop_ms $loop_ms programs $programs losetup $losetups" \
        "mounted $mounted loop_mounted $loop_mounted"
    if [ "$split" = 1 ]; then
        awk -v r="$round" -v w="$walk_ms" -v l="$loop_ms" -v wi="$walk_inside" -v li="$loop_inside" \
            'BEGIN { split(wi, a, " "); split(li, b, " ")
                     printf "split %s runs %d walk_outside_ms %.1f loop_outside_ms %.1f\n",
                            r, a[1], w - a[2], l - b[2] }'
    fi
done
