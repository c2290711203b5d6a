# Fails when EXECUTABLE exports symbols of its own code in its dynamic symbol
# table: the loader then searches them for every symbol any library binds,
# and the table's pages are read at each start.
#
#   cmake -DEXECUTABLE=path -DNAMESPACE=orvanta:: -P CheckExportedSymbols.cmake

include(${CMAKE_CURRENT_LIST_DIR}/ToolLines.cmake)

tool_lines(lines nm -D --defined-only -C "${EXECUTABLE}")
set(own "")
foreach(line IN LISTS lines)
  string(FIND "${line}" "${NAMESPACE}" at)
  if(NOT at EQUAL -1)
    list(APPEND own "${line}")
  endif()
endforeach()
list(LENGTH own count)
if(count GREATER 0)
  list(GET own 0 first)
  message(FATAL_ERROR "${EXECUTABLE} exports ${count} symbols of ${NAMESPACE}, the first: ${first}")
endif()
list(LENGTH lines total)
message(STATUS "${EXECUTABLE}: ${total} exported symbols, none of ${NAMESPACE}")
