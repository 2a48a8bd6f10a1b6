# The app installed as it runs from the build tree: its folder (the
# executable, Info.json, Resources/, the tunnel under extensions/<bundle id>/)
# under lib/tolvex-corvane, a launcher on the PATH, the desktop entry and its
# icon. Component "app"; the core's C library is component "core".
include_guard(GLOBAL)

set(TOLVEX_APP_INSTALL_DIR "lib/tolvex-corvane" CACHE STRING "The app's folder under the install prefix")
set(tvx_app_id com.tolvex.corvane)
get_target_property(tvx_app_build_dir tolvex-corvane BINARY_DIR)
file(READ ${PROJECT_SOURCE_DIR}/tunnel/Info.json.in tvx_tunnel_info)
string(JSON tvx_tunnel_id GET "${tvx_tunnel_info}" CFBundleIdentifier)

install(TARGETS tolvex-corvane RUNTIME DESTINATION ${TOLVEX_APP_INSTALL_DIR} COMPONENT app)
install(FILES ${tvx_app_build_dir}/Info.json DESTINATION ${TOLVEX_APP_INSTALL_DIR} COMPONENT app)
install(DIRECTORY ${tvx_app_build_dir}/Resources DESTINATION ${TOLVEX_APP_INSTALL_DIR} COMPONENT app)
install(TARGETS tolvex-tunnel RUNTIME DESTINATION ${TOLVEX_APP_INSTALL_DIR}/extensions/${tvx_tunnel_id} COMPONENT app)
install(FILES $<TARGET_FILE_DIR:tolvex-tunnel>/Info.json
  DESTINATION ${TOLVEX_APP_INSTALL_DIR}/extensions/${tvx_tunnel_id} COMPONENT app)

# The launcher: a relative link, so the app still finds its folder through
# its own executable's real path wherever the prefix is moved.
file(RELATIVE_PATH tvx_launcher_target /bin /${TOLVEX_APP_INSTALL_DIR}/tolvex-corvane)
set(tvx_launcher ${PROJECT_BINARY_DIR}/packaging/bin/tolvex-corvane)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/bin)
file(CREATE_LINK ${tvx_launcher_target} ${tvx_launcher} SYMBOLIC)
install(FILES ${tvx_launcher} DESTINATION bin COMPONENT app)

# The desktop entry names the launcher by its full path under the prefix the
# install runs with (for a package, the package's own prefix).
install(CODE "
  set(TVX_LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/bin/tolvex-corvane\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/${tvx_app_id}.desktop.in\"
    \"${PROJECT_BINARY_DIR}/packaging/${tvx_app_id}.desktop\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/${tvx_app_id}.desktop\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\")
" COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/app/ui/resources/TolvexMark.png
  DESTINATION share/icons/hicolor/256x256/apps RENAME ${tvx_app_id}.png COMPONENT app)

# cpack -G DEB: the app alone, under /usr, with the libraries it links found
# by dpkg-shlibdeps and what it loads at run time named here.
set(CPACK_PACKAGE_NAME tolvex-corvane)
set(CPACK_PACKAGE_VENDOR "Tolvex")
set(CPACK_PACKAGE_CONTACT "Tolvex <support@tolvex.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tolvex network acceleration client")
set(CPACK_PACKAGE_DESCRIPTION "Desktop client of the Tolvex network-acceleration service: it routes the computer's IPv4 traffic through the service's access servers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};app;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What it loads at run time: the web view's helper process (also named by
# the engine's shlibs today), a font for the Chinese texts, the system's
# trusted roots. Recommended: setcap for the tunnel's network privilege and
# resolvectl for its DNS settings.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6webenginecore6-bin, fonts-wqy-microhei | fonts-noto-cjk, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, systemd-resolved")
include(CPack)

# The installed app, started from its desktop entry as an ordinary user.
if(TOLVEX_TESTS)
  add_test(NAME installed_app
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/tests/installed_app.sh ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/installed-app)
  set_tests_properties(installed_app PROPERTIES LABELS install TIMEOUT 300)
endif()
