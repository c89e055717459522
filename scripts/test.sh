#!/usr/bin/env bash
# Builds both presets (default, sanitizers) and runs every test in each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in default asan; do
  echo "== preset ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  # JUnit results beside the build, for CI viewers: build/<preset>/junit.xml.
  ctest --preset "${preset}" -j "${jobs}" --output-junit "${PWD}/build/${preset}/junit.xml"
done
