# One static library per source folder: every *.cpp of the folder except *_test.cpp.
# Its tests (*_test.cpp beside the code) form one GoogleTest binary registered with CTest.
function(zorvik_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM _sources ${_tests})
  if(NOT _sources)
    return()  # a folder whose code is not written yet
  endif()
  add_library(zorvik_${name} STATIC ${_sources})
  set_property(GLOBAL APPEND PROPERTY ZORVIK_MODULES zorvik_${name})
  target_include_directories(zorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ZORVIK_TESTS AND _tests)
    add_executable(zorvik_${name}_tests ${_tests})
    target_link_libraries(zorvik_${name}_tests PRIVATE zorvik_${name} GTest::gmock GTest::gtest_main)
    target_compile_definitions(zorvik_${name}_tests PRIVATE
      ZORVIK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(zorvik_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
