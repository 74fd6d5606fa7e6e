tarvex_gtest(settings_ini_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_ini_test.cpp LIBS tarvex_platform)
tarvex_gtest(settings_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS tarvex_settings tarvex_secretservice)
tarvex_gtest(settings_secret_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_secret_test.cpp
  LIBS tarvex_settings tarvex_secretservice PkgConfig::LIBSECRET)
