#!/usr/bin/env bash
# Lists the constants and records the platform headers share by name with the Windows SDK headers as mingw-w64
# publishes them (ntddndis.h, windot11.h, ntstatus.h, and the plain #define values of ddk/ndis.h), one
# CONF_CONST / CONF_SIZE / CONF_FIELD line each, for the native and the cross-compiled side of the comparison;
# the ddk/ndis.h values go to a second file as #define lines.
# Usage: shared_names.sh PLATFORM_INCLUDE_DIR CROSS_CXX OUT_LIST OUT_KIT_DEFINES
set -euo pipefail
platform_dir=$1 cross_cxx=$2 out_list=$3 out_defines=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- The SDK side: macros, enumerators and typedef names of the three user headers, after preprocessing. ---
echo '#include "sdk_headers.h"' | "$cross_cxx" -std=c++20 -x c++ -I"$here" -E -dD - >"$work/sdk.i"
awk '
  /^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); target = (file ~ /\/(ntddndis|windot11|ntstatus)\.h$/); next }
  !target { next }
  /^#define [A-Za-z_][A-Za-z0-9_]*[ \t]/ { print "macro", $2; next }
  /^#/ { next }
  /enum[^;]*\{/ { in_enum = 1 }
  in_enum {
    line = $0; sub(/\/\/.*/, "", line); closing = (line ~ /\}/); sub(/\}.*/, "", line); sub(/.*\{/, "", line)
    n = split(line, parts, ",")
    for (i = 1; i <= n; i++) {
      if (match(parts[i], /^[ \t]*[A-Za-z_][A-Za-z0-9_]*/)) {
        name = substr(parts[i], RSTART, RLENGTH); gsub(/[ \t]/, "", name); print "enumerator", name
      }
    }
    if (closing) in_enum = 0
  }
  /^[ \t]*\}[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*[,;]/ {
    line = $0; sub(/^[ \t]*\}[ \t]*/, "", line); sub(/[ \t]*[,;].*/, "", line); print "typedef", line
  }
' "$work/sdk.i" | sort -u >"$work/sdk_names"

# ddk/ndis.h does not compile as C++ with NDIS 6 enabled: its #define lines whose value is a literal (or a cast of
# one, or an NT status name) are taken as written; a name written with two different values is left out.
ndis_h=""
while read -r dir; do
  [ -f "$dir/ddk/ndis.h" ] && { ndis_h="$dir/ddk/ndis.h"; break; }
done < <(echo | "$cross_cxx" -x c++ -E -v - 2>&1 | sed -n '/search starts here:/,/End of search list/p' | sed 's/^ //')
[ -n "$ndis_h" ] || { echo "shared_names.sh: no ddk/ndis.h on the cross compiler's include path" >&2; exit 1; }
cast='(\((NDIS_STATUS|NDIS_OID|ULONG|USHORT|UCHAR|LONG|NTSTATUS)\))?'
literal="\\(*${cast}\\(*(0x[0-9A-Fa-f]+|[0-9]+|STATUS_[A-Z0-9_]+)[UuLl]*\\)*"
grep -E '^#define[ \t]+[A-Z][A-Z0-9_]*[ \t]+' "$ndis_h" |
  sed -E 's/[ \t]*\/\*.*//; s/[ \t]*\/\/.*//; s/^#define[ \t]+([A-Z0-9_]+)[ \t]+(.*)$/\1 \2/' |
  grep -E "^[A-Z0-9_]+ ${literal}\$" |
  awk '{ value = $2; for (i = 3; i <= NF; i++) value = value " " $i
         if (($1 in seen) && seen[$1] != value) twice[$1] = 1; seen[$1] = value }
       END { for (n in seen) if (!(n in twice)) print n, seen[n] }' | sort >"$work/ndis_defines"

# --- The platform side: constants, enumerators, and records with their fields (those of an anonymous union or
# structure inside a record count as the record's own). ---
awk '
  function field_name(text) { sub(/(\[[^]]*\])?;[ \t]*$/, "", text); sub(/.*[ *&]/, "", text); return text }
  /^constexpr [A-Za-z_0-9: ]+ [A-Z][A-Za-z0-9_]* = / {  # a constant
    for (i = 2; i <= NF; i++) if ($(i + 1) == "=") { print "const", $i; break }
  }
  /X\([A-Z][A-Z0-9_]*, 0x/ { line = $0; sub(/.*X\(/, "", line); sub(/,.*/, "", line); print "const", line }
  /^enum [A-Za-z_0-9]+( : [A-Z]+)? \{/ { in_enum = 1; next }
  in_enum && /^\};/ { in_enum = 0 }
  in_enum && /^    [A-Za-z_][A-Za-z0-9_]* = / { print "const", $1 }
  /^struct [A-Z][A-Za-z0-9_]* \{/ { record = $2; print "record", record; next }
  record != "" {
    line = $0; sub(/\/\/.*/, "", line)
    if (line ~ /^    (union|struct)( [A-Za-z_0-9]+)? \{/) { nested = 1; next }
    if (nested && line ~ /^    \} [A-Za-z_][A-Za-z0-9_]*;/) {
      sub(/^    \} /, "", line); sub(/;.*/, "", line); print "field", record, line; nested = 0; next
    }
    if (nested && line ~ /^    \};/) { nested = 0; next }
    if (line ~ /^\};/) { record = ""; next }
    if (line ~ /^    [^ ].*[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?;[ \t]*$/ && line !~ /(friend|static|operator|\()/) {
      print "field", record, field_name(line); next
    }
    if (nested && line ~ /^        [^ ].*[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?;[ \t]*$/ && line !~ /\(/) {
      print "field", record, field_name(line)
    }
  }
' "$platform_dir"/platform/*.h >"$work/platform_names"

# --- Shared names in a stable order: user-header constants, ddk/ndis.h constants, then records. ---
awk '
  FILENAME ~ /sdk_names$/ { if ($1 == "typedef") record[$2] = 1; else user[$2] = 1; next }
  FILENAME ~ /ndis_defines$/ { ndis[$1] = 1; next }
  $1 == "const" && ($2 in user) && !seen[$2]++ { print "CONF_CONST(" $2 ")" }
  $1 == "const" && !($2 in user) && ($2 in ndis) && !seen[$2]++ { kit[++kits] = $2 }
  $1 == "record" && ($2 in record) { shared[$2] = 1; records[++n] = "CONF_SIZE(" $2 ")" }
  $1 == "field" && ($2 in shared) { records[++n] = "CONF_FIELD(" $2 ", " $3 ")" }
  END {
    for (i = 1; i <= kits; i++) print "CONF_CONST(" kit[i] ")"
    for (i = 1; i <= n; i++) print records[i]
  }
' "$work/sdk_names" "$work/ndis_defines" "$work/platform_names" >"$out_list"
awk 'FILENAME ~ /sdk_names$/ { if ($1 != "typedef") user[$2] = 1; next }
     FILENAME ~ /ndis_defines$/ { value = $2; for (i = 3; i <= NF; i++) value = value " " $i; ndis[$1] = value; next }
     /^CONF_CONST\(/ { name = $0; sub(/^CONF_CONST\(/, "", name); sub(/\)$/, "", name)
                       if (!(name in user) && (name in ndis)) print "#define " name " " ndis[name] }' \
  "$work/sdk_names" "$work/ndis_defines" "$out_list" >"$out_defines"
