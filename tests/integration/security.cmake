# Where the PBX password may be and where it never is, with the real program and the
# settings record it saves through.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(security_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp
    LIBS tarvex_settings tarvex_secretservice)
  add_dependencies(security_test tarvex tarvex-pbxsim)
endif()
