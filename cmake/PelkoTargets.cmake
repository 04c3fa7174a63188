# Warnings as errors for our own code only.
function(pelko_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                         $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# pelko_test(name SOURCES ... LIBS ... [SYSTEM])
# Unit tests carry the label "unit" (run under the sanitizer presets too);
# cross-process tests that start real programs carry "system".
function(pelko_test name)
  cmake_parse_arguments(T "SYSTEM" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  pelko_strict(${name})
  if(PELKO_SANITIZE STREQUAL "fuzzer")
    # The fuzz preset builds fuzzers only; the target and a disabled test
    # exist so that per-test settings elsewhere still apply.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES DISABLED ON)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(T_SYSTEM)
    set(label system)
  else()
    set(label unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
endfunction()

# Seconds each fuzzer runs as a test of the fuzz preset (label "fuzz").
set(PELKO_FUZZ_SECONDS 5 CACHE STRING "Seconds per fuzzer in the fuzz preset's tests")
if(PELKO_SANITIZE STREQUAL "fuzzer" AND NOT TARGET pelko_fuzzers)
  add_custom_target(pelko_fuzzers)
endif()

# pelko_fuzz(name SOURCES ... LIBS ...): a libFuzzer target in the fuzz preset,
# run as a test for PELKO_FUZZ_SECONDS from the committed corpus (what it finds
# goes to a corpus folder in the build tree, crashes to the build tree);
# elsewhere the same entry point runs over the committed corpus as a unit test.
function(pelko_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PELKO_SANITIZE STREQUAL "fuzzer")
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(pelko_fuzzers ${name})
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
    file(MAKE_DIRECTORY ${found})
    add_test(NAME ${name}_run
             COMMAND ${name} -max_total_time=${PELKO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                     -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${found} ${F_CORPUS})
    math(EXPR limit "${PELKO_FUZZ_SECONDS} * 3 + 60")
    set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT ${limit})
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(F_CORPUS)
      add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
      set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 120)
    endif()
  endif()
  pelko_strict(${name})
endfunction()
