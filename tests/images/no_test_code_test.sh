#!/usr/bin/env bash
# The image check's own cases: a clean image passes; each planted kind of test code is named and fails, also behind
# a clean image; a stripped copy and an empty file are not taken as clean.
# Usage: no_test_code_test.sh CHECK NM STRIP CLEAN_IMAGE PLANTED
set -uo pipefail
check=$1 nm_tool=$2 strip_tool=$3 clean=$4 planted=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect EXIT IMAGE...: the check over the images exits EXIT; its output is kept in $work/out.
expect() {
    local want=$1
    shift
    "$check" "$nm_tool" "$@" > "$work/out" 2>&1
    local rc=$?
    if [ "$rc" -ne "$want" ]; then
        echo "expected exit $want over $* (got $rc):"
        cat "$work/out"
        failures=$((failures + 1))
    fi
}

expect 0 "$clean"
expect 1 "$planted"
for symbol in pavo_seam_drop_frame planted_gtest_flag 'testing::planted_helper' 'adapter_test::planted_fixture' \
    'test_support::planted_support' 'fake_core::planted_answer' 'scripted_core::planted_script' \
    'usb_fixture::planted_device' 'Planted_Case_Test::TestBody'; do
    grep -qF "$symbol" "$work/out" || { echo "the planted $symbol is not named"; failures=$((failures + 1)); }
done
grep -qF 'DriverEntry' "$work/out" && { echo "a clean symbol is named as test code"; failures=$((failures + 1)); }
expect 1 "$clean" "$planted"
expect 1 "$planted" "$work/missing"

cp "$clean" "$work/stripped"
"$strip_tool" "$work/stripped"
expect 2 "$work/stripped"
: > "$work/empty"
expect 2 "$work/empty"
expect 2 "$clean" "$work/empty"
exit $((failures > 0))
