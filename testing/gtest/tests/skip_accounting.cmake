# Runs the sample gtest with skips, failures and CI settings and checks its
# exit status and whether ctest would report it as skipped (SKIP_REGEX, the
# pattern every gtest is registered with).
#   cmake -DSAMPLE=... -DSKIP_REGEX=... -P skip_accounting.cmake
cmake_minimum_required(VERSION 3.25)

# name | environment (space-separated) | exit status | reported as skipped | text the output must hold
set(cases
  "all pass|CI=|0|no|[  PASSED  ] 4 tests."
  "a skip|TVX_SAMPLE_CANNOT_RUN=1|0|yes|the sample's reason"
  "a skip with CI false|CI=false TVX_SAMPLE_CANNOT_RUN=1|0|yes|the sample's reason"
  "a skip and a failure|TVX_SAMPLE_CANNOT_RUN=1 TVX_SAMPLE_FAIL=1|1|no|the sample's failure"
  "a skip under CI|CI=true TVX_SAMPLE_CANNOT_RUN=1|1|no|cannot run here, and skips fail under CI: the sample's reason"
  "a skip under scripts/test|TOLVEX_NO_SKIP=1 TVX_SAMPLE_CANNOT_RUN=1|1|no|cannot run here"
  "TOLVEX_NO_SKIP=0|TOLVEX_NO_SKIP=0 TVX_SAMPLE_CANNOT_RUN=1|0|yes|the sample's reason"
  "a bare skip under CI|CI=1 TVX_SAMPLE_BARE_SKIP=1|1|no|[  FAILED  ] Sample.BareSkip"
  "a bare skip|TVX_SAMPLE_BARE_SKIP=1|0|yes|a skip without the helper")

set(failures "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 assignments)
  list(GET fields 2 want_rc)
  list(GET fields 3 want_skipped)
  list(GET fields 4 text)
  # Nothing of the caller's CI settings; an empty value unsets.
  set(env_args --unset=CI --unset=TOLVEX_NO_SKIP)
  separate_arguments(assignments UNIX_COMMAND "${assignments}")
  foreach(assignment IN LISTS assignments)
    if(NOT assignment MATCHES "=$")
      list(APPEND env_args "${assignment}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${SAMPLE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(out MATCHES "${SKIP_REGEX}")
    set(skipped yes)
  else()
    set(skipped no)
  endif()
  set(got_rc 0)
  if(NOT rc EQUAL 0)
    set(got_rc 1)
  endif()
  string(FIND "${out}" "${text}" at)
  if(NOT got_rc EQUAL want_rc OR NOT skipped STREQUAL want_skipped OR at EQUAL -1)
    string(APPEND failures "${name}: exit ${rc} (want ${want_rc}), skipped ${skipped} (want ${want_skipped}), "
      "text '${text}' found: ${at}\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
