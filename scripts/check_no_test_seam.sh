#!/usr/bin/env bash
# The shipped image holds no test code: none of the test seam's symbols. An image nm cannot read, or one without
# a symbol table, fails rather than passing unseen.
#   check_no_test_seam.sh IMAGE [NM]
set -uo pipefail
image=$1
nm=${2:-nm}
symbols=$("$nm" -C "$image") || { echo "$image: nm cannot read it"; exit 1; }
[ -n "$symbols" ] || { echo "$image: no symbols to check"; exit 1; }
if seam=$(grep -i "seam" <<<"$symbols"); then
  echo "$image holds test seam symbols:"
  echo "$seam" | head -20
  exit 1
fi
echo "$image: $(wc -l <<<"$symbols") symbols, none of the test seam"
