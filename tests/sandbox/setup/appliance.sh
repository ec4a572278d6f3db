#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the appliance inside the sandbox's tree (run in the chroot by sandbox-run, once per
# sandbox), in two steps so that the SMB server starts while the second one runs:
#   appliance.sh accounts   the host name, the accounts, the SMB server's settings and user
#   appliance.sh rest       programs, volumes and shares, platform settings, disk images
# Every write lands in the overlay's upper layer, never on the host.
#
# KOVA_SANDBOX_REAL=1 (sandbox-run --real, in a guest whose kernel has the drivers): the real
# programs instead of the test doubles, taken from /usr/kova/sandbox/real/ (mount.cifs and
# kovapelnotify of the build); /bin/mount and mount.cifs get the call recorder in front.
set -euo pipefail

S=/usr/kova/sandbox
REAL_MOUNT=/usr/bin/mount.real

step=${1:?usage: appliance.sh accounts|rest}

if [ "$step" = accounts ]; then

# ----- host name ------------------------------------------------------------------------
echo kova-sandbox > /etc/hostname
cat > /etc/hosts <<'EOF'
127.0.0.1	localhost
127.0.1.1	kova-sandbox
127.0.0.2	fileserver
::1	localhost ip6-localhost ip6-loopback
EOF

# ----- accounts -------------------------------------------------------------------------
# Home paths begin with the 19-character home root /var/services/homes, a link to the homes
# share's root folder. Names with "\" or "@" cannot go through useradd: written directly.
mkdir -p /var/services /volume1/homes
ln -sfn /volume1/homes /var/services/homes
add_group() { # name gid [members]
    grep -q "^$1:" /etc/group || echo "$1:x:$2:${3:-}" >> /etc/group
    grep -q "^$1:" /etc/gshadow 2>/dev/null || echo "$1:!::${3:-}" >> /etc/gshadow
}
add_user() { # name uid gid home
    grep -q "^$1:" /etc/passwd || echo "$1:x:$2:$3::$4:/bin/bash" >> /etc/passwd
    grep -q "^$1:" /etc/shadow || echo "$1:!:19000:0:99999:7:::" >> /etc/shadow
}
add_group administrators 1600 admin
add_group admin 1010
add_group alice 1011
add_group bob 1012
add_group 'CORP\domain users' 1501
add_group 'users@DIR' 1502
add_group smbuser 1020
add_user admin 1010 1010 /var/services/homes/admin
add_user alice 1011 1011 /var/services/homes/alice
add_user bob 1012 1012 /var/services/homes/bob
add_user 'CORP\carol' 1001 1501 /var/services/homes/@DH-CORP/12/carol-1001
add_user 'dave@DIR' 1002 1502 /var/services/homes/@LH-DIR/3/dave-1002
add_user smbuser 1020 1020 /nonexistent
for acct in admin:1010:1010:admin alice:1011:1011:alice bob:1012:1012:bob \
            carol:1001:1501:@DH-CORP/12/carol-1001 dave:1002:1502:@LH-DIR/3/dave-1002; do
    IFS=: read -r _ uid gid dir <<<"$acct"
    mkdir -p "/volume1/homes/$dir"
    chown "$uid:$gid" "/volume1/homes/$dir"
    chmod 0755 "/volume1/homes/$dir"
done

# ----- SMB server -----------------------------------------------------------------------
mkdir -p /srv/smb/public /srv/smb/private /var/lib/samba/private /var/cache/samba /var/log/samba /run/samba
printf 'readme of the public share\n' > /srv/smb/public/readme.txt
chown -R smbuser:smbuser /srv/smb/public
chmod 0775 /srv/smb/public
install -m 0644 "$S/setup/smb.conf" /etc/samba/smb.conf
rm -f /var/lib/samba/private/passdb.tdb /var/lib/samba/private/secrets.tdb
printf '%s\n%s\n' 'Sm6 pass,word!' 'Sm6 pass,word!' | smbpasswd -c /etc/samba/smb.conf -s -a smbuser >/dev/null 2>&1

