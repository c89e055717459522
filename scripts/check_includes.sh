#!/usr/bin/env bash
# Fails when an include crosses a layer the design keeps apart; names each offending line. Argument: the tree's root.
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
driver_paths='ethernet/|wireless/|chip/|miniport/|common/|frame/|core/|control/|roles/'
status=0

# forbid FOLDER PATTERN WHY [GREP-OPTION...]: no include in FOLDER may name a path starting with one of PATTERN's
# alternatives; the options narrow the files looked at (default: every .h and .cpp).
forbid() {
    [ -d "$1" ] || return 0
    local folder=$1 pattern=$2 why=$3
    shift 3
    [ $# -gt 0 ] || set -- --include='*.h' --include='*.cpp'
    local hits
    hits=$(grep -rnE "$@" "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${pattern})" "$folder")
    if [ -n "$hits" ]; then
        printf '%s:\n%s\n' "$why" "$hits"
        status=1
    fi
}

forbid ethernet/chip 'miniport/|ethernet/miniport/' 'the Ethernet chip layer includes the miniport above it'
forbid ethernet/common 'chip/|miniport/|ethernet/' 'the records both Ethernet layers share include one of the layers'
forbid ethernet 'devices/|wireless/|tools/' 'the Ethernet driver includes a device model, the other driver or the host'
forbid wireless 'devices/|ethernet/|tools/' 'the wireless driver includes a device model, the other driver or the host'
forbid wireless/core 'platform/|frame/|control/|roles/' 'the wireless core includes the OS side'
forbid devices "$driver_paths" 'a device model includes a driver header'
forbid tools "$driver_paths" 'the host program includes a driver header' --include='*.h' --include='*.cpp'
exit $status
