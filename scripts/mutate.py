#!/usr/bin/env python3
"""Plants small faults in the sources one at a time, rebuilds the test program that covers them, runs it, and
lists the faults no test caught (the survivors).

Faults: a comparison flipped (< to >=, == to !=), a bound off by one (< to <=), a check dropped (an if's condition
made false), a release dropped (a call that frees, releases, closes or cancels removed), a constant changed (N to
N + 1). The work happens in a copy of the tree (--work), so the checkout is never touched.

    scripts/mutate.py --list-areas
    scripts/mutate.py --area eth-halt
    scripts/mutate.py --area eth-chip --sample 80 --seed 7
    scripts/mutate.py --program ethernet_tests --filter 'ChipPhy*' ethernet/chip/phy.cpp:40-120
    scripts/mutate.py --area eth-chip --filter '*' --retry earlier-run.log   # its survivors against every test
    scripts/mutate.py --replay scripts/mutants_kept.txt --in-place build/default   # kept faults still caught

A developer's tool, not a CI gate: a full area takes a rebuild of one file and a test run per fault.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def area(program, test_filter, *files):
    return {"program": program, "filter": test_filter, "files": list(files)}


def sources(folder, selector=""):
    return sorted(str(p.relative_to(ROOT)) + selector for p in (ROOT / folder).glob("*.cpp"))


# Named areas: the files (with an optional line selector) and the test program (and filter) that covers them.
# A selector is "A-B" (lines), "fn:NAME" (the body of a function definition) or "grep:REGEX" (matching lines and
# the line before each).
AREAS = {
    "eth-chip": area("ethernet_tests", "Chip*:*Chip*", *sources("ethernet/chip")),
    "eth-halt": area("ethernet_tests", "*", "ethernet/miniport/adapter.cpp:fn:miniport_halt",
                     "ethernet/miniport/adapter.cpp:fn:adapter_quiesce"),
    "stand-in-checks": area("platform_tests", "*", "platform/src/checks.h", *sources("platform/src", r":grep:violation\(")),
    "wlan-reorder": area("wireless_tests", "ReorderTest.*:*Reorder*", "wireless/core/wlan_11n_rxreorder.cpp"),
    "eth-vm-queues": area("ethernet_tests", "VmQueue*:*VmQueue*", "ethernet/miniport/vm_queues.cpp"),
    "eth-rings": area("ethernet_tests", "*", "ethernet/miniport/send.cpp", "ethernet/miniport/receive.cpp"),
    "eth-link": area("ethernet_tests", "*", "ethernet/miniport/link_timers.cpp", "ethernet/miniport/link_work.cpp",
                     "ethernet/chip/link.cpp"),
    "eth-oids": area("ethernet_tests", "*", "ethernet/miniport/oid.cpp", "ethernet/miniport/oid_set.cpp",
                     "ethernet/miniport/private_oid.cpp"),
    "eth-power": area("ethernet_tests", "*", "ethernet/miniport/power.cpp", "ethernet/miniport/power_down.cpp",
                      "ethernet/chip/device_power.cpp"),
    "wlan-tx": area("wireless_tests", "*", "wireless/frame/pavo_tx.cpp", "wireless/core/wlan_sta_tx.cpp",
                    "wireless/core/wlan_wmm.cpp"),
    "wlan-rx": area("wireless_tests", "*", "wireless/frame/pavo_rx.cpp", "wireless/core/wlan_sta_rx.cpp",
                    "wireless/core/wlan_uap_txrx.cpp"),
    "wlan-scan": area("wireless_tests", "*", "wireless/core/wlan_scan.cpp", "wireless/core/wlan_scan_parse.cpp",
                      "wireless/core/wlan_scan_table.cpp"),
    "wlan-oid-completions": area("wireless_tests", "*", "wireless/control/pavo_oid_complete.cpp"),
    "wlan-keywords": area("wireless_tests", "*Registry*:*Keyword*:*Adapter*",
                          "wireless/frame/pavo_adapter.cpp:grep:^\\s*PAVO_REG_ROW\\("),
}

RELEASE_CALL = re.compile(
    r"^\s*(?:[\w:]+(?:->|\.))*\w*(?:[Ff]ree|[Rr]elease|[Cc]lose|[Cc]ancel|[Uu]nmap|[Dd]eregister|[Uu]nregister|"
    r"[Dd]ereference)\w*\(.*\);\s*$")
COMPARISON = re.compile(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)")
LITERAL = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)([uUlL]*)(?![\w.])")
SKIP_LINE = re.compile(r"^\s*(#|//|static_assert|\*|/\*)")


@dataclass
class Mutant:
    path: str
    line: int  # 1-based
    kind: str
    before: str
    after: str


def masked(line):
    """The line with string and character literals and the trailing comment blanked, same length."""
    out = list(line)
    i, quote = 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out[i] = " "
                if i + 1 < len(line):
                    out[i + 1] = " "
                i += 2
                continue
            if c == quote:
                quote = None
            else:
                out[i] = " "
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return "".join(out[:i]) + " " * (len(line) - i)
        i += 1
    return "".join(out)


def condition_span(code, start):
    """The span of the parenthesised condition opening at start, or None when it does not close on the line."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return start + 1, i
    return None


