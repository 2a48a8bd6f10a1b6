# Shared build rules for our own targets.

add_compile_options(-Wall -Wextra -Werror)
# GCC 12's flow analysis in optimised builds flags moved-from std::variant
# members and inlined vector copies that cannot happen; there they stay warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(w maybe-uninitialized stringop-overflow array-bounds stringop-overread restrict)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-error=${w}>)
  endforeach()
endif()

if(TOLVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Compressed debug sections: the sanitizer build's test binaries otherwise
  # take several gigabytes, and a full disk fails the whole run.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Python used by tests, stand-ins and fixture generators: Debian's, so that
# python3-cryptography and python3-lz4 from apt are the ones imported.
set(TOLVEX_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python 3 interpreter with Debian's packages")

# Every test file named test_*.cpp in DIR becomes its own executable and test.
# Tests find sources and build outputs through these definitions.
function(tvx_add_test_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(area ${parent} NAME)
  set(defs
    TVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TVX_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TVX_PYTHON="${TOLVEX_PYTHON}")
  # Test support is compiled once per area, not into every test binary.
  set(support_lib)
  if(support_sources)
    set(support_lib ${area}_test_support)
    add_library(${support_lib} STATIC ${support_sources})
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBS} tvx_gtest GTest::gtest GTest::gmock Threads::Threads)
    # Tests elsewhere may link an area's support, never reach its sources.
    target_include_directories(${support_lib} PUBLIC ${dir} PRIVATE ${parent}/src)
    target_compile_definitions(${support_lib} PUBLIC ${defs})
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${support_lib} ${ARG_LIBS} tvx_gtest_main GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE ${dir} ${parent}/src)
    target_compile_definitions(${target} PRIVATE ${defs})
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS ${area})
    tvx_gtest_skips(${target})
  endforeach()
endfunction()

# A gtest whose run skipped tests and failed none is reported by ctest as
# skipped, not passed (the line comes from tvx::testing::run_all_tests; a run
# with a failure never prints it, so a failure is never hidden as a skip).
set(TVX_GTEST_SKIP_REGEX "\\[  SKIPPED \\] [0-9]+ tests? did not run here")
function(tvx_gtest_skips test)
  set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "${TVX_GTEST_SKIP_REGEX}")
endfunction()

# A libFuzzer target, built only in a clang build with TOLVEX_FUZZ. Its ctest
# entry runs it briefly over its seed corpus. Like a test, it sees the sources
# of the module whose fuzz/ folder holds it.
function(tvx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLVEX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tvx_fuzz_support)
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  if(IS_DIRECTORY ${module}/src)
    target_include_directories(${name} PRIVATE ${module}/src)
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 '${work}' '${ARG_CORPUS}'" $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

if(TOLVEX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The Info.json a program reads as its bundle (platform::Bundle::main()): the
# template's @VAR@ references take the values of this configure run, and the
# result is placed beside the target's executable whenever the target builds.
function(tvx_bundle_info target template)
  get_filename_component(template ${template} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.json)
  configure_file(${template} ${configured} @ONLY)
  add_custom_target(${target}_info
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${configured} $<TARGET_FILE_DIR:${target}>/Info.json
    DEPENDS ${configured}
    COMMENT "Info.json for ${target}"
    VERBATIM)
  add_dependencies(${target} ${target}_info)
endfunction()

# Ships a tunnel inside an app where the extension installer looks for it:
# <app's directory>/extensions/<bundle id>/ with the tunnel executable and its
# Info.json (whose CFBundleIdentifier names the directory).
function(tvx_ship_tunnel app tunnel info_template)
  file(READ ${info_template} info)
  string(JSON bundle_id GET "${info}" CFBundleIdentifier)
  set(dest $<TARGET_FILE_DIR:${app}>/extensions/${bundle_id})
  add_custom_target(${app}_ships_${tunnel} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${tunnel}> $<TARGET_FILE_DIR:${tunnel}>/Info.json ${dest}
    COMMENT "Shipping ${tunnel} inside ${app}"
    VERBATIM)
  add_dependencies(${app}_ships_${tunnel} ${tunnel} ${tunnel}_info)
  add_dependencies(${app} ${app}_ships_${tunnel})
endfunction()
