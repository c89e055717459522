#!/usr/bin/env bash
# The driver images hold no test code: no symbol of theirs names a seam, GoogleTest, a test fixture or a test body.
# An image whose symbol table cannot be read or lacks DriverEntry proves nothing and fails too.
# Usage: check_no_test_code.sh NM IMAGE...   Exit 0 clean, 1 test code found (in any image), else 2 when an image
# could not be checked.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 NM IMAGE..." >&2; exit 2; }
nm_tool=$1
shift
seams='seam|gtest'
names='testing::|::TestBody\(|(^|[^A-Za-z0-9_])(test_[A-Za-z0-9_]*|[A-Za-z0-9_]*_test|fake_[A-Za-z0-9_]*|scripted_core|usb_fixture)::'
status=0
for image in "$@"; do
    if ! symbols=$("$nm_tool" -C "$image" 2>&1); then
        echo "$image: the symbol table cannot be read: $symbols"
        [ "$status" -eq 1 ] || status=2
        continue
    fi
    found=$( { grep -Ei "$seams" <<<"$symbols"; grep -E "$names" <<<"$symbols"; } | sort -u)
    if [ -n "$found" ]; then
        echo "$image holds test code:"
        head -20 <<<"$found"
        status=1
    elif ! grep -Eq '[[:space:]]T DriverEntry$' <<<"$symbols"; then
        echo "$image: no DriverEntry among its symbols (stripped or not an image): nothing checked"
        [ "$status" -eq 1 ] || status=2
    fi
done
exit "$status"
