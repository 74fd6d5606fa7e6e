# The simulator's pushing and serial-line outputs against a real listening socket and
# a real pseudo-terminal.
tarvex_gtest(pbxsim_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbxsim_test.cpp)
add_dependencies(pbxsim_test tarvex-pbxsim)
