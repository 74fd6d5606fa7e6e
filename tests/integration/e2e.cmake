# The relay end to end: real processes (tarvex without and with its window, tarvex-pbxsim) and real sockets.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(e2e_relay_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_relay_test.cpp)
  add_dependencies(e2e_relay_test tarvex tarvex-pbxsim)
endif()

# Storing the PBX password from the command line, and the relay using it.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(setpassword_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/setpassword_test.cpp)
  add_dependencies(setpassword_test tarvex tarvex-pbxsim)
endif()

# Running for years on a server: owner-only files, settings checks, reload, who may
# connect, the link kept open, retention, the service manager's notifications.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(e2e_operations_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_operations_test.cpp LIBS tarvex_admin)
  add_dependencies(e2e_operations_test tarvex tarvex-pbxsim)
endif()

# Catch-up of listed clients: the real program, a PBX played by the test, clients from
# 127.0.0.x addresses, the raw log's day files and the cursor file, across departures,
# restarts, midnight (libfaketime), resets and damaged files.
if(TARGET tarvex)
  tarvex_gtest(e2e_catchup_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_catchup_test.cpp)
  add_dependencies(e2e_catchup_test tarvex)
endif()

# The exchange's other inputs with the real program (a serial line on a pseudo-terminal,
# an exchange that pushes), and a stop under a stream losing nothing handed over.
if(TARGET tarvex)
  tarvex_gtest(e2e_inputs_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_inputs_test.cpp
    LIBS tarvex_platform util)
  add_dependencies(e2e_inputs_test tarvex)
endif()

# What an administrator asks a running relay: --status over its socket, GET /metrics.
if(TARGET tarvex)
  tarvex_gtest(e2e_admin_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_admin_test.cpp)
  add_dependencies(e2e_admin_test tarvex)
endif()

# The login dialogue with the real program: a serial line at 9600 baud (the simulator),
# the reply and records in one write, a refusal the exchange hangs up after.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(e2e_login_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_login_test.cpp)
  add_dependencies(e2e_login_test tarvex tarvex-pbxsim)
endif()

# A consumer on a pseudo-terminal: paced, bounded when nobody reads, its link kept safe.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(e2e_serialout_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_serialout_test.cpp)
  add_dependencies(e2e_serialout_test tarvex tarvex-pbxsim)
endif()

# The TLS client port end to end: certificates made at run time, start-up checks, reload.
if(TARGET tarvex AND TARGET tarvex-pbxsim)
  tarvex_gtest(e2e_tls_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_tls_test.cpp LIBS tarvex_tls)
  add_dependencies(e2e_tls_test tarvex tarvex-pbxsim)
endif()
