# brim_library(<name> [DEPS <targets>...])
# One static library per top-level folder under src/; every .cc below the folder belongs to it.
function(brim_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(brim_${name} STATIC ${srcs})
  target_include_directories(brim_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brim_${name} PUBLIC ${ARG_DEPS})
endfunction()

# brim_test(<name> [DEPS <targets>...])
# One GoogleTest binary per subsystem, from every *_test.cc below tests/<name>/.
function(brim_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} brim_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
