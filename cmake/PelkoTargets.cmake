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
    # The fuzz preset builds fuzzers only; the target exists so that
    # per-test settings still apply.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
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

# pelko_fuzz(name SOURCES ... LIBS ...): a libFuzzer target in the fuzz preset;
# elsewhere the same entry point runs over the committed corpus as a unit test.
function(pelko_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PELKO_SANITIZE STREQUAL "fuzzer")
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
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
