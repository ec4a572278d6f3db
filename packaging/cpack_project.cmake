# SPDX-License-Identifier: Apache-2.0
# Read by cpack when it makes the packages. Each Debian package's description begins with
# its own summary line; without this, cpack would put the project's one summary above all
# three.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
