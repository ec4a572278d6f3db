#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The kovamount tool's guards in the appliance sandbox, on real loop devices, real mounts
# and the sandbox's SMB server: a hand-edited entry in a place where no mount may go is
# mounted by no command, tightening remote mounts copes with an NFS entry of a user, the
# image limit holds for writers running at once on a --conf file, and a password never
# reaches a core of the tool.
#
#   sandbox-run -- bash tests/sandbox/safety_test.sh BUILD_DIR
set -uo pipefail

if [ "${KOVA_SANDBOX:-}" != 1 ]; then
    echo "SKIP: the safety test runs inside the appliance sandbox (tests/sandbox/sandbox-run)"
    exit 77
fi
build=${1:?usage: safety_test.sh BUILD_DIR}
tool=$build/tools/kovamount
[ -x "$tool" ] || { echo "SKIP: no kovamount tool at $tool (configured with KOVA_BUILD_TOOL=OFF?)"; exit 77; }

conf=/usr/kova/etc/mount.conf
images=/volume1/video/images
notify=/var/log/kova/notify.log
password='Sm6 pass,word!'
work=$(mktemp -d /tmp/safetytest.XXXXXX)
# Loop devices are shared by every sandbox on the machine: ours back onto tagged copies.
tag=safety$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
out=$work/out
# shellcheck source=tool_checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/tool_checks.sh"
status_in() { "$tool" --conf "$1" show -J "$2" >"$out" 2>&1 && jv 'd["mounts"][0]["status"]'; }
listed_in() { "$tool" --conf "$1" show "$2" >/dev/null 2>&1; }
notifications() { grep -c '@administrators' "$notify" 2>/dev/null; }
# Writes a configuration by hand: the general section, then one entry per "MP TYPE ACTOR
# SOURCE" argument, automatic and stored as connected.
hand_conf() {
    local file=$1; shift
    {
        printf '[general]\niso admin only=no\nremote admin only=no\n'
        for entry in "$@"; do
            read -r mp type actor source <<<"$entry"
            printf '\n[%s]\nmount point=%s\ntype=%s\nsource=%s\nactor=%s\nadvance options=\nauto mount=yes\nstatus=connected\n' \
                "$mp" "$mp" "$type" "$source" "$actor"
        done
    } >"$file"
}

cleanup() {
    for mp in $(findmnt -rn -o TARGET | grep -F "$tag" | sort -r); do umount -l "$mp" 2>/dev/null; done
    for dev in $(losetup -l -n -O NAME,BACK-FILE | grep -F "$tag" | cut -d' ' -f1); do
        losetup -d "$dev" 2>/dev/null
    done
    rm -f "$images/$tag"-*
    rm -rf "$work"
}
trap cleanup EXIT

cp "$images/disc.udf" "$images/$tag-disc.udf"
image=$images/$tag-disc.udf
printf '%s\n' "$password" >"$work/pw"
chmod 600 "$work/pw"

echo "== a hand-edited entry where no mount may go"
# Outside every shared folder, in a shared folder that refuses mounts, and below another
# mount point; one proper entry beside them.
outside=/volume1/$tag-outside
nomount=/volume1/nomount/$tag
below=/volume1/video/$tag-below
good=/volume1/video/$tag-good
mkdir -p "$outside" "$nomount" "$below/inner" "$good"
mount -t tmpfs "$tag-below" "$below"
mkdir -p "$below/inner"
hand_conf "$conf" "$outside iso admin $image" "$nomount iso admin $image" \
    "$below/inner iso admin $image" "$good iso admin $image"
# A remote entry moved by hand into the shared folder exported over NFS.
exported=/volume1/nfsshare/$tag
mkdir -p "/volume1/video/$tag-remote" "$exported"
"$tool" add-cifs //fileserver/public "/volume1/video/$tag-remote" --actor admin \
    --account smbuser --password-file "$work/pw" --no-mount >"$out" 2>&1
sed -i "s|/volume1/video/$tag-remote|$exported|" "$conf"
: >"$notify"
run 32 "the start-up walk" "$tool" boot
expect "... mounts the proper entry" mounted_at "$good"
for mp in "$outside" "$nomount" "$below/inner" "$exported"; do
    expect "... refuses $mp" not_mounted "$mp"
    expect "... and lists it as fail" [ "$(status_in "$conf" "$mp")" = fail ]
