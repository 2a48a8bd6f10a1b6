#!/usr/bin/env bash
# Installs the app from BUILD_DIR into an empty prefix, checks that the
# installed folder holds what the app runs with in the build tree, and starts
# it from its desktop entry (desktop_start.sh) until the privacy consent shows.
#   installed_app.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "${1:?usage: installed_app.sh BUILD_DIR WORK_DIR}" && pwd)
work=${2:?usage: installed_app.sh BUILD_DIR WORK_DIR}
app_id=com.tolvex.corvane
tunnel_id=com.tolvex.corvane.tunnel

fail() { echo "installed_app: $*" >&2; exit 1; }
for tool in identify desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

rm -rf "$work"
mkdir -p "$work"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" --component app >"$work/install.log"
app_dir=$prefix/lib/tolvex-corvane
[ -d "$app_dir" ] || fail "no app folder under the prefix"

# The installed folder against the build tree's: the same files, the same
# contents (executables may differ only by their run path).
built=$build/app/ui
expected=$(cd "$built" && { echo tolvex-corvane; echo Info.json; find Resources "extensions/$tunnel_id" -type f; } | sort)
got=$(cd "$app_dir" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$expected" = "$got" ] || fail "installed files differ from the build tree's:
$(diff <(echo "$expected") <(echo "$got") || true)"
while read -r f; do
  case "$f" in
    tolvex-corvane | "extensions/$tunnel_id/tolvex-tunnel") [ -x "$app_dir/$f" ] || fail "$f is not executable" ;;
    *) cmp -s "$built/$f" "$app_dir/$f" || fail "$f differs from the build tree's" ;;
  esac
done <<<"$expected"

# The launcher on the PATH leads to the app's executable in its folder.
[ "$(readlink -f "$prefix/bin/tolvex-corvane")" = "$(readlink -f "$app_dir/tolvex-corvane")" ] ||
  fail "bin/tolvex-corvane does not lead to the app"

entry=$prefix/share/applications/$app_id.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
icon=$prefix/share/icons/hicolor/256x256/apps/$app_id.png
[ "$(identify -format '%m %wx%h' "$icon")" = "PNG 256x256" ] || fail "no 256x256 PNG icon in the hicolor theme"
grep -qx "Icon=$app_id" "$entry" || fail "the desktop entry names another icon"
[ "$(sed -n 's/^Exec=//p' "$entry")" = "$prefix/bin/tolvex-corvane" ] || fail "the desktop entry runs another command"
bash "$(dirname "$0")/desktop_start.sh" "$entry" "$work"
