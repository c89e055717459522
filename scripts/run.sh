#!/usr/bin/env bash
# Builds the host program and the driver images quietly, then runs the main job: each driver against its simulated
# device, with a transcript. Arguments go to the host program (--help lists them); --sanitize first builds and
# runs under AddressSanitizer + UndefinedBehaviorSanitizer (preset asan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
args=()
for argument in "$@"; do
  if [[ "${argument}" == "--sanitize" ]]; then preset=asan; else args+=("${argument}"); fi
done
log="build/${preset}-run-build.log"
mkdir -p build
printf 'building the host program and driver images (preset %s, log in %s) ... ' "${preset}" "${log}" >&2
if ! { cmake --preset "${preset}" && cmake --build --preset "${preset}" -j "$(nproc)" --target ndis_host_run drivers_images; } >"${log}" 2>&1; then
  echo "failed" >&2
  tail -n 30 "${log}" >&2
  exit 2
fi
echo "done" >&2
exec "./build/${preset}/tools/ndis_host_run" "${args[@]+"${args[@]}"}"
