# Helpers shared by the layers. Each layer's sources are picked up by folder, so
# that a new file needs no edit of a shared list.

# kestrilo_sources(<out-var> <dir>): the .cpp files below <dir>.
function(kestrilo_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kestrilo_test_program(<name> <dir> LIBS <libs...>): one GoogleTest program of
# every test source below <dir>, registered with CTest test by test.
function(kestrilo_test_program name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "KESTRILO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${KESTRILO_TEST_TIMEOUT})
endfunction()
