tarvex_gtest(core_main_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_main_test.cpp
  LIBS tarvex_core)
