tarvex_gtest(core_main_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_main_test.cpp
  LIBS tarvex_core)
tarvex_gtest(core_operations_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_operations_test.cpp
  LIBS tarvex_core)
