#!/usr/bin/env bash
# Our Redis client against redis-benchmark, side by side in one run: both
# against the same local redis-server, with 1, 16 and 64 clients (threads
# for ours, connections for redis-benchmark), one command in flight per
# client (-P 1), the same 16-byte key and 6-byte value. Prints operations
# per second for both and their ratio (ours / redis-benchmark).
#
# Usage: bench/redis_client/run.sh [BUILD_DIR]   (default build/bench)
# Environment: SECONDS_PER_RUN (default 3), CONCURRENCY (default "1 16 64").
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-3}
concurrency=${CONCURRENCY:-1 16 64}
value_size=6

. bench/lib/peers.sh
peers_require_tools redis-server redis-cli redis-benchmark
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" redis_client_bench >/dev/null
bench="$build/bench/redis_client/redis_client_bench"

peers_temp_dir
peers_start_redis
port=$peers_redis_port

# redis-benchmark's requests per second for one test (get or set) with $1
# connections, run for about as long as ours.
peer_rps() {
  local clients=$1 test=$2 n
  # Aim for about $seconds seconds at a rough 40k ops/s per connection,
  # capped by what one server thread can serve.
  n=$((clients * 40000 * seconds))
  ((n > 100000 * seconds)) && n=$((100000 * seconds))
  redis-benchmark -h 127.0.0.1 -p "$port" -c "$clients" -n "$n" -P 1 \
    -d "$value_size" -t "$test" --csv 2>/dev/null |
    awk -F'"' 'NR > 1 && $2 != "" { print int($4); exit }'
}

printf '%-4s %8s %14s %18s %7s\n' op clients "ours ops/s" "redis-bench ops/s" ratio
status=0
for c in $concurrency; do
  for op in get set; do
    ours=$("$bench" "127.0.0.1:$port" "$c" "$seconds" "$op" "$value_size")
    peer=$(peer_rps "$c" "$op")
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
    printf '%-4s %8d %14d %18d %7s\n' "$op" "$c" "$ours" "$peer" "$ratio"
    awk -v r="$ratio" 'BEGIN { exit !(r < 0.9) }' && status=1
  done
done
((status == 0)) || echo "below the 0.9 target at some concurrency"
exit 0
