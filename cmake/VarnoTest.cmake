# SPDX-License-Identifier: GPL-3.0-or-later
include(GoogleTest)

# varno_test(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest executable, built into tests/ (not bin/), its cases
# registered with CTest one by one.
function(varno_test name)
  cmake_parse_arguments(VT "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${VT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${VT_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VARNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VARNO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set(_props TIMEOUT 300)
  if(VT_LABELS)
    list(APPEND _props LABELS "${VT_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${_props})
endfunction()

# varno_script_test(NAME SCRIPT [ARGS arg...] [TIMEOUT seconds] [SERIAL]
#                   [LABELS label...])
# A Python test of the calling folder, run with the programs' folder (bin/)
# and ARGS; exit status 77 means skipped (not root, or a tool missing).
# SERIAL: it must run alone (it times traffic or owns the display).
function(varno_script_test name script)
  cmake_parse_arguments(VS "SERIAL" "TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT VS_TIMEOUT)
    set(VS_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${CMAKE_BINARY_DIR}/bin ${VS_ARGS})
  set(_props SKIP_RETURN_CODE 77 TIMEOUT ${VS_TIMEOUT})
  if(VS_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  if(VS_LABELS)
    list(APPEND _props LABELS "${VS_LABELS}")
  endif()
  set_tests_properties(${name} PROPERTIES ${_props})
endfunction()
