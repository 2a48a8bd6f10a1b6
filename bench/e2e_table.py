#!/usr/bin/env python3
"""The README's table from the JSON of several e2e_throughput.py runs.

    python3 bench/e2e_table.py run1.json run2.json run3.json

One row per run: ours / wireguard-go's for every figure, the load average,
the tunnel's CPU per data packet against the plane's clean path, and the
busiest thread of each process in the TCP phases; then the spread (lowest
to highest over the runs) of each ratio.
"""

import json
import sys


def fmt(v, digits=0):
    return "n/a" if v is None else "%.*f" % (digits, v)


def pair(a, b, digits=0, higher_better=True):
    if a is None or b is None or b == 0:
        return "%s / %s" % (fmt(a, digits), fmt(b, digits)), None
    return "%s / %s (%.2fx)" % (fmt(a, digits), fmt(b, digits), a / b), a / b


def main(paths):
    rows, ratios = [], {}
    head = ["Run", "Load average", "TCP up, Mbit/s", "TCP down, Mbit/s", "UDP up, packets/s", "UDP down, packets/s",
            "idle ping p50 / p99 / max, ms", "ping under load, ms", "CPU per data packet, us",
            "tunnel / plane clean path", "busiest thread, TCP up; TCP down (ours; stand-in; wireguard-go's)"]
    for n, path in enumerate(paths, 1):
        with open(path) as f:
            doc = json.load(f)
        subjects = doc["subjects"]
        ours = next(v for k, v in subjects.items() if k.startswith("tvx-"))
        wg = subjects["wg-go"]
        cells = [str(n), "%.1f-%.1f" % (min(doc["load_before"][0], doc["load_after"][0]),
                                        max(doc["load_before"][0], doc["load_after"][0]))]
        for key, digits in (("tcp_up", 0), ("tcp_down", 0), ("udp_up", 0), ("udp_down", 0)):
            text, r = pair(ours.get(key), wg.get(key), digits)
            cells.append(text)
            ratios.setdefault(key, []).append(r)
        oi, wi = ours["idle"], wg["idle"]
        cells.append("%s / %s / %s; %s / %s / %s" % (fmt(oi["p50"], 2), fmt(oi["p99"], 2), fmt(oi["max"], 2),
                                                    fmt(wi["p50"], 2), fmt(wi["p99"], 2), fmt(wi["max"], 2)))
        ratios.setdefault("idle_p99_margin_ms", []).append(oi["p99"] - wi["p99"])
        text, r = pair(ours.get("ping_load_ms"), wg.get("ping_load_ms"), 2)
        cells.append(text)
        text, r = pair(ours["us_per_data_packet"], wg["us_per_data_packet"], 2)
        cells.append(text)
        ratios.setdefault("cpu", []).append(r)
        cells.append("%s / %s = %.2fx" % (fmt(ours["us_per_data_packet"], 2), fmt(ours.get("plane_clean_us"), 2),
                                          ours.get("ratio_to_plane_clean") or 0))
        ratios.setdefault("plane", []).append(ours.get("ratio_to_plane_clean"))
        cells.append("; ".join("%s; %s; %s" % (ours["busiest"][p], ours["stand_in_busiest"][p], wg["busiest"][p])
                               for p in ("tcp_up", "tcp_down") if p in ours["busiest"]))
        rows.append(cells)
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    for key, vals in ratios.items():
        vals = [v for v in vals if v is not None]
        if vals:
            print("%s: %.2f-%.2f over %d runs" % (key, min(vals), max(vals), len(vals)))


if __name__ == "__main__":
    main(sys.argv[1:])
