tarvex_gtest(pbx_login_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_login_test.cpp
  LIBS tarvex_pbx util)
add_dependencies(pbx_login_test tarvex-pbxsim)
tarvex_gtest(pbx_worker_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_worker_test.cpp
  LIBS tarvex_pbx)
add_dependencies(pbx_worker_test tarvex-pbxsim)
tarvex_gtest(pbx_tick_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_tick_test.cpp
  LIBS tarvex_pbx)
tarvex_gtest(pbx_inputs_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_inputs_test.cpp
  LIBS tarvex_pbx util)
