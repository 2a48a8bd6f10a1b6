#!/usr/bin/env bash
# Starts the app the way a desktop does: the desktop entry's command, under
# Xvfb, as an ordinary user (nobody when run as root) on empty home
# directories, until the privacy consent shows. The screenshot of the consent
# stays in WORK_DIR/consent.png.
#   desktop_start.sh DESKTOP_ENTRY WORK_DIR
set -euo pipefail
entry=${1:?usage: desktop_start.sh DESKTOP_ENTRY WORK_DIR}
work=${2:?usage: desktop_start.sh DESKTOP_ENTRY WORK_DIR}

fail() { echo "desktop_start: $*" >&2; exit 1; }
for tool in Xvfb import convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
mkdir -p "$work"
scratch=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"

exec_line=$(sed -n 's/^Exec=//p' "$entry")
# Field codes (%f, %u, ...) stand for files; none are given here.
exec_line=$(sed 's/ *%[a-zA-Z]//g' <<<"$exec_line")
[ -x "${exec_line%% *}" ] || fail "the desktop entry runs '$exec_line', not an executable"

# An ordinary user with empty directories of its own.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
home=$scratch/home
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$home"

# Xvfb picks a free display and writes its number once it accepts clients.
: >"$scratch/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$scratch/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
deadline=$((SECONDS + 30))
until [ -n "$(tr -d '\n' <"$scratch/display")" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended: $(cat "$work/xvfb.log")"
  [ "$SECONDS" -lt "$deadline" ] || fail "Xvfb did not start"
  sleep 0.1
done
display=$(tr -d '\n' <"$scratch/display")

: >"$work/app.out"
env -i PATH=/usr/bin:/bin DISPLAY=":$display" HOME="$home" XDG_RUNTIME_DIR="$home/runtime" LANG=C.UTF-8 \
  "${as_user[@]}" $exec_line --trace-layout >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

deadline=$((SECONDS + 120))
until grep -qx "layout consent" "$work/app.out"; do
  kill -0 "$app_pid" 2>/dev/null || fail "the app ended before the consent: $(cat "$work/app.err")"
  [ "$SECONDS" -lt "$deadline" ] || fail "no consent within 120 s: $(cat "$work/app.out")"
  sleep 0.2
done
# The consent is on screen once its window has been drawn: a screen of one
# colour is an empty one.
until import -display ":$display" -window root "$work/consent.png" 2>/dev/null &&
  [ "$(convert "$work/consent.png" -format %k info:)" -gt 16 ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the screen stayed empty"
  sleep 0.5
done
kill -0 "$app_pid" 2>/dev/null || fail "the app ended: $(cat "$work/app.err")"
[ "$(grep -m 1 '^layout ' "$work/app.out")" = "layout starting" ] || fail "the app did not start on the starting layout"
# Where the app reports what it found of its bundle's resources, all are found.
if grep -q '^resource .* missing$' "$work/app.out"; then
  fail "resources missing: $(grep '^resource .* missing$' "$work/app.out")"
fi
echo "desktop_start: the app shows the consent ($work/consent.png)"