exit 0
fi

real=${KOVA_SANDBOX_REAL:-0}

# ----- programs at the fixed paths --------------------------------------------------------
# /bin/mount is /usr/bin/mount on this system; the real program moves aside.
if [ ! -e "$REAL_MOUNT" ]; then
    mv /usr/bin/mount "$REAL_MOUNT"
fi
mkdir -p /usr/kova/bin /usr/kova/etc /var/log/kova
if [ "$real" = 1 ]; then
    # The real programs decide; the recorder only writes the logs the doubles write.
    install -m 0755 "$S/setup/record-exec" /usr/bin/mount
    install -m 0755 "$S/real/mount.cifs" /usr/kova/bin/mount.cifs.real
    install -m 0755 "$S/setup/record-exec" /usr/kova/bin/mount.cifs
    install -m 0755 "$S/real/kovapelnotify" /usr/kova/bin/kovapelnotify
else
    install -m 0755 "$S/doubles/mount" /usr/bin/mount
    install -m 0755 "$S/doubles/mount.cifs" /usr/kova/bin/mount.cifs
    install -m 0755 "$S/doubles/kovapelnotify" /usr/kova/bin/kovapelnotify
fi
: > /var/log/kova/mount.log
: > /var/log/kova/mount.cifs.log
: > /var/log/kova/mount.cifs.env
: > /var/log/kova/notify.log
: > /var/log/kova/syslog

# ----- volumes, shares, exports ---------------------------------------------------------
mkdir -p /volume1/photo /volume1/video/images /volume1/nomount /volume1/nfsshare \
         /volume2/media /volumeUSB1/usbshare
chmod 0777 /volume1/photo /volume1/video /volume1/nomount /volume1/nfsshare \
           /volume2/media /volumeUSB1/usbshare
cat > /etc/exports <<'EOF'
# Exported over NFS: mounts inside this share are refused.
/volume1/nfsshare	192.168.10.0/24(rw,sync,no_subtree_check) backup.example(ro)
EOF

install -m 0644 "$S/setup/platform.conf" /usr/kova/etc/platform.conf
if [ "$real" = 1 ]; then
    # The real notifier runs this command; it writes notify.log as the double does.
    sed -i 's|^\[platform\]$|&\nnotify command=/usr/kova/sandbox/setup/notify-recorder|' \
        /usr/kova/etc/platform.conf
fi
install -m 0644 "$S/setup/shares.conf" /usr/kova/etc/shares.conf
rm -f /usr/kova/etc/mount.conf /usr/kova/etc/mount.key
mkdir -p /run/kova /var/lib/kova

# ----- disk images ----------------------------------------------------------------------
img=/volume1/video/images
work=$(mktemp -d)
mkdir -p "$work/iso/docs"
printf 'hello from iso\n' > "$work/iso/hello.txt"
printf 'an ISO 9660 image of the appliance sandbox\n' > "$work/iso/docs/readme.txt"
xorriso -as mkisofs -quiet -R -J -V KOVA_ISO -o "$img/disc.iso" "$work/iso" 2>/dev/null
# A valid UDF file system made by mkudffs. With the real udf driver the files of udf-content/
# are written into it; without one (the doubles' sandbox) it stays empty and the mount double
# shows those files for every UDF image it mounts.
truncate -s 2M "$img/disc.udf"
mkudffs --media-type=hd --label=KOVA_UDF "$img/disc.udf" >/dev/null
if [ "$real" = 1 ]; then
    mkdir "$work/udf"
    "$REAL_MOUNT" -t udf -o loop,rw "$img/disc.udf" "$work/udf"
    cp -R "$S/setup/udf-content"/. "$work/udf"/
    umount "$work/udf"
fi
head -c 1048576 /dev/urandom > "$img/notimage.bin"
chmod 0644 "$img"/*
rm -rf "$work"

