# kestrova_add_fuzz_target(NAME SOURCES... [LINK libs...] [CORPUS dir])
#
# One libFuzzer program NAME from the sources (relative to the calling folder),
# linked with -fsanitize=fuzzer and the libraries after LINK, and one CTest test
# of the same name, label "fuzz", that runs it for a bounded time on a copy of
# its seed corpus (CORPUS, by default corpus/NAME beside the calling
# CMakeLists.txt), so the tree is never written into. Each input in the seed
# corpus is also a regression case: the run starts by executing every one.
#
# Defined for every build and callable from any folder; outside the fuzz build
# (KESTROVA_FUZZ off) it does nothing, so a folder may call it unconditionally.
function(kestrova_add_fuzz_target name)
  if(NOT KESTROVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS" "LINK")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "kestrova_add_fuzz_target(${name}): no sources")
  endif()
  set(corpus ${arg_CORPUS})
  if(NOT corpus)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "kestrova_add_fuzz_target(${name}): no seed corpus in ${corpus}")
  endif()

  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  add_test(NAME ${name}
    COMMAND ${KESTROVA_FUZZ_RUNNER} $<TARGET_FILE:${name}> ${corpus} ${CMAKE_CURRENT_BINARY_DIR}/${name}.run)
  # No CTest time-out: the run's length is KESTROVA_FUZZ_SECONDS at run time
  # (default 20), and the runner ends a run that overstays it by two minutes.
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 0)
endfunction()

set(KESTROVA_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/run_fuzz.sh)
