#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Probes the programs at the appliance's fixed paths (/bin/mount for images, mount.cifs,
# kovapelnotify) with the same calls and prints what each answers: messages, statuses, the
# mount table's source, type and options, the loop devices. Run it in the sandbox with the
# doubles and in a real-kernel sandbox, and compare:
#
#   diff <(tests/sandbox/sandbox-run -- bash tests/vm/doubles_probe.sh) \
#        <(tests/vm/vm-run -- tests/sandbox/sandbox-run --real build -- bash tests/vm/doubles_probe.sh)
#
# Every difference is one where a double does not behave as the real program does.
[ "${KOVA_SANDBOX:-}" = 1 ] || { echo "runs inside the appliance sandbox" >&2; exit 77; }
tag="probe-$$-$RANDOM"
cp /volume1/video/images/disc.iso "/volume1/photo/$tag.iso"
cp /volume1/video/images/disc.udf "/volume1/photo/$tag.udf"
img=/volume1/video/images
iso=/volume1/photo/$tag.iso
cd /volume1/photo || exit 1; mkdir -p a b c
t() { echo "--- $*" | sed "s/$tag/TAG/g"; "$@" 2>&1 | sed "s/$tag/TAG/g; s,/dev/loop[0-9]*,/dev/loopN,g"; echo "status ${PIPESTATUS[0]}"; }
# Loop devices of this run (other sandboxes on the machine share the kernel's), the tag
# taken out of the names so that two runs compare.
loops() { losetup -l -n "$@" | grep -F "$tag" | sed "s/$tag/TAG/g; s,/dev/loop[0-9]*,/dev/loopN," | tr -s ' '; }
src() { awk -v m="$1" '$2 == m { print $1, $3 }' /proc/mounts; }
echo "== udf on an ISO image"; t /bin/mount -o ro,loop -t udf $iso /volume1/photo/a
echo "== iso9660 on random bytes"; t /bin/mount -o ro,loop -t iso9660 $img/notimage.bin /volume1/photo/a
echo "== missing mount point"; t /bin/mount -o ro,loop -t iso9660 $iso /volume1/photo/nosuch
echo "== missing image"; t /bin/mount -o ro,loop -t iso9660 $img/nosuch.iso /volume1/photo/a
echo "== loop reuse"; pre=$(losetup -f --show -r $iso); t /bin/mount -o ro,loop -t iso9660 $iso /volume1/photo/a
d=$(src /volume1/photo/a); [ "${d%% *}" = "$pre" ] && echo "mounted from the pre-attached device: ${d#* }" || echo "mounted from another device: ${d#* }"
echo "== second mount of the same image"; t /bin/mount -o ro,loop -t iso9660 $iso /volume1/photo/b; d2=$(src /volume1/photo/b); [ "${d2%% *}" = "${d%% *}" ] && echo "the same device" || echo "another device"
echo "== the mount's options"; grep ' /volume1/photo/a ' /proc/mounts | cut -d' ' -f3,4
echo "== umount, loops after"; umount /volume1/photo/a; umount /volume1/photo/b; loops -O NAME,BACK-FILE,RO,AUTOCLEAR
losetup -d $pre 2>&1; echo "== loops after detach"; loops -O NAME,BACK-FILE
echo "== rw mount of an image without ro"; t /bin/mount -o loop -t iso9660 $iso /volume1/photo/a; grep ' /volume1/photo/a ' /proc/mounts | cut -d' ' -f3,4; umount /volume1/photo/a 2>/dev/null
echo "== udf rw"; t /bin/mount -o loop -t udf /volume1/photo/$tag.udf /volume1/photo/c; grep ' /volume1/photo/c ' /proc/mounts | cut -d' ' -f3,4; ls /volume1/photo/c; touch /volume1/photo/c/new 2>&1; echo "touch $?"; umount /volume1/photo/c
echo "== umount of a folder that is not mounted"; t umount /volume1/photo/a
echo "== cifs with a bare user name and dom="; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/a -o user=smbuser,dom=WORKGROUP; src /volume1/photo/a; umount /volume1/photo/a 2>/dev/null
echo "== cifs user@REALM"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/a -o 'user=smbuser@WORKGROUP'; umount /volume1/photo/a 2>/dev/null
echo "== cifs of //host/share spelling"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '//fileserver/public' /volume1/photo/a -o user=smbuser; src /volume1/photo/a; umount /volume1/photo/a 2>/dev/null
echo "== cifs ro"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/a -o user=smbuser,ro; touch /volume1/photo/a/z 2>&1; echo "touch $?"; umount /volume1/photo/a 2>/dev/null
echo "== cifs missing mount point"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/nosuch -o user=smbuser
echo "== cifs empty password"; PASSWD='' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/a -o user=smbuser
echo "== cifs sub folder"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public\nosub' /volume1/photo/a -o user=smbuser; umount /volume1/photo/a 2>/dev/null
echo "== cifs vers=1.0"; PASSWD='Sm6 pass,word!' t /usr/kova/bin/mount.cifs '\\fileserver\public' /volume1/photo/a -o user=smbuser,vers=1.0; umount /volume1/photo/a 2>/dev/null
echo "== notify"; /usr/kova/bin/kovapelnotify @administrators 'a title' 'a text'; echo "status $?"; sleep 1; cat /var/log/kova/notify.log; grep -c kovapelnotify /var/log/kova/syslog
rm -f "/volume1/photo/$tag.iso" "/volume1/photo/$tag.udf"
