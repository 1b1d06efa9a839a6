# One library per module folder. Sources are collected from the folder so that modules grow
# without touching shared build files; platform code of the layers not chosen
# (DROVARA_PLATFORM: linux, win32 or null) is left out.
function(drovara_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(layer linux win32 null)
    if(NOT layer STREQUAL DROVARA_PLATFORM)
      list(FILTER sources EXCLUDE REGEX "/src/platform/${layer}/")
    endif()
  endforeach()
  foreach(pattern ${M_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(drovara_${name} STATIC ${sources})
  target_include_directories(drovara_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(drovara_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# Registers a GoogleTest program with CTest. Natively every test case is a CTest test of its own.
# A Windows program runs under Wine, whose start-up costs far more than a test case: there the
# whole program is one CTest test, run once in one wine process.
# With DROVARA_TEST_SHARDS=N a native program is N CTest tests instead, each running every N-th
# case in one process: a sanitized program's start-up (registering its globals, the leak check at
# exit) costs about a second of CPU, which over two thousand cases is most of a CI's test time.
set(DROVARA_TEST_SHARDS 0 CACHE STRING
    "Native test programs as this many GoogleTest shards each (0: one CTest test per case)")
function(drovara_register_gtest target)
  set(sanitizer_env "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  elseif(DROVARA_TEST_SHARDS GREATER 0)
    math(EXPR last_shard "${DROVARA_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME ${target}/${shard} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}/${shard} PROPERTIES TIMEOUT 1500 ENVIRONMENT
          "GTEST_TOTAL_SHARDS=${DROVARA_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};${sanitizer_env}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${sanitizer_env}")
  endif()
endfunction()

# One GoogleTest executable per module test folder. EXCLUDE: regular expressions of sources left
# out (tests that need a library the build lacks).
function(drovara_module_tests name)
  cmake_parse_arguments(T "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(pattern ${T_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_executable(${name}_tests ${sources})
  # The shared fakes need the OS facilities the null platform lacks; the pure tests need no fakes.
  if(NOT DROVARA_PLATFORM STREQUAL "null")
    target_link_libraries(${name}_tests PRIVATE drovara_test_support)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} GTest::gtest GTest::gmock drovara_gtest_main)
  drovara_test_program(${name}_tests)
endfunction()

# What every GoogleTest program shares: how it is compiled and its registration with CTest.
set(DROVARA_TEST_BATCH_SIZE 8 CACHE STRING
    "Source files per unity batch of a test program (scripts/test: 16)")
function(drovara_test_program target)
  # The cross-built test programs only run the tests: optimised less than the programs that ship,
  # they cost the CI's slowest leg about a fifth less to compile. All of them alike, so that they
  # share one precompiled header. (-O0 costs as much as -O1 there: it emits more code.)
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(${target} PRIVATE -O1)
  endif()
  # A test program's files share most of their headers and templates; larger batches compile each
  # of those fewer times (sixteen instead of eight took a fifth less CPU), at the price of
  # recompiling more files when one changes.
  if(DROVARA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${DROVARA_TEST_BATCH_SIZE})
  endif()
  drovara_register_gtest(${target})
endfunction()

set(DROVARA_FUZZ_SECONDS 20 CACHE STRING "How long each libFuzzer target runs under ctest (fuzz preset)")
# A fuzz target: with clang (DROVARA_FUZZ) a libFuzzer binary; otherwise a replay program that feeds
# the seed corpus through the same entry point, so the target stays compiled and exercised by ctest.
# OUTSIDE marks a parser of input that comes from outside the program (a peer, a file another
# program may write): the test command fuzzes those on every run (label "outside_input", target
# fuzz_outside_input).
function(drovara_fuzz_target name)
  cmake_parse_arguments(F "OUTSIDE" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  if(DROVARA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a scratch folder in the build tree (libFuzzer writes into the first one);
    # the seed corpus in the source tree is only read.
    set(scratch "${CMAKE_CURRENT_BINARY_DIR}/corpus-${name}")
    file(MAKE_DIRECTORY "${scratch}")
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${DROVARA_FUZZ_SECONDS} ${scratch} ${corpus})
    if(F_OUTSIDE)
      set_tests_properties(${name} PROPERTIES LABELS outside_input)
      if(NOT TARGET fuzz_outside_input)
        add_custom_target(fuzz_outside_input)
      endif()
      add_dependencies(fuzz_outside_input ${name})
    endif()
  else()
    target_sources(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp")
    add_test(NAME ${name}_replay COMMAND ${name} ${corpus})
  endif()
endfunction()

# One precompiled header for the libraries that include the heavy headers most and one for the
# test programs, each made once and reused by the others of its kind (their compile options are
# alike; a header made with other options would be refused by -Winvalid-pch, an error with
# -Werror). Called once every target exists.
function(drovara_precompile)
  get_property(dirs DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  set(all_targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all_targets ${targets})
  endwhile()
  # The makers are the lowest targets of each kind, so the others wait little for them.
  set(test_maker util_tests)
  set(library_maker drovara_config)
  foreach(t ${all_targets})
    if(t MATCHES "_tests$")
      drovara_precompile_one(${t} ${test_maker} "${PROJECT_SOURCE_DIR}/cmake/pch_tests.hpp")
    elseif(t MATCHES "^drovara_(config|shm|drive|service|app|test_support|closed_loop|game_host)$")
      drovara_precompile_one(${t} ${library_maker} "${PROJECT_SOURCE_DIR}/cmake/pch.hpp")
    endif()
  endforeach()
endfunction()

# The maker precompiles the header; another target reuses the maker's (when the build has one).
function(drovara_precompile_one target maker header)
  if(target STREQUAL maker OR NOT TARGET ${maker})
    target_precompile_headers(${target} PRIVATE "${header}")
  else()
    target_precompile_headers(${target} REUSE_FROM ${maker})
  endif()
endfunction()
