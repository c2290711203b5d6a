# Builds the front end in UI_DIR (script mode): ui/scripts/build.sh when the
# front end brings one, else `npm ci` (only without node_modules) and
# `npm run build`. Fails with a clear message when the output has no
# index.html. Touches STAMP on success.
if(EXISTS "${UI_DIR}/scripts/build.sh")
  execute_process(COMMAND bash "${UI_DIR}/scripts/build.sh" WORKING_DIRECTORY "${UI_DIR}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The front-end build (ui/scripts/build.sh) failed (${rc}).")
  endif()
else()
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "npm was not found, so the front end in ${UI_DIR} cannot be built. "
                        "Install Node.js and npm, or configure with -DORVANTA_UI_DIST=<built front end>.")
  endif()
  if(NOT EXISTS "${UI_DIR}/node_modules")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "`npm ci` in ${UI_DIR} failed (${rc}); the front end cannot be built.")
    endif()
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`npm run build` in ${UI_DIR} failed (${rc}); the front end cannot be built.")
  endif()
endif()
if(NOT EXISTS "${UI_DIR}/build/index.html")
  message(FATAL_ERROR "The front-end build finished without ${UI_DIR}/build/index.html; "
                      "the program cannot be built without its front end.")
endif()
file(TOUCH "${STAMP}")
