#!/usr/bin/env bash
# SendSMS against the SMSC simulator with 1, 16 and 64 concurrent callers,
# side by side with raw connections to the same simulator (one per caller,
# and one shared by all callers under a lock).
# Prints submits per second, p50/p99 round-trip latency and the ratios
# (session / each peer). Builds nothing: build the smpp_bench and smsc-sim
# targets first, e.g.
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/bench smpp_bench smsc-sim
#
# Usage: bench/smpp/run.sh [BUILD_DIR]   (default build/bench)
# Environment: SECONDS_PER_RUN (default 3), CALLERS (default 1,16,64).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bench="$build/bench/smpp/smpp_bench"
for f in "$bench" "$build/tools/smsc-sim/smsc-sim"; do
  if [[ ! -x $f ]]; then
    echo "run.sh: $f is not built" >&2
    exit 1
  fi
done
exec "$bench" --seconds="${SECONDS_PER_RUN:-3}" --callers="${CALLERS:-1,16,64}"
