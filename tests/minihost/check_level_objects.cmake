# SPDX-License-Identifier: Apache-2.0
# Fails unless the object OBJECT, the host's samplers built for one
# processor level, defines no symbol that other objects could share but its
# own table. A weak or common definition (an inline function or template of
# a header left out of line) is one copy for the whole program, and the
# linker may keep the copy built for a level the processor lacks.
execute_process(COMMAND ${NM} -C --defined-only ${OBJECT}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECT}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(shared "")
foreach(line IN LISTS lines)
  # Local symbols (lower-case kinds) belong to the object alone.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Z] (.*)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^minihost::levels::[a-z0-9]+::kSamplers$")
      list(APPEND shared "${line}")
    endif()
  endif()
endforeach()
if(shared)
  list(JOIN shared "\n  " text)
  message(FATAL_ERROR "${OBJECT} defines symbols shared across objects:\n  ${text}")
endif()
message(STATUS "${OBJECT}: only its own table is shared")
