# Configures one scratch tree end-to-end and then without: the second must
# compile in the deployment's hosts, roots and server key again, not the test
# ones. Also a tree whose cache an older configure filled with the test values.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P e2e_switch.cmake
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${WORK_DIR})
file(READ /etc/ssl/certs/ca-certificates.crt production_roots)

function(configure)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G ${GENERATOR} -DTOLVEX_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure ${ARGN} failed:\n${out}")
  endif()
endfunction()

# Whether the build compiles with -D<name>="<value>" (as it stands, escaped,
# in compile_commands.json).
function(defines commands name value out)
  string(REPLACE "." "\\." value "${value}")
  string(REPLACE "+" "\\+" value "${value}")
  if("${commands}" MATCHES "-D${name}=[\\\"]+${value}[\\\"]")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# What this configuration compiles in: the core's hosts, the plane's server
# key, the roots bundle.
function(expect what api web gateway key roots_pem)
  file(READ ${tree}/compile_commands.json commands)
  foreach(pair "TOLVEX_API_HOST=${api}" "TOLVEX_WEB_HOST=${web}" "TOLVEX_GATEWAY_HOST=${gateway}"
               "TOLVEX_SERVER_PUB_B64=${key}")
    string(REGEX MATCH "^[^=]+" name "${pair}")
    string(REGEX REPLACE "^[^=]+=" "" value "${pair}")
    defines("${commands}" ${name} "${value}" ok)
    if(NOT ok)
      message(FATAL_ERROR "${what}: the build does not define ${name} as ${value}")
    endif()
  endforeach()
  file(READ ${tree}/core/generated/http_roots.cpp roots)
  string(FIND "${roots}" "${roots_pem}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: the compiled-in roots are not the expected bundle")
  endif()
  message(STATUS "${what}: hosts ${api}, ${web}, ${gateway}; server key ${key}; roots as expected")
endfunction()

set(documented_key "Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE=")

configure(-DTOLVEX_E2E=ON)
file(READ ${tree}/testca/ca.pem test_ca)
file(READ ${tree}/testca/access_server.pub.b64 test_key)
string(STRIP "${test_key}" test_key)
expect("end-to-end" localhost localhost localhost "${test_key}" "${test_ca}")

configure(-DTOLVEX_E2E=OFF)
expect("end-to-end off" api.tolvex.com www.tolvex.com openapi.alipay.com "${documented_key}" "${production_roots}")

# Hosts a deployment gives survive both switches.
configure(-DTOLVEX_E2E=ON -DTOLVEX_API_HOST=api.example.net)
configure(-DTOLVEX_E2E=OFF)
expect("own host" api.example.net www.tolvex.com openapi.alipay.com "${documented_key}" "${production_roots}")
configure(-UTOLVEX_API_HOST)

# The cache an older end-to-end configure left behind.
configure(-DTOLVEX_E2E=OFF -DTOLVEX_API_HOST=localhost -DTOLVEX_WEB_HOST=localhost -DTOLVEX_GATEWAY_HOST=localhost
  -DTOLVEX_ROOTS_PEM=${tree}/testca/ca.pem -DTOLVEX_SERVER_PUB_B64=${test_key})
expect("old end-to-end cache" api.tolvex.com www.tolvex.com openapi.alipay.com "${documented_key}"
  "${production_roots}")
file(REMOVE_RECURSE ${WORK_DIR})
