tarvex_gtest(clients_socket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_socket_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(clients_hub_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_hub_test.cpp
  LIBS tarvex_clients)
tarvex_gtest(clients_allowlist_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_allowlist_test.cpp
  LIBS tarvex_clients)
tarvex_gtest(clients_catchup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_catchup_test.cpp
  LIBS tarvex_clients tarvex_rawlog)
tarvex_gtest(clients_catchuplist_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_catchuplist_test.cpp
  LIBS tarvex_clients)
tarvex_gtest(clients_sendto_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_sendto_test.cpp
  LIBS tarvex_clients tarvex_rawlog)
tarvex_gtest(clients_serialout_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_serialout_test.cpp
  LIBS tarvex_clients)
tarvex_gtest(clients_tlsport_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_tlsport_test.cpp
  LIBS tarvex_clients)
