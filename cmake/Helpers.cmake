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

# add_nfs_lock_test(NAME PROGRAM FILTER): runs the GoogleTest program PROGRAM
# once more, the tests of FILTER only, with the NFS lock shim preloaded
# (platform/testing/src/nfs_lock_shim.cpp): what holds on a local folder
# must hold on a network folder too. NFS_LOCK_RULE tells the tests that it
# is there.
function(add_nfs_lock_test name program filter)
  add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  add_dependencies(${program} nfs_lock_shim)
  set(environment "SYSTEM_PYTHON3=${SYSTEM_PYTHON3}" "LD_PRELOAD=$<TARGET_FILE:nfs_lock_shim>" "NFS_LOCK_RULE=1")
  # The sanitizers' runtime is not first among the libraries loaded then.
  if(SANITIZE)
    list(APPEND environment "ASAN_OPTIONS=verify_asan_link_order=0")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
endfunction()
