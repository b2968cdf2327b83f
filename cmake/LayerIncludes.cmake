# Run as a script: cmake -DROOT=<the src folder> -P LayerIncludes.cmake
#
# A layer's compiler sees only the include roots of that layer and of what it links, but a quoted
# include is looked for beside the including file first, and an angle one below every root: either
# can climb out of its layer with "../" ("../app/run.h" from a platform source builds). So no
# include in the tree may name a path with a ".." step, nor an absolute path; every header of
# another layer is reached as "<layer>/<file>.h", through the roots. Fails with each offending
# line, as file: text.

if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "LayerIncludes.cmake: ROOT must name the source folder to look through")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${ROOT}/*.h" "${ROOT}/*.hh" "${ROOT}/*.hpp" "${ROOT}/*.c" "${ROOT}/*.cc" "${ROOT}/*.cpp" "${ROOT}/*.cxx" "${ROOT}/*.inc")
list(SORT files)

set(offending "")
foreach(file IN LISTS files)
  # "#include" and "#import", with blanks anywhere the preprocessor allows them. Only such lines
  # are read: a line of code may hold what a CMake list would take apart.
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*(include|include_next|import)[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*(include|include_next|import)[ \t]*[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(path "${CMAKE_MATCH_2}")
    string(REPLACE "\\" "/" path "${path}")
    if(path MATCHES "^/" OR path MATCHES "^[A-Za-z]:" OR path MATCHES "(^|/)\\.\\.(/|$)")
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      string(STRIP "${line}" text)
      string(APPEND offending "  ${shown}: ${text}\n")
    endif()
  endforeach()
endforeach()

if(offending)
  message(FATAL_ERROR "an include leaves its layer by a path of its own; include another layer's "
                      "header as \"<layer>/<file>.h\", which only the layers it links can reach:\n${offending}")
endif()
