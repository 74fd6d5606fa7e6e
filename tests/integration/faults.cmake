# Faults around the running relay: real processes (tarvex without and with its window, tarvex-pbxsim),
# real sockets and real files.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(faults_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp)
  add_dependencies(faults_test tarvex tarvex-pbxsim)
endif()
