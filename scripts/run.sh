#!/usr/bin/env bash
# Builds the host program and the driver images quietly, then runs the main job: each driver against its simulated
# device, with a transcript. Arguments go to the host program (--help lists them, without building); --sanitize
# first builds and runs under AddressSanitizer + UndefinedBehaviorSanitizer (preset asan). JOBS=N sets the build's
# parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
args=()
# Scenario and option names are checked here, before a build that can take many minutes on a fresh clone: each
# scenario lives in tools/scenario_NAME.cpp, and each option is in the usage text. The host program checks the rest.
value_next=false
for argument in "$@"; do
  if ${value_next}; then
    value_next=false
    args+=("${argument}")
    continue
  fi
  case "${argument}" in
    --help|-h) cat tools/usage.txt; exit 0 ;;
    --sanitize) preset=asan ;;
    --set|--trace-level|--trace-flags|--trace-component|--board|--fault|--capture|--json|--stress|--stress-seconds)
      value_next=true
      args+=("${argument}") ;;
    -*)
      if ! grep -q -- "^  ${argument} " tools/usage.txt; then
        echo "run.sh: unknown option '${argument}' (--help shows the options)" >&2
        exit 2
      fi
      args+=("${argument}") ;;
    *)
      if [[ ! "${argument}" =~ ^[a-z0-9_]+$ || ! -f "tools/scenario_${argument}.cpp" ]]; then
        names=$(cd tools && ls scenario_*.cpp | sed 's/^scenario_//; s/\.cpp$//' | tr '\n' ' ')
        echo "run.sh: no scenario named '${argument}' (the scenarios: ${names% })" >&2
        exit 2
      fi
      args+=("${argument}") ;;
  esac
done
jobs=${JOBS:-$(nproc)}
if ! [[ "${jobs}" =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: JOBS='${jobs}' is not a count (1 or more)" >&2
  exit 2
fi
log="build/${preset}-run-build.log"
mkdir -p build
printf 'building the host program and driver images (preset %s, %s jobs, log in %s) ... ' "${preset}" "${jobs}" "${log}" >&2
started=$SECONDS
if ! { cmake --preset "${preset}" && cmake --build --preset "${preset}" -j "${jobs}" --target ndis_host_run drivers_images; } >"${log}" 2>&1; then
  echo "failed" >&2
  tail -n 30 "${log}" >&2
  exit 2
fi
echo "done ($((SECONDS - started)) s)" >&2
exec "./build/${preset}/tools/ndis_host_run" "${args[@]+"${args[@]}"}"
