# End-to-end configuration: every host is "localhost" and the only built-in
# root is a CA made here, in the build tree, for this build alone. Nothing in
# the repository holds a key. The values are plain variables that shadow the
# cache for this configure run only: the cache keeps the deployment's hosts
# and roots, so configuring the same tree with TOLVEX_E2E=OFF builds them again.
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
set(TOLVEX_API_HOST "localhost")
set(TOLVEX_WEB_HOST "localhost")
set(TOLVEX_GATEWAY_HOST "localhost")
# The captcha provider's script and the payment gateway's page come from the
# local stand-in as well.
set(TOLVEX_CAPTCHA_HOST "localhost")
set(TOLVEX_PAYMENT_GATEWAY_DOMAIN "localhost")
set(TOLVEX_ROOTS_PEM ${TOLVEX_TEST_CA_DIR}/ca.pem)

# The access servers' key pair: the plane's built-in public key is this build's
# own, and the access-server stand-in is started with the private half
# (testca/access_server.key, 64 hex digits), so a real tunnel can log in to it.
set(tvx_as_key ${TOLVEX_TEST_CA_DIR}/access_server.key)
if(NOT EXISTS ${tvx_as_key})
  execute_process(
    COMMAND sh -c "openssl genpkey -algorithm X25519 -out access_server.pem &&
      openssl pkey -in access_server.pem -outform DER | tail -c 32 | od -An -tx1 -v | tr -d ' \\n' > access_server.key.tmp &&
      openssl pkey -in access_server.pem -pubout -outform DER | tail -c 32 | openssl base64 -A > access_server.pub.b64 &&
      mv access_server.key.tmp access_server.key"
    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${TOLVEX_TEST_CA_DIR} OUTPUT_QUIET)
endif()
file(READ ${TOLVEX_TEST_CA_DIR}/access_server.pub.b64 tvx_as_pub)
string(STRIP "${tvx_as_pub}" tvx_as_pub)
set(TOLVEX_SERVER_PUB_B64 "${tvx_as_pub}")
