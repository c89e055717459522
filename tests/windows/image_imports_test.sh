#!/usr/bin/env bash
# The Linux driver images bind platform routines by their C names, as the Windows images do: no import carries a
# C++ name, and NdisMSleep and KeStallExecutionProcessor are imported as themselves.
# Usage: image_imports_test.sh IMAGE...
set -uo pipefail
failed=0
for image in "$@"; do
  imports=$(nm -D --undefined-only "$image" | awk '{ print $2 }')
  mangled=$(grep -E '^_Z' <<<"$imports")
  [ -z "$mangled" ] || { echo "$(basename "$image") imports C++ names:"; echo "$mangled"; failed=1; }
  for routine in NdisMSleep KeStallExecutionProcessor; do
    grep -qx "$routine" <<<"$imports" || { echo "$(basename "$image") does not import $routine"; failed=1; }
  done
done
exit "$failed"
