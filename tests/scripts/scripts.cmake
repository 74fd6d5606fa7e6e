# The repository's own checks, run with the tests: the include layers of src/, the names
# the architecture page gives, and the function-length check's own test.
add_test(NAME layers.SourceTreeFollowsTheLayerOrder COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers
         ${PROJECT_SOURCE_DIR}/src)
add_test(NAME layers.CheckCatchesPlantedUpwardIncludes COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh
         ${PROJECT_SOURCE_DIR})
set_tests_properties(layers.SourceTreeFollowsTheLayerOrder layers.CheckCatchesPlantedUpwardIncludes
                     PROPERTIES LABELS unit TIMEOUT 60)
add_test(NAME docs.ArchitecturePageNamesOnlyWhatExists COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-architecture-doc
         ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.ArchitecturePageNamesOnlyWhatExists PROPERTIES LABELS unit TIMEOUT 60)
add_test(NAME function_length.CheckNamesPlantedLongFunctions
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_function_length_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(function_length.CheckNamesPlantedLongFunctions PROPERTIES LABELS unit TIMEOUT 60)

# Every window and dialog shows whole on a 1024 x 768 screen at scale 1 and 2, under a
# real X server (Xvfb) with a window manager; skipped where Xvfb or openbox is missing.
if(TARVEX_GUI AND TARGET tarvex AND TARGET tarvex-pbxsim)
  add_test(NAME screenshots.WindowsShowFullyOn1024x768AtScale1And2
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/screenshots --check ${CMAKE_BINARY_DIR})
  set_tests_properties(screenshots.WindowsShowFullyOn1024x768AtScale1And2
                       PROPERTIES LABELS gui TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()

# The build's version: the release alone at its tag, and between releases a suffix from git
# that sorts in commit order.
add_test(NAME version.BuildsBetweenReleasesSortInCommitOrder
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/version_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(version.BuildsBetweenReleasesSortInCommitOrder PROPERTIES LABELS unit TIMEOUT 60)
