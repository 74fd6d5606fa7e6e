tarvex_gtest(logs_informer_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_informer_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_printraw_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_printraw_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_rawlog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_rawlog_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_retention_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_retention_test.cpp
  LIBS tarvex_logs)
