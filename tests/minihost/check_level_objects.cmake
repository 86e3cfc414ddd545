# SPDX-License-Identifier: Apache-2.0
# Fails unless the object OBJECT, the host's samplers built for one
# processor level, defines no code that other objects could share. A weak
# or global function (an inline function or template of a header left out
# of line) is one copy for the whole program, and the linker may keep the
# copy built for a level the processor lacks. Data is no such hazard: the
# level's table, and what the compiler or a sanitizer adds beside it.
execute_process(COMMAND ${NM} -C --defined-only ${OBJECT}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECT}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(shared "")
foreach(line IN LISTS lines)
  # Global (T), weak (W) and indirect (i) functions; local ones (t) belong
  # to the object alone.
  if(line MATCHES "^[0-9a-fA-F]* *[TWi] ")
    list(APPEND shared "${line}")
  endif()
endforeach()
if(shared)
  list(JOIN shared "\n  " text)
  message(FATAL_ERROR "${OBJECT} defines functions shared across objects:\n  ${text}")
endif()
message(STATUS "${OBJECT}: no function shared")
