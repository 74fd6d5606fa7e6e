tarvex_gtest(admin_statussocket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_statussocket_test.cpp
  LIBS tarvex_admin)
tarvex_gtest(admin_metricsserver_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_metricsserver_test.cpp
  LIBS tarvex_admin)
tarvex_gtest(admin_relaystatus_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_relaystatus_test.cpp
  LIBS tarvex_admin)
