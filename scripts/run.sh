#!/usr/bin/env bash
# Builds the default preset and runs the main job: each driver against its simulated device, with a transcript.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ndis_host_run drivers_images
exec ./build/default/tools/ndis_host_run "${@:---all}"
