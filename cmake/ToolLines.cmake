# tool_lines(<var> <command> <args>...): runs a command and sets <var> to the
# list of its output's lines; a command that fails stops the script.
function(tool_lines var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status})")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()