done
expect "... notifies the administrators exactly once" [ "$(notifications)" = 1 ]
expect "... with the notification double's arguments" \
    grep -qx $'@administrators\tAuto-mount\tUnable to mount all folders automatically.' "$notify"
expect "... one loop device, the proper entry's" [ "$(loops_settle 1 "$image")" = 1 ]
for cmd in "mount" "remount"; do
    for mp in "$outside" "$nomount" "$below/inner" "$exported"; do
        run 32 "$cmd refuses $mp" "$tool" "$cmd" "$mp"
        expect "... not mounted" not_mounted "$mp"
    done
done
run 32 "mount says why" "$tool" mount "$outside"
expect "... with the code and its meaning" said "[0x1400]"
run 64 "mount-all refuses them again" "$tool" mount-all
expect "... names each" bash -c "grep -c '^FAILED' '$out' | grep -qx 4"
run 64 "volume mount refuses them too" "$tool" volume mount /volume1
expect "... still one loop device" [ "$(loops_settle 1 "$image")" = 1 ]
# Mounted by hand: a remount unmounts it and then refuses to mount it again.
mount -t tmpfs "$tag-byhand" "$outside"
run 32 "remount of such an entry mounted by hand" "$tool" remount "$outside"
expect "... leaves it unmounted" not_mounted "$outside"
expect "... listed as fail" [ "$(status_in "$conf" "$outside")" = fail ]
run 0 "umount-all" "$tool" umount-all
expect "... and the loop device is released" [ "$(loops_settle 0 "$image")" = 0 ]
umount "$below"
rm -f "$conf"

echo "== tightening remote mounts with a user's NFS entry"
install -d -o alice /volume1/homes/alice/$tag-remote
hand_conf "$conf" "/volume1/homes/alice/$tag-nfs nfs alice fileserver:/export" \
    "/volume1/video/$tag-nfsadmin nfs admin fileserver:/export"
printf '%s\n' "$password" | "$tool" add-cifs //fileserver/public /volume1/homes/alice/$tag-remote \
    --actor alice --account smbuser --password-stdin >"$out" 2>&1
expect "alice's remote share is mounted" mounted_at /volume1/homes/alice/$tag-remote
run 0 "privilege set --remote admin" "$tool" privilege set --remote admin
expect "... drops alice's NFS entry and says so" said "removed /volume1/homes/alice/$tag-nfs (actor alice)"
expect "... drops alice's remote share" bash -c "! '$tool' show /volume1/homes/alice/$tag-remote >/dev/null 2>&1"
expect "... unmounted" not_mounted /volume1/homes/alice/$tag-remote
expect "... keeps the administrator's NFS entry" listed_in "$conf" /volume1/video/$tag-nfsadmin
expect "... and stores remote shares administrators only" \
    bash -c "grep -qx 'remote admin only=yes' '$conf'"
rm -f "$conf"

echo "== the image limit with --conf and writers at once"
other=$work/other.conf
for i in $(seq 14); do
    mkdir -p "/volume1/video/$tag-pre$i"
    "$tool" --conf "$other" add-iso "$image" "/volume1/video/$tag-pre$i" --actor admin >"$out" 2>&1 ||
        { echo "FAIL  mounting image $i of 14"; sed 's/^/      /' "$out"; failures=$((failures + 1)); failed+=("mounting image $i of 14"); }
done
expect "14 images mounted through --conf" [ "$(loops_settle 14 "$image")" = 14 ]
expect "... the appliance's own file lists none" [ ! -e "$conf" ]
pids=()
for i in $(seq 8); do
    mkdir -p "/volume1/video/$tag-new$i"
    "$tool" --conf "$other" add-iso "$image" "/volume1/video/$tag-new$i" --actor admin \
        >"$work/new$i.out" 2>&1 &
    pids+=($!)
done
ok=0 limited=0
for i in $(seq 8); do
    wait "${pids[$((i - 1))]}"
    case $? in
        0) ok=$((ok + 1)) ;;
        32) grep -q 'limit' "$work/new$i.out" && limited=$((limited + 1)) ;;
    esac
