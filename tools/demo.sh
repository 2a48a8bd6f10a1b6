#!/usr/bin/env bash
# The main job: the core's end-to-end road against the service stand-in.
# The stand-in must own 127.0.0.1:443, so everything runs in a private network
# namespace with only loopback up; making one needs root.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cli="$build/tools/cli/tvx_cli"
[ -x "$cli" ] || { echo "demo: $cli is missing; build first" >&2; exit 1; }
[ -f "$build/testca/server.pem" ] || { echo "demo: no test CA in $build; configure with -DTOLVEX_E2E=ON" >&2; exit 1; }

if [ "${TVX_DEMO_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root: the service stand-in runs in its own network namespace (run: sudo bash scripts/demo)" >&2
    # 77 reports the test as skipped; under CI a test that cannot run fails.
    if [ "${CI:-}" != "" ] && [ "${CI:-}" != 0 ] && [ "${CI:-}" != false ] || [ "${TOLVEX_NO_SKIP:-0}" != 0 ]; then exit 1; fi
    exit 77
  fi
  TVX_DEMO_IN_NETNS=1 exec unshare --net -- bash "$0" "$build"
fi

ip link set lo up
exec /usr/bin/python3 "$source_dir/tools/demo/road.py" --build "$build" --source "$source_dir"
