#!/usr/bin/env python3
"""Fault sweep over the host program: every scenario with each allocation failed in turn and each device fault.

Each run is bounded and classified: a clean pass, a clean refusal (the scenario failed its own checks with a
message, nothing else went wrong), or a failure (a hang, a live loop, a violation of a platform rule, a sanitizer
report, a leak, a request never completed or completed twice, a crash). One line per failure with the command
that replays it, then "N passed, N failed".

  scripts/fault_sweep.py                          the whole sweep (build the asan preset's ndis_host_run first)
  scripts/fault_sweep.py --sample FILE            the fixed runs listed in FILE (one "SCENARIO FAULT" a line)
  scripts/fault_sweep.py --scenario wlan_load     only these scenarios
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_HOST = os.path.join(HERE, "..", "build", "asan", "tools", "ndis_host_run")

# Lines that fail a run whatever its exit status, most telling first.
FAILURE_LINES = [
    ("sanitizer", re.compile(r"ERROR: (Address|Leak|UndefinedBehavior|Thread)Sanitizer|runtime error:")),
    ("live loop", re.compile(r"^!!! .*live loop", re.M)),
    ("request", re.compile(r"^!!! .*(never completed|completed twice|still pending)", re.M)),
    ("violation", re.compile(r"^!!! violation", re.M)),
    ("leak", re.compile(r"^!!! leak", re.M)),
]
# The reasons a scenario may give for a clean refusal: its own checks, and error lines the driver wrote.
REFUSAL_REASON = re.compile(r"^!!! (check failed: |unexpected error-level line: )", re.M)
FAILURE_MARK = re.compile(r"^!!! (.*)$", re.M)


def host_lines(host, *args):
    done = subprocess.run([host, *args], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"fault_sweep: {host} {' '.join(args)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return [line for line in done.stdout.splitlines() if line.strip()]


class Sweep:
    def __init__(self, host, timeout):
        self.host = host
        self.timeout = timeout
        self.lock = threading.Lock()
        self.passed = 0
        self.refused = 0
        self.failures = []
        self.runs = 0
        self.stopping = False  # set on Ctrl-C: series end after their current run

    def command(self, scenario, fault):
        return [self.host, scenario, "--fault", fault]

    def run(self, scenario, fault):
        """Runs one scenario with one fault; returns (verdict, why, output)."""
        command = self.command(scenario, fault)
        try:
            done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=self.timeout)
        except subprocess.TimeoutExpired:
            return "failed", f"hang: no end within {self.timeout} s", ""
        output = done.stdout + done.stderr
        for kind, pattern in FAILURE_LINES:
            found = pattern.search(output)
            if found:
                line = output[found.start():].splitlines()[0] if found.start() < len(output) else ""
                return "failed", f"{kind}: {line.strip()[:200]}", output
        if done.returncode < 0 or done.returncode >= 128:
            return "failed", f"crash: ended by signal {-done.returncode if done.returncode < 0 else done.returncode - 128}", output
        if f"=== {scenario}: " not in output:
            return "failed", f"no result line (exit {done.returncode})", output
        if done.returncode == 0:
            return "passed", "", output
        if done.returncode == 1:
            reasons = FAILURE_MARK.findall(output)
            others = [r for r in reasons if not REFUSAL_REASON.match("!!! " + r)]
            if reasons and not others:
                return "refused", reasons[0], output
            return "failed", "failed without a clean reason: " + (others[0] if others else "no message")[:200], output
        return "failed", f"exit {done.returncode}: {output.strip().splitlines()[-1] if output.strip() else ''}", output

    def record(self, scenario, fault, verdict, why):
        with self.lock:
            self.runs += 1
            if self.runs % 1000 == 0:
                print(f"... {self.runs} run(s) done, {len(self.failures)} failed", file=sys.stderr, flush=True)
            if verdict == "failed":
                replay = " ".join(self.command(scenario, fault))
                self.failures.append((scenario, fault, why, replay))
                print(f"FAILED {scenario} --fault {fault}: {why}\n    replay: {replay}", flush=True)
            elif verdict == "refused":
                self.refused += 1
                self.passed += 1
            else:
                self.passed += 1

    def one(self, scenario, fault):
        verdict, why, _ = self.run(scenario, fault)
        self.record(scenario, fault, verdict, why)

    def counted(self, scenario, form, first, most):
        """A fault whose counted field N runs from `first` until the run says it did not fire (at most `most`)."""
        for n in range(first, first + most):
            if self.stopping:
                break
            fault = "device:" + form.replace("N", str(n))
            verdict, why, output = self.run(scenario, fault)
            self.record(scenario, fault, verdict, why)
            if "did not fire" in output:
                break


def allocation_count(host, scenario, timeout):
    """How many allocations the scenario makes when none fails, from the end of a run whose fault never fires."""
    done = subprocess.run([host, scenario, "--fault", "alloc:999999999"], capture_output=True, text=True,
                          errors="replace", timeout=timeout)
    found = re.search(r"the scenario made (\d+) allocation", done.stdout)
    return int(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=DEFAULT_HOST, help="the host program (default: the asan preset's)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="runs at once (default: nproc)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a run may take before it is a hang")
    parser.add_argument("--scenario", action="append", default=[], help="only this scenario (repeatable)")
    parser.add_argument("--sample", help="run only the runs in this file (\"SCENARIO FAULT\" a line, # comments)")
    parser.add_argument("--max-nth", type=int, default=48,
                        help="the highest transfer or block a device fault counts to (default 48)")
    parser.add_argument("--no-alloc", action="store_true", help="leave out the allocation faults")
    parser.add_argument("--no-device", action="store_true", help="leave out the device faults")
    args = parser.parse_args()

    host = os.path.abspath(args.host)
    if not os.access(host, os.X_OK):
        sys.exit(f"fault_sweep: no host program at {host}: build it first "
                 "(cmake --build --preset asan --target ndis_host_run tevwlan sarvnd)")
    scenarios = {}
    for line in host_lines(host, "--list"):
        name, driver = line.split()[0], line.split()[1].strip("()")
        scenarios[name] = driver
    for name in args.scenario:
        if name not in scenarios:
            sys.exit(f"fault_sweep: no scenario named '{name}'")
    chosen = args.scenario or sorted(scenarios)

    sweep = Sweep(host, args.timeout)
    tasks = []  # (callable, arguments)
    if args.sample:
        with open(args.sample) as sample:
            for line in sample:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                scenario, fault = line.split()
                if scenario not in scenarios:
                    sys.exit(f"fault_sweep: {args.sample}: no scenario named '{scenario}'")
                tasks.append((sweep.one, (scenario, fault)))
    else:
        device_faults = {}  # driver -> [(form, first N or None)]
        for line in host_lines(host, "--list-device-faults"):
            driver, form = line.split()[:2]
            first = re.search(r"N(?:=(\d+))?$", form)
            device_faults.setdefault(driver, []).append(
                (form[:first.start()] + "N", int(first.group(1) or 1)) if first else (form, None))
        for scenario in chosen:
            if not args.no_alloc:
                count = allocation_count(host, scenario, args.timeout)
                if count is None:
                    sweep.record(scenario, "alloc:999999999", "failed", "the run did not say how many allocations")
                    continue
                tasks += [(sweep.one, (scenario, f"alloc:{n}")) for n in range(1, count + 1)]
            if not args.no_device:
                for form, first in device_faults.get(scenarios[scenario], []):
                    if first is None:
                        tasks.append((sweep.one, (scenario, "device:" + form)))
                    else:
                        tasks.append((sweep.counted, (scenario, form, first, args.max_nth)))
    # Series first, so the pool does not end on one long tail; then the allocations every 8th first, so that a
    # sweep cut short has still covered each scenario evenly.
    tasks.sort(key=lambda task: (task[0] != sweep.counted,
                                 int(task[1][1][6:]) % 8 if task[1][1].startswith("alloc:") else 0))
    print(f"fault sweep: {len(tasks)} run(s) or run series over {len(chosen) if not args.sample else 'the sample'} "
          f"scenario(s), {args.jobs} at once", flush=True)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs))
    try:
        for future in [pool.submit(function, *arguments) for function, arguments in tasks]:
            future.result()
    except KeyboardInterrupt:
        sweep.stopping = True
        pool.shutdown(wait=False, cancel_futures=True)
        print("fault sweep: interrupted; the counts below cover the runs that ended", flush=True)
    print(f"{sweep.passed} passed, {len(sweep.failures)} failed ({sweep.refused} of the passes clean refusals)",
          flush=True)
    return 1 if sweep.failures else 0


if __name__ == "__main__":
    sys.exit(main())
