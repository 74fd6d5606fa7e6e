# Qt Test programs for the windows, on the offscreen platform at 96 dpi. Each makes
# its own temporary settings folder (XDG_CONFIG_HOME) before Qt starts.
if(TARVEX_GUI AND TARGET tarvex_ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)

  # tarvex_qtest(<name> SOURCES <files>...)
  function(tarvex_qtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE tarvex_ui Qt6::Test tarvex_test_support)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS gui
      TIMEOUT 120
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=96;QT_SCALE_FACTOR=1")
  endfunction()

  tarvex_qtest(gui_widgets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_widgets_test.cpp)
  tarvex_qtest(gui_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_dialogs_test.cpp)
  tarvex_qtest(gui_mainwindow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_mainwindow_test.cpp)
endif()
