# Configures the agent for a system it has no platform layer and no watcher for: configuring
# must stop with an error that names both, instead of leaving the gap to the linker.
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK} -G ${GENERATOR}
          -DCMAKE_SYSTEM_NAME=FreeBSD -DCMAKE_C_COMPILER=${C_COMPILER}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_LIBRARY_ARCHITECTURE=${LIBRARY_ARCHITECTURE}
          -DCMAKE_PREFIX_PATH=/usr -DVARNEK_GUI=OFF -DVARNEK_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "configuring for FreeBSD succeeded:\n${out}${err}")
endif()
foreach(missing "no platform layer for FreeBSD" "no file-system watcher for FreeBSD")
  string(FIND "${said}" "${missing}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configuring for FreeBSD did not say \"${missing}\":\n${out}${err}")
  endif()
endforeach()
string(FIND "${said}" "Generating done" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "configuring for FreeBSD wrote build files:\n${out}${err}")
endif()
