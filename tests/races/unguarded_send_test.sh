#!/usr/bin/env bash
# The race detector finds an unguarded access on a driver's send path: sends at once through a copy of the driver
# whose send path takes no lock, and the detector must report a race inside the driver.
#   unguarded_send_test.sh PROGRAM SEEDS [ARGS...]
set -uo pipefail
program=$1 seeds=$2
shift 2
out=$(TSAN_OPTIONS="ignore_noninstrumented_modules=1 exitcode=66" "$program" --stress-seeds="$seeds" "$@" 2>&1)
status=$?
if [ $status -ne 66 ] || ! grep -q "WARNING: ThreadSanitizer: data race" <<<"$out"; then
  echo "$out" | tail -20
  echo "planted race not reported (exit $status)"
  exit 1
fi
echo "planted race reported:"
grep -m1 -A4 "WARNING: ThreadSanitizer: data race" <<<"$out"
