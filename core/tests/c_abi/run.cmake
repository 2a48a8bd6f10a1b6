# Installs the core into a fresh prefix, builds main.c against it alone and runs it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component core
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()

execute_process(COMMAND pkg-config --static --cflags --libs ${prefix}/lib/pkgconfig/tvx_client.pc
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CFLAGS}")

execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${extra} ${SOURCE} ${flags} -o ${WORK_DIR}/c_abi
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "compiling the C caller failed")
endif()

execute_process(COMMAND ${WORK_DIR}/c_abi ${WORK_DIR}/data ${WORK_DIR}/snapshot.json RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "C caller failed")
endif()

execute_process(COMMAND ${PYTHON} ${CHECK} ${WORK_DIR}/snapshot.json RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "reply key order check failed")
endif()
