# Run as a script: cmake -DROOT=<the src folder> -P LayerIncludes.cmake
#
# A layer's compiler sees only the include roots of that layer and of what it links, but a quoted
# include is looked for beside the including file first, and an angle one below every root: either
# can climb out of its layer with "../" ("../app/run.h" from a platform source builds). So no
# include in the tree may name a path with a ".." step, nor an absolute path; every header of
# another layer is reached as "<layer>/<file>.h", through the roots. An include that names its
# header by a macro cannot be looked through, so the tree names every header literally. Fails with
# each offending line, as file: text.

if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "LayerIncludes.cmake: ROOT must name the source folder to look through")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${ROOT}/*.h" "${ROOT}/*.hh" "${ROOT}/*.hpp" "${ROOT}/*.c" "${ROOT}/*.cc" "${ROOT}/*.cpp" "${ROOT}/*.cxx" "${ROOT}/*.inc")
list(SORT files)

# Comments are blanks to the preprocessor, between the parts of a directive and before it; so are
# form feeds and vertical tabs. A line may also begin with the end of a comment that began on an
# earlier line.
set(comment "/\\*([^*]|\\*+[^*/])*\\*+/")
string(ASCII 12 form_feed)
string(ASCII 11 vertical_tab)
set(blank "[ \t${form_feed}${vertical_tab}]")
set(directive "^${blank}*(#|%:)${blank}*(include_next|include|import)${blank}*(.*)$")

set(offending "")
foreach(file IN LISTS files)
  # Read as the preprocessor reads it: a backslash at a line's end joins the next line to it.
  # A ";" would split the line as a CMake list; no include needs one.
  file(READ "${file}" text)
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    set(read "${line}")
    if(read MATCHES "\\*/")
      string(REGEX REPLACE "${comment}" " " read "${read}")
      string(REGEX REPLACE "^.*\\*/" " " read "${read}")
    endif()
    if(NOT read MATCHES "${directive}")
      continue()
    endif()
    set(rest "${CMAKE_MATCH_3}")
    set(refused FALSE)
    if(rest MATCHES "^[<\"]([^>\"]*)[>\"]")
      set(path "${CMAKE_MATCH_1}")
      string(REPLACE "\\" "/" path "${path}")
      if(path MATCHES "^/" OR path MATCHES "^[A-Za-z]:" OR path MATCHES "(^|/)\\.\\.(/|$)")
        set(refused TRUE)
      endif()
    else()
      # A header named by a macro: what it names is known to the compiler alone.
      set(refused TRUE)
    endif()
    if(refused)
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      string(STRIP "${line}" shown_line)
      string(APPEND offending "  ${shown}: ${shown_line}\n")
    endif()
  endforeach()
endforeach()

if(offending)
  message(FATAL_ERROR "an include leaves its layer by a path of its own, or names its header by a macro; include "
                      "another layer's header literally as \"<layer>/<file>.h\", which only the layers it links can reach:\n${offending}")
endif()
