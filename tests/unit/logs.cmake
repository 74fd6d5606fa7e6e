tarvex_gtest(logs_systemlog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_systemlog_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_calllog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_calllog_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_rawlog_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_rawlog_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_retention_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_retention_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_catchup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_catchup_test.cpp
  LIBS tarvex_logs)
tarvex_gtest(logs_cursorfile_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_cursorfile_test.cpp
  LIBS tarvex_logs)
