#!/usr/bin/env bash
# The tunnel as a desktop user runs it: user A's copy of tolvex-tunnel (owned
# by A, in A's home of mode 0755, as useradd makes it) granted
# cap_net_admin+ep, run as uid 65534 (A) in a client namespace whose uplink
# goes through a router namespace to the access-server stand-in. Its DNS goes
# to a resolve1 stand-in on a private system bus, which the tunnel finds at
# the usual socket path inside a private mount namespace. A second user B
# (uid 65533) who can execute A's copy is refused by it.
#
#   tunnel_as_user.sh TUNNEL ACCESS_SERVER SHUFFLE_KEY_HEX SERVER_KEY_FILE
#
# Needs root (namespaces, setcap). Everything it makes goes away on exit.
set -euo pipefail

tunnel_exe=$1 server_exe=$2 shuffle_hex=$3 server_key_file=$4
here=$(cd "$(dirname "$0")" && pwd)
resolved_dir=$(cd "$here/../../../testing/resolved" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: needs root (network namespaces, setcap, setpriv)" >&2
  exit 1
fi
for tool in ip setcap setpriv unshare dbus-daemon python3 ping; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

# Names of this run only: other tests may run beside it.
id=$(( $$ % 100000 ))
cli=tu$id-cli rtr=tu$id-rtr srv=tu$id-srv
up=tuc$id            # the client's uplink
server_ip=198.51.100.10
user_a=65534 user_b=65533
profile=5a7c9e1b-2d4f-4a6b-8c0d-1e2f3a4b5c6d
work=$(mktemp -d)
chmod 755 "$work"
pids=()

cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for ns in $cli $rtr $srv; do ip netns del "$ns" 2>/dev/null || true; done
  if [ $rc -ne 0 ]; then
    for f in "$work"/*.log "$work"/record; do [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }; done
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# Polls (bounded) until the command succeeds.
wait_until() {
  local what=$1; shift
  for _ in $(seq 400); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  fail "timed out waiting for $what"
}

# --- topology: client -- router -- server --------------------------------------
for ns in $cli $rtr $srv; do ip netns del "$ns" 2>/dev/null || true; ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip -n $cli link add $up type veth peer name tur$id netns $rtr
ip -n $rtr link add tus$id type veth peer name tuv$id netns $srv
ip -n $cli addr add 192.0.2.2/24 dev $up
ip -n $rtr addr add 192.0.2.1/24 dev tur$id
ip -n $rtr addr add 198.51.100.1/24 dev tus$id
ip -n $srv addr add $server_ip/24 dev tuv$id
for l in "$cli $up" "$rtr tur$id" "$rtr tus$id" "$srv tuv$id"; do set -- $l; ip -n "$1" link set "$2" up; done
# Another link of the client with an address of its own.
ip -n $cli link add tuo$id type veth peer name tup$id
ip -n $cli addr add 100.64.9.9/32 dev tuo$id
ip -n $cli link set tuo$id up
ip -n $cli route add default via 192.0.2.1
ip -n $srv route add default via 198.51.100.1
ip netns exec $rtr sysctl -qw net.ipv4.ip_forward=1
wait_until "the router path" ip netns exec $cli ping -c 1 -W 1 $server_ip

# --- the access-server stand-in behind the router --------------------------------
echo "$shuffle_hex" > "$work/shuffle.key"
ip netns exec $srv "$server_exe" --shuf-key-file "$work/shuffle.key" --key-hex "$(cat "$server_key_file")" \
  --host $server_ip --expect-uid 4242 --data ping --lifetime 600 --quiet > "$work/server.out" 2> "$work/server.log" &
pids+=($!)
wait_until "the access server" grep -q '^ready port=' "$work/server.out"
port=$(sed -n 's/^ready port=\([0-9]*\).*/\1/p' "$work/server.out")

# --- the private system bus and the resolve1 stand-in ------------------------------
sed "s|@SOCKET@|$work/bus|" "$resolved_dir/bus.conf.in" > "$work/bus.conf"
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address > "$work/bus.address" 2> "$work/bus.log" &
pids+=($!)
wait_until "the private bus" grep -q unix: "$work/bus.address"
chmod 666 "$work/bus"
stand_in_pid=
start_resolved() {
  # In the client's namespace, as resolved runs beside the links it serves.
  ip netns exec $cli "$resolved_dir/resolve1_stand_in.py" --address "unix:path=$work/bus" --record "$work/record" --lifetime 600 "$@" \
    > "$work/resolved.log" 2>&1 &
  stand_in_pid=$!
  pids+=($stand_in_pid)
  wait_until "the resolve1 stand-in" grep -q ready "$work/resolved.log"
}
stop_resolved() {
  [ -n "$stand_in_pid" ] || return 0
  kill "$stand_in_pid"
  wait "$stand_in_pid" 2>/dev/null || true
  stand_in_pid=
}

# --- the tunnel as user A installs it: A's copy with the file capability ----------
# A's home is open to others (0755) and so is the copy's folder, as an
# activation of an earlier build left it: B can reach and execute the copy.
mkdir -p "$work/home/ext" "$work/home/run" "$work/home/state" "$work/home_b/run" "$work/home_b/state"
cp "$tunnel_exe" "$(dirname "$tunnel_exe")/Info.json" "$work/home/ext/"
chown -R $user_a:$user_a "$work/home"
chown -R $user_b:$user_b "$work/home_b"
chmod 755 "$work/home" "$work/home/ext" "$work/home/ext/tolvex-tunnel"
chmod 700 "$work/home/run" "$work/home/state" "$work/home_b/run" "$work/home_b/state"
# After the chown, which would drop it.
setcap cap_net_admin+ep "$work/home/ext/tolvex-tunnel"
exe=$work/home/ext/tolvex-tunnel
# Desktop systems give /dev/net/tun mode 0666 (the capability is what
# guards it); a container may not, so the tunnel sees such a node.
mknod "$work/tun" c 10 200
chmod 666 "$work/tun"
sock=$work/home/run/tunnel.sock
state=$work/home/state
tunnel_pid=
# $1: "bus" to give the tunnel the private bus at the system bus's path;
# $2: the uid that runs A's copy (A unless given), with its own folders.
start_tunnel() {
  local uid=${2:-$user_a} home=$work/home
  [ "$uid" = $user_a ] || home=$work/home_b
  rm -f "$home/run/tunnel.sock"
  local bind=""
  [ "$1" = bus ] && bind="mkdir -p /run/dbus && touch /run/dbus/system_bus_socket && mount --bind '$work/bus' /run/dbus/system_bus_socket &&"
  ip netns exec $cli unshare -m --propagation private sh -c "mount -t tmpfs tmpfs /run && mount --bind '$work/tun' /dev/net/tun && $bind
    exec setpriv --reuid=$uid --regid=$uid --clear-groups '$exe' \
      --profile $profile --socket '$home/run/tunnel.sock' --state-dir '$home/state'" >> "$work/tunnel.log" 2>&1 &
  tunnel_pid=$!
  pids+=($tunnel_pid)
}
launch() {
  start_tunnel "$@"
  wait_until "the tunnel's socket" test -S "$sock"
}
control() { python3 "$here/control.py" "$@"; }
routes() { ip -n $cli -4 route show table all; }
rules() { ip -n $cli -4 rule show; }
addresses() { ip -n $cli -4 -o addr show; }
links() { ip -n $cli -o link show | sed 's/^[0-9]*: //; s/ state .*//'; }
tun_devices() { ip -n $cli -o link show | awk -F': ' '{print $2}' | grep '^tvx' || true; }
ended() { ! kill -0 "$tunnel_pid" 2>/dev/null; }
no_tun_device() { [ -z "$(tun_devices)" ]; }
# Everything a start could change in the client's namespace.
tables() { echo "# routes"; routes; echo "# rules"; rules; echo "# addresses"; addresses; echo "# links"; links; }
ledgers() { ls "$state" | grep '^routes-' || true; }

# Someone else's route marked as a tunnel's, through no tunnel device (its
# metric names no link): no record lists it, so no start may take it.
ip -n $cli route add 198.18.7.0/24 via 192.0.2.1 proto 117 metric 99999
planted="198.18.7.0/24 via 192.0.2.1 dev $up proto 117 metric 99999"
has_planted() { [[ "$(ip -n $cli route show table main)" == *"$planted"* ]]; }

routes_before=$(routes)
rules_before=$(rules)
tables_before=$(tables)

# 0. B executes A's granted copy: refused before it does anything.
step "uid $user_b runs uid $user_a's granted copy"
start_resolved
: > "$work/tunnel.log"
start_tunnel bus $user_b
wait_until "the refused tunnel to exit" ended
set +e; wait "$tunnel_pid"; rc=$?; set -e
[ $rc -ne 0 ] || fail "B's run of A's copy exited 0"
grep -q "refusing to run: this copy's network privilege serves its owner (uid $user_a) alone, and it was started by uid $user_b" \
  "$work/tunnel.log" || fail "no clear refusal: $(cat "$work/tunnel.log")"
grep -q "host_not_owner uid=$user_b owner=$user_a" "$work/tunnel.log" || fail "the refusal was not logged"
echo "   exit $rc: $(head -1 "$work/tunnel.log")"
[ ! -e "$work/home_b/run/tunnel.sock" ] || fail "B's tunnel made its socket"
[ -z "$(ls "$work/home_b/state")" ] || fail "B's tunnel wrote state: $(ls "$work/home_b/state")"
[ "$(tables)" = "$tables_before" ] || fail "B's run changed the namespace:\n$(tables)"
[ ! -s "$work/record" ] || fail "resolve1 heard from B's run: $(cat "$work/record")"
echo "   the client's namespace after B's run, as before it; resolve1 got $(cat "$work/record" 2>/dev/null | wc -l) calls:"
tables | sed 's/^/     /'
stop_resolved

# 1. An ordinary user's tunnel connects, its DNS reaching resolve1 from the tunnel itself.
step "connect as uid 65534 with DNS on resolve1"
start_resolved
launch bus
report=$(control start "$sock" $server_ip "$port") || fail "the start did not connect: $report"
dev=$(tun_devices)
[ -n "$dev" ] || fail "no TUN device"
ifindex=$(ip netns exec $cli cat /sys/class/net/$dev/ifindex)
ip netns exec $cli ping -c 1 -W 10 10.8.0.1 >/dev/null || fail "no echo through the tunnel"
tunnel_uid=$(awk '/^Uid:/ {print $2}' /proc/$tunnel_pid/status)
[ "$tunnel_uid" = 65534 ] || fail "the tunnel runs as uid $tunnel_uid"
python3 - "$work/record" "$ifindex" "$tunnel_pid" <<'PY' || fail "resolve1 did not get the tunnel's DNS"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
ifindex, pid = int(sys.argv[2]), int(sys.argv[3])
want = [("SetLinkDNS", {"servers": ["10.8.0.53", "9.9.9.9"], "families": [2, 2]}),
        ("SetLinkDomains", {"domains": [[".", True]]})]
assert len(calls) == 2, calls
for c, (method, fields) in zip(calls, want):
    assert c["method"] == method and c["ifindex"] == ifindex, c
    # From the tunnel process itself, by its file capability.
    assert c["pid"] == pid and c["uid"] == 65534 and c["net_admin"] and not c["refused"], c
    for k, v in fields.items():
        assert c[k] == v, (k, c)
PY
host_route=$(ip -n $cli route show $server_ip/32 proto 117)
[[ "$host_route" == *"via 192.0.2.1 dev $up"*"metric $ifindex"* ]] || fail "host route: '$host_route'"
has_planted || fail "the start took someone else's route:\n$(routes)"
[ "$(ledgers | wc -l)" = 2 ] || fail "no record of the tunnel's routes: $(ledgers)"

# 2. kill -9 leaves the host route behind; the next start takes back exactly
# what the dead tunnel's record lists.
step "kill -9, then a new start"
dead_ledgers=$(ledgers)
dead_ifindex=$ifindex
kill -9 "$tunnel_pid"
wait_until "the killed tunnel to end" ended
wait_until "its device to go" no_tun_device
dead_host_route=$(ip -n $cli route show $server_ip/32 proto 117)
[ -n "$dead_host_route" ] || fail "kill -9 left no host route: nothing to sweep"
grep -q "\"dst\":\"$server_ip\"" "$state"/routes-*.json || fail "the record does not list the host route"
dead_record=$(cat "$state"/routes-*.json)
after_kill=$(ip -n $cli route show table main | sort)
launch bus
report=$(control start "$sock" $server_ip "$port") || fail "the start after kill -9 did not connect: $report"
dev=$(tun_devices)
ifindex=$(ip netns exec $cli cat /sys/class/net/$dev/ifindex)
host_routes=$(ip -n $cli route show $server_ip/32)
[ "$(echo "$host_routes" | wc -l)" = 1 ] || fail "stale host route left: $host_routes"
[[ "$host_routes" == *"metric $ifindex"* ]] || fail "the host route is not the new tunnel's: $host_routes"
grep -q 'stale_route_removed' "$work/tunnel.log" || fail "the sweep was not logged"
# Of what was there after the kill, only the dead tunnel's host route went.
gone=$(comm -23 <(echo "$after_kill") <(ip -n $cli route show table main | sort))
[ "$gone" = "$server_ip via 192.0.2.1 dev $up proto 117 metric $dead_ifindex " ] \
  || fail "gone after the new start: '$gone' (the dead tunnel's: '$dead_host_route')"
has_planted || fail "the start after kill -9 took someone else's route"
echo "   the dead tunnel's record: $dead_record"
echo "   gone: $gone; someone else's '$planted' stays"
for f in $dead_ledgers; do [ ! -e "$state/$f" ] || fail "the dead tunnel's record $f stayed"; done

# 3. A clean stop reverts the link and leaves the routes as they were before the first start.
step "clean stop"
: > "$work/record"
report=$(control stop "$sock") || fail "the stop did not end in disconnected: $report"
wait_until "the tunnel to exit" ended
[ "$(routes)" = "$routes_before" ] || fail "routes after the stop differ:\n$(routes)\nbefore:\n$routes_before"
[ -z "$(tun_devices)" ] || fail "the TUN device outlived the tunnel"
[ -z "$(ledgers)" ] || fail "a clean stop left its record: $(ledgers)"
python3 - "$work/record" "$ifindex" <<'PY' || fail "the stop did not revert the link"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
assert [(c["method"], c["ifindex"], c["uid"], c["refused"]) for c in calls] == \
    [("RevertLink", int(sys.argv[2]), 65534, False)], calls
PY

# 4. Table of starts that must fail, each leaving nothing behind; and resolved absent.
# name | stand-in arguments ("-" none) | bus ("bus"/"none") | setup | undo | wanted code ("ok" connects)
# | the tunnel's interface address and mask ("-" the usual)
cases=(
  "policy rule takes a tunnel prefix|accept|bus|ip -n $cli route add 10.8.0.0/24 via 192.0.2.1 table 100 && ip -n $cli rule add to 10.8.0.0/24 lookup 100|ip -n $cli rule del to 10.8.0.0/24 lookup 100; ip -n $cli route flush table 100|1013|-"
  "interface address is the uplink's gateway|accept|bus|true|true|1013|192.0.2.1 255.255.255.255"
  "interface address is another link's|accept|bus|true|true|1013|100.64.9.9 255.255.255.0"
  "interface address inside the uplink's subnet|accept|bus|true|true|1013|192.0.2.77 255.255.255.0"
  "resolved refuses the routing domain|--refuse SetLinkDomains|bus|true|true|1012|-"
  "resolved refuses the servers|--refuse SetLinkDNS|bus|true|true|1012|-"
  "resolved not on the bus|-|bus|true|true|ok|-"
  "no system bus|-|none|true|true|ok|-"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name resolved bus setup undo want interface <<< "$c"
  [ "$interface" = - ] && interface=
  step "$name"
  stop_resolved
  : > "$work/record"
  : > "$work/tunnel.log"
  case $resolved in
    -) ;;
    accept) start_resolved ;;
    *) start_resolved $resolved ;;
  esac
  eval "$setup"
  case_routes=$(routes)
  case_tables=$(tables)
  launch "$bus"
  set +e
  report=$(control start "$sock" $server_ip "$port" $interface)
  started=$?
  set -e
  if [ "$want" = ok ]; then
    [ $started -eq 0 ] || fail "$name: did not connect: $report"
    grep -q 'dns_settings_skipped' "$work/tunnel.log" \
      || fail "$name: the skipped DNS was not logged"
    ip netns exec $cli ping -c 1 -W 10 10.8.0.1 >/dev/null || fail "$name: no echo through the tunnel"
    control stop "$sock" >/dev/null || fail "$name: the stop failed"
  else
    [ $started -ne 0 ] || fail "$name: connected: $report"
    python3 -c '
