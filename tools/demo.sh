#!/usr/bin/env bash
# The main job until the end-to-end road exists: runs the core against a fresh
# data directory (bootstrap, consent, line choice, snapshot), then opens that
# directory again to show that the state and the device identity were kept.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
cli="$build/tools/cli/tvx_cli"
[ -x "$cli" ] || { echo "demo: $cli is missing; build first" >&2; exit 1; }

data=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-demo.XXXXXX")
trap 'rm -rf "$data"' EXIT

# One short line per reply: the full replies are long.
summarise() {
  /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    d = r["data"]
    head = "ok" if r["ok"] else "error %s (%s)" % (r["error"]["code"], r["error"]["message"])
    if isinstance(d, list):
        print("  %s: %d lines" % (head, len(d)))
        continue
    sel = d["selected_line"]["key"] if d["selected_line"] else None
    print("  %s: privacy_agreed=%s agreed=%s selected_line=%s vpn=%s/%s lines=%d vip_plans=%d" % (
        head, d["privacy_agreed"], d["agreed"], sel, d["vpn"]["status"], d["vpn"]["primary_action"],
        len(d["lines"]), len(d["prices"]["vip"])))
'
}

echo "demo: the end-to-end road is not wired yet; running the core library alone"
echo "demo: fresh data directory with a cached line list"
cat > "$data/lines.json" <<'JSON'
{"citys": [{"name": "hk", "region": "hk", "city": "香港"}, {"name": "jp", "region": "jp", "city": "东京"}]}
JSON

echo
echo "--- first handle"
commands=(
  '{"op":"bootstrap"}'
  '{"op":"select_line","key":"hk"}'
  '{"op":"agree_privacy","agreed":true}'
  '{"op":"select_line","key":"jp"}'
  '{"op":"agree_notice","agreed":true}'
  '{"op":"filter_lines","query":"JP"}'
  '{"op":"no_such_op"}'
)
printf '%s\n' "${commands[@]}" | sed 's/^/> /'
printf '%s\n' "${commands[@]}" | "$cli" --data-dir "$data" | summarise
echo
echo "--- files written"
ls -l "$data"
echo "ui.json:"
cat "$data/ui.json"; echo
device=$(cat "$data/device.id")

echo
echo "--- second handle on the same directory"
echo '{"op":"snapshot"}' | "$cli" --data-dir "$data" | tee "$data/last.json" | summarise
/usr/bin/python3 - "$data/last.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["data"]
assert d["privacy_agreed"] and d["agreed"], "consent was not kept"
assert d["selected_line"]["key"] == "jp", "line choice was not kept"
PY
[ "$(cat "$data/device.id")" = "$device" ] || { echo "demo: device.id changed" >&2; exit 1; }
echo
echo "demo: core round trip done: consent, line choice and device id kept across handles"
