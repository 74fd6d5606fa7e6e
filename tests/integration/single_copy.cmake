# One copy per settings file: two and more real processes of tarvex (without and with
# its window) on one settings file, and the lock file in every state it can be found in.
if(TARGET tarvex)
  tarvex_gtest(single_copy_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_copy_test.cpp)
  add_dependencies(single_copy_test tarvex)
endif()
