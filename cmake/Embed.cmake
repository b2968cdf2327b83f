# tillhost_embed(OUTPUT BASE_DIR FILES...)
# Generates OUTPUT, a C++ file holding each file's bytes, looked up by its path relative to BASE_DIR
# (see src/common/embedded.h). It is regenerated whenever one of the files changes.
function(tillhost_embed output base_dir)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DBASE_DIR=${base_dir} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding configuration and assets"
    VERBATIM)
endfunction()
