#!/usr/bin/env bash
# The identifier files of the data folder as the programs meet them: links
# planted where "device.id" or "install.id" belongs, pointing at someone's
# file. Each program is started as a person starts it (the app's model
# without a window, and the core through its C ABI), as root and as uid
# 65534 against a file of uid 65533 it may write. After the start the
# link's target is as it was (bytes, mode, owner) and the identifier file is
# a regular file holding a new identifier.
#
#   identity_links.sh TVX_HEADLESS TVX_CLI
#
# Needs root (acting as other users, a private network namespace).
set -euo pipefail

headless=$1 cli=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: needs root (setpriv, a private network namespace)" >&2
  exit 1
fi
for tool in setpriv unshare stat; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
user_a=65534 user_b=65533
valid_id=0f0e0d0c-0b0a-4908-8706-050403020100

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# name | who runs it (root / a) | program (app / core) | file linked | target's owner:mode | target's content
cases=(
  "the app as root, device.id to root's file|root|app|device.id|0:0640|root's own settings"
  "the app as root, install.id to root's file|root|app|install.id|0:0600|root's own settings"
  "the app as a user, device.id to another user's writable file|a|app|device.id|$user_b:0666|the other user's notes"
  "the core as a user, device.id to a file holding an identifier|a|core|device.id|$user_b:0666|$valid_id"
  "the core as a user, install.id to another user's writable file|a|core|install.id|$user_b:0666|the other user's notes"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name who program file target_mode content <<< "$c"
  echo "== $name"
  n=$((n + 1))
  home=$work/$n/home
  other=$work/$n/other
  mkdir -p "$home/data" "$home/config" "$home/run" "$home/state" "$other"
  chmod 700 "$home/run"
  # The app's data folder, as the model names it under XDG_DATA_HOME.
  data=$home/data/TolvexMacKelm
  [ "$program" = core ] && data=$home/core-data
  mkdir -p "$data"
  target=$other/target
  printf '%s' "$content" > "$target"
  chown "${target_mode%%:*}:${target_mode%%:*}" "$target" "$other"
  chmod "${target_mode##*:}" "$target"
  chmod 755 "$other"
  ln -s "$target" "$data/$file"
  runner=()
  if [ "$who" = a ]; then
    chown -R $user_a:$user_a "$work/$n/home"
    chown -h $user_a:$user_a "$data/$file"
    runner=(setpriv --reuid=$user_a --regid=$user_a --clear-groups)
  fi
  before=$(stat -c '%u:%g %a %s %Y' "$target")
  env=(env XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
       XDG_STATE_HOME="$home/state" HOME="$home")
  # Nothing here talks to the network; a namespace of its own makes sure.
  if [ "$program" = app ]; then
    echo state | unshare --net "${runner[@]}" "${env[@]}" "$headless" > "$work/$n/out" 2>&1 \
      || fail "$name: the app did not start: $(cat "$work/$n/out")"
  else
    unshare --net "${runner[@]}" "${env[@]}" "$cli" --data-dir "$data" --app-version 1.0.0 \
      --os-version 6.1 --language zh-Hans < /dev/null > "$work/$n/out" 2>&1 \
      || fail "$name: the core did not start: $(cat "$work/$n/out")"
  fi
  [ "$(cat "$target")" = "$content" ] || fail "$name: the link's target was changed: $(cat "$target")"
  [ "$(stat -c '%u:%g %a %s %Y' "$target")" = "$before" ] || fail "$name: the target's owner, mode or time changed"
  [ ! -L "$data/$file" ] && [ -f "$data/$file" ] || fail "$name: $file is not a regular file: $(ls -l "$data/$file")"
  id=$(cat "$data/$file")
  [[ "$id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] \
    || fail "$name: $file holds '$id'"
  [ "$id" != "$content" ] || fail "$name: the identifier was read through the link"
  [ "$who" = root ] || [ "$(stat -c %u "$data/$file")" = $user_a ] || fail "$name: $file is not the user's"
  # Nothing else was left beside the two files (no temporary file).
  [ "$(ls -A "$data" | grep -c '\.id$')" = 2 ] && [ -z "$(ls -A "$data" | grep '\.tmp$' || true)" ] \
    || fail "$name: the data folder holds: $(ls -A "$data")"
  echo "   $file: regular file, $(stat -c '%a' "$data/$file"), '$id';" \
    "target unchanged: $(stat -c '%U %a' "$target") '$(cat "$target")'"
done
echo "PASS"
