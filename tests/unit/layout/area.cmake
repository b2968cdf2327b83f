# The check that every build runs over src/, run here over trees of the test's own as well.
target_compile_definitions(${TEST_TARGET} PRIVATE
  TILLHOST_CMAKE_COMMAND="${CMAKE_COMMAND}"
  TILLHOST_LAYER_INCLUDES_SCRIPT="${CMAKE_SOURCE_DIR}/cmake/LayerIncludes.cmake"
  TILLHOST_SOURCES_ROOT="${CMAKE_SOURCE_DIR}/src")
