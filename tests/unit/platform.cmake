tarvex_gtest(platform_mainthread_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_mainthread_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_datetime_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_datetime_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_chunkqueue_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_chunkqueue_test.cpp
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
tarvex_gtest(platform_statussocket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_statussocket_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_chunkpool_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_chunkpool_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_flowgate_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_flowgate_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(platform_metricsserver_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_metricsserver_test.cpp
  LIBS tarvex_platform)
