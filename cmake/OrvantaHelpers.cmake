# Common compile settings for every target of the project.
add_library(orvanta_options INTERFACE)
target_include_directories(orvanta_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/core/version.hpp.in ${CMAKE_BINARY_DIR}/generated/core/version.hpp @ONLY)
target_compile_options(orvanta_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Clang does not take Boost 1.81's constrained friend declaration of
# ssl_stream's async_teardown for the same template as its definition and
# calls them ambiguous; without Asio's concepts both are plain templates.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(orvanta_options INTERFACE BOOST_ASIO_DISABLE_CONCEPTS)
endif()
if(ORVANTA_SANITIZE)
  target_compile_options(orvanta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORVANTA_FUZZ)
  target_compile_options(orvanta_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()

# Unity builds: the sources of a target are compiled together in batches, so
# that the heavy headers (Asio, Beast, nlohmann-json, GoogleTest) are parsed
# and their templates instantiated once per batch instead of once per source.
# Sources of one batch share one translation unit, so the names in their
# anonymous namespaces and their static functions must not clash. A source
# that clashes with another source of its target is listed in
# ORVANTA_UNITY_ALONE (path from the source root) and compiled on its own.
# Sources with compile options of their own are never batched.
# ORVANTA_UNITY=OFF compiles every source on its own.
option(ORVANTA_UNITY "Compile the sources of each target together in batches" ON)
set(ORVANTA_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")
set(ORVANTA_UNITY_ALONE
  capture/x11/backend.cpp
  capture/x11/connection.cpp
  capture/x11/monitors.cpp
  client/conversations/dm_store.cpp
  client/conversations/tests/conversation_sync_test.cpp
  client/instances/tests/sound_test.cpp
  client/system/tests/integration_test.cpp
  client/view/tests/view_tool_test.cpp
  client/voice/voice_commands.cpp
  client/voice/tests/mic_test_sound_test.cpp
  community/community.cpp
  e2ee/voice/tests/voice_group_test.cpp
  media/tests/gain_test.cpp
  media/tests/mic_loop_test.cpp
  sdk/events/tests/server_message_test.cpp
  sdk/events/tests/voice_event_test.cpp
  sdk/gateway/tests/frame_limit_test.cpp
  sdk/wire/tests/decode_test.cpp
  testkit/testserver/src/api_conversations.cpp
  testkit/testserver/src/api_devices.cpp
  testkit/testserver/src/api_files.cpp)

function(_orvanta_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
    if(path IN_LIST ORVANTA_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(orvanta_unity target)
  if(NOT ORVANTA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANTA_UNITY_BATCH})
  # Deferred to the end of the folder, so that sources added to the target
  # after its definition are seen too.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvanta_unity_alone [[${target}]])")
endfunction()

# orvanta_library(NAME SOURCES a.cpp b.cpp DEPS x y)
function(orvanta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orvanta_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  orvanta_unity(${name})
endfunction()

set(ORVANTA_TEST_OPTIMISE -Og CACHE STRING "Optimisation of the test sources (the libraries keep the build type's)")

# orvanta_test(NAME SOURCES a_test.cpp DEPS lib [LABELS x] [ENV K=V ...])
# One GoogleTest executable in build/tests; every test case becomes a CTest test.
function(orvanta_test name)
  if(NOT ORVANTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvanta_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  orvanta_unity(${name})
  # The code under test lives in the libraries, which keep the build's
  # optimisation; the test sources themselves are compiled at -Og, which
  # takes far less compile time than -O2 and still runs them fast.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${ORVANTA_TEST_OPTIMISE}>)
  target_compile_definitions(${name} PRIVATE
    ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORVANTA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORVANTA_VECTORS_DIR="${ORVANTA_VECTORS_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  # Tests that need a display (windows, keys, tray, notifications) each get a
  # display and a D-Bus session of their own, so they run in parallel
  # without taking each other's input or bus names.
  if("display" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-display.sh)
  endif()
  # Tests of the program under Wayland get a headless compositor and a D-Bus
  # session of their own.
  if("wayland" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-wayland.sh)
  endif()
  # Listing the tests waits for the program to start, which takes longer than
  # the default 5 s on a machine under full load.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# orvanta_bench(NAME SOURCES a_bench.cpp DEPS lib): a Google Benchmark program in build/bin.
function(orvanta_bench name)
  if(NOT ORVANTA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvanta_options ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  orvanta_unity(${name})
  target_compile_definitions(${name} PRIVATE ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# orvanta_fuzzer(NAME SOURCES a_fuzz.cpp DEPS lib): a libFuzzer target. With
# ORVANTA_FUZZ (clang) it is built for libFuzzer into build/fuzz, and the
# target `fuzzers` builds all of them with what they need only; in the
# ordinary test build the same sources are linked against a small driver
# (testkit/fuzz-replay) into NAME_replay, and the CTest test fuzz_replay.NAME
# runs every input in testkit/fuzz-seeds/NAME through it, so that no fuzz
# target stops compiling unnoticed.
function(orvanta_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ORVANTA_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE orvanta_options ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${name})
    return()
  endif()
  if(NOT ORVANTA_TESTS)
    return()
  endif()
  set(seeds ${CMAKE_SOURCE_DIR}/testkit/fuzz-seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
  endif()
  add_executable(${name}_replay ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/testkit/fuzz-replay/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE orvanta_options ${ARG_DEPS} Threads::Threads)
  target_compile_options(${name}_replay PRIVATE $<$<NOT:$<CONFIG:Debug>>:${ORVANTA_TEST_OPTIMISE}>)
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${seeds})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# orvanta_layer_check(NAME SOURCE_DIR dir [EXPECT regex]): a CTest test that
# runs cmake/CheckLayers.cmake over `dir` with the layer order
# ORVANTA_INCLUDE_LAYERS (the top-level folders, client/ by its own folders).
# It fails on an include against the order; with EXPECT it passes only when
# the check's output matches `regex` (for checking the check).
function(orvanta_layer_check name)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;EXPECT" "" ${ARGN})
  string(REPLACE ";" "," _layers "${ORVANTA_INCLUDE_LAYERS}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${ARG_SOURCE_DIR} -DLAYERS=${_layers}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake)
  if(ARG_EXPECT)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_EXPECT}")
  endif()
endfunction()
