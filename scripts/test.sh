#!/usr/bin/env bash
# Builds both presets (default, sanitizers) and runs every test in each (the default one also replays the kept
# mutation faults), runs the race detector's tests (preset races), builds and checks the Windows images, then builds
# the fuzz targets with clang and runs each over its corpus and regressions and then FUZZ_RUNS inputs (default 1000;
# 0 replays only) from seed FUZZ_SEED (default 1). Every verdict is the same on each run of one commit: fixed seed
# counts, fixed fuzzer inputs, no time budgets (exploration is scripts/fuzz.sh --seconds and scripts/race_sweep.sh).
# DEBUG_INFO=lines builds with line tables only (faster; the default is full debug information). Builds run quietly,
# each with a progress line and its log in build/<preset>-test-build.log (the end of it shown on failure).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
if ! [[ "${jobs}" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: JOBS='${jobs}' is not a count (1 or more)" >&2
  exit 2
fi
# DEBUG_INFO=lines (what .ci/run asks for) compiles line tables only, enough for sanitizer reports.
debug_info=${DEBUG_INFO:-full}
if [ "${debug_info}" != full ] && [ "${debug_info}" != lines ]; then
  echo "test.sh: DEBUG_INFO='${debug_info}' is neither full nor lines" >&2
  exit 2
fi

# A compiler cache that outlives the build tree and the clone: paths under the checkout are hashed relative to it,
# so a fresh clone elsewhere on the same machine finds what an earlier build compiled.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  # pch_defines: the test programs' precompiled headers (TEST_PCH) are cached too.
  export CCACHE_SLOPPINESS="include_file_mtime,include_file_ctime,time_macros,pch_defines"
  # Bounded so that the cache cannot starve the three build trees of disk.
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-4G}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  ccache --zero-stats >/dev/null
fi

# Configures and builds one preset (extra arguments go to the build) with its output in a log; says how it went.
build() {
  local preset=$1 log="build/$1-test-build.log" began=$SECONDS
  shift
  mkdir -p build
  printf '== preset %s: building (%s jobs, log in %s) ... ' "${preset}" "${jobs}" "${log}"
  # The race preset's test programs compile exactly as the default one's, so with a compiler cache the second of
  # the two builds takes them from the cache; a precompiled header (its path is in each command) would stop that.
  # The sanitizer preset shares nothing and keeps it.
  local pch=OFF
  [ "${preset}" = asan ] && pch=ON
  # The fuzz stage replays every target's corpus and regressions under the sanitizers, so where it runs the other
  # presets leave those replays out.
  local replay=ON
  command -v clang++ >/dev/null && replay=OFF
  if ! { cmake --preset "${preset}" "${launcher[@]}" -DDEBUG_INFO="${debug_info}" -DTEST_PCH="${pch}" \
           -DFUZZ_REPLAY="${replay}" && cmake --build --preset "${preset}" -j "${jobs}" "$@"; } \
       >"${log}" 2>&1; then
    echo "failed"
    grep -E -m 20 "error|FAILED" "${log}" || true
    echo "-- the end of ${log}:"
    tail -n 40 "${log}"
    exit 1
  fi
  echo "done ($((SECONDS - began)) s)"
}

# Runs one test stage and says how long it took (each build says its own time).
timed() {
  local stage=$1 began=$SECONDS
  shift
  "$@"
  echo "== ${stage}: done ($((SECONDS - began)) s)"
}

started=$SECONDS
# The three build trees need about 4 GB; a full disk shows as a linker failure, so say what there is up front.
echo "== disk: $(df -h --output=avail . | tail -1 | tr -d ' ') free"
for preset in default asan; do
  build "${preset}"
  # JUnit results beside the build, for CI viewers: build/<preset>/junit.xml.
  timed "preset ${preset}: tests" \
    ctest --preset "${preset}" -j "${jobs}" --output-junit "${PWD}/build/${preset}/junit.xml"
  if [ "${preset}" = default ]; then
    # The kept faults planted again, one at a time, in the built tree: each must still fail its tests (about a
    # minute; the tree is rebuilt unchanged after).
    echo "== kept faults replayed against their tests"
    timed "kept faults" python3 scripts/mutate.py --replay scripts/mutants_kept.txt --in-place build/default \
      --jobs "${jobs}"
  fi
done

# The race detector over both drivers: their concurrency scenarios over many seeds, and the detector's own check.
build races --target ethernet_tests wireless_tests races_unguarded_send races_guarded_send races_planted
timed "preset races: tests" ctest --preset races -j "${jobs}" --output-junit "${PWD}/build/races/junit.xml"

if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "== the Windows x64 images: built and checked, not loaded"
  build windows
  timed "preset windows: checks" ctest --preset windows -j "${jobs}" --output-junit "${PWD}/build/windows/junit.xml"
else
  echo "== preset windows skipped: no x86_64-w64-mingw32-g++"
fi

if command -v clang++ >/dev/null; then
  build fuzz --target fuzz_targets
  timed "fuzz runs" ./scripts/fuzz.sh --runs "${FUZZ_RUNS:-1000}" --seed "${FUZZ_SEED:-1}" --jobs "${jobs}"
else
  echo "== fuzz targets skipped: no clang++"
fi
cache="no compiler cache"
if command -v ccache >/dev/null && [ "${CCACHE_DISABLE:-}" != 1 ]; then
  ccache --show-stats | grep -E "Hits|Misses" || true
  cache="$(ccache --print-stats | awk '$1 == "local_storage_hit" { h = $2 } $1 == "local_storage_miss" { m = $2 }
                                      END { printf "compiler cache %d hits %d misses", h, m }')"
fi
echo "== done in $((SECONDS - started)) s"
# The whole run's time for bench/table.py's goal rows: seconds, jobs, and how much the compiler cache gave.
echo "$((SECONDS - started)) ${jobs} ${cache}" >build/test_command_time.txt
