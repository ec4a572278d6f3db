#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Checks from the host that nothing outlives an appliance sandbox: loop devices, mounts in
# the host's table, processes, the temporary folder; after a normal end, after a failing
# command, and after the sandbox is killed with TERM while images are mounted inside.
# Also that the command's exit status passes through, and 77 when not root.
#
#   sandbox_hygiene.sh PATH-OF-SANDBOX-RUN [SANDBOX-RUN-OPTIONS...]
#
# (the options, such as --real BUILD_DIR, are given to every sandbox it starts)
#
# Other sandboxes may run at the same time: loop devices and processes are recognised by a
# tag of this run in their backing file names and command lines; the host's mount table
# must not change at all (a sandbox never mounts anything on the host).
set -u

RUN=${1:?usage: sandbox_hygiene.sh PATH-OF-SANDBOX-RUN [SANDBOX-RUN-OPTIONS...]}
shift
RUNOPTS=("$@")
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root" >&2
    exit 77
fi

tag="hygiene-$$-$RANDOM"
# Not below /tmp: the sandbox has a /tmp of its own; /var/tmp is seen through its overlay.
work=$(mktemp -d /var/tmp/kova-hygiene.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
host_mounts() { findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS | grep -v -F "$work" | sort; }
tagged_loops() { losetup -l -n -O NAME,BACK-FILE | grep -F "$tag"; }
tagged_procs() { pgrep -f -- "$tag"; }

# Inside: mounts a tagged copy of each image (left mounted on purpose), writes a tagged
# file into /etc, prints the sandbox's folder, then runs the rest of its arguments.
cat > "$work/inside.sh" <<'EOF'
tag=$1; shift
set -e
cp /volume1/video/images/disc.iso "/volume1/photo/$tag.iso"
cp /volume1/video/images/disc.udf "/volume1/photo/$tag.udf"
mkdir -p /volume1/photo/a /volume1/photo/b /volume1/homes/alice/r
/bin/mount -o ro,loop,uid=1011,gid=1011 -t iso9660 "/volume1/photo/$tag.iso" /volume1/photo/a
/bin/mount -o ro,loop,uid=1011,gid=1011 -t udf "/volume1/photo/$tag.udf" /volume1/photo/b
PASSWD='Sm6 pass,word!' /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/homes/alice/r \
    -o 'soft,user=WORKGROUP\smbuser,uid=1011,gid=1011'
touch "/etc/$tag"
echo "mounted $(losetup -l -n -O NAME,BACK-FILE | grep -c "$tag")"
"$@"
EOF
chmod 0755 "$work/inside.sh"

mounts_before=$(host_mounts)

# 1. A normal end, with mounts and loop devices left inside.
out=$("$RUN" "${RUNOPTS[@]}" -- bash "$work/inside.sh" "$tag" true 2>&1)
rc=$?
if [ $rc = 77 ]; then
    echo "SKIP: the sandbox cannot be built here: $out" >&2
    exit 77
fi
check "the command ran" [ "$rc" = 0 ]
check "  and mounted two images" grep -q "^mounted 2$" <<<"$out"
check "no loop device left" [ -z "$(tagged_loops)" ]
check "no process left" [ -z "$(tagged_procs)" ]
check "the host's mount table unchanged" [ "$(host_mounts)" = "$mounts_before" ]
check "nothing written to the host's /etc" [ ! -e "/etc/$tag" ]

# 2. The command's status passes through; a failing command is cleaned up after as well.
"$RUN" "${RUNOPTS[@]}" -- bash "$work/inside.sh" "$tag" bash -c 'exit 7' >/dev/null 2>&1
check "a failing command's status (7)" [ $? = 7 ]
check "  no loop device left" [ -z "$(tagged_loops)" ]
check "  the host's mount table unchanged" [ "$(host_mounts)" = "$mounts_before" ]

# 3. TERM while images are mounted and a command is running.
"$RUN" "${RUNOPTS[@]}" -- bash "$work/inside.sh" "$tag" bash -c "exec -a sleeper-$tag sleep 600" \
    > "$work/out3" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
    grep -q "^mounted" "$work/out3" 2>/dev/null && pgrep -f "sleeper-$tag" >/dev/null && break
    sleep 0.1
done
check "the killed sandbox had mounted" grep -q "^mounted 2$" "$work/out3"
check "its command was running" pgrep -f "sleeper-$tag"
kill -TERM "$pid"
for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
check "sandbox-run ends within 15 s of TERM" bash -c "! kill -0 $pid"
wait "$pid"
check "  with status 143" [ $? = 143 ]
check "  no loop device left" [ -z "$(tagged_loops)" ]
check "  no process left" [ -z "$(tagged_procs)" ]
check "  the host's mount table unchanged" [ "$(host_mounts)" = "$mounts_before" ]

# 4. The temporary folders are gone (those of this run: named in the mount table inside).
"$RUN" "${RUNOPTS[@]}" -- bash -c 'grep -o "upperdir=/tmp/kova-sandbox\.[^/]*" /proc/mounts | head -n1' \
    > "$work/out4" 2>&1
dir=$(sed -n 's/^upperdir=//p' "$work/out4")
check "the sandbox's folder is named" [ -n "$dir" ]
check "  and removed afterwards" [ ! -e "$dir" ]

# 5. Not root: 77 with a reason. The account runs a copy of the script in a folder it may
# enter: the checkout's own folder may be closed to it (a clone in root's home).
if command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    mkdir "$work/open" && cp "$RUN" "$work/open/sandbox-run" && chmod 0755 "$work" "$work/open"
    msg=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$work/open/sandbox-run" "${RUNOPTS[@]}" -- true 2>&1)
    check "not root: 77" [ $? = 77 ]
    check "  with a message" grep -q "needs root" <<<"$msg"
fi

echo "$failures failure(s)"
[ "$failures" = 0 ]
