# Included by CTest for each test program: declares one test per GoogleTest
# suite of `program`, named `suite_prefix` and the suite, labelled with
# `labels`, and reported skipped when the program exits with 77 (some test
# skipped, none failed: tests/test_main.cpp). The suites are listed by running
# the program, once per build of it (the declarations are kept beside it).
set(declarations "${program}_suites.ctest")

get_filename_component(program_name "${program}" NAME)
if(NOT EXISTS "${program}")
  add_test("${program_name}_is_built" "${program}")
  return()
endif()

# An end-to-end session keeps a host and its client busy at once: CTest gives
# it two of its jobs, so that on a small machine no other test shares them.
set(properties "LABELS [==[${labels}]==] SKIP_RETURN_CODE 77")
if(";${labels};" MATCHES ";e2e;")
  string(APPEND properties " PROCESSORS 2")
endif()

if(NOT EXISTS "${declarations}" OR "${program}" IS_NEWER_THAN "${declarations}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${declarations}")
  execute_process(COMMAND "${program}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    # Declared so that the failure to list is a failing test, not a silent gap.
    add_test("${program_name}_lists_its_tests" "${program}" --gtest_list_tests)
    return()
  endif()
  set(content "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite line starts in the first column and ends its name with a dot;
    # the tests under it are indented.
    if(line MATCHES "^([^ ]+)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND content
        "add_test([==[${suite_prefix}${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite_prefix}${suite}]==] PROPERTIES ${properties})\n")
    endif()
  endforeach()
  file(WRITE "${declarations}" "${content}")
endif()
include("${declarations}")
