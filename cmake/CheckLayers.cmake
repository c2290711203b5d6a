# Fails when a source includes a header of a higher layer.
#
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=core,sdk,... -P CheckLayers.cmake
#
# LAYERS names the top-level folders lowest first; a file in one of them may
# include "<folder>/..." only of its own layer or a lower one. Files under a
# tests/ folder sit on top of everything and are not checked. Includes of
# anything else (system headers, a file's neighbours) are not layers' business.
if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers.cmake needs SOURCE_DIR and LAYERS")
endif()
string(REPLACE "," ";" LAYERS "${LAYERS}")

set(_globs)
foreach(_layer IN LISTS LAYERS)
  foreach(_ext cpp hpp h cc inc ipp)
    list(APPEND _globs "${SOURCE_DIR}/${_layer}/*.${_ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" ${_globs})
list(SORT _files)

set(_wrong)
set(_checked 0)
foreach(_file IN LISTS _files)
  if(_file MATCHES "(^|/)tests/")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" _own "${_file}")
  list(FIND LAYERS "${_own}" _own_rank)
  math(EXPR _checked "${_checked} + 1")
  file(STRINGS "${SOURCE_DIR}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_line IN LISTS _includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${_line}")
    set(_target "${CMAKE_MATCH_1}")
    string(REGEX MATCH "^[^/]+" _other "${_target}")
    list(FIND LAYERS "${_other}" _other_rank)
    if(_other_rank GREATER _own_rank)
      list(APPEND _wrong "${_file} includes \"${_target}\": ${_own} lies below ${_other}")
    endif()
  endforeach()
endforeach()

if(_wrong)
  foreach(_line IN LISTS _wrong)
    message(NOTICE "${_line}")
  endforeach()
  list(LENGTH _wrong _count)
  list(JOIN LAYERS " < " _order)
  message(FATAL_ERROR "${_count} include(s) against the layer order ${_order}")
endif()
message(STATUS "layer order kept by ${_checked} files")
