# SPDX-License-Identifier: Apache-2.0
# The calls the library makes itself (Linux's, and the platform's loop-device calls) that the
# fake platform substitutes at link time with its __wrap_<name> functions (fake_linux.cpp).
# Every executable that links the library's objects against the fake takes this one list:
# the unit tests and the fuzz targets of the library's rules.
set(KOVA_FAKE_WRAPS
  -Wl,--wrap=setmntent -Wl,--wrap=popen -Wl,--wrap=pclose
  -Wl,--wrap=syslog -Wl,--wrap=__syslog_chk -Wl,--wrap=time
  -Wl,--wrap=kovaLoopAttach -Wl,--wrap=kovaLoopStatus -Wl,--wrap=umount2 -Wl,--wrap=statx
  -Wl,--wrap=open -Wl,--wrap=write -Wl,--wrap=fsync -Wl,--wrap=linkat -Wl,--wrap=rename
  -Wl,--wrap=unlink -Wl,--wrap=opendir -Wl,--wrap=fstat)
