# Fails when EXECUTABLE needs, itself or through another library, one of the
# libraries the program opens on first use: such a library is loaded and
# bound before the window can open.
#
#   cmake -DEXECUTABLE=path -DLIBRARIES=libcurl.so,libpulse.so -P CheckStartLibraries.cmake
#
# LIBRARIES: a comma list of file name beginnings.

include(${CMAKE_CURRENT_LIST_DIR}/ToolLines.cmake)

# ldd lists the whole tree the dynamic loader maps, one "name => path" a line.
tool_lines(lines ldd "${EXECUTABLE}")
set(resolved "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "[ \t].*" "" name "${line}")
  list(APPEND resolved "${name}")
endforeach()
string(REPLACE "," ";" libraries "${LIBRARIES}")
set(found "")
foreach(name IN LISTS resolved)
  foreach(library IN LISTS libraries)
    string(FIND "${name}" "${library}" at)
    if(at EQUAL 0)
      list(APPEND found "${name}")
    endif()
  endforeach()
endforeach()
if(found)
  list(REMOVE_DUPLICATES found)
  message(FATAL_ERROR "${EXECUTABLE} loads at start what it opens on first use: ${found}")
endif()
list(LENGTH resolved count)
message(STATUS "${EXECUTABLE}: ${count} libraries at start, none of ${LIBRARIES}")
