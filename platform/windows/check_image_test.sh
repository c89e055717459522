#!/usr/bin/env bash
# The image checks' own cases: an image planted with every fault must fail the image check with each one named,
# and its objects must fail the pre-link check with each routine they call from elsewhere named.
# Usage: check_image_test.sh CHECK_IMAGE PLANTED_IMAGE CHECK_CALLS PLANTED_ARCHIVE IMPORT_LIBRARY_DIR
set -uo pipefail
check=$1 planted=$2 check_calls=$3 planted_archive=$4 libdir=$5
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

calls=$("$check_calls" planted.sys "$libdir" "$planted_archive")
status=$?
echo "$calls"
[ "$status" -ne 0 ] || { echo "FAIL: the pre-link check passed the planted objects"; failed=1; }
for routine in PlantedRoutine NdisPlantedNotExported; do
  grep -qx "planted.sys calls $routine, which none of ndis.sys, ntoskrnl.exe, hal.dll, usbd.sys exports" <<<"$calls" ||
    { echo "FAIL: not named: $routine"; failed=1; }
done
[ "$(wc -l <<<"$calls")" -eq 2 ] || { echo "FAIL: the pre-link check named more than the two routines"; failed=1; }
exit "$failed"
