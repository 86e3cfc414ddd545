# SPDX-License-Identifier: Apache-2.0
# Fails unless MODULE's dynamic symbol table defines exactly the two entry
# points, both as functions.
execute_process(COMMAND nm -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *([A-Za-z]) (.*)$" "\\1 \\2"
         entry "${line}")
  list(APPEND names "${entry}")
endforeach()
list(SORT names)
set(expected "T EffectMainExtra;T PluginDataEntryFunction")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "module exports [${names}], expected [${expected}]")
endif()
message(STATUS "exports: ${names}")
