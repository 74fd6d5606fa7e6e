# Qt Test programs for the windows, on the offscreen platform at 96 dpi. Each makes
# its own temporary settings folder (XDG_CONFIG_HOME) before Qt starts. Qt Test's own
# watchdog ends a test function after 90 s, naming it, before ctest's limit.
if(TARVEX_GUI AND TARGET tarvex_ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)

  # tarvex_qtest(<name> SOURCES <files>... [SMALL_SCREEN_SCALES <factor>...])
  # With SMALL_SCREEN_SCALES the program runs once per scale factor on one 1024 x 768
  # screen (tests/gui/small-screen.json), as <name>_scale<factor>.
  function(tarvex_qtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;SMALL_SCREEN_SCALES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE tarvex_ui Qt6::Test tarvex_test_support)
    if(NOT ARG_SMALL_SCREEN_SCALES)
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES
        LABELS gui
        TIMEOUT 120
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=90000;QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=96;QT_SCALE_FACTOR=1")
      return()
    endif()
    foreach(scale ${ARG_SMALL_SCREEN_SCALES})
      add_test(NAME ${name}_scale${scale} COMMAND ${name})
      set_tests_properties(${name}_scale${scale} PROPERTIES
        LABELS gui
        TIMEOUT 120
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=90000;QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/small-screen.json;QT_FONT_DPI=96;QT_SCALE_FACTOR=${scale}")
    endforeach()
  endfunction()

  tarvex_qtest(gui_widgets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_widgets_test.cpp)
  tarvex_qtest(gui_calllog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_calllog_test.cpp)
  tarvex_qtest(gui_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_dialogs_test.cpp)
  tarvex_qtest(gui_mainwindow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_mainwindow_test.cpp)
  tarvex_qtest(gui_settings_apply_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_settings_apply_test.cpp)
  tarvex_qtest(gui_follow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_follow_test.cpp)
  tarvex_qtest(gui_desktop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_desktop_test.cpp)
  tarvex_qtest(gui_placement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_placement_test.cpp
    SMALL_SCREEN_SCALES 1 2)
endif()
