# End-to-end configuration: every host is "localhost" and the only built-in
# root is a CA made here, in the build tree, for this build alone. Nothing in
# the repository holds a key.
set(TOLVEX_TEST_CA_DIR ${PROJECT_BINARY_DIR}/testca)
if(NOT EXISTS ${TOLVEX_TEST_CA_DIR}/server.pem)
  file(MAKE_DIRECTORY ${TOLVEX_TEST_CA_DIR})
  set(cnf ${TOLVEX_TEST_CA_DIR}/server.ext)
  file(WRITE ${cnf} "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
  execute_process(
    COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tolvex Test CA"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout ca.key -out ca.pem
    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${TOLVEX_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${TOLVEX_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650
      -extfile ${cnf} -out server.pem
    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${TOLVEX_TEST_CA_DIR} OUTPUT_QUIET ERROR_QUIET)
endif()
set(TOLVEX_API_HOST "localhost" CACHE STRING "" FORCE)
set(TOLVEX_WEB_HOST "localhost" CACHE STRING "" FORCE)
set(TOLVEX_GATEWAY_HOST "localhost" CACHE STRING "" FORCE)
set(TOLVEX_ROOTS_PEM ${TOLVEX_TEST_CA_DIR}/ca.pem CACHE FILEPATH "" FORCE)