import json, sys
r = json.loads(sys.argv[1]); e = r["last_error"]
assert e["domain"] == "TolvexMacKelm.Tunnel" and e["code"] == int(sys.argv[2]), e
assert any("\u4e00" <= ch <= "\u9fff" for ch in e["description"]), e
' "$report" "$want" || fail "$name: wrong error: $report"
  fi
  wait_until "the tunnel to exit" ended
  [ "$(routes)" = "$case_routes" ] || fail "$name: routes left:\n$(routes)"
  [ -z "$(tun_devices)" ] || fail "$name: TUN device left"
  if [ -n "$interface" ]; then
    # Refused before anything was applied: not even DNS was asked for.
    grep -q "address_conflict address=${interface%% *}" "$work/tunnel.log" || fail "$name: the refusal was not logged"
    [ "$(tables)" = "$case_tables" ] || fail "$name: the namespace changed:\n$(tables)\nbefore:\n$case_tables"
    [ ! -s "$work/record" ] || fail "$name: resolve1 was asked: $(cat "$work/record")"
    echo "   $(grep -o 'address_conflict.*' "$work/tunnel.log" | head -1); the report: $report"
    echo "   the namespace as before:"
    tables | sed 's/^/     /'
    echo "   resolve1 got $(cat "$work/record" 2>/dev/null | wc -l) calls"
  fi
  has_planted || fail "$name: someone else's route went"
  if [ "$want" = 1012 ]; then
    python3 - "$work/record" <<'PY' || fail "$name: the servers were not taken back"
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
refused = [c for c in calls if c["refused"]]
assert len(refused) == 1, calls
if calls[0]["method"] == "SetLinkDNS" and not calls[0]["refused"]:
    assert calls[-1]["method"] == "RevertLink", calls
PY
  fi
  eval "$undo"
  [ "$(rules)" = "$rules_before" ] && [ "$(routes)" = "$routes_before" ] || fail "$name: not as before after undo"
done

echo "PASS"
