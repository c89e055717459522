#!/usr/bin/env python3
"""The README's benchmark table in one command: for each driver, path and size, warm nanoseconds per frame (driver
with device, and the device alone) and callgrind's instructions per frame split between the driver, the stand-in and
the device model, with the driver's own code held against its goal; then the goals counted by calls (the wireless
driver's spin-lock acquisitions per sent frame, its general-pool and IRP allocations per frame and per read: the
difference between a short and a longer run over the difference in batches; each run a fixed count of batches after a
fixed warm-up, so two runs give the same counts) and where the TAP peer's and the test command's
figures come from (the last whole run of scripts/test.sh writes build/test_command_time.txt).
Usage: bench/table.py [BUILD_DIR]   (default build/default; needs valgrind; a few minutes)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callgrind_split import parse, split  # noqa: E402

REPETITIONS = 6  # the first is dropped: it page-faults over fresh memory
BATCH = 8        # frames per send or receive batch, as in datapath_bench.h
# Batches of the two callgrind runs (after the benchmarks' fixed warm-up, which is not counted): a fixed count, so that
# the figures are the same on every run, whatever the machine's load; their difference counts calls.
SHORT_RUN, LONG_RUN = 50, 250
GOAL_SIZE = "1500"  # the wireless frame size the per-frame goals name
# Routines whose calls inside the batches a goal counts (the platform's C names).
CALL_GROUPS = {
    "spin-lock acquisitions": ("KeAcquireSpinLock", "KeAcquireSpinLockRaiseToDpc", "KeAcquireSpinLockAtDpcLevel",
                               "KeTryToAcquireSpinLockAtDpcLevel", "NdisAcquireSpinLock", "NdisDprAcquireSpinLock"),
    "pool allocations": ("ExAllocatePoolWithTag", "ExAllocatePool2", "NdisAllocateMemoryWithTag",
                         "NdisAllocateMemoryWithTagPriority"),
    "IRP allocations": ("IoAllocateIrp",),
}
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


def profile_batches(program, path, size, scratch, batches):
    """A callgrind profile of the driver benchmark's batches alone, a fixed count of them; returns its file."""
    batch = path.lower() + "_batch"
    profile = os.path.join(scratch, f"{os.path.basename(program)}-{path}-{size}-{batches}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                    f"--toggle-collect=*::{batch}(*", program, f"--benchmark_filter=BM_{path}Driver/{size}/",
                    f"--batches={batches}"], check=True, capture_output=True)
    return profile


def instructions(program, driver, path, size, scratch):
    """Instructions per frame by part for the driver benchmark's batches, and the profile they came from."""
    profile = profile_batches(program, path, size, scratch, SHORT_RUN)
    per_frame, _ = split(profile, f"(anonymous namespace)::{path.lower()}_batch", BATCH, driver)
    return per_frame, profile


def calls_in_batches(profile, path):
    """Batches in a profile, and the calls made inside them to each routine of CALL_GROUPS."""
    _, _, _, counts = parse(profile)
    batches = sum(n for fn, n in counts.items() if fn.startswith(f"(anonymous namespace)::{path.lower()}_batch"))
    return batches, {group: sum(counts.get(name, 0) for name in names) for group, names in CALL_GROUPS.items()}


def calls_per_batch(short_profile, long_profile, path):
    """Calls per batch from two runs of different length: the difference in calls over the difference in batches,
    so that what the first batches alone do (the adapter's start-up finishing) falls out."""
    short_batches, short_calls = calls_in_batches(short_profile, path)
    long_batches, long_calls = calls_in_batches(long_profile, path)
    if long_batches <= short_batches:
        sys.exit(f"{path}: the longer run made {long_batches} batches, the shorter {short_batches}")
    return {group: (long_calls[group] - short_calls[group]) / (long_batches - short_batches) for group in CALL_GROUPS}


def verdict(figure, goal):
    return "met" if figure <= goal else f"{figure - goal:.2f} over"


