# SPDX-License-Identifier: Apache-2.0
# Fails unless MODULE's dynamic symbol table defines exactly the two entry
# points, both as functions, or the list EXPECTED gives ("T name;...").
# With NOT_NEEDED, fails too when a library it names is among the ones that
# MODULE needs.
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
if(DEFINED EXPECTED)
  set(expected "${EXPECTED}")
  list(SORT expected)
endif()
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "module exports [${names}], expected [${expected}]")
endif()
message(STATUS "exports: ${names}")

if(DEFINED NOT_NEEDED)
  execute_process(COMMAND readelf -d ${MODULE}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${MODULE}")
  endif()
  string(REGEX MATCHALL "NEEDED[^\n]*" needed "${dynamic}")
  foreach(line IN LISTS needed)
    if(line MATCHES "${NOT_NEEDED}")
      message(FATAL_ERROR "${MODULE} needs ${line}")
    endif()
  endforeach()
  message(STATUS "needs: ${needed}")
endif()
