#!/bin/sh
# The driver's own share of the wireless data path: instructions per frame split by callgrind between the driver,
# the stand-in and the device model, and that fraction of the measured driver+device time per frame.
# Usage: bench/wlan_driver_share.sh [build dir] [bytes...]   (needs valgrind; 64 and 1500 bytes by default)
set -e
here=$(dirname "$0")
build=${1:-build/default}
[ $# -gt 0 ] && shift
sizes=${*:-64 1500}
bench="$build/bench/wlan_datapath_bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$bench" --benchmark_filter='Driver/' --benchmark_min_time=0.5 >"$out/times.txt" 2>/dev/null
for bytes in $sizes; do
    for path in Send Receive; do
        batch=$(echo $path | tr 'A-Z' 'a-z')_batch
        # Only the batches are collected (send, the scheduler run until the frames are on the air, the release;
        # or the device's transfer, the run until the indications, the return): building the rig is left out.
        valgrind --tool=callgrind --callgrind-out-file="$out/$path.out" --toggle-collect="*::$batch(*" "$bench" \
            --benchmark_filter="BM_${path}Driver/$bytes\$" --benchmark_min_time=0.2 >/dev/null 2>&1
        ns=$(sed "s/\x1b\[[0-9;]*m//g" "$out/times.txt" | grep "^BM_${path}Driver/$bytes " | awk '{print $NF}')
        echo "== $path, $bytes bytes (driver+device measured at $ns per frame)"
        # Eight frames a batch.
        python3 "$here/callgrind_split.py" "$out/$path.out" "(anonymous namespace)::$batch" 8 --driver wireless \
            --ns "$ns"
    done
done
