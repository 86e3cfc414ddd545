# SPDX-License-Identifier: Apache-2.0
# Fails when one of the callers of the image worker (FILES, separated by
# "|") needs the image library (LIBRARY, a regular expression), or when the
# worker (WORKER) does not, which would mean the expression finds nothing.
function(needed file out)
  execute_process(COMMAND readelf -d ${file}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "NEEDED[^\n]*" lines "${dynamic}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

needed(${WORKER} worker_needs)
if(NOT worker_needs MATCHES "${LIBRARY}")
  message(FATAL_ERROR "${WORKER} does not need ${LIBRARY}: [${worker_needs}]")
endif()
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  if(file STREQUAL "")
    continue()
  endif()
  needed(${file} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "${LIBRARY}")
      message(FATAL_ERROR "${file} needs the image library: ${line}")
    endif()
  endforeach()
  message(STATUS "${file} needs no ${LIBRARY}")
endforeach()
