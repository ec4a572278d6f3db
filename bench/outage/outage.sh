#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Inside the appliance sandbox (bench/run starts it through tests/sandbox/sandbox-run): the
# watcher and the start-up walk under outages, with fast stand-in mount programs
# (bench/outage/fast.cpp) in place of the sandbox's doubles, so that the library's and the
# watcher's own work is measured, not a log-in to an SMB server.
#
#   [OUTAGE_ROUNDS=N] [OUTAGE_WALK_SIZES="N ..."] outage.sh TOOL WALK FAST [PART...]
#                                     PART: watch healthy writer walk deadserver (all)
#
# TOOL is the kovamount tool, WALK the bench walk program (bench/walk/walk.cpp), FAST the
# stand-in. Prints one line per figure, "<name> <value>...", each after the command that
# measured it:
#   watch:      a pass (watch --once) over 100 mounted entries of which K = 1, 2, 4, 8 hang
#               (a FUSE mount that never answers), against the probe limit (2 s);
#   healthy:    a pass over 300 mounted entries, all alive, against the floor of probing them
#               all at once (one child per folder, stat and statfs);
#   writer:     a writer (`privilege set`) while the watcher keeps trying 3 entries of a
#               stopped server (a mount program that never ends: the limit stops it), against
#               the same writer alone;
#   walk:       the start-up walk of 16 images and 100, 300, 1,000 remote entries against the
#               same program runs made directly (fast replay), and the time per entry;
#   deadserver: the walk of 100 remote entries of which 50 are shares of a stopped server:
#               how many times the stopped server's mount program started, and the time.
set -uo pipefail
tool=${1:?outage.sh needs the tool}
walk=${2:?outage.sh needs the walk program}
fast=${3:?outage.sh needs the fast stand-in}
shift 3
parts=("$@")
# Rounds of the walk and of the healthy pass (and of their floors), alternating; the best of
# each is reported.
rounds=${OUTAGE_ROUNDS:-3}
# The numbers of remote entries of the walk part, blank-separated.
read -r -a walk_sizes <<<"${OUTAGE_WALK_SIZES:-100 300 1000}"
[ ${#parts[@]} -gt 0 ] || parts=(watch healthy writer walk deadserver)
if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "outage.sh: runs only inside the appliance sandbox (tests/sandbox/sandbox-run)" >&2
    exit 2
fi

b=/run/kova-bench
mkdir -p $b
: > $b/stopped
cp -- "$fast" $b/fast
cp -- "$fast" /usr/kova/bin/mount.cifs
cp -- "$fast" /bin/mount
echo "127.0.0.3	stopped" >> /etc/hosts
# The library hands the mount program the server's address: the stand-in is told that one.
dead=127.0.0.3
conf=/usr/kova/etc/platform.conf
set_setting() { sed -i "/^$1=/d" "$conf"; sed -i "/^\[platform\]\$/a $1=$2" "$conf"; }
set_setting "exec timeout" 20
set_setting "remote mount timeout" 3
set_setting "watch probe timeout" 2
set_setting "watch interval" 1
set_setting "watch retry min" 1
set_setting "watch retry max" 2
set_setting "watch retry jitter" 0

show() { printf '$ %s\n' "$*"; }
best() { python3 -c 'import sys; print(min(float(x) for x in sys.argv[1:]))' "$@"; }
ms_since() { python3 -c 'import sys,time; print("%.1f" % ((time.time() - float(sys.argv[1])) * 1000))' "$1"; }
fresh() {
    # No entry, no mount of an earlier part, no watcher state.
    "$walk" umount >/dev/null 2>&1
    for mp in /volume1/photo/walk-iso-* /volume1/video/walk-cifs-* /volume2/media/walk-cifs-*; do
        while mountpoint -q -- "$mp" 2>/dev/null; do umount -l -- "$mp"; done
    done
    rm -f /usr/kova/etc/mount.conf /run/kova/watch*.state
    : > $b/stopped
}
entries() { awk '/^mount point=/ { sub(/^mount point=/, ""); print }' /usr/kova/etc/mount.conf; }

for part in "${parts[@]}"; do
case "$part" in
watch)
    for k in 1 2 4 8; do
        fresh
        "$walk" prepare 0 100 >/dev/null && "$walk" boot >/dev/null
        mapfile -t mps < <(entries | head -n "$k")
        for mp in "${mps[@]}"; do umount -l -- "$mp"; done
        "$b/fast" hang "${mps[@]}" > $b/hang.out &
        hpid=$!
        for _ in $(seq 50); do grep -q hung $b/hang.out 2>/dev/null && break; sleep 0.1; done
        show "$tool" watch --once "(100 mounted, $k hung, probe limit 2 s)"
        t=$(date +%s.%N)
        "$tool" watch --once > $b/watch.out 2>&1
        echo "watch_pass_ms $k $(ms_since "$t") dead $(grep -c ': dead' $b/watch.out) remounted $(grep -c 'mounted again' $b/watch.out)"
        kill "$hpid"; wait "$hpid" 2>/dev/null
    done ;;
healthy)
    fresh
    "$walk" prepare 0 300 >/dev/null && "$walk" boot >/dev/null
    mapfile -t mps < <(entries)
    passes=() floors=()
    for round in $(seq "$rounds"); do
        show "$tool" watch --once "(300 mounted, all alive, round $round)"
        t=$(date +%s.%N)
        "$tool" watch --once > $b/watch.out 2>&1
        passes+=("$(ms_since "$t")")
        show "$b/fast" probe-floor "(the 300 folders, round $round)"
        floors+=("$("$b/fast" probe-floor "${mps[@]}" | awk '{ print $2 }')")
        echo "healthy_round $round pass_ms ${passes[-1]} floor_ms ${floors[-1]}"
    done
    echo "healthy_pass_ms $(best "${passes[@]}")"
    echo "probe_floor_ms $(best "${floors[@]}")" ;;
