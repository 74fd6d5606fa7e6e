tarvex_gtest(rawlog_writer_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rawlog_writer_test.cpp
  LIBS tarvex_rawlog)
tarvex_gtest(rawlog_retention_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rawlog_retention_test.cpp
  LIBS tarvex_rawlog)
tarvex_gtest(rawlog_catchup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rawlog_catchup_test.cpp
  LIBS tarvex_rawlog)
tarvex_gtest(rawlog_cursorfile_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rawlog_cursorfile_test.cpp
  LIBS tarvex_rawlog)
