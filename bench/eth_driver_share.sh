#!/bin/sh
# The driver's own share of the Ethernet data path: instructions per frame split by callgrind between the driver,
# the stand-in and the device model, and that fraction of the measured driver+device time per 64-byte frame.
# Usage: bench/eth_driver_share.sh [build dir]   (needs valgrind; takes about a minute)
set -e
here=$(dirname "$0")
build=${1:-build/default}
bench="$build/bench/eth_datapath_bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$bench" --benchmark_filter='Driver/64$' --benchmark_min_time=0.5 >"$out/times.txt" 2>/dev/null
for path in Send Receive; do
    if [ $path = Send ]; then
        toggles="--toggle-collect=host::Adapter::send(* --toggle-collect=host::Adapter::release_completed_sends(*"
        count="host::Adapter::send_lists( 8"
    else
        toggles="--toggle-collect=devices::EthDataPath::receive(* --toggle-collect=host::Adapter::return_receives(*"
        count="devices::EthDataPath::receive( 1"
    fi
    # Only the calls made per batch are collected: building the rig is left out.
    valgrind --tool=callgrind --callgrind-out-file="$out/$path.out" $toggles \
        --toggle-collect='host::Machine::run_until_idle(*' "$bench" --benchmark_filter="BM_${path}Driver/64\$" \
        --benchmark_min_time=0.1 >/dev/null 2>&1
    ns=$(sed "s/\x1b\[[0-9;]*m//g" "$out/times.txt" | grep "^BM_${path}Driver/64 " | awk '{print $NF}')
    echo "== $path, 64 bytes (driver+device measured at $ns per frame)"
    # shellcheck disable=SC2086
    python3 "$here/callgrind_split.py" "$out/$path.out" $count --ns "$ns"
done
