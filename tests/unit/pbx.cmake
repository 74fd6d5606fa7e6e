tarvex_gtest(pbx_login_text_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_login_text_test.cpp
  LIBS tarvex_pbx)
tarvex_gtest(pbx_refusal_lines_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_refusal_lines_test.cpp
  LIBS tarvex_pbx)
tarvex_gtest(pbx_login_dialogue_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_login_dialogue_test.cpp
  LIBS tarvex_pbx)
tarvex_gtest(pbx_reconnect_lines_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbx_reconnect_lines_test.cpp
  LIBS tarvex_pbx)
