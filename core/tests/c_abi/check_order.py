# Reads a reply and checks that every object lists its keys in ascending byte order.
import json
import sys


def pairs(items):
    keys = [k.encode("utf-8") for k, _ in items]
    if keys != sorted(keys):
        raise SystemExit("keys out of order: %r" % [k for k, _ in items])
    return dict(items)


raw = open(sys.argv[1], "rb").read()
doc = json.loads(raw.decode("utf-8"), object_pairs_hook=pairs)
assert doc["ok"] is True, doc
data = doc["data"]
for key in ("session", "membership", "privacy_agreed", "agreed", "vpn", "selected_line", "lines", "prices"):
    assert key in data, key
assert data["prices"]["vip"], "no vip plans"
print("ok")
