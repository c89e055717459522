#!/usr/bin/env bash
# Names every routine the given objects call that they do not define themselves and that none of ndis.sys,
# ntoskrnl.exe, hal.dll and usbd.sys exports (by their import libraries). Runs before an image is linked, so a
# missing routine is named rather than left to the linker.
# Usage: check_calls.sh IMAGE_NAME IMPORT_LIBRARY_DIR ARCHIVE_OR_OBJECT...
set -uo pipefail
image=$1 libdir=$2
shift 2
nm=${NM:-x86_64-w64-mingw32-nm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for library in ndis ntoskrnl hal usbd; do
  "$nm" "$libdir/lib$library.a" 2>/dev/null | awk '$2 == "T" { print $3 }'
done | sort -u >"$work/exported"
"$nm" "$@" 2>/dev/null | awk '$1 == "U" { print $2 }' | sort -u >"$work/called"
"$nm" "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TtDdRrBbCV]$/ { print $3 }' | sort -u >"$work/defined"
missing=$(comm -23 "$work/called" "$work/defined" | comm -23 - "$work/exported" | grep -v '^__imp_' || true)
if [ -n "$missing" ]; then
  while read -r routine; do
    echo "$image calls $routine, which none of ndis.sys, ntoskrnl.exe, hal.dll, usbd.sys exports"
  done <<<"$missing"
  exit 1
fi
