#!/usr/bin/env bash
# Makes the Debian package from BUILD_DIR (cpack -G DEB), installs it with apt
# as a user would, starts the app from the installed desktop entry, removes the
# package again and checks that none of its files stay. Changes the system:
# root only, not part of ctest.
#   deb_package.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "${1:?usage: deb_package.sh BUILD_DIR WORK_DIR}" && pwd)
work=${2:?usage: deb_package.sh BUILD_DIR WORK_DIR}
fail() { echo "deb_package: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "installs a package: needs root"
dpkg-query -W -f='${Status}' tolvex-corvane 2>/dev/null | grep -q 'install ok installed' &&
  fail "tolvex-corvane is installed already; remove it first"

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log") || fail "cpack failed: $(tail -20 "$work/cpack.log")"
deb=$(ls "$work"/cpack/tolvex-corvane_*.deb)
dpkg-deb -I "$deb" >"$work/control.txt"
depends=$(dpkg-deb -f "$deb" Depends)
echo "deb_package: Depends: $depends"
for dep in libqt6widgets6 libqt6webenginecore6 libssl3 libicu libc6 libqt6webenginecore6-bin; do
  grep -q "$dep" <<<"$depends" || fail "the package does not depend on $dep"
done
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files.txt"
for f in /usr/bin/tolvex-corvane /usr/lib/tolvex-corvane/tolvex-corvane /usr/lib/tolvex-corvane/Info.json \
  /usr/share/applications/com.tolvex.corvane.desktop /usr/share/icons/hicolor/256x256/apps/com.tolvex.corvane.png \
  /usr/lib/tolvex-corvane/extensions/com.tolvex.corvane.tunnel/tolvex-tunnel; do
  grep -qx "$f" "$work/files.txt" || fail "the package lacks $f"
done

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y "$@"; }
apt_get install --no-install-recommends "$deb" >"$work/apt-install.log" 2>&1 ||
  fail "apt install failed: $(tail -20 "$work/apt-install.log")"
trap 'apt_get remove tolvex-corvane >/dev/null 2>&1 || true' EXIT
dpkg-query -W -f='${Status}' tolvex-corvane | grep -q 'install ok installed' || fail "not installed after apt install"
entry=/usr/share/applications/com.tolvex.corvane.desktop
desktop-file-validate "$entry" || fail "the installed desktop entry does not validate"
[ "$(sed -n 's/^Exec=//p' "$entry")" = /usr/bin/tolvex-corvane ] || fail "the desktop entry runs another command"
installed=$(dpkg -L tolvex-corvane | while read -r f; do [ -d "$f" ] || echo "$f"; done)
bash "$(dirname "$0")/desktop_start.sh" "$entry" "$work/start"

apt_get remove tolvex-corvane >"$work/apt-remove.log" 2>&1 || fail "apt remove failed: $(tail -20 "$work/apt-remove.log")"
trap - EXIT
dpkg-query -W -f='${Status}' tolvex-corvane 2>/dev/null | grep -q 'install ok installed' && fail "still installed"
left=$(while read -r f; do [ ! -e "$f" ] || echo "$f"; done <<<"$installed")
[ -z "$left" ] || fail "files left after apt remove: $left"
echo "deb_package: $deb installs, starts from its desktop entry and removes cleanly"
