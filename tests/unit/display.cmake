tarvex_gtest(display_systemlog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_systemlog_test.cpp
  LIBS tarvex_display)
tarvex_gtest(display_calllog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_calllog_test.cpp
  LIBS tarvex_display)
