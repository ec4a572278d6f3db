# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the real-kernel checks of the installed project (installed_tool.sh,
# failure_table.sh).
#
#   in_installed_sandbox SCRIPT BUILD_DIR
#
# returns only inside the real-kernel sandbox (tests/sandbox/sandbox-run --real) of a guest of
# tests/vm/vm-run into whose root BUILD_DIR was installed with `cmake --install BUILD_DIR
# --prefix /usr`. On the host it boots the guest and runs SCRIPT there (KOVA_VM=1); in the
# guest it installs and runs SCRIPT again in the sandbox (KOVA_SANDBOX=1). It exits 77 where
# no guest or sandbox can run, 1 when the install fails.
in_installed_sandbox() {
    local script=$1 build=$2 vm
    vm=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
    if [ "${KOVA_SANDBOX:-}" != 1 ]; then
        if [ "${KOVA_VM:-}" != 1 ]; then
            if [ ! -x "$build/tools/kovamount" ] || [ ! -x "$build/appliance/mount.cifs" ]; then
                echo "SKIP: $build holds no built tool and appliance programs"
                exit 77
            fi
            exec "$vm/vm-run" -- bash "$script" "$build"
        fi
        echo "$(basename "$script" .sh): cmake --install $build --prefix /usr"
        cmake --install "$build" --prefix /usr >/var/tmp/install.log || exit 1
        exec "$vm/../sandbox/sandbox-run" --real "$build" -- bash "$script" "$build"
    fi
    if [ "${KOVA_SANDBOX_REAL:-}" != 1 ]; then
        echo "SKIP: this test needs the sandbox's real mode (the kernel's own drivers)"; exit 77
    fi
}
