#!/usr/bin/env bash
# The whole service against hostile clients, with the optional http_server
# protection on and off, side by side in one run.
#
# 1. Idle connections: IDLE keep-alive connections (default 100 000, held
#    by one client process per 25 000, each from its own loopback source
#    address) against the service with park_idle: resident memory per
#    connection, thread count, and the p99 of a wrk load (POST
#    /validateOTP, 64 connections) served meanwhile against the same load
#    without them.
# 2. Slowloris: one client opens connections as fast as it can and trickles
#    one header byte on each every 5 s, for SLOW seconds (default 60), while
#    a probe from another address makes one request every 100 ms on a new
#    connection. With the time limits and caps on, prints the probe's p99
#    against a quiet run; with the section absent, where service stopped.
#
# Usage: bench/http/hostile.sh [BUILD_DIR]   (default build/release)
# Environment: IDLE, SLOW, DURATION (wrk seconds, default 5), IDLE_HTTP (the
# http_server lines of the idle run, default "  park_idle: true"; for
# example "  threads: 8" for event loops), SLOW_MAX (the
# most connections the slowloris client holds at once, default 8000: without
# the protection each is a thread of the service, and threads count against
# the machine's pid_max, which a shared machine's other users need too).
# IDLE_CLIENTS (the client processes that share the idle connections,
# default one per 25 000) and BURST (each opens its connections that many at
# a time, every one dialled and sent its request before a reply is read).
# The idle figure needs a descriptor per connection in the service: IDLE is
# cut to what the hard RLIMIT_NOFILE allows (this script raises the soft
# limit), and the cut is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
[[ $build = /* ]] || build=$PWD/$build
idle=${IDLE:-100000}
slow=${SLOW:-60}
duration=${DURATION:-5}
slow_max=${SLOW_MAX:-8000}

. bench/lib/peers.sh
service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
tools=$build/bench/http
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release \
  "larkspur smsc-sim http_idle_clients http_slowloris http_probe" \
  "$service_bin" "$sim_bin" "$tools/http_idle_clients" "$tools/http_slowloris" \
  "$tools/http_probe"
peers_require_tools wrk redis-server redis-cli curl
ulimit -n "$(ulimit -Hn)"
hard=$(ulimit -Hn)
if ((idle > hard - 2000)); then
  echo "note: RLIMIT_NOFILE hard limit $hard: idle connections cut from $idle to $((hard - 2000))"
  idle=$((hard - 2000))
fi

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port

# start_service NAME: the service with peers_http_extra, env "test".
start_service() {
  if ! peers_start_service "$service_bin" "$dir/$1" test "$rport" "$sport" \
    "$dir/$1.out" "$dir/$1.out"; then
    echo "hostile.sh: the service did not start:" >&2
    cat "$dir/$1.out" >&2
    exit 1
  fi
  svc_pid=$peers_service_pid
  svc=127.0.0.1:$peers_service_port
}
stop_service() {
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
}
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

redis-cli -p "$rport" set +15550001 123456 >/dev/null
export OTP_MODE=validate OTP_PHONE=+15550001 OTP_CODE=123456
# wrk_p99 TARGET -> "rps p99_ms"
wrk_p99() {
  wrk -t 4 -c 64 -d "${duration}s" -s bench/service/otp.lua "http://$1" |
    awk '/^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%.0f %.2f\n", v["requests"] / v["seconds"], v["p99_us"] / 1000 }'
}

idle_http=${IDLE_HTTP:-  park_idle: true}
echo "== idle keep-alive connections,$idle_http ($idle connections)"
peers_http_extra=$idle_http
start_service parked
read -r q_rps q_p99 < <(wrk_p99 "$svc")
base_rss=$(status_of "$svc_pid" VmRSS) base_threads=$(status_of "$svc_pid" Threads)
per=$((hard - 500 < 25000 ? hard - 500 : 25000)) clients=() left=$idle n=0
if [[ -n ${IDLE_CLIENTS:-} ]]; then
  share=$(((idle + IDLE_CLIENTS - 1) / IDLE_CLIENTS))
  ((share < per)) && per=$share
fi
t0=$(date +%s.%N)
while ((left > 0)); do
  count=$((left < per ? left : per))
  "$tools/http_idle_clients" "$svc" "$count" 600 "127.0.0.$((10 + n))" >"$dir/idle$n.out" 2>&1 &
  clients+=($!)
  peers_own $!
  left=$((left - count)) n=$((n + 1))
done
for i in $(seq 0 $((n - 1))); do
  for _ in $(seq 3000); do grep -q '^ready' "$dir/idle$i.out" && break; sleep 0.1; done
  grep -q '^ready' "$dir/idle$i.out" || { cat "$dir/idle$i.out" >&2; exit 1; }
done
t1=$(date +%s.%N)
sleep 2
held_rss=$(status_of "$svc_pid" VmRSS) held_threads=$(status_of "$svc_pid" Threads)
read -r h_rps h_p99 < <(wrk_p99 "$svc")
for c in "${clients[@]}"; do kill "$c" 2>/dev/null || true; wait "$c" 2>/dev/null || true; done
stop_service
awk -v np="$n" -v n="$idle" -v s="$(echo "$t1 - $t0" | bc)" -v b="$base_rss" -v a="$held_rss" \
  -v bt="$base_threads" -v at="$held_threads" 'BEGIN {
  printf "  %d connections opened and served in %.1f s by %d client processes\n", n, s, np
  printf "  resident memory %.1f MiB -> %.1f MiB: %.2f KiB per connection\n", b/1024, a/1024, (a-b)/n
  printf "  threads %d -> %d\n", bt, at }'
awk -v qr="$q_rps" -v qp="$q_p99" -v hr="$h_rps" -v hp="$h_p99" 'BEGIN {
  printf "  wrk /validateOTP, 64 connections: without them %d req/s p99 %.2f ms; with them %d req/s p99 %.2f ms (p99 %.2fx, throughput %.2fx)\n", qr, qp, hr, hp, hp/qp, hr/qr }'

# slowloris NAME: slowloris beside a probe; prints the probe's summary.
slowloris() {
  start_service "$1"
  "$tools/http_probe" "$svc" 5 100 127.0.0.2 >"$dir/$1.quiet"
  "$tools/http_slowloris" "$svc" "$slow" 5000 "$slow_max" 127.0.0.1 >"$dir/$1.slow" 2>&1 &
  local sl=$!
  peers_own "$sl"
  "$tools/http_probe" "$svc" "$slow" 100 127.0.0.2 >"$dir/$1.probe"
  kill "$sl" 2>/dev/null || true
  wait "$sl" 2>/dev/null || true
  stop_service
  local quiet loud
  quiet=$(tail -n 1 "$dir/$1.quiet") loud=$(tail -n 1 "$dir/$1.probe")
  echo "  quiet:     $quiet"
  echo "  slowloris: $loud"
  echo "  slowloris client at the end: $(grep '^t=' "$dir/$1.slow" | tail -n 1)"
  awk -v q="$quiet" -v l="$loud" 'BEGIN {
    split(q, a, " "); split(l, b, " ");
    for (i in a) { split(a[i], kv, "="); qv[kv[1]] = kv[2] }
    for (i in b) { split(b[i], kv, "="); lv[kv[1]] = kv[2] }
    if (lv["ok"] > 0 && qv["p99"] > 0) printf "  probe p99 %.2fx the quiet run\n", lv["p99"] / qv["p99"]
    if (lv["first_fail"] >= 0) printf "  service stopped for the probe %.1f s into the attack\n", lv["first_fail"] }'
}

echo
echo "== slowloris for ${slow} s, limits and caps on"
peers_http_extra="  read_header_timeout: 10
  read_timeout: 30
  write_timeout: 30
  idle_timeout: 120
  max_connections: 100000
  max_connections_per_client: 1000
  park_idle: true"
slowloris protected
echo
echo "== slowloris for ${slow} s, http_server section without the keys"
peers_http_extra=
slowloris plain
