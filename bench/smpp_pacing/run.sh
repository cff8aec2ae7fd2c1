#!/usr/bin/env bash
# A burst of sends (default 5 000, from 200 threads at once) through SendSMS
# against the simulator capped at 100 submit_sm a second per session:
#   1. the pacing keys absent (today): how many fail with "throttling error";
#   2. max_rate 100 and a max_wait that covers the burst: how many fail, and
#      the latency distribution;
#   3. two binds, max_rate 200, against two such capped sessions.
# The runs are side by side in one process against one simulator, so the
# ratios (failures with and without pacing, the time of two binds against
# one) matter more than the absolute figures. Builds nothing: build the
# smpp_pacing_bench and smsc-sim targets first, e.g.
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/bench smpp_pacing_bench smsc-sim
#
# Usage: bench/smpp_pacing/run.sh [BUILD_DIR]   (default build/bench)
# Environment: SENDS (default 5000), RATE (default 100).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bench="$build/bench/smpp_pacing/smpp_pacing_bench"
for f in "$bench" "$build/tools/smsc-sim/smsc-sim"; do
  if [[ ! -x $f ]]; then
    echo "run.sh: $f is not built" >&2
    exit 1
  fi
done
exec "$bench" --sends="${SENDS:-5000}" --rate="${RATE:-100}"
