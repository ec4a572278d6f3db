#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages on a machine that has never seen them: inside the appliance sandbox
# (tests/sandbox/sandbox-run: private namespaces, an overlay over "/" whose upper layer is a
# tmpfs, so neither the host's dpkg database nor its /usr is ever written) the appliance's
# own /usr/kova/bin, /usr/kova/etc and state folders are taken away first; then dpkg installs
# libkovamount1, libkovamount-dev and kovamount, the installed tool runs the README's first
# steps with the README's minimal settings (a writing command first, an image mounted
# through the installed libraries, a remote share stored with its password enciphered, one
# pass of the watcher), the packages are installed again (an administrator's disabled unit
# stays disabled), removed (the table stays, the units go) and purged, and
# afterwards the file tree is as it was before the install.
#
#   tests/install/deb_test.sh DEB_DIR     (the .deb files of scripts/package)
#
# First, on the host, the packages' fields, file lists, shlibs, triggers and maintainer
# scripts are checked.
#
# Exit status 77 when the sandbox cannot be built here (not root, a missing program).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    debs=$(readlink -f -- "${1:?usage: tests/install/deb_test.sh DEB_DIR}")
    for p in libkovamount1 libkovamount-dev kovamount libkovamount1-dbgsym kovamount-dbgsym; do
        ls "$debs/${p}"_*.deb >/dev/null 2>&1 || { echo "deb_test: no $p package in $debs"; exit 1; }
    done
    # ---- the packages' fields and files, on the host -------------------------------------
    failures=0
    check() { # check DESCRIPTION COMMAND...
        local what=$1 got; shift
        if got=$("$@" 2>&1); then echo "ok    $what"; else
            echo "FAIL  $what"; [ -z "$got" ] || sed 's/^/      /' <<<"$got"; failures=$((failures + 1)); fi
    }
    deb_of() { ls "$debs/$1"_*.deb 2>/dev/null | head -n1; }
    files_of() { dpkg -c "$(deb_of "$1")" | awk '$1 !~ /^d/ {print substr($6, 3)}'; }
    field_has() { grep -E -- "$3" <<<"$(dpkg-deb -f "$(deb_of "$1")" "$2")"; }
    member() { dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -xO "./$2"; }
    while read -r pkg field pattern; do
        check "$pkg: $field matches $pattern" field_has "$pkg" "$field" "$pattern"
    done <<'EOF'