def goal_rows(build, wireless_profiles, program, scratch):
    """The goals counted by calls: spin-lock acquisitions per sent frame, general-pool allocations per frame and per
    read; then the goals measured elsewhere, with where their figures come from."""
    rows = []
    per_batch = {}
    for path in ("Send", "Receive"):
        longer = profile_batches(program, path, GOAL_SIZE, scratch, LONG_RUN)
        per_batch[path] = calls_per_batch(wireless_profiles[path], longer, path)
    locks = per_batch["Send"]["spin-lock acquisitions"] / BATCH
    rows.append(("wireless spin-lock acquisitions per sent frame", f"{locks:.2f}", f"goal 8: {verdict(locks, 8)}"))
    for label, figure in (("per sent frame", per_batch["Send"]["pool allocations"] / BATCH),
                          ("per received frame", per_batch["Receive"]["pool allocations"] / BATCH),
                          ("per read (one transfer a batch)", per_batch["Receive"]["pool allocations"])):
        rows.append((f"wireless general-pool allocations {label}", f"{figure:.2f}", f"goal 0: {verdict(figure, 0)}"))
    for label, figure in (("per sent frame", per_batch["Send"]["IRP allocations"] / BATCH),
                          ("per read", per_batch["Receive"]["IRP allocations"])):
        rows.append((f"wireless IRPs allocated {label}", f"{figure:.2f}", f"goal 0 (reused): {verdict(figure, 0)}"))
    rows.append(("TAP peer, driver over plain bridge (iperf3)", "eth_tap_peer --iperf",
                 "goal 0.5 both ways: its runs are in the README (TAP peer paragraph)"))
    record = os.path.join(os.path.dirname(os.path.normpath(build)), "test_command_time.txt")
    if os.path.exists(record):
        with open(record) as f:
            seconds, jobs, cache = (f.read().strip().split(maxsplit=2) + ["", "", ""])[:3]
        rows.append(("test command (.ci/run), last whole run", f"{seconds} s on {jobs} jobs",
                     "goal 1800 s on 2 cores from a cold cache: " +
                     ("met" if int(seconds) <= 1800 else f"{int(seconds) - 1800} s over") +
                     f" ({cache}" + ("" if jobs == "2" else "; not a two-core run") + ")"))
    else:
        rows.append(("test command (.ci/run), whole run", "not run here",
                     f"goal 1800 s on 2 cores from a cold cache: the run writes {record}"))
    return rows


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    print(f"{'driver':9s} {'path':8s} {'bytes':>5s} {'warm ns/frame':>14s} {'device alone':>13s}   "
          f"{'instructions per frame: driver':>30s} {'stand-in':>9s} {'device':>7s} {'total':>7s}   driver's own code")
    with tempfile.TemporaryDirectory() as scratch:
        wireless_profiles = {}
        for program, driver, sizes, goals in BENCHES:
            program = os.path.join(build, "bench", program)
            times = warm_times(program, scratch)
            for path in ("Send", "Receive"):
                for size in sizes:
                    parts, profile = instructions(program, driver, path, size, scratch)
                    if driver == "wireless" and size == GOAL_SIZE:
                        wireless_profiles[path] = profile
                    own = parts.get(f"driver ({driver}/)", 0.0)
                    standin = parts.get("stand-in (platform/)", 0.0)
                    device = parts.get("device model (devices/)", 0.0)
                    total = sum(parts.values())
                    goal, goal_size = goals[path]
                    against = ""
                    if size == goal_size:
                        against = f"goal {goal}: " + ("met" if own <= goal else f"{own - goal:.0f} over")
                    both = times.get(f"BM_{path}Driver/{size}", 0.0)
                    alone = times.get(f"BM_{path}Device/{size}", 0.0)
                    print(f"{driver:9s} {path:8s} {size:>5s} {both:11.0f} ns {alone:10.0f} ns   {own:30.0f} "
                          f"{standin:9.0f} {device:7.0f} {total:7.0f}   {against}")
        print()
        rows = goal_rows(build, wireless_profiles, os.path.join(build, "bench", "wlan_datapath_bench"), scratch)
        width = max(len(row[0]) for row in rows)
        for label, figure, goal in rows:
            print(f"{label:{width}s}  {figure:>22s}   {goal}")


main()
