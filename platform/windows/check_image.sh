#!/usr/bin/env bash
# Checks a Windows kernel-mode image with the cross binutils: PE32+, native subsystem, entry point DriverEntry,
# every import taken from ndis.sys, ntoskrnl.exe, hal.dll or usbd.sys and exported there (by their import
# libraries), nothing imported from anywhere else, no code section that is also writable. Names every fault.
# Usage: check_image.sh IMAGE [IMPORT_LIBRARY_DIR]
set -uo pipefail
image=$1
libdir=${2:-/usr/x86_64-w64-mingw32/lib}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${NM:-x86_64-w64-mingw32-nm}
name=$(basename "$image")
faults=0
fault() { echo "$name: $*"; faults=$((faults + 1)); }

headers=$("$objdump" -p "$image") || { echo "$name: not readable as a PE image"; exit 1; }
grep -qE '^Magic[[:space:]]+020b' <<<"$headers" || fault "not a PE32+ image"
grep -qE '^Subsystem[[:space:]]+00000001' <<<"$headers" ||
  fault "subsystem is $(grep -m1 -E '^Subsystem' <<<"$headers" | sed -E 's/^Subsystem[[:space:]]+//'), not native (1)"

# The entry point is the address of DriverEntry.
start=$("$objdump" -f "$image" | sed -nE 's/^start address 0x0*([0-9a-f]+)$/\1/p')
entry=$("$nm" "$image" | awk '$3 == "DriverEntry" { sub(/^0+/, "", $1); print $1 }')
if [ -z "$entry" ]; then
  fault "no DriverEntry"
elif [ "$start" != "$entry" ]; then
  fault "entry point 0x$start is not DriverEntry (0x$entry)"
fi

# No section is both code and writable.
while read -r section; do fault "section $section is code and writable"; done < <(
  "$objdump" -h "$image" | awk '/^ *[0-9]+ / { section = $2; next }
    section != "" { if ($0 ~ /CODE/ && $0 !~ /READONLY/) print section; section = "" }')

# Every import comes from one of the four modules and is exported by it.
declare -A module_library=([ntoskrnl.exe]=ntoskrnl [hal.dll]=hal [ndis.sys]=ndis [usbd.sys]=usbd)
declare -A exported=()
for module in "${!module_library[@]}"; do
  library="$libdir/lib${module_library[$module]}.a"
  [ -f "$library" ] || { fault "no import library $library"; continue; }
  while read -r routine; do
    exported["$module:$routine"]=1
  done < <("$nm" "$library" 2>/dev/null | awk '$2 == "T" { print $3 }')
done
imports=0
while read -r module routine; do
  imports=$((imports + 1))
  lower=${module,,}
  if [ -z "${module_library[$lower]+x}" ]; then
    fault "imports $routine from $module, which is none of ndis.sys, ntoskrnl.exe, hal.dll, usbd.sys"
  elif [ -z "${exported[$lower:$routine]+x}" ]; then
    fault "calls $routine, which $lower does not export"
  fi
done < <(sed -n '/The Import Tables/,/^The Export Tables\|^PE File Base Relocations/p' <<<"$headers" |
  awk '/DLL Name:/ { module = $3; next }
       module != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && $3 !~ /^[0-9a-f]+$/ { print module, $3 }')

if [ "$faults" -ne 0 ]; then
  echo "$name: $faults fault(s)"
  exit 1
fi
echo "$name: PE32+, native subsystem, entry DriverEntry, $imports imports all exported by ndis.sys, ntoskrnl.exe," \
  "hal.dll, usbd.sys, no writable code"
