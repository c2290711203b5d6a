# Fails when a source includes a header of a higher layer.
#
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=core,sdk,...,client/app,client/view,... -P CheckLayers.cmake
#
# LAYERS names the layers lowest first: top-level folders, or the folders one
# level down of a top-level folder that is split into layers of its own
# ("client/app"). A file belongs to the layer whose folder holds it and may
# include "<folder>/..." only of its own layer or a lower one. In a split
# top-level folder every file must lie in one of its layers. A header in a
# detail/ folder belongs to the folder that holds detail/: only the files of
# that folder (and their tests) may include it. Files under a tests/ folder
# sit on top of everything and are not checked. Includes of anything else
# (system headers, a file's neighbours) are not layers' business.
if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "CheckLayers.cmake needs SOURCE_DIR and LAYERS")
endif()
string(REPLACE "," ";" LAYERS "${LAYERS}")

# The top-level folders, and those of them split into layers.
set(_tops)
set(_split)
foreach(_layer IN LISTS LAYERS)
  string(REGEX MATCH "^[^/]+" _top "${_layer}")
  list(APPEND _tops "${_top}")
  if(NOT _layer STREQUAL _top)
    list(APPEND _split "${_top}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _tops)

# Sets `out` to the rank of the layer that holds `path` (-1 for none) and
# `out_name` to that layer.
function(_layer_of path out out_name)
  set(_best -1)
  set(_best_name "")
  set(_rank 0)
  foreach(_layer IN LISTS LAYERS)
    string(LENGTH "${_layer}/" _n)
    string(SUBSTRING "${path}" 0 ${_n} _head)
    if(_head STREQUAL "${_layer}/")
      set(_best ${_rank})
      set(_best_name "${_layer}")
    endif()
    math(EXPR _rank "${_rank} + 1")
  endforeach()
  set(${out} ${_best} PARENT_SCOPE)
  set(${out_name} "${_best_name}" PARENT_SCOPE)
endfunction()

set(_globs)
foreach(_top IN LISTS _tops)
  foreach(_ext cpp hpp h cc inc ipp)
    list(APPEND _globs "${SOURCE_DIR}/${_top}/*.${_ext}")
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
  _layer_of("${_file}" _own_rank _own)
  if(_own_rank EQUAL -1)
    string(REGEX MATCH "^[^/]+" _top "${_file}")
    list(APPEND _wrong "${_file} lies in no layer of ${_top}")
    continue()
  endif()
  math(EXPR _checked "${_checked} + 1")
  file(STRINGS "${SOURCE_DIR}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_line IN LISTS _includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${_line}")
    set(_target "${CMAKE_MATCH_1}")
    _layer_of("${_target}" _other_rank _other)
    if(_other_rank GREATER _own_rank)
      list(APPEND _wrong "${_file} includes \"${_target}\": ${_own} lies below ${_other}")
    elseif(_target MATCHES "^(.*)/detail/")
      set(_owner "${CMAKE_MATCH_1}/")
      string(LENGTH "${_owner}" _n)
      string(SUBSTRING "${_file}" 0 ${_n} _head)
      if(NOT _head STREQUAL _owner)
        list(APPEND _wrong "${_file} includes \"${_target}\": a detail of ${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endforeach()

if(_wrong)
  foreach(_line IN LISTS _wrong)
    message(NOTICE "${_line}")
  endforeach()
  list(LENGTH _wrong _count)
  list(JOIN LAYERS " < " _order)
  message(FATAL_ERROR "${_count} fault(s) against the layer order ${_order}")
endif()
message(STATUS "layer order kept by ${_checked} files")
