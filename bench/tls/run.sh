#!/usr/bin/env bash
# Redis over TLS against plain TCP, side by side in one run: our client
# (redis_client_bench, GET, one command in flight per thread) pooled and
# pipelined on 4 connections, with 16 and 64 threads, against one
# redis-server listening on a plain port and a TLS port; and, as the peer,
# redis-benchmark doing the same over both. Prints operations per second
# and each TLS figure as a ratio to its plain one.
#
# Usage: bench/tls/run.sh [BUILD_DIR]   (default build/bench)
# Environment: SECONDS_PER_RUN (default 3), CONCURRENCY (default "16 64").
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-3}
concurrency=${CONCURRENCY:-16 64}

. bench/lib/peers.sh
peers_require_tools redis-server redis-cli redis-benchmark openssl
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" redis_client_bench >/dev/null
bench="$build/bench/redis_client/redis_client_bench"

peers_temp_dir
tmp=$peers_dir
# A test CA and a certificate for 127.0.0.1, as docs/operations.md shows.
peers_test_ca "$tmp"

port=$(peers_free_port)
tls_port=$(peers_free_port)
mkdir -p "$tmp/redis"
redis-server --bind 127.0.0.1 --port "$port" --tls-port "$tls_port" \
  --tls-cert-file "$tmp/server.crt" --tls-key-file "$tmp/server.key" \
  --tls-ca-cert-file "$tmp/ca.crt" --tls-auth-clients no --save "" \
  --appendonly no --dir "$tmp/redis" --logfile "$tmp/redis/redis.log" \
  --daemonize no &
pid=$!
peers_own "$pid"
peers_await_port "$tls_port" "$pid" || peers_die "redis-server did not start"

ours() {  # threads pipeline tls(0/1)
  local ca=""
  [ "$3" = 1 ] && ca="$tmp/ca.crt"
  local p=$tls_port
  [ "$3" = 1 ] || p=$port
  TLS_CA=$ca "$bench" "127.0.0.1:$p" "$1" "$seconds" get 6 "$2"
}
peer() {  # clients tls(0/1)
  local n=$((200000 * seconds)) args=(-p "$port")
  [ "$2" = 1 ] && args=(-p "$tls_port" --tls --cacert "$tmp/ca.crt")
  redis-benchmark -h 127.0.0.1 "${args[@]}" -c "$1" -n "$n" -t get -P 1 -q \
    2>/dev/null | tr '\r' '\n' | awk '/requests per second/ {print int($2)}' | tail -n 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-28s %8s %12s %12s %6s\n' who clients plain tls ratio
for c in $concurrency; do
  for mode in pooled pipelined; do
    pipe=0
    [ "$mode" = pipelined ] && pipe=4
    a=$(ours "$c" "$pipe" 0)
    b=$(ours "$c" "$pipe" 1)
    printf '%-28s %8s %12s %12s %6s\n' "ours $mode" "$c" "$a" "$b" "$(ratio "$b" "$a")"
  done
  a=$(peer "$c" 0)
  b=$(peer "$c" 1)
  printf '%-28s %8s %12s %12s %6s\n' "redis-benchmark" "$c" "$a" "$b" "$(ratio "$b" "$a")"
done
