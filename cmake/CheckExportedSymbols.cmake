# Fails when EXECUTABLE exports symbols of its own code in its dynamic symbol
# table: the loader then searches them for every symbol any library binds,
# and the table's pages are read at each start.
#
#   cmake -DEXECUTABLE=path -DNAMESPACE=orvanta:: -P CheckExportedSymbols.cmake
#
# NAMESPACE is matched as a regular expression.

include(${CMAKE_CURRENT_LIST_DIR}/ToolLines.cmake)

tool_lines(lines nm -D --defined-only -C "${EXECUTABLE}")
set(own ${lines})
list(FILTER own INCLUDE REGEX "${NAMESPACE}")
list(LENGTH own count)
if(count GREATER 0)
  list(GET own 0 first)
  message(FATAL_ERROR "${EXECUTABLE} exports ${count} symbols of ${NAMESPACE}, the first: ${first}")
endif()
list(LENGTH lines total)
message(STATUS "${EXECUTABLE}: ${total} exported symbols, none of ${NAMESPACE}")
