# add_unit_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered
# with CTest, test by test.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main test_scratch)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "SYSTEM_PYTHON3=${SYSTEM_PYTHON3}")
endfunction()
