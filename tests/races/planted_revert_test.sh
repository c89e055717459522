#!/usr/bin/env bash
# A copy of the driver with one mend undone must fail its scenario: the race detector reports a race, or the
# scenario's own accounting (every list, request and buffer once) fails.
#   planted_revert_test.sh PROGRAM ARGS...
set -uo pipefail
out=$(TSAN_OPTIONS="ignore_noninstrumented_modules=1 exitcode=66" "$@" 2>&1)
status=$?
if grep -q "WARNING: ThreadSanitizer" <<<"$out"; then
  echo "the undone mend is reported by the race detector (exit $status):"
  grep -m1 -A8 "WARNING: ThreadSanitizer" <<<"$out"
  exit 0
fi
if [ $status -ne 0 ] && grep -q "\[  FAILED  \]" <<<"$out"; then
  echo "the undone mend fails the scenario (exit $status):"
  grep -m3 -B2 -A6 "Failure" <<<"$out" | head -40
  exit 0
fi
echo "$out" | tail -20
echo "the undone mend went unnoticed (exit $status)"
exit 1