done
expect "eight at once: exactly two succeed" [ "$ok" = 2 ]
expect "... the six others are refused for the limit" [ "$limited" = 6 ]
"$tool" --conf "$other" list -J >"$out" 2>&1
expect "... sixteen entries listed" [ "$(jv 'len(d["mounts"])')" = 16 ]
expect "... sixteen mounted" [ "$(findmnt -rn -o TARGET | grep -cF "/volume1/video/$tag-")" = 16 ]
expect "... and nothing more attached" [ "$(loops_settle 16 "$image")" = 16 ]
run 0 "umount-all --conf" "$tool" --conf "$other" umount-all
expect "... nothing left attached" [ "$(loops_settle 0 "$image")" = 0 ]

echo "== no password in a core of the tool"
if ! command -v gdb >/dev/null || ! command -v setpriv >/dev/null; then
    echo "SKIP  the password checks need gdb and setpriv (scripts/install-deps)"
elif ldd "$tool" | grep -q libasan; then
    # A core holds every mapping, and the sanitizer's shadow memory spans terabytes.
    echo "SKIP  no cores of a sanitizer build"
else
    # Undumpable while it waits for the password: the same account may not read the
    # process's memory or environment (a process of that account that holds no password
    # may be read, so the check can tell).
    mkfifo "$work/pwfifo"
    chmod 0777 "$work" && chmod 0666 "$work/pwfifo"
    setpriv --reuid=alice --regid=alice --clear-groups "$tool" --conf "$work/alice.conf" \
        add-cifs //fileserver/public /volume1/homes/alice/$tag-core --actor alice \
        --account smbuser --password-file "$work/pwfifo" >/dev/null 2>&1 &
    waiter=$!
    # Waiting means blocked in opening the pipe, which it does only once it is undumpable.
    # The process may end at any moment (a failure before the pipe): each look at its /proc
    # entry is one read that tolerates the entry's end, and an ended tool is said so.
    wchan() { local w; w=$(cat "/proc/$1/wchan" 2>/dev/null) || w="(ended)"; echo "$w"; }
    waits_for_password() { [[ $(wchan "$waiter") =~ fifo|partner ]]; }
    for _ in $(seq 200); do
        waits_for_password && break
        kill -0 "$waiter" 2>/dev/null || break
        sleep 0.05
    done
    setpriv --reuid=alice --regid=alice --clear-groups sleep 5 &
    control=$!
    sleep 0.2
    readable() { setpriv --reuid=alice --regid=alice --clear-groups cat "/proc/$1/environ" >/dev/null 2>&1; }
    # Only a tool still waiting can tell: an ended one would be unreadable too.
    unreadable() { waits_for_password && ! readable "$1"; }
    expect "the tool waits for the password (in $(wchan "$waiter"))" waits_for_password
    expect "the account reads its own ordinary process" readable "$control"
    expect "... but not the tool waiting for a password" unreadable "$waiter"
    kill "$waiter" "$control" 2>/dev/null
    wait "$waiter" "$control" 2>/dev/null

    # Cores taken by gdb: during the mount (the record holds the password: the search
    # finds it), at the save and at the exit (every copy wiped).
    mkdir -p "/volume1/video/$tag-core"
    cat >"$work/gdb.cmd" <<EOF
set breakpoint pending on
set pagination off
break CIFSRecord::mount
commands
silent
gcore $work/core.mount
continue
end
break Conf::dumpToFile
commands
silent
gcore $work/core.save
continue
end
catch syscall exit_group
commands
silent
gcore $work/core.exit
continue
end
run add-cifs //fileserver/public /volume1/video/$tag-core --actor admin --account smbuser --password-stdin < $work/pw
EOF
    gdb -q -batch -nx -x "$work/gdb.cmd" "$tool" >"$work/gdb.out" 2>&1
    expect "the tool mounted under gdb" mounted_at "/volume1/video/$tag-core"
    for core in mount save exit; do
        expect "... a core taken at the $core" [ -s "$work/core.$core" ]
    done
    expect "the core during the mount holds the password" grep -qaF -- "$password" "$work/core.mount"
    expect "the core at the save holds none" bash -c "! grep -qaF -- '$password' '$work/core.save'"
    expect "... but the entry it saves" grep -qaF -- "/volume1/video/$tag-core" "$work/core.save"
    expect "the core at the exit holds none" bash -c "! grep -qaF -- '$password' '$work/core.exit'"
    rm -f "$work"/core.*
    run 0 "the remote entry is dropped again" "$tool" umount "/volume1/video/$tag-core"
fi

rm -f "$conf"
finish "safety test"
