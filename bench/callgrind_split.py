#!/usr/bin/env python3
"""Splits a callgrind profile's instructions between the driver, the stand-in, the device model and the benchmark;
library code (libc, libstdc++, out-of-line template code) is charged to the project code that called it."""
import re
import sys
from collections import defaultdict

# The driver's directory is the first bucket; --driver wireless charges wireless/ instead of ethernet/.
DRIVER = sys.argv[sys.argv.index("--driver") + 1] if "--driver" in sys.argv else "ethernet"
BUCKETS = [(f"/{DRIVER}/", f"driver ({DRIVER}/)"), ("/platform/", "stand-in (platform/)"),
           ("/devices/", "device model (devices/)"), ("/bench/", "benchmark (bench/)")]


def bucket_of(path, fn=""):
    for key, name in BUCKETS:
        if key in path:
            return name
    # Functions whose source is unknown to the profile are placed by their namespace.
    for prefix, name in (("host::", BUCKETS[1][1]), ("devices::", BUCKETS[2][1])):
        if fn.startswith(prefix):
            return name
    return None


def parse(path):
    names = {"fl": {}, "fn": {}, "cfn": {}, "cfl": {}, "fi": {}, "fe": {}, "ob": {}, "cob": {}}
    fn_ids = {}
    self_cost = defaultdict(int)
    defined = {}
    edges = defaultdict(int)  # (caller, callee) -> inclusive cost
    counts = defaultdict(int)  # callee -> number of calls
    cur_fn = cur_fl = None
    cfn = cfl = None
    pending_call = False

    def resolve(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        table = names["fl" if kind in ("fl", "fi", "fe", "cfl", "cfi") else ("fn" if kind in ("fn", "cfn") else "ob")]
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), text)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_call:
                    edges[(cur_fn, cfn)] += cost
                    pending_call = False
                else:
                    self_cost[cur_fn] += cost
                continue
            key, _, rest = line.partition("=")
            if key == "fl":
                cur_fl = resolve("fl", rest)
            elif key in ("fi", "fe"):
                resolve("fl", rest)
            elif key == "fn":
                cur_fn = resolve("fn", rest)
                if cur_fn not in defined:
                    defined[cur_fn] = cur_fl
            elif key in ("cfl", "cfi"):
                cfl = resolve("fl", rest)
            elif key == "cfn":
                cfn = resolve("fn", rest)
            elif key == "calls":
                pending_call = True
                counts[cfn] += int(rest.split()[0])
            elif key in ("ob", "cob"):
                resolve("ob", rest)
    return self_cost, defined, edges, counts


def split(path, counted, per_call, driver):
    """Instructions per frame by part (a dict) from a profile; frames are calls to functions starting with `counted`
    times `per_call`."""
    global DRIVER, BUCKETS
    DRIVER = driver
    BUCKETS[0] = (f"/{DRIVER}/", f"driver ({DRIVER}/)")
    self_cost, fn_file, edges, counts = parse(path)
    frames = float(sum(n for fn, n in counts.items() if fn.startswith(counted)) * per_call) or 1.0
    if counted == "\0":
        frames = 1.0
    callers = defaultdict(list)
    for (a, b), c in edges.items():
        if a != b:
            callers[b].append((a, c))
    totals = defaultdict(float)
    for fn, cost in self_cost.items():
        for k, v in share_of(fn, fn_file, callers).items():
            totals[k] += cost * v
    return {k: v / frames for k, v in totals.items()}, frames


def share_of(fn, fn_file, callers, depth=0):
    """Where fn's own cost goes: its bucket, or its callers' in proportion to what each call cost."""
    b = bucket_of(fn_file.get(fn) or "", fn)
    if b is not None:
        return {b: 1.0}
    if depth > 12 or not callers[fn]:
        return {"unattributed": 1.0}
    total = sum(c for _, c in callers[fn])
    out = defaultdict(float)
    for caller, c in callers[fn]:
        if total == 0:
            continue
        for k, v in share_of(caller, fn_file, callers, depth + 1).items():
            out[k] += v * c / total
    return out or {"unattributed": 1.0}


def main():
    # Frames: calls to the named function times the frames each call carries.
    per_call = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 1
    counted = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("-") else None
    per_frame, frames = split(sys.argv[1], counted or "\0", per_call, DRIVER)
    if counted is None:
        frames = 1.0
        per_frame = {k: v * 1.0 for k, v in per_frame.items()}
    print(f"{frames:.0f} frames")
    grand = sum(per_frame.values())
    print(f"{'part':28s} {'instructions/frame':>20s} {'share':>7s}")
    for k, v in sorted(per_frame.items(), key=lambda kv: -kv[1]):
        print(f"{k:28s} {v:20.0f} {100 * v / grand:6.1f}%")
    print(f"{'total':28s} {grand:20.0f}")
    if "--ns" in sys.argv:
        text = sys.argv[sys.argv.index("--ns") + 1]
        ns = float(text[:-2]) * (1000 if text.endswith("us") else 1) if text[-2:] in ("us", "ns") else float(text)
        driver = per_frame.get(BUCKETS[0][1], 0.0)
        print(f"driver's own code: {driver / grand * ns:.0f} ns per frame ({100 * driver / grand:.1f}% of {ns:.0f} ns)")
    if "-v" in sys.argv:
        self_cost, fn_file, _, _ = parse(sys.argv[1])
        for fn, cost in sorted(self_cost.items(), key=lambda kv: -kv[1])[:40]:
            print(f"{cost / frames:10.0f} {fn[:110]}  [{(fn_file.get(fn) or '')[-40:]}]")


if __name__ == "__main__":
    main()
