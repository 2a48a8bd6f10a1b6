#!/usr/bin/env bash
# The screen walk (tools/ui/screen_walk.py) in a private network namespace:
# the service stand-in must own 127.0.0.1:443, which needs root.
#   tools/ui/screen_walk.sh BUILD_DIR [OUT_DIR] [DISPLAY] [RUN]
# RUN is walk (default), hant, scale2 or openbox; DISPLAY "auto" (default) takes a free one.
set -euo pipefail
build=${1:?usage: tools/ui/screen_walk.sh BUILD_DIR [OUT_DIR] [DISPLAY] [RUN]}
build=$(cd "$build" && pwd)
out=${2:-$build/screens}
display=${3:-auto}
run=${4:-walk}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${TVX_WALK_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "screen walk: needs root: the stand-ins run in their own network namespace" >&2
    exit 1
  fi
  TVX_WALK_IN_NETNS=1 exec unshare --net -- bash "$0" "$build" "$out" "$display" "$run"
fi
ip link set lo up
exec /usr/bin/python3 "$source_dir/tools/ui/screen_walk.py" --build "$build" --source "$source_dir" \
  --out "$out" --display "$display" --languages "${TVX_WALK_LANGUAGES:-zh,en}" --run "$run"
