# Run at ctest time (through the test binary's include file): lists the
# cases of one GoogleTest binary and declares one CTest test per suite, so a
# binary starts once per suite instead of once per case. Each suite writes a
# GoogleTest XML report that scripts/test turns into the per-case summary.
#
# Inputs (-D): EXE, PACKAGE, OUT (the file to write), WORKDIR, LABEL,
#              TIMEOUT, XML_DIR, SERIAL (suites run alone, "A|B"; may be empty)
execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  # A binary that cannot list its cases still gets a test, which fails and
  # shows why.
  file(WRITE "${OUT}" "add_test([=[${PACKAGE}]=] \"${EXE}\" --gtest_list_tests)\n")
  file(APPEND "${OUT}" "set_tests_properties([=[${PACKAGE}]=] PROPERTIES LABELS \"${LABEL}\")\n")
  return()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in column 0 and end with a dot; case lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

file(MAKE_DIRECTORY "${XML_DIR}")
set(content "")
foreach(suite IN LISTS suites)
  string(REPLACE "/" "_" file_name "${suite}")
  set(test "${PACKAGE}:${suite}")
  string(APPEND content
    "add_test([=[${test}]=] \"${EXE}\" [=[--gtest_filter=${suite}.*]=]"
    " [=[--gtest_output=xml:${XML_DIR}/${file_name}.xml]=])\n"
    "set_tests_properties([=[${test}]=] PROPERTIES LABELS \"${LABEL}\""
    " TIMEOUT ${TIMEOUT}"
    " WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
  if(NOT SERIAL STREQUAL "" AND suite MATCHES "^(${SERIAL})$")
    string(APPEND content "set_tests_properties([=[${test}]=] PROPERTIES RUN_SERIAL TRUE)\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
