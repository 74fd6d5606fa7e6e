# The repository's own checks, run with the tests: the include layers of src/ and the names
# the architecture page gives.
add_test(NAME layers.SourceTreeFollowsTheLayerOrder COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers
         ${PROJECT_SOURCE_DIR}/src)
add_test(NAME layers.CheckCatchesPlantedUpwardIncludes COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.sh
         ${PROJECT_SOURCE_DIR})
set_tests_properties(layers.SourceTreeFollowsTheLayerOrder layers.CheckCatchesPlantedUpwardIncludes
                     PROPERTIES LABELS unit TIMEOUT 60)
add_test(NAME docs.ArchitecturePageNamesOnlyWhatExists COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-architecture-doc
         ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.ArchitecturePageNamesOnlyWhatExists PROPERTIES LABELS unit TIMEOUT 60)
