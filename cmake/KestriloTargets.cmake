# Helpers shared by the layers. Each layer's sources are picked up by folder, so
# that a new file needs no edit of a shared list.

# kestrilo_sources(<out-var> <dir>): the .cpp files below <dir>.
function(kestrilo_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kestrilo_test_program(<name> <dir> [TEST_FILTER <gtest filter>] LIBS <libs...>):
# one GoogleTest program of every test source below <dir>, registered with
# CTest test by test (those the filter selects, when given).
function(kestrilo_test_program name dir)
  cmake_parse_arguments(ARG "" "TEST_FILTER" "LIBS" ${ARGN})
  kestrilo_sources(sources "${dir}")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrilo_test_support GTest::gmock GTest::gtest_main kestrilo_warnings)
  # GoogleTest's assertion macros expand to an if/else, so a plain
  # `if (x) EXPECT_EQ(...)` would warn about a dangling else that is not there.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  # A test that hangs fails after KESTRILO_TEST_TIMEOUT seconds instead of
  # holding up the whole run.
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER "${ARG_TEST_FILTER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 ${filter}
    PROPERTIES ENVIRONMENT "KESTRILO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${KESTRILO_TEST_TIMEOUT})
endfunction()
