#!/usr/bin/env bash
# The image check's own case: an image planted with every fault must fail the check with each one named.
# Usage: check_image_test.sh CHECK_SCRIPT PLANTED_IMAGE
set -uo pipefail
check=$1 planted=$2
output=$("$check" "$planted")
status=$?
echo "$output"
failed=0
[ "$status" -ne 0 ] || { echo "FAIL: the check passed a planted image"; failed=1; }
expected=(
  "subsystem is 00000002"
  "entry point 0x[0-9a-f]+ is not DriverEntry \\(0x[0-9a-f]+\\)"
  "section .wtext is code and writable"
  "imports PlantedRoutine from PLANTED.SYS, which is none of ndis.sys, ntoskrnl.exe, hal.dll, usbd.sys"
  "calls NdisPlantedNotExported, which ndis.sys does not export"
  ": 5 fault\\(s\\)"
)
for line in "${expected[@]}"; do
  grep -qE "$line" <<<"$output" || { echo "FAIL: not reported: $line"; failed=1; }
done
exit "$failed"