writer)
    fresh
    "$walk" prepare 0 6 3 >/dev/null
    echo $dead > $b/stopped
    # The writer alone first.
    show "$tool" privilege set --iso everyone "(alone, 5 runs)"
    for _ in 1 2 3 4 5; do
        t=$(date +%s.%N); "$tool" privilege set --iso everyone >/dev/null 2>&1; echo "writer_alone_ms $(ms_since "$t")"
    done
    : > $b/runs
    "$tool" watch > $b/watch.out 2>&1 &
    wpid=$!
    for _ in $(seq 100); do grep -q $dead $b/runs 2>/dev/null && break; sleep 0.1; done
    show "$tool" privilege set --iso everyone "(while the watcher tries the stopped server, 5 runs)"
    for _ in 1 2 3 4 5; do
        sleep 0.5
        t=$(date +%s.%N); "$tool" privilege set --iso everyone >/dev/null 2>&1; rc=$?
        echo "writer_during_ms $(ms_since "$t") rc $rc"
    done
    kill "$wpid"; wait "$wpid" 2>/dev/null
    echo "writer_stopped_server_starts $(grep -c $dead $b/runs)" ;;
walk)
    # Walk and floor alternate, ROUNDS times each, and the best of each is taken: a load that
    # comes and goes on a shared machine then weighs on both alike, and neither side is
    # judged by its one unlucky run. The floor stays the same runs made directly.
    for n in "${walk_sizes[@]}"; do
        fresh
        "$walk" prepare 16 "$n" >/dev/null
        ws=() ds=() mounted=""
        for round in $(seq "$rounds"); do
            : > $b/runs
            show "$walk" boot "(16 images + $n remote entries, round $round)"
            out=$("$walk" boot)
            ws+=("$(awk '$1 == "walk_ms" { print $2 }' <<<"$out")")
            mounted=$(awk '$1 == "mounted" { print $2 "/" $4 }' <<<"$out")
            cp $b/runs $b/runs.walk
            "$walk" umount >/dev/null 2>&1
            show "$b/fast" replay "(the same $(wc -l < $b/runs.walk) runs, directly, round $round)"
            ds+=("$("$b/fast" replay $b/runs.walk | awk '{ print $2 }')")
            "$walk" umount >/dev/null 2>&1
            for mp in $(entries); do while mountpoint -q -- "$mp"; do umount -l -- "$mp"; done; done
            echo "walk_round $n $round walk_ms ${ws[-1]} direct_ms ${ds[-1]}"
        done
        # Also the median of each round's own ratio: a walk and the floor run next to it
        # share the load of that moment.
        paired=$(python3 -c 'import sys, statistics; h = len(sys.argv) // 2; print("%.2f" % statistics.median(float(w) / float(d) for w, d in zip(sys.argv[1:h + 1], sys.argv[h + 1:])))' "${ws[@]}" "${ds[@]}")
        echo "walk_ms $n $(best "${ws[@]}") direct_ms $(best "${ds[@]}") mounted $mounted paired_ratio_median $paired"
    done ;;
deadserver)
    fresh
    set_setting "exec timeout" 2
    "$walk" prepare 0 100 50 >/dev/null
    echo $dead > $b/stopped
    : > $b/runs
    show "$walk" boot "(100 remote entries, 50 of them on a stopped server)"
    out=$("$walk" boot)
    echo "deadserver_walk_ms $(awk '$1 == "walk_ms" { print $2 }' <<<"$out") mounted $(awk '$1 == "mounted" { print $2 }' <<<"$out") stopped_starts $(grep -c $dead $b/runs) healthy_starts $(grep -c 127.0.0.2 $b/runs)" ;;
*) echo "outage.sh: unknown part $part" >&2; exit 2 ;;
esac
done
exit 0
