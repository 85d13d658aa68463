# The include order of src/ (docs/ARCHITECTURE.md): every #include "..." of a file under src/
# names a file of its own part or of a lower layer. Test files (*_test.cpp) may also include the
# test support (tests/support); production files may not. Prints every include against the order
# and fails when there is one.
#
#   cmake -DSOURCE_DIR=<checkout> -P tests/schichten_test.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(SRC "${SOURCE_DIR}/src")
set(SUPPORT "${SOURCE_DIR}/tests/support")

# The parts, lowest layer first, with their rank: a file may include files of its own part and of
# parts with a lower rank. zeit, bild and felder share a rank and do not include each other, and
# so do orte and warnungen, and punkte and jetzt.
set(PARTS gemein zeit bild felder holen orte warnungen arome punkte jetzt dienst main)
set(RANK_gemein 0)
set(RANK_zeit 1)
set(RANK_bild 1)
set(RANK_felder 1)
set(RANK_holen 2)
set(RANK_orte 3)
set(RANK_warnungen 3)
set(RANK_arome 4)
set(RANK_punkte 5)
set(RANK_jetzt 5)
set(RANK_dienst 6)
set(RANK_main 7)

# The part of a file under src/ (path relative to src/), in the variable named by `out`; empty when
# the file has none.
function(part_of relative out)
  get_filename_component(folder "${relative}" DIRECTORY)
  if(folder IN_LIST PARTS)
    set(part "${folder}")
  else()
    set(part "")
  endif()
  set(${out} "${part}" PARENT_SCOPE)
endfunction()

file(GLOB FILES RELATIVE "${SRC}" "${SRC}/*.hpp" "${SRC}/*.cpp" "${SRC}/*/*.hpp" "${SRC}/*/*.cpp")
list(SORT FILES)
set(VIOLATIONS "")
foreach(file IN LISTS FILES)
  part_of("${file}" part)
  if(part STREQUAL "")
    list(APPEND VIOLATIONS "src/${file}: has no place in the layer order (a new folder)")
    continue()
  endif()
  set(is_test FALSE)
  if(file MATCHES "_test\\.cpp$")
    set(is_test TRUE)
  endif()
  file(STRINGS "${SRC}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    if(EXISTS "${SRC}/${included}" AND NOT IS_DIRECTORY "${SRC}/${included}")
      part_of("${included}" target)
      if(target STREQUAL "")
        list(APPEND VIOLATIONS "src/${file}: #include \"${included}\": the included file has no place in the layer order")
      elseif(NOT target STREQUAL part AND NOT ${RANK_${target}} LESS ${RANK_${part}})
        list(APPEND VIOLATIONS "src/${file}: #include \"${included}\": ${part} may not include ${target}")
      endif()
    elseif(EXISTS "${SUPPORT}/${included}")
      if(NOT is_test)
        list(APPEND VIOLATIONS "src/${file}: #include \"${included}\": test support in a production file")
      endif()
    else()
      list(APPEND VIOLATIONS "src/${file}: #include \"${included}\": no such file under src/ or tests/support")
    endif()
  endforeach()
endforeach()

list(LENGTH FILES file_count)
if(VIOLATIONS)
  foreach(violation IN LISTS VIOLATIONS)
    message(NOTICE "${violation}")
  endforeach()
  list(LENGTH VIOLATIONS count)
  message(FATAL_ERROR "${count} include(s) against the layer order "
                      "gemein < zeit, bild, felder < holen < orte, warnungen < arome < punkte, jetzt < dienst < main "
                      "(docs/ARCHITECTURE.md)")
endif()
message(STATUS "${file_count} files of src/ include down the layer order")
