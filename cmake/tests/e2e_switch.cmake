# Configures one scratch tree end-to-end and then without: the second must
# hold and compile in every deployment setting exactly as a fresh tree does,
# not the test ones. Also trees whose cache an older configure filled with the
# test values.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P e2e_switch.cmake
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${WORK_DIR})
file(READ /etc/ssl/certs/ca-certificates.crt production_roots)

# Every deployment setting of the README's "Build settings".
set(settings TOLVEX_API_HOST TOLVEX_WEB_HOST TOLVEX_GATEWAY_HOST TOLVEX_CAPTCHA_HOST
  TOLVEX_SERVICE_WEB_DOMAIN TOLVEX_PAYMENT_GATEWAY_DOMAIN TOLVEX_SERVER_PUB_B64
  TOLVEX_SHUFFLE_KEY_HEX TOLVEX_ROOTS_PEM TOLVEX_APP_INSTALL_DIR)

function(configure)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G ${GENERATOR} -DTOLVEX_TESTS=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure ${ARGN} failed:\n${out}")
  endif()
endfunction()

# What the tree holds and builds for each setting: its cache value, every
# value the compile commands define it as, and the files made from them (the
# compiled-in roots, the tunnel's Info.json with the shuffle key). The whole
# compile commands are kept too: nothing else may differ either.
function(snapshot prefix)
  load_cache(${tree} READ_WITH_PREFIX cache_ ${settings})
  file(READ ${tree}/compile_commands.json commands)
  foreach(name IN LISTS settings)
    string(REGEX MATCHALL "-D${name}=[^ ]+" defs "${commands}")
    list(REMOVE_DUPLICATES defs)
    set(${prefix}_${name} "cache=${cache_${name}} defines=${defs}" PARENT_SCOPE)
  endforeach()
  file(READ ${tree}/core/generated/http_roots.cpp roots)
  file(READ ${tree}/tunnel/tolvex-tunnel.Info.json info)
  set(${prefix}_roots "${roots}" PARENT_SCOPE)
  set(${prefix}_info "${info}" PARENT_SCOPE)
  set(${prefix}_commands "${commands}" PARENT_SCOPE)
endfunction()

# The tree as it is now against the fresh one, setting by setting.
function(same_as_fresh what)
  snapshot(now)
  set(wrong "")
  foreach(name IN LISTS settings)
    if(NOT "${now_${name}}" STREQUAL "${fresh_${name}}")
      string(APPEND wrong "\n  ${name}: ${now_${name}}\n    fresh: ${fresh_${name}}")
    endif()
  endforeach()
  if(NOT "${now_roots}" STREQUAL "${fresh_roots}")
    string(APPEND wrong "\n  the compiled-in roots differ")
  endif()
  if(NOT "${now_info}" STREQUAL "${fresh_info}")
    string(APPEND wrong "\n  the tunnel's Info.json differs:\n${now_info}")
  endif()
  if(wrong STREQUAL "" AND NOT "${now_commands}" STREQUAL "${fresh_commands}")
    string(APPEND wrong "\n  the compile commands differ")
  endif()
  if(NOT wrong STREQUAL "")
    message(FATAL_ERROR "${what}: not as in a fresh tree:${wrong}")
  endif()
  message(STATUS "${what}: every deployment setting as in a fresh tree")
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

# What an end-to-end configuration compiles in: localhost everywhere, the
# tree's own server key and test CA.
function(expect_e2e key roots_pem)
  file(READ ${tree}/compile_commands.json commands)
  foreach(pair "TOLVEX_API_HOST=localhost" "TOLVEX_WEB_HOST=localhost" "TOLVEX_GATEWAY_HOST=localhost"
               "TOLVEX_CAPTCHA_HOST=localhost" "TOLVEX_PAYMENT_GATEWAY_DOMAIN=localhost"
               "TOLVEX_SERVER_PUB_B64=${key}")
    string(REGEX MATCH "^[^=]+" name "${pair}")
    string(REGEX REPLACE "^[^=]+=" "" value "${pair}")
    defines("${commands}" ${name} "${value}" ok)
    if(NOT ok)
      message(FATAL_ERROR "end-to-end: the build does not define ${name} as ${value}")
    endif()
  endforeach()
  file(READ ${tree}/core/generated/http_roots.cpp roots)
  string(FIND "${roots}" "${roots_pem}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "end-to-end: the compiled-in roots are not the test CA")
  endif()
endfunction()

# The fresh tree every other state is compared with; it builds the
# documented deployment.
configure(-DTOLVEX_E2E=OFF)
snapshot(fresh)
defines("${fresh_commands}" TOLVEX_CAPTCHA_HOST captcha.tolvex.com ok)
string(FIND "${fresh_roots}" "${production_roots}" at)
if(NOT ok OR at EQUAL -1)
  message(FATAL_ERROR "fresh tree: not the deployment's captcha host and roots")
endif()
file(REMOVE_RECURSE ${tree})

configure(-DTOLVEX_E2E=ON)
file(READ ${tree}/testca/ca.pem test_ca)
file(READ ${tree}/testca/access_server.pub.b64 test_key)
string(STRIP "${test_key}" test_key)
expect_e2e("${test_key}" "${test_ca}")

configure(-DTOLVEX_E2E=OFF)
same_as_fresh("end-to-end off")

# Hosts a deployment gives survive both switches and only they differ.
configure(-DTOLVEX_E2E=ON -DTOLVEX_API_HOST=api.example.net -DTOLVEX_CAPTCHA_HOST=captcha.example.net)
configure(-DTOLVEX_E2E=OFF)
file(READ ${tree}/compile_commands.json commands)
defines("${commands}" TOLVEX_API_HOST api.example.net own_api)
defines("${commands}" TOLVEX_CAPTCHA_HOST captcha.example.net own_captcha)
if(NOT own_api OR NOT own_captcha)
  message(FATAL_ERROR "own hosts: lost over the switch")
endif()
configure(-UTOLVEX_API_HOST -UTOLVEX_CAPTCHA_HOST)
same_as_fresh("own hosts removed")

# The caches older end-to-end configures left behind: the test hosts, roots
# and key written in, or the captcha host and payment domain forced to
# localhost.
configure(-DTOLVEX_E2E=OFF -DTOLVEX_API_HOST=localhost -DTOLVEX_WEB_HOST=localhost -DTOLVEX_GATEWAY_HOST=localhost
  -DTOLVEX_ROOTS_PEM=${tree}/testca/ca.pem -DTOLVEX_SERVER_PUB_B64=${test_key})
same_as_fresh("old end-to-end cache")
file(WRITE ${WORK_DIR}/forced.cmake [=[
set(TOLVEX_CAPTCHA_HOST "localhost" CACHE STRING "" FORCE)
set(TOLVEX_PAYMENT_GATEWAY_DOMAIN "localhost" CACHE STRING "" FORCE)
]=])
configure(-C ${WORK_DIR}/forced.cmake -DTOLVEX_E2E=OFF)
same_as_fresh("forced end-to-end cache")
file(REMOVE_RECURSE ${WORK_DIR})
