# SPDX-License-Identifier: Apache-2.0
# The calls the library makes itself (Linux's, and the platform's loop-device calls) that the
# fake platform substitutes at link time with its __wrap_<name> functions (fake_linux.cpp).
# Every executable that links the library's objects against the fake takes this one list:
# the unit tests and the fuzz targets of the library's rules.
#
# One entry per call. A call that the C library's headers rename when _FORTIFY_SOURCE is on
# gives both names ("syslog|__syslog_chk"), and both are wrapped. tests/fakes/check_wraps
# (a stage of scripts/test) fails when no object of the library, of src/base or of the
# stand-in's internals calls an entry any more: a wrap nothing calls substitutes nothing.
# `cmake -P tests/fakes/link_wraps.cmake` prints the entries, one a line.
set(KOVA_FAKE_WRAPPED_CALLS
  setmntent syslog|__syslog_chk time
  kovaLoopAttach kovaLoopStatus umount2 statx
  open write fsync linkat rename unlink opendir fstat)

set(KOVA_FAKE_WRAPS)
foreach(call ${KOVA_FAKE_WRAPPED_CALLS})
  string(REPLACE "|" ";" names "${call}")
  foreach(name ${names})
    list(APPEND KOVA_FAKE_WRAPS -Wl,--wrap=${name})
  endforeach()
endforeach()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(call ${KOVA_FAKE_WRAPPED_CALLS})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${call}")
  endforeach()
endif()
