# Deployment settings: pointing the core at another deployment takes only these.

# A tree once configured end-to-end by an older build had the test values
# written into its cache; outside an end-to-end build they go back to the
# deployment's own, or a release from a reused tree would trust only the test CA.
if(NOT TOLVEX_E2E AND "$CACHE{TOLVEX_ROOTS_PEM}" MATCHES "^${PROJECT_BINARY_DIR}/testca/")
  message(STATUS "Restoring the deployment's hosts, roots and server key over end-to-end leftovers")
  foreach(name TOLVEX_API_HOST TOLVEX_WEB_HOST TOLVEX_GATEWAY_HOST TOLVEX_SERVER_PUB_B64 TOLVEX_ROOTS_PEM)
    unset(${name} CACHE)
  endforeach()
endif()
# Older end-to-end configures also forced these two into the cache, with an
# empty description; a value a user gave keeps its description.
foreach(name TOLVEX_CAPTCHA_HOST TOLVEX_PAYMENT_GATEWAY_DOMAIN)
  if(NOT TOLVEX_E2E AND DEFINED CACHE{${name}} AND "$CACHE{${name}}" STREQUAL "localhost")
    get_property(tvx_help CACHE ${name} PROPERTY HELPSTRING)
    if(tvx_help STREQUAL "")
      message(STATUS "Restoring ${name} over an end-to-end leftover")
      unset(${name} CACHE)
    endif()
  endif()
endforeach()

set(TOLVEX_API_HOST "api.tolvex.com" CACHE STRING "Host name of the service's RPC endpoint")
set(TOLVEX_WEB_HOST "www.tolvex.com" CACHE STRING "Host name of the service's web host")
set(TOLVEX_GATEWAY_HOST "openapi.alipay.com" CACHE STRING "Host name of the payment gateway")
set(TOLVEX_CAPTCHA_HOST "captcha.tolvex.com" CACHE STRING "Host name of the captcha provider whose script the captcha page loads")
set(TOLVEX_SERVICE_WEB_DOMAIN "tolvex.com" CACHE STRING "The service's own web domain: the payment page's return to it starts a check")
set(TOLVEX_PAYMENT_GATEWAY_DOMAIN "alipay.com" CACHE STRING "Domain whose https pages the payment page may load")
set(TOLVEX_SERVER_PUB_B64 "Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE=" CACHE STRING
  "Base64 X25519 public key of the access servers, handed out by tvx_copy_documented_server_pub")
set(TOLVEX_ROOTS_PEM "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle compiled in as the built-in roots")
