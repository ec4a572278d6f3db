#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Replays logged runs of the sandbox's mount programs as a plain shell loop would make them
# (bench/walk/walk.sh runs it with the environment the library gives its children).
#
#   replay.sh CALLS ATTACHED PASSWORD
#
# CALLS holds the runs, one a line as the doubles log them: the program, its arguments and
# then the notes of what some arguments named when the program started, TAB separated:
# "@fd:N=FOLDER" for an argument "/proc/self/fd/N" and "@/dev/loopN=IMAGE" for a loop device.
# The loop does the same work with what a shell has:
#   - the folder is opened on descriptor N for the run, so "/proc/self/fd/N" names it again;
#   - a loop device is attached to the same image with "losetup -f --show -r" when a run
#     first names it, and later runs that named the same device get the same one (the
#     library binds the device itself with one ioctl; the loop needs this program instead,
#     and it is counted).
# The loop devices it attached are written to ATTACHED, one a line, for the caller to
# release. Prints "replay_ms T programs P losetup L": P programs run in all, L of them
# losetup.
set -u
calls=${1:?replay.sh needs the calls}
attached=${2:?replay.sh needs a file for the attached devices}
# shellcheck disable=SC2034 # read by the eval that runs mount.cifs below
password=${3-}
: > "$attached"

declare -A bound=()
programs=0 losetups=0
start=$EPOCHREALTIME
while IFS=$'\t' read -r -a argv; do
    [ ${#argv[@]} -gt 0 ] || continue
    # The notes come last.
    declare -A folder=() image=()
    while [ ${#argv[@]} -gt 1 ]; do
        last=${argv[-1]}
        case "$last" in
            @fd:*=*) n=${last#@fd:}; folder[${n%%=*}]=${n#*=} ;;
            @/dev/loop*=*) n=${last#@}; image[${n%%=*}]=${n#*=} ;;
            *) break ;;
        esac
        unset 'argv[-1]'
    done
    redirs=""
    for i in "${!argv[@]}"; do
        a=${argv[$i]}
        case "$a" in
            /proc/self/fd/*)
                n=${a#/proc/self/fd/}
                # Descriptor numbers only: the number is written into the redirection.
                if [ -n "${folder[$n]+set}" ] && [[ $n =~ ^[0-9]+$ ]]; then
                    redirs+=" $n<\"\${folder[$n]}\""
                fi ;;
            /dev/loop*)
                [ -n "${image[$a]:-}" ] || continue
                key="$a=${image[$a]}"
                if [ -z "${bound[$key]:-}" ]; then
                    dev=$(losetup -f --show -r -- "${image[$a]}" 2>/dev/null) || dev=""
                    losetups=$((losetups + 1))
                    [ -n "$dev" ] || continue
                    echo "$dev" >> "$attached"
                    bound[$key]=$dev
                fi
                argv[$i]=${bound[$key]} ;;
        esac
    done
    programs=$((programs + 1))
    case "${argv[0]}" in
        */mount.cifs) eval 'PASSWD=$password "${argv[@]}"'"$redirs"' >/dev/null 2>&1' || true ;;
        *) eval '"${argv[@]}"'"$redirs"' >/dev/null 2>&1' || true ;;
    esac
    unset folder image
done < "$calls"
end=$EPOCHREALTIME
# Microseconds from the two times: without the decimal point.
us=$(( ${end/./} - ${start/./} ))
printf 'replay_ms %d.%d programs %d losetup %d\n' $((us / 1000)) $((us % 1000 / 100)) \
    $((programs + losetups)) "$losetups"