def mutants_of_line(path, number, line):
    if SKIP_LINE.match(line) or not line.strip():
        return []
    code = masked(line)
    found = []

    def add(kind, start, end, text):
        found.append(Mutant(path, number, kind, line, line[:start] + text + line[end:]))

    swaps = {"<": [("off by one", "<="), ("flipped", ">=")], "<=": [("off by one", "<"), ("flipped", ">")],
             ">": [("off by one", ">="), ("flipped", "<=")], ">=": [("off by one", ">"), ("flipped", "<")],
             "==": [("flipped", "!=")], "!=": [("flipped", "==")]}
    for m in COMPARISON.finditer(code):
        for kind, text in swaps[m.group(1)]:
            add(f"comparison {kind}", m.start(1), m.end(1), text)
    for m in re.finditer(r"\bif \(", code):
        span = condition_span(code, m.end() - 1)
        if span and code[span[0]:span[1]].strip() not in ("false", "true"):
            add("check dropped", span[0], span[1], "false")
    if RELEASE_CALL.match(code):
        add("release dropped", 0, len(line.rstrip("\n")), "")
    for m in LITERAL.finditer(code):
        text, suffix = m.group(1), m.group(2)
        value = int(text, 0) + 1
        new = (f"0x{value:x}" if text.lower().startswith("0x") else str(value)) + suffix
        add("constant changed", m.start(), m.end(), new)
    return found


def selected_lines(lines, selector):
    if not selector:
        return range(1, len(lines) + 1)
    if selector.startswith("grep:"):
        pattern = re.compile(selector[5:])
        chosen = set()
        for i, line in enumerate(lines, 1):
            if pattern.search(line):
                chosen.update({i - 1, i} if i > 1 and re.search(r"\bif \(", lines[i - 2]) else {i})
        return sorted(chosen)
    if selector.startswith("fn:"):
        name = selector[3:]
        for i, line in enumerate(lines):
            if re.match(rf"^[\w:<>*& ]*\b{re.escape(name)}\(.*\)\s*{{\s*$", line):
                depth = 0
                for j in range(i, len(lines)):
                    depth += masked(lines[j]).count("{") - masked(lines[j]).count("}")
                    if depth == 0:
                        return range(i + 2, j + 1)
        sys.exit(f"no function {name}")
    first, _, last = selector.partition("-")
    return range(int(first), int(last or first) + 1)


def collect(specs):
    mutants = []
    for target in specs:
        path, _, selector = target.partition(":")
        lines = (ROOT / path).read_text().splitlines(keepends=True)
        for number in selected_lines(lines, selector):
            mutants.extend(mutants_of_line(path, number, lines[number - 1]))
    return mutants


def run(command, cwd, timeout):
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, "timed out"


def prepare_copy(work):
    """A copy of the tree under work/src, configured in work/build."""
    source, build = work / "src", work / "build"
    print(f"copying the tree to {source}")
    shutil.copytree(ROOT, source, dirs_exist_ok=True, ignore=shutil.ignore_patterns("build", ".git"))
    launcher = []
    if shutil.which("ccache"):
        # Paths relative to the copy, as the test command keys them: the copy reuses the checkout's cache.
        os.environ.update(CCACHE_BASEDIR=str(source), CCACHE_NOHASHDIR="1",
                          CCACHE_SLOPPINESS="include_file_mtime,include_file_ctime,time_macros")
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DBUILD_BENCHMARKS=OFF", *launcher], check=True, stdout=subprocess.DEVNULL)

    return source, build