libkovamount1 Section ^libs$
libkovamount1 Depends libsodium23
libkovamount1 Depends (^|, )mount \(>= 2\.38\)
libkovamount1 Recommends ^cifs-utils$
libkovamount-dev Section ^libdevel$
libkovamount-dev Depends ^libkovamount1 \(= 1\.0\.0\)
kovamount Section ^admin$
kovamount Depends (^|, )libkovamount1 \(>= 1\.0\.0\)
kovamount Maintainer .+@
libkovamount1-dbgsym Depends ^libkovamount1 \(= 1\.0\.0\)$
kovamount-dbgsym Depends ^kovamount \(= 1\.0\.0\)$
EOF
    lib=$(files_of libkovamount1 | grep -m1 '/libkovamount\.so\.1\.0\.0$' | xargs -r dirname)
    check "libkovamount1 holds the library below usr/lib" [ -n "$lib" ]
    while read -r pkg files; do
        for f in $files; do
            f=${f//@LIB@/$lib}
            check "$pkg holds /$f" bash -c "dpkg -c '$(deb_of "$pkg")' | awk '{print \$6}' | grep -qxF './$f'"
        done
    done <<'EOF'
libkovamount1 @LIB@/libkovamount.so.1.0.0 @LIB@/libkovamount.so.1 @LIB@/libkovaplatform.so.1.0.0 usr/kova/bin/mount.cifs usr/kova/bin/kovapelnotify usr/share/doc/libkovamount1/copyright usr/share/doc/libkovamount1/changelog.gz usr/share/doc/libkovamount1/README.platform.md usr/share/lintian/overrides/libkovamount1
libkovamount-dev @LIB@/libkovamount.so @LIB@/libkovaplatform.so usr/include/kovamount/kovamount.h @LIB@/pkgconfig/kovamount.pc @LIB@/cmake/kovamount/kovamountConfig.cmake usr/share/doc/libkovamount-dev/copyright
kovamount usr/sbin/kovamount @LIB@/kovamount/kovamount-probe usr/share/man/man8/kovamount.8.gz usr/share/man/man5/mount.conf.5.gz lib/systemd/system/kovamount-boot.service lib/systemd/system/kovamount-watch.service usr/share/bash-completion/completions/kovamount usr/share/doc/kovamount/copyright usr/share/doc/kovamount/changelog.gz
EOF
    check "no file is in two packages" \
        bash -c "! { $(declare -f deb_of files_of); for p in libkovamount1 libkovamount-dev kovamount; do files_of \$p; done; } |
                 sort | uniq -d | grep ."
    check "the packaged unit names /usr/sbin/kovamount" \
        bash -c "dpkg-deb --fsys-tarfile '$(deb_of kovamount)' | tar -xO ./lib/systemd/system/kovamount-boot.service |
                 grep -qx 'ExecStart=/usr/sbin/kovamount boot'"
    check "the packaged kova/bin programs are executable" \
        bash -c "dpkg -c '$(deb_of libkovamount1)' | grep -E '/kova/bin/(mount\.cifs|kovapelnotify)\$' | cut -c1-10 |
                 grep -c '^-rwxr-xr-x' | grep -qx 2"
    shlibs_ok() {
        [ "$(member libkovamount1 shlibs | grep -v '^#')" = \
          "$(printf 'libkovamount 1 libkovamount1 (>= 1.0.0)\nlibkovaplatform 1 libkovamount1 (>= 1.0.0)')" ]
    }
    check "shlibs: a program built against 1.0.0 takes any later 1.x, for both libraries" shlibs_ok
    check "libkovamount1 activates the ldconfig trigger" \
        grep -qx 'activate-noawait ldconfig' <(member libkovamount1 triggers)
    units_set_up() {
        local p
        p=$(member kovamount postinst)
        grep -q 'deb-systemd-helper.*enable.*kovamount-boot.service' <<<"$p" &&
            grep -q 'deb-systemd-helper.*enable.*kovamount-watch.service' <<<"$p" &&
            grep -q 'deb-systemd-invoke .*kovamount-watch.service' <<<"$p" &&
            ! grep -q 'deb-systemd-invoke .*kovamount-boot.service' <<<"$p"
    }
    check "the tool's maintainer scripts enable both units and start only the watcher" units_set_up
    debug_files() {
        local n
        n=$(for p in libkovamount1-dbgsym kovamount-dbgsym; do dpkg -c "$(deb_of $p)"; done |
            grep -c '/usr/lib/debug/\.build-id/.*\.debug$')
        [ "$n" -ge 5 ] || { echo "$n debug files"; return 1; }
    }
    check "the -dbgsym packages hold the debug information of the 5 programs and libraries" debug_files
    if [ "$failures" -ne 0 ]; then
        echo "deb_test: $failures check(s) of the packages' fields and files failed"
        exit 1
    fi
    exec "$top/tests/sandbox/sandbox-run" -- bash "$here/deb_test.sh" --inside "$debs"
fi
debs=$2
[ "${KOVA_SANDBOX:-}" = 1 ] || { echo "deb_test: --inside runs only in the sandbox"; exit 1; }

work=$(mktemp -d /tmp/debtest.XXXXXX)
out=$work/out
# run STATUS DESCRIPTION COMMAND..., expect DESCRIPTION COMMAND..., loops_settle, $failures
# shellcheck source=../sandbox/tool_checks.sh
. "$top/tests/sandbox/tool_checks.sh"
step() { echo "-- $*"; }

# The file tree that a package may touch, without the bookkeeping that every dpkg run
# rewrites (its logs, the "-old" copies of its databases, caches rebuilt by triggers),
# mount(8)'s own table of user mounts (/run/mount) and /var/tmp, which the host's other
# programs go on writing through the overlay's lower layer.
# Root's home only two levels deep: it holds checkouts and their builds (this one's too),
# which other runs on the host go on changing; no package has anything to do there, and a
# file one put there shows within those levels.
tree() {
    { find /etc /usr /var /run /opt /srv -xdev; find /root -xdev -maxdepth 2; } 2>/dev/null |
        grep -Ev '^/var/(log|cache|backups|tmp)(/|$)|^/var/lib/dpkg/|-old$|^/run/mount(/|$)' | sort
}

# ---- a fresh machine: nothing of the appliance's own at the package's paths --------------
rm -rf /usr/kova/bin /usr/kova/etc /run/kova /var/lib/kova
tree > "$work/tree.before"
packages=(libkovamount1 libkovamount-dev kovamount)
units=(kovamount-boot.service kovamount-watch.service)
wants=/etc/systemd/system/multi-user.target.wants

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qx 'install ok installed'; }

step "dpkg -i ${packages[*]}"
run 0 "dpkg installs the three packages" dpkg -i "$debs"/libkovamount1_*.deb \
    "$debs"/libkovamount-dev_*.deb "$debs"/kovamount_*.deb
for p in "${packages[@]}"; do
    expect "$p is installed" installed "$p"
done
expect "/usr/kova/etc made, mode 0755, owned by root" \
    bash -c '[ "$(stat -c %a:%U /usr/kova/etc)" = 755:root ]'
