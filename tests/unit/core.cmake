tarvex_gtest(core_main_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_main_test.cpp
  LIBS tarvex_core)
# One test of the core has tarvex-pbxsim stream to it as its PBX.
if(TARGET tarvex-pbxsim)
  add_dependencies(core_main_test tarvex-pbxsim)
endif()
tarvex_gtest(core_operations_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_operations_test.cpp
  LIBS tarvex_core)
tarvex_gtest(core_clientreportfilter_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_clientreportfilter_test.cpp
  LIBS tarvex_core)
tarvex_gtest(core_loglineprinter_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_loglineprinter_test.cpp
  LIBS tarvex_core)
tarvex_gtest(core_rawlogkeeper_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_rawlogkeeper_test.cpp
  LIBS tarvex_core)
