# Common compile settings for every target of the project.
add_library(orvanta_options INTERFACE)
target_include_directories(orvanta_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/core/version.hpp.in ${CMAKE_BINARY_DIR}/generated/core/version.hpp @ONLY)
target_compile_options(orvanta_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(ORVANTA_SANITIZE)
  target_compile_options(orvanta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORVANTA_FUZZ)
  target_compile_options(orvanta_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
endif()

# orvanta_library(NAME SOURCES a.cpp b.cpp DEPS x y)
function(orvanta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orvanta_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# orvanta_test(NAME SOURCES a_test.cpp DEPS lib [LABELS x] [ENV K=V ...])
# One GoogleTest executable in build/tests; every test case becomes a CTest test.
function(orvanta_test name)
  if(NOT ORVANTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvanta_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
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
  target_compile_definitions(${name} PRIVATE ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# orvanta_fuzzer(NAME SOURCES a_fuzz.cpp DEPS lib): a libFuzzer target, only with ORVANTA_FUZZ.
function(orvanta_fuzzer name)
  if(NOT ORVANTA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvanta_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# orvanta_layer_check(NAME SOURCE_DIR dir [EXPECT regex]): a CTest test that
# runs cmake/CheckLayers.cmake over `dir` with the layer order ORVANTA_LAYERS.
# It fails on an include against the order; with EXPECT it passes only when
# the check's output matches `regex` (for checking the check).
function(orvanta_layer_check name)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;EXPECT" "" ${ARGN})
  string(REPLACE ";" "," _layers "${ORVANTA_LAYERS}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${ARG_SOURCE_DIR} -DLAYERS=${_layers}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayers.cmake)
  if(ARG_EXPECT)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_EXPECT}")
  endif()
endfunction()
