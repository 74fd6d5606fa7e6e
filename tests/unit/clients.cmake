tarvex_gtest(clients_socket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_socket_test.cpp
  LIBS tarvex_platform)
tarvex_gtest(clients_sender_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_sender_test.cpp
  LIBS tarvex_clients)
tarvex_gtest(clients_listener_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clients_listener_test.cpp
  LIBS tarvex_clients)
