#!/usr/bin/env python3
"""The README's benchmark table in one command: for each driver, path and size, warm nanoseconds per frame (driver
with device, and the device alone) and callgrind's instructions per frame split between the driver, the stand-in and
the device model, with the driver's own code held against its goal.
Usage: bench/table.py [BUILD_DIR]   (default build/default; needs valgrind; a few minutes)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callgrind_split import split  # noqa: E402

REPETITIONS = 6  # the first is dropped: it page-faults over fresh memory
BATCH = 8        # frames per send or receive batch, as in datapath_bench.h
# (program, driver directory, sizes, {path: most instructions of the driver's own code per frame at the large size})
BENCHES = [
    ("eth_datapath_bench", "ethernet", ("64", "1514"), {"Send": (800, "64"), "Receive": (400, "64")}),
    ("wlan_datapath_bench", "wireless", ("64", "1500"), {"Send": (2500, "1500"), "Receive": (1500, "1500")}),
]


def warm_times(program, scratch):
    """Median nanoseconds per frame of each benchmark over its repetitions, the first left out."""
    results = os.path.join(scratch, os.path.basename(program) + ".json")
    subprocess.run([program, "--benchmark_repetitions=%d" % REPETITIONS, f"--benchmark_out={results}",
                    "--benchmark_out_format=json", "--benchmark_min_time=0.2", "--benchmark_filter=(Driver|Device)/"],
                   check=True, capture_output=True)
    with open(results) as f:
        out = f.read()
    runs = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("repetition_index", 0) == 0:
            continue
        runs.setdefault(run["run_name"], []).append(run["ns_per_frame"] * 1e9)
    return {name: statistics.median(values) for name, values in runs.items()}


def instructions(program, driver, path, size, scratch):
    """Instructions per frame by part for the driver benchmark's batches."""
    batch = path.lower() + "_batch"
    profile = os.path.join(scratch, f"{os.path.basename(program)}-{path}-{size}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                    f"--toggle-collect=*::{batch}(*", program, f"--benchmark_filter=BM_{path}Driver/{size}$",
                    "--benchmark_min_time=0.1"], check=True, capture_output=True)
    per_frame, _ = split(profile, f"(anonymous namespace)::{batch}", BATCH, driver)
    return per_frame


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    print(f"{'driver':9s} {'path':8s} {'bytes':>5s} {'warm ns/frame':>14s} {'device alone':>13s}   "
          f"{'instructions per frame: driver':>30s} {'stand-in':>9s} {'device':>7s} {'total':>7s}   driver's own code")
    with tempfile.TemporaryDirectory() as scratch:
        for program, driver, sizes, goals in BENCHES:
            program = os.path.join(build, "bench", program)
            times = warm_times(program, scratch)
            for path in ("Send", "Receive"):
                for size in sizes:
                    parts = instructions(program, driver, path, size, scratch)
                    own = parts.get(f"driver ({driver}/)", 0.0)
                    standin = parts.get("stand-in (platform/)", 0.0)
                    device = parts.get("device model (devices/)", 0.0)
                    total = sum(parts.values())
                    goal, goal_size = goals[path]
                    verdict = ""
                    if size == goal_size:
                        verdict = f"goal {goal}: " + ("met" if own <= goal else f"{own - goal:.0f} over")
                    both = times.get(f"BM_{path}Driver/{size}", 0.0)
                    alone = times.get(f"BM_{path}Device/{size}", 0.0)
                    print(f"{driver:9s} {path:8s} {size:>5s} {both:11.0f} ns {alone:10.0f} ns   {own:30.0f} "
                          f"{standin:9.0f} {device:7.0f} {total:7.0f}   {verdict}")


main()
