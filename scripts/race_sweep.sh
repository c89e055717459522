#!/usr/bin/env bash
# Explores interleaving seeds the gate does not run: the race detector's programs (preset races) over a seed range
# that starts where the caller says or at a random seed it prints. Not part of the test command.
#   scripts/race_sweep.sh [--first-seed S] [--seeds N] [--whole] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/race_sweep.sh [--first-seed S] [--seeds N] [--whole] [--build DIR]"
  echo "  --first-seed S  the first interleaving seed (default: a random one, printed)"
  echo "  --seeds N       seeds per program (default 200 for the scenarios, 4 with --whole)"
  echo "  --whole         every test of both programs, not only their concurrency scenarios"
  echo "  --build DIR     the race preset's build tree (default build/races)"
  echo "Build first: cmake --preset races && cmake --build --preset races --target ethernet_tests wireless_tests"
}
refuse() { echo "race_sweep.sh: $1 (--help shows the usage)" >&2; exit 2; }
first=""
seeds=""
whole=0
build=build/races
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --first-seed|--seeds|--build) [ $# -ge 2 ] || refuse "$1 needs a value" ;;&
    --first-seed) first=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --whole) whole=1; shift ;;
    *) refuse "unknown argument '$1'" ;;
  esac
done
# Seeds 1 to a few hundred are the gate's; a random start lands far from them.
[ -n "$first" ] || first=$(( (RANDOM << 15 | RANDOM) + 1000 ))
[[ "$first" =~ ^[1-9][0-9]*$ ]] || refuse "--first-seed '$first' is not a seed (1 or more)"
if [ -z "$seeds" ]; then seeds=200; [ $whole -eq 0 ] || seeds=4; fi
[[ "$seeds" =~ ^[1-9][0-9]*$ ]] || refuse "--seeds '$seeds' is not a count (1 or more)"
for program in ethernet_tests wireless_tests; do
  [ -x "$build/tests/$program" ] || { echo "$build/tests/$program is not built: build the race preset first" >&2; exit 1; }
done

echo "race sweep: seeds $first to $((first + seeds - 1)) (again: --first-seed $first --seeds $seeds$([ $whole -eq 1 ] && echo ' --whole'))"
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 exitcode=66"
failed=0
for program in ethernet_tests wireless_tests; do
  filter="*ConcurrencyScenario*"
  if [ $whole -eq 1 ]; then
    # As the gate's whole-program entries leave them out: real time (the TAP peer), a sweep too slow per seed.
    filter="-TapPeer.*:AdapterLifecycleTest.EachAllocationOfTheOpenFailingAloneRollsBackFully"
  fi
  log=$(mktemp)
  if "$build/tests/$program" --gtest_brief=1 "--gtest_filter=$filter" --first-seed="$first" --stress-seeds="$seeds" \
       >"$log" 2>&1; then
    echo "$program: clean"
  else
    failed=1
    echo "$program: FAILED"
    grep -E "^stress: seed|WARNING: ThreadSanitizer|\[  FAILED  \]" "$log" | head -20 || true
    echo "full output: $log"
    continue
  fi
  rm -f "$log"
done
if [ $failed -ne 0 ]; then
  echo "a seed found a fault: replay it with $build/tests/PROGRAM --interleave-seed=S --gtest_filter=TEST"
  exit 1
fi
echo "race sweep clean"
