# One static library per source folder: every *.cpp of the folder except *_test.cpp and
# *_fuzz.cpp. Its tests (*_test.cpp beside the code) form one GoogleTest binary registered with
# CTest; each *_fuzz.cpp is a fuzz target of its own (see zorvik_fuzz_target).
function(zorvik_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  list(REMOVE_ITEM _sources ${_tests} ${_fuzzers})
  if(ZORVIK_CONCURRENCY_TESTS_ONLY)
    # A ThreadSanitizer build runs only the concurrency suites: compiling the other test files
    # again would double the cost of the suite for nothing.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tests})
    set(_concurrency_tests "")
    foreach(_test ${_tests})
      file(STRINGS ${_test} _suites REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]*Concurrency")
      if(_suites)
        list(APPEND _concurrency_tests ${_test})
      endif()
    endforeach()
    set(_tests ${_concurrency_tests})
  endif()
  if(NOT _sources)
    return()  # a folder whose code is not written yet
  endif()
  add_library(zorvik_${name} STATIC ${_sources})
  zorvik_share_header_parsing(zorvik_${name} library)
  set_property(GLOBAL APPEND PROPERTY ZORVIK_MODULES zorvik_${name})
  target_include_directories(zorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ZORVIK_TESTS AND _tests)
    add_executable(zorvik_${name}_tests ${_tests})
    zorvik_share_header_parsing(zorvik_${name}_tests tests)
    target_link_libraries(zorvik_${name}_tests PRIVATE zorvik_${name} zorvik_testing GTest::gmock GTest::gtest_main)
    target_compile_definitions(zorvik_${name}_tests PRIVATE
      ZORVIK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(zorvik_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(ZORVIK_FUZZ)
    foreach(_fuzzer ${_fuzzers})
      zorvik_fuzz_target(${name} ${_fuzzer})
    endforeach()
  endif()
endfunction()

# The standard headers most files include, parsed once for the whole build instead of once per
# file (about a third of each file's compile time): every library shares one precompiled header
# and every test binary another that adds GoogleTest. One per target would cost a build tree
# about 100 MB per target and a compile of the same headers each.
set(ZORVIK_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <unordered_map> <vector>)
if(ZORVIK_PCH)
  set(_anchor ${PROJECT_BINARY_DIR}/zorvik_pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${_anchor} CONTENT "// The precompiled headers are built with this empty file.\n")
  add_library(zorvik_pch_library OBJECT ${_anchor})
  target_precompile_headers(zorvik_pch_library PRIVATE ${ZORVIK_PCH_HEADERS})
  if(ZORVIK_TESTS)
    add_library(zorvik_pch_tests OBJECT ${_anchor})
    target_link_libraries(zorvik_pch_tests PRIVATE GTest::gtest)
    target_precompile_headers(zorvik_pch_tests PRIVATE ${ZORVIK_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# Precompiled headers and unity batches. `kind`: library or tests.
function(zorvik_share_header_parsing target kind)
  if(ZORVIK_PCH)
    target_precompile_headers(${target} REUSE_FROM zorvik_pch_${kind})
  endif()
  if(ZORVIK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORVIK_UNITY_BATCH_SIZE})
  endif()
endfunction()

# A fuzz target foo_fuzz.cpp defines LLVMFuzzerTestOneInput; its seed corpus is the folder
# testdata/fuzz/foo/ beside it. CTest runs it as "Fuzz.foo": the seeds, then random mutations
# for ZORVIK_FUZZ_SECONDS. With ZORVIK_LIBFUZZER (clang) it links with libFuzzer instead.
function(zorvik_fuzz_target module source)
  get_filename_component(_stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" _name ${_stem})
  set(_target zorvik_fuzz_${_name})
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${_name})
  add_executable(${_target} ${source})
  target_compile_definitions(${_target} PRIVATE ZORVIK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  if(ZORVIK_LIBFUZZER)
    target_compile_options(${_target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${_target} PRIVATE zorvik_${module} -fsanitize=fuzzer)
  else()
    target_link_libraries(${_target} PRIVATE zorvik_${module} zorvik_fuzz_main)
    # A fuzz target runs in a scratch folder, where a crash leaves its input.
    set(_scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz-${_name})
    file(MAKE_DIRECTORY ${_scratch})
    add_test(NAME Fuzz.${_name}
             COMMAND ${_target} -seconds=${ZORVIK_FUZZ_SECONDS} -max_len=${ZORVIK_FUZZ_MAX_LEN} ${_corpus}
             WORKING_DIRECTORY ${_scratch})
    math(EXPR _timeout "${ZORVIK_FUZZ_SECONDS} + 300")
    set_tests_properties(Fuzz.${_name} PROPERTIES TIMEOUT ${_timeout})
  endif()
endfunction()