def read_kept(path):
    """The kept faults of a replay file: blocks of "program:", "filter:", "file:", "- BEFORE" and "+ AFTER" lines
    (an empty "+" removes the line), separated by blank lines; "#" lines are notes. An optional "after:" line
    names a line of the file that comes before the fault, where its own line is not unique."""
    kept, block = [], {}
    for raw in Path(path).read_text().splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if block:
                missing = {"program", "filter", "file", "-", "+"} - block.keys()
                if missing:
                    sys.exit(f"{path}: a block lacks {', '.join(sorted(missing))}: {block}")
                kept.append(block)
            block = {}
            continue
        key, _, value = raw.partition(":") if raw[0] not in "+-" else (raw[0], "", raw[1:])
        block[key.strip()] = value.strip()
    return kept


def replay(path, source, build, jobs):
    """Plants each kept fault in turn and runs its killing tests: a fault they no longer catch fails the replay."""
    failed = 0
    kept = read_kept(path)
    programs = sorted({k["program"] for k in kept})
    try:
        for n, k in enumerate(kept, 1):
            target = source / k["file"]
            original = target.read_text()
            lines = original.splitlines(keepends=True)
            start = 0
            if "after" in k:
                anchors = [i for i, line in enumerate(lines) if line.strip() == k["after"]]
                start = anchors[0] + 1 if len(anchors) == 1 else len(lines)
            at = [i for i, line in enumerate(lines[start:], start) if line.strip() == k["-"]][:1 if "after" in k else None]
            if len(at) != 1:
                print(f"[{n}/{len(kept)}] stale     {k['file']}: {len(at)} lines read '{k['-']}'")
                failed += 1
                continue
            line = lines[at[0]]
            lines[at[0]] = (line[:len(line) - len(line.lstrip())] + k["+"] + "\n") if k["+"] else ""
            build_command = ["cmake", "--build", str(build), "-j", str(jobs), "--target", k["program"]]
            test_command = [str(build / "tests" / k["program"]), f"--gtest_filter={k['filter']}", "--gtest_brief=1"]
            try:
                target.write_text("".join(lines))
                code, out = run(build_command, source, 1800)
                outcome = "not built" if code != 0 else ("killed" if run(test_command, build, 600)[0] != 0
                                                         else "survived")
            finally:
                target.write_text(original)
            if outcome != "killed":
                failed += 1
            print(f"[{n}/{len(kept)}] {outcome:9} {k['file']}:{at[0] + 1} {k['+'] or '(line removed)'}", flush=True)
    finally:
        for program in programs:  # leave the tree built unchanged
            run(["cmake", "--build", str(build), "-j", str(jobs), "--target", program], source, 3600)
    print(f"{len(kept) - failed} of {len(kept)} kept faults caught by their tests")
    return 1 if failed else 0


