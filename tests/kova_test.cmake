# SPDX-License-Identifier: Apache-2.0
# kova_add_test: the one way a test is built and registered with ctest, in every test folder.
#
#   kova_add_test([NAME <name>] [PROGRAM <target>]
#                 [SOURCES <file>...] [OBJECTS <object library>...] [LINK <library>...]
#                 [LINK_OPTIONS <option>...] [INCLUDES <folder>...] [DEFINES <definition>...]
#                 [DEPENDS <target>...]
#                 [PREFIX <prefix>] [LABELS <label>...] [COMMAND <command>...]
#                 [SANDBOX] [PROPERTIES <property> <value>...])
#
# PROGRAM builds the test program <target> from its SOURCES and the OBJECTS of object
# libraries, linked with LINK (and GoogleTest's main), LINK_OPTIONS, INCLUDES and DEFINES;
# DEPENDS names programs it runs, built first. Then:
#   - without NAME, each gtest case of the program is the test <PREFIX><Suite>.<Case> with
#     the LABELS. Discovery uses NO_PRETTY_VALUES: a table case is named by its own name (or
#     its index), never by the bytes of its parameter.
#   - with NAME, one test <name> runs COMMAND (by default the program) with the LABELS.
#   - with NAME and SANDBOX, the command runs in a throw-away appliance of its own
#     (tests/sandbox/sandbox-run) as sandbox.<name> (label "sandbox"), and with KOVA_VM_TESTS
#     also as its twin vm.<name> (label "vm") in a real-kernel sandbox inside a qemu guest
#     (tests/vm/vm-run): the real mount, mount.cifs and notifier, no test doubles. A sandbox
#     that cannot be built here (not root, a missing tool) skips with 77; the guests are slow
#     (emulation), so the twins have long time limits.
# PROPERTIES are set on every test the call registers.
set(KOVA_SANDBOX_RUN ${CMAKE_CURRENT_LIST_DIR}/sandbox/sandbox-run)
set(KOVA_VM_RUN ${CMAKE_CURRENT_LIST_DIR}/vm/vm-run)

execute_process(COMMAND id -u OUTPUT_VARIABLE kova_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(kova_vm_default OFF)
if(kova_uid STREQUAL "0" AND NOT KOVA_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(kova_vm_default ON)
endif()
option(KOVA_VM_TESTS "Run every sandbox test again in a qemu guest with the real programs (release builds, as root)" ${kova_vm_default})
set(KOVA_VM_TIMEOUT 2400 CACHE STRING "Seconds a vm.* test's guest may run")
math(EXPR KOVA_VM_LIMIT "${KOVA_VM_TIMEOUT} + 60")

function(kova_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "SANDBOX" "NAME;PROGRAM;PREFIX"
    "SOURCES;OBJECTS;LINK;LINK_OPTIONS;INCLUDES;DEFINES;DEPENDS;LABELS;COMMAND;PROPERTIES")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kova_add_test: unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_PROGRAM AND NOT T_NAME)
    message(FATAL_ERROR "kova_add_test: neither NAME nor PROGRAM given")
  endif()

  if(T_PROGRAM)
    set(objects)
    foreach(lib ${T_OBJECTS})
      list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    add_executable(${T_PROGRAM} ${T_SOURCES} ${objects})
    target_include_directories(${T_PROGRAM} PRIVATE ${T_INCLUDES})
    target_compile_definitions(${T_PROGRAM} PRIVATE ${T_DEFINES})
    target_link_libraries(${T_PROGRAM} PRIVATE ${T_LINK} GTest::gtest_main)
    target_link_options(${T_PROGRAM} PRIVATE ${T_LINK_OPTIONS})
    if(T_DEPENDS)
      add_dependencies(${T_PROGRAM} ${T_DEPENDS})
    endif()
  endif()

  if(NOT T_NAME)
    if(NOT DEFINED T_PREFIX OR NOT T_LABELS)
      message(FATAL_ERROR "kova_add_test(${T_PROGRAM}): a gtest program needs PREFIX and LABELS")
    endif()
    gtest_discover_tests(${T_PROGRAM} TEST_PREFIX "${T_PREFIX}" NO_PRETTY_VALUES
                         PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
    return()
  endif()

  set(command ${T_COMMAND})
  if(NOT command)
    set(command $<TARGET_FILE:${T_PROGRAM}>)
  endif()
  if(NOT T_SANDBOX)
    add_test(NAME ${T_NAME} COMMAND ${command})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
    return()
  endif()
  add_test(NAME sandbox.${T_NAME} COMMAND ${KOVA_SANDBOX_RUN} -- ${command})
  set_tests_properties(sandbox.${T_NAME} PROPERTIES LABELS sandbox SKIP_RETURN_CODE 77
                       RUN_SERIAL OFF TIMEOUT 900 ${T_PROPERTIES})
  if(KOVA_VM_TESTS)
    add_test(NAME vm.${T_NAME} COMMAND ${KOVA_VM_RUN} --
             ${KOVA_SANDBOX_RUN} --real ${PROJECT_BINARY_DIR} -- ${command})
    set_tests_properties(vm.${T_NAME} PROPERTIES LABELS vm SKIP_RETURN_CODE 77
                         ENVIRONMENT "VM_TIMEOUT=${KOVA_VM_TIMEOUT}" TIMEOUT ${KOVA_VM_LIMIT}
                         ${T_PROPERTIES})
  endif()
endfunction()
