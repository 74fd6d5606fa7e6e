tarvex_gtest(tls_session_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_session_test.cpp
  LIBS tarvex_tls)