def main():
    # A stop restores the file under test (the finally below) rather than leaving a fault planted.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("specs", nargs="*", help="FILE[:SELECTOR] to mutate (with --program)")
    parser.add_argument("--area", action="append", default=[], help="a named area (repeatable)")
    parser.add_argument("--list-areas", action="store_true")
    parser.add_argument("--program", help="the test program that covers the files")
    parser.add_argument("--filter", help="GoogleTest filter for the program (default: the area's, else every test)")
    parser.add_argument("--sample", type=int, help="try this many faults, chosen at random")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--kinds", help="only faults whose kind contains one of these words (comma-separated)")
    parser.add_argument("--retry", metavar="LOG",
                        help="try again only the faults an earlier run's output (LOG) lists as survived")
    parser.add_argument("--replay", metavar="KEPT",
                        help="plant each fault of a kept list (see read_kept) and fail unless its tests catch it")
    parser.add_argument("--work", default=os.environ.get("MUTATE_WORK", "/tmp/mutate-" + ROOT.name))
    parser.add_argument("--in-place", metavar="BUILD_DIR",
                        help="mutate the checkout itself and build in this configured tree (each file is restored "
                             "after its run; edit nothing meanwhile)")
    parser.add_argument("--jobs", type=int, default=min(3, os.cpu_count() or 1), help="build jobs")
    args = parser.parse_args()

    if args.list_areas:
        for name, area in AREAS.items():
            print(f"{name}: {area['program']} --filter '{area['filter']}', {len(collect(area['files']))} faults")
        return 0
    if args.replay:
        if not args.in_place:
            parser.error("--replay needs --in-place BUILD_DIR (a configured, built tree)")
        return replay(args.replay, ROOT, Path(args.in_place).resolve(), args.jobs)
    plans = [(AREAS[a]["program"], args.filter or AREAS[a]["filter"], AREAS[a]["files"]) for a in args.area]
    if args.specs:
        if not args.program:
            parser.error("--program is needed with files")
        plans.append((args.program, args.filter or "*", args.specs))
    if not plans:
        parser.error("name an --area or files")

    retried = set()
    if args.retry:
        # "[3/60] survived  path:line kind: after" lines of an earlier run.
        pattern = re.compile(r"^\[\d+/\d+\] survived\s+([^:\s]+):(\d+) ([^:]+): (.*)$")
        for line in Path(args.retry).read_text().splitlines():
            if m := pattern.match(line):
                after = "" if m.group(4) == "(line removed)" else m.group(4).strip()
                retried.add((m.group(1), int(m.group(2)), m.group(3), after))
    if args.in_place:
        source, build = ROOT, Path(args.in_place).resolve()
    else:
        source, build = prepare_copy(Path(args.work))
    survivors, totals = [], {"killed": 0, "survived": 0, "not built": 0}
    for program, test_filter, specs in plans:
        mutants = collect(specs)
        if args.kinds:
            words = args.kinds.split(",")
            mutants = [m for m in mutants if any(w in m.kind for w in words)]
        if args.retry:
            mutants = [m for m in mutants if (m.path, m.line, m.kind, m.after.strip()) in retried]
        if args.sample and args.sample < len(mutants):
            mutants = sorted(random.Random(args.seed).sample(mutants, args.sample), key=lambda m: (m.path, m.line))
        binary = build / "tests" / program
        build_command = ["cmake", "--build", str(build), "-j", str(args.jobs), "--target", program]
        test_command = [str(binary), f"--gtest_filter={test_filter}", "--gtest_fail_fast", "--gtest_brief=1"]
        code, out = run(build_command, source, 3600)
        if code != 0:
            sys.exit(f"{program} does not build unchanged:\n{out}")
        started = time.monotonic()
        code, out = run(test_command, build, 3600)
        if code != 0:
            sys.exit(f"{program} fails unchanged:\n{out[-3000:]}")
        limit = 3 * (time.monotonic() - started) + 30
        print(f"{program}: {len(mutants)} faults; an unchanged run takes {limit / 3 - 10:.1f} s")
        for n, m in enumerate(mutants, 1):
            target = source / m.path
            original = target.read_text()
            lines = original.splitlines(keepends=True)
            lines[m.line - 1] = m.after.rstrip("\n") + "\n"
            try:
                target.write_text("".join(lines))
                code, _ = run(build_command, source, 1800)
                if code != 0:
                    outcome = "not built"
                else:
                    code, _ = run(test_command, build, limit)
                    outcome = "survived" if code == 0 else "killed"
            finally:
                target.write_text(original)
            totals[outcome] += 1
            print(f"[{n}/{len(mutants)}] {outcome:9} {m.path}:{m.line} {m.kind}: {m.after.strip() or '(line removed)'}",
                  flush=True)
            if outcome == "survived":
                survivors.append(m)
        run(build_command, source, 3600)  # leave the copy built unchanged

    print(f"\n{totals['killed']} killed, {totals['survived']} survived, {totals['not built']} not built")
    if survivors:
        print("Survivors (no test failed):")
        for m in survivors:
            print(f"  {m.path}:{m.line} {m.kind}\n    - {m.before.strip()}\n    + {m.after.strip() or '(line removed)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