for prog in /usr/kova/bin/mount.cifs /usr/kova/bin/kovapelnotify /usr/sbin/kovamount; do
    expect "$prog is executable" test -x "$prog"
done
expect "the dynamic linker knows libkovamount.so.1 (ldconfig trigger)" \
    bash -c 'ldconfig -p | grep -q "libkovamount.so.1 "'
run 0 "man finds kovamount(8) and mount.conf(5)" bash -c 'man -w 8 kovamount && man -w 5 mount.conf'
for u in "${units[@]}"; do
    expect "$u is enabled: linked from multi-user.target.wants" \
        bash -c "[ \"\$(readlink -f $wants/$u)\" = \"\$(readlink -f /lib/systemd/system/$u)\" ] &&
                 [ -f \"\$(readlink -f $wants/$u)\" ]"
done

# ---- the README's first steps with its minimal settings -----------------------------------
step "the installed tool, with the README's minimal settings"
cat > /usr/kova/etc/platform.conf <<'EOF'
[platform]
admin group=root

[volume:/volume1]
attr=1
EOF
cat > /usr/kova/etc/shares.conf <<'EOF'
[video]
path=/volume1/video
attr=0
EOF
tool=/usr/sbin/kovamount
iso=/volume1/video/images/disc.iso
mkdir -p /volume1/video/disc /volume1/video/public
run 0 "kovamount list on an empty table" "$tool" list
run 0 "the first writing command: privilege set --iso everyone" \
    "$tool" privilege set --iso everyone
run 0 "add-iso mounts the image" "$tool" add-iso "$iso" /volume1/video/disc --actor root
expect "... its files are visible" grep -qx 'hello from iso' /volume1/video/disc/hello.txt
run 0 "kovamount check agrees with the kernel" "$tool" check
run 0 "add-cifs --no-mount stores a share" bash -c \
    "printf 'pass word\n' | $tool add-cifs //fileserver/public /volume1/video/public --actor root \
         --account smbuser --password-stdin --no-mount"
expect "... with its password enciphered, and the key made 0600" \
    bash -c '! grep -q "pass word" /usr/kova/etc/mount.conf && grep -q "^password=" /usr/kova/etc/mount.conf &&
             [ "$(stat -c %a /usr/kova/etc/mount.key)" = 600 ]'
run 32 "kovamount watch --once tries the share (a wrong password: still down)" "$tool" watch --once
expect "... and keeps its state in /run/kova" test -f /run/kova/watch.state
run 0 "umount unmounts the image and drops it" "$tool" umount /volume1/video/disc
expect "... nothing is mounted on it" bash -c '! mountpoint -q /volume1/video/disc'

# ---- an upgrade, a removal, a purge --------------------------------------------------------
step "an administrator disables the units; the packages are installed again (an upgrade)"
for u in "${units[@]}"; do
    run 0 "systemctl disable $u" systemctl disable "$u"
done
run 0 "dpkg installs the packages again" dpkg -i "$debs"/libkovamount1_*.deb \
    "$debs"/libkovamount-dev_*.deb "$debs"/kovamount_*.deb
for u in "${units[@]}"; do
    expect "$u stays disabled" [ ! -e "$wants/$u" ]
done
expect "the table is kept" bash -c "$tool list | grep -q //fileserver/public"

step "dpkg -r ${packages[*]}"
run 0 "dpkg removes the packages" dpkg -r "${packages[@]}"
expect "the table and the key stay after a removal" \
    test -f /usr/kova/etc/mount.conf -a -f /usr/kova/etc/mount.key
for u in "${units[@]}"; do
    expect "$u goes with its program (nothing is left to start)" [ ! -e "/lib/systemd/system/$u" ]
done

step "dpkg --purge ${packages[*]}"
run 0 "dpkg purges the packages" dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
    expect "$p is gone from dpkg's database" bash -c "! dpkg-query -W $p >/dev/null 2>&1"
done
tree > "$work/tree.after"
run 0 "left behind: the administrator's two settings files, nothing else" \
    diff <(printf '%s\n' /usr/kova/etc /usr/kova/etc/platform.conf /usr/kova/etc/shares.conf) \
         <(comm -13 "$work/tree.before" "$work/tree.after")
rm -f /usr/kova/etc/platform.conf /usr/kova/etc/shares.conf
rmdir /usr/kova/etc
tree > "$work/tree.after"
run 0 "with those removed, the tree is as before the install" diff "$work/tree.before" "$work/tree.after"
expect "no loop device is left on the image" [ "$(loops_settle 0 "$iso")" = 0 ]

if [ "$failures" -ne 0 ]; then
    echo "deb_test: $failures check(s) failed"
    exit 1
fi
echo "deb_test: all checks passed"
