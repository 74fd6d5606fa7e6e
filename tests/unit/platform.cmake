tarvex_gtest(platform_mainthread_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_mainthread_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_localtime_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_localtime_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_instancelock_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_instancelock_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_linewriter_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_linewriter_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_paths_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_paths_test.cpp
  LIBS tarvex_platform)

# The clang build with TARVEX_THREAD_SAFETY: the analysis really checks the annotations.
# One file, compiled only: as written it passes; each broken contract must fail it with
# the analysis' own words (not some other error).
if(TARVEX_THREAD_SAFETY)
  set(contract_compile ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety
      -I${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/platform_threadsafety_contract.cpp)
  add_test(NAME thread_safety.ContractsKeptCompile COMMAND ${contract_compile})
  foreach(broken
      "UNGUARDED_READ=reading variable 'count_' requires holding mutex 'lock_'"
      "HELPER_WITHOUT_LOCK=calling function 'AddLocked' requires holding mutex 'lock_'"
      "CALL_WHILE_HELD=cannot call function 'Read' while mutex 'lock_' is held")
    string(REGEX REPLACE "=.*" "" macro "${broken}")
    string(REGEX REPLACE "^[^=]*=" "" words "${broken}")
    add_test(NAME thread_safety.Broken_${macro}_FailsTheBuild COMMAND ${contract_compile} -DBREAK_${macro})
    set_tests_properties(thread_safety.Broken_${macro}_FailsTheBuild PROPERTIES
      PASS_REGULAR_EXPRESSION "${words}" LABELS unit)
  endforeach()
  set_tests_properties(thread_safety.ContractsKeptCompile PROPERTIES LABELS unit)
endif()
