#!/usr/bin/env bash
# The include check passes a clean tree and fails on each arrow the layers forbid, one planted include at a time.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# plant FILE INCLUDE EXPECT: a tree holding a clean file per folder plus FILE with INCLUDE; EXPECT pass or fail.
plant() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree"/{ethernet/chip,ethernet/common,ethernet/miniport,wireless/core,wireless/frame,devices/eth_pcie,tools/bridges}
    printf '#include "common/adapter.h"\n#include "chip/chip_probe.h"\n' > "$work/tree/ethernet/miniport/ok.cpp"
    printf '#include "common/adapter.h"\n#include "platform/types.h"\n' > "$work/tree/ethernet/chip/ok.cpp"
    printf '#include "core/cora.h"\n#include "platform/types.h"\n' > "$work/tree/wireless/frame/ok.cpp"
    printf '#include "cora_internal.h"\n#include "core/cora_types.h"\n' > "$work/tree/wireless/core/ok.cpp"
    printf '#include "sarv_ids.h"\n#include "host/machine.h"\n' > "$work/tree/devices/eth_pcie/ok.h"
    printf '#include "devices/eth_pcie/eth_controller.h"\n#include "host/ndis_pnp.h"\n' > "$work/tree/tools/ok.cpp"
    if [ -n "$1" ]; then printf '#include %s\n' "$2" >> "$work/tree/$1"; fi
    "$check" "$work/tree" > "$work/out" 2>&1
    local rc=$?
    if { [ "$3" = pass ] && [ $rc -ne 0 ]; } || { [ "$3" = fail ] && [ $rc -ne 1 ]; }; then
        echo "expected $3 for ${1:-the clean tree} including $2 (exit $rc):"
        cat "$work/out"
        failures=$((failures + 1))
    fi
}

plant "" "" pass
plant ethernet/chip/phy.cpp '"miniport/adapter.h"' fail
plant ethernet/chip/phy.h '"ethernet/miniport/send.h"' fail
plant ethernet/common/adapter.h '"chip/chip_fields.h"' fail
plant ethernet/miniport/send.cpp '"devices/eth_pcie/eth_chip.h"' fail
plant ethernet/chip/phy.cpp '"wireless/core/cora.h"' fail
plant wireless/frame/usb.cpp '"devices/wlan_usb/wlan_usb_ids.h"' fail
plant wireless/core/cora.h '"platform/types.h"' fail
plant wireless/core/cora.h '<platform/types.h>' fail
plant wireless/core/wlan_main.cpp '"frame/pavo_adapter.h"' fail
plant devices/eth_pcie/eth_chip.cpp '"ethernet/chip/chip_ids.h"' fail
plant devices/eth_pcie/eth_board.h '"chip/chip_probe.h"' fail
plant tools/scenario.cpp '"ethernet/miniport/event_log.h"' fail
plant tools/scenario.cpp '"core/cora.h"' fail
# No folder of the host program may reach into a driver, whatever its name.
plant tools/bridges/connect.cpp '"frame/pavo_adapter.h"' fail
plant ethernet/chip/phy.cpp '  "common/tracked_memory.h"' pass
exit $((failures > 0))
