# tarvex_area_library(<target> [DEPS <targets>...] [PKG <imported targets>...])
# One library per source folder, from every .cpp file in it. An area whose files are
# all headers so far becomes an interface library.
function(tarvex_area_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC tarvex_platform ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE tarvex_platform ${ARG_DEPS})
  endif()
endfunction()
