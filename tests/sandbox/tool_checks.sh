# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Checks shared by the shell tests of the kovamount tool (tool_test.sh, safety_test.sh),
# sourced by them. Each test sets $out (the file that holds a command's output) and reads
# $failures (the number of failed checks) at its end, or ends with finish.
failures=0
failed=()
topic=""
# The name a failure is listed under: a "... " check is named with the check before it.
failed_name() {
    case $1 in
        "... "*) printf '%s %s' "$topic" "$1" ;;
        *) printf '%s' "$1" ;;
    esac
}

# run STATUS DESCRIPTION COMMAND...: runs the command, output in $out, checks the status.
# shellcheck disable=SC2154 # $out is set by the test that sources this file
run() {
    local want=$1 what=$2; shift 2
    case $what in "... "*) ;; *) topic=$what ;; esac
    "$@" >"$out" 2>&1
    local got=$?
    if [ "$got" -eq "$want" ]; then
        echo "ok    $what"
    else
        echo "FAIL  $what: exit $got, expected $want"; sed 's/^/      /' "$out"
        failures=$((failures + 1)); failed+=("$(failed_name "$what")")
    fi
}
# expect DESCRIPTION COMMAND...: a plain condition.
expect() {
    local what=$1; shift
    case $what in "... "*) ;; *) topic=$what ;; esac
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); failed+=("$(failed_name "$what")"); fi
}
said() { grep -qF -- "$1" "$out"; }
# jq-like: the Python expression over the JSON document d read from $out.
jv() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$out" "$1"; }
mounted_at() { findmnt -n --mountpoint "$1" >/dev/null; }
not_mounted() { ! mounted_at "$1"; }
# Loop devices backed by a file, by the path the kernel shows for them (losetup -j compares
# device and inode, which an overlay's file does not share with the file the kernel holds).
loops_of() { grep -lxF -- "$1" /sys/block/loop*/loop/backing_file 2>/dev/null | wc -l; }
# loops_settle WANT FILE...: prints the number of loop devices backed by the files once it is
# WANT, or after 30 s: a device is released a moment after its unmount returned (later on a
# loaded, emulated guest).
loops_settle() {
    local want=$1 n f
    shift
    for _ in $(seq 300); do
        n=0
        for f in "$@"; do n=$(( n + $(loops_of "$f") )); done
        [ "$n" = "$want" ] && break
        sleep 0.1
    done
    echo "$n"
}

# finish NAME: the test's last line, naming every failed check again so that the end of a
# long log (all a CI summary may keep) says what failed; the status says whether any did.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$1: $failures check(s) failed:"
        printf '  FAIL  %s\n' "${failed[@]}"
        exit 1
    fi
    echo "$1: all checks passed"
}
