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
