# The precompiled headers are compiled twice per build, not once per target: brim_pch for the
# libraries and tools, brim_pch_test for the test binaries. A target takes them over with
# brim_precompile(<target> [TEST]); its own definitions may differ only where the headers never
# look (the GTK targets, whose flags define _REENTRANT, compile their own).
function(brim_precompile_setup)
  add_library(brim_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cc)
  target_link_libraries(brim_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(brim_pch PRIVATE
                            "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/precompiled.h>")
  add_library(brim_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cc)
  target_link_libraries(brim_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads GTest::gmock
                                               GTest::gtest)
  target_precompile_headers(brim_pch_test PRIVATE
                            "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/precompiled_test.h>")
endfunction()

function(brim_precompile target)
  cmake_parse_arguments(ARG "TEST;OWN" "" "" ${ARGN})
  if(ARG_TEST)
    set(shared brim_pch_test)
    set(header ${PROJECT_SOURCE_DIR}/cmake/precompiled_test.h)
  else()
    set(shared brim_pch)
    set(header ${PROJECT_SOURCE_DIR}/cmake/precompiled.h)
  endif()
  if(ARG_OWN)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  else()
    target_precompile_headers(${target} REUSE_FROM ${shared})
  endif()
endfunction()

# brim_library(<name> [DEPS <targets>...])
# One static library per top-level folder under src/; every .cc below the folder belongs to it.
function(brim_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(brim_${name} STATIC ${srcs})
  target_include_directories(brim_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brim_${name} PUBLIC ${ARG_DEPS})
  if(NOT name STREQUAL "shell")
    brim_precompile(brim_${name})
  endif()
endfunction()

# brim_test(<name> [EXCLUDE <regex>] [DEPS <targets>...])
# One GoogleTest binary per subsystem, from every *_test.cc below tests/<name>/ (less the files
# whose path matches EXCLUDE: tests that need a binary and a wrapper of their own).
function(brim_test name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} brim_test_support GTest::gmock GTest::gtest_main)
  brim_precompile(${name}_tests TEST)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
