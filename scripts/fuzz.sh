#!/usr/bin/env bash
# Runs the fuzz targets (built by `cmake --build --preset fuzz --target fuzz_targets`) on a copy of each one's seed
# corpus plus the inputs that once found a fault: either a fixed count of inputs from a fixed seed (--runs, what the
# test command does: the same inputs every time) or for a time (--seconds, exploration, from a seed it prints). A
# crash, a leak or a stand-in report fails.
#   scripts/fuzz.sh [--runs N [--seed S] | --seconds N] [--jobs N] [--keep DIR] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/fuzz.sh [--runs N [--seed S] | --seconds N] [--jobs N] [--keep DIR] [TARGET...]"
  echo "  TARGET: a file fuzz/TARGET.cpp (e.g. wlan_usb_rx); default: every target built in build/fuzz/fuzz"
  echo "  --runs N     after the corpus and the regressions, N inputs per target from the seed (0: replay only)"
  echo "  --seed S     libFuzzer's seed with --runs (default 1)"
  echo "  --seconds N  fuzzing time per target instead, from a random seed that is printed (default 20)"
  echo "  --jobs N     targets run at once (default 1)"
  echo "  --keep DIR   keep each target's corpus in DIR/TARGET"
  echo "Build the targets first: cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_targets"
}
# Input errors: a message and exit code 2, before anything runs.
refuse() { echo "fuzz.sh: $1 (--help shows the usage)" >&2; exit 2; }
seconds=""
runs=""
seed=""
jobs=1
keep=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --seconds|--runs|--seed|--jobs|--keep) [ $# -ge 2 ] || refuse "$1 needs a value" ;;&
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -*) refuse "unknown option '$1'" ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ -z "$runs" ] || [ -z "$seconds" ] || refuse "--runs and --seconds exclude each other"
[ -n "$runs" ] || [ -z "$seed" ] || refuse "--seed goes with --runs (a timed run prints its own)"
[ -n "$runs" ] || [ -n "$seconds" ] || seconds=20
[ -z "$seconds" ] || [[ "$seconds" =~ ^[0-9]+$ ]] || refuse "--seconds '$seconds' is not a number of seconds"
[ -z "$runs" ] || [[ "$runs" =~ ^[0-9]+$ ]] || refuse "--runs '$runs' is not a count of inputs"
[ -n "$seed" ] || seed=1
[[ "$seed" =~ ^[1-9][0-9]*$ ]] || refuse "--seed '$seed' is not a seed (1 or more)"
if [ -n "$seconds" ] && [ "$seconds" -gt 0 ]; then
  # A timed run explores: each run a new seed, printed so that a finding can be replayed.
  seed=$(( (RANDOM << 15 | RANDOM) + 1 ))
  echo "fuzz: ${seconds} s per target from seed ${seed}"
fi
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || refuse "--jobs '$jobs' is not a count (1 or more)"
for name in ${targets[@]+"${targets[@]}"}; do
  [[ "$name" =~ ^(wlan|eth)_ ]] && [ -f "fuzz/$name.cpp" ] || refuse "no fuzz target named '$name' (the targets are the files fuzz/wlan_*.cpp and fuzz/eth_*.cpp)"
done
bin=build/fuzz/fuzz
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$bin"/fuzz_*; do [ -x "$program" ] && targets+=("$(basename "$program" | sed 's/^fuzz_//')"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $bin: build the fuzz preset first" >&2; exit 1; }
for name in "${targets[@]}"; do
  [ -x "$bin/fuzz_$name" ] || { echo "fuzz target $name is not built: build the fuzz preset first" >&2; exit 1; }
done

# A counted run is the same run every time only at fixed addresses too: the comparison hooks put pointer values in
# the fuzzer's dictionary.
fixed=()
if [ -n "$runs" ] && setarch "$(uname -m)" -R true 2>/dev/null; then fixed=(setarch "$(uname -m)" -R); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: new inputs go to a scratch corpus (or --keep DIR/TARGET); findings land in $work/TARGET/.
run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  cp -r "fuzz/corpus/$name/." "$dir/corpus/" 2>/dev/null || true
  local corpus="$dir/corpus"
  if [ -n "$keep" ]; then corpus="$keep/$name"; mkdir -p "$corpus"; cp -rn "$dir/corpus/." "$corpus/"; fi
  local limit=(-seed="$seed")
  # -reload=0: libFuzzer otherwise rereads the corpus folder by the clock, which alone makes two runs differ.
  if [ -n "$runs" ]; then limit+=(-runs="$runs" -reload=0)
  elif [ "$seconds" -gt 0 ]; then limit+=(-max_total_time="$seconds")
  else limit+=(-runs=0)
  fi
  if ${fixed[@]+"${fixed[@]}"} "$bin/fuzz_$name" "${limit[@]}" -timeout=30 -rss_limit_mb=4096 -max_len=20000 -print_final_stats=1 \
       -artifact_prefix="$dir/" "$corpus" "fuzz/regressions/$name" >"$dir/log" 2>&1; then
    local executed rate
    executed=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo '?')
    rate=$(grep -m1 -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: clean ($executed runs from seed $seed, $rate inputs/s)"
  else
    echo "fuzz $name: FAILED (seed $seed; the inputs that failed are kept below)"
    tail -n 60 "$dir/log"
    for found in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -e "$found" ] || continue
      mkdir -p build/fuzz/findings
      cp "$found" "build/fuzz/findings/${name}-$(basename "$found")"
      echo "input kept: build/fuzz/findings/${name}-$(basename "$found")"
    done
    return 1
  fi
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" & pids+=($!); names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}"); names=("${names[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ $failed -ne 0 ]; then echo "fuzzing found faults"; exit 1; fi
echo "${#targets[@]} fuzz targets ran clean"
