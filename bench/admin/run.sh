#!/usr/bin/env bash
# What counting and scraping cost the API: two instances of the service on
# the same redis-server and SMSC simulator, one without the admin section
# (which counts nothing) and one with its admin listener, which counts every
# request, Redis command and submit, scraped (GET /metrics) every second
# while it is loaded. Each round runs wrk against POST /validateOTP (a stored
# code, so every request is a Redis GET) at 64 connections on one instance,
# then on the other, alternating which goes first, and the rounds are
# summed. Prints requests per second and p99 for each, and the ratio
# with/without. Target: at least 0.97.
#
# Builds nothing: build first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/admin/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), ROUNDS (default 3),
# CONNECTIONS (default 64), SCRAPE (default 1; 0: the admin listener is on
# but not scraped, which shows how far apart two identical instances are).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-3}
c=${CONNECTIONS:-64}
scrape=${SCRAPE:-1}
cores=$(nproc)
threads=$((c < cores ? c : cores))

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli curl

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port

# Instance "off": no admin section. Instance "on": its admin listener.
peers_start_service "$service_bin" "$dir/off" test "$rport" "$sport" \
  "$dir/off.out" "$dir/off.out" || { cat "$dir/off.out" >&2; exit 1; }
off_port=$peers_service_port
aport=$(peers_free_port)
peers_service_extra="admin:
  address: \"127.0.0.1:$aport\""
peers_start_service "$service_bin" "$dir/on" test "$rport" "$sport" \
  "$dir/on.out" "$dir/on.out" || { cat "$dir/on.out" >&2; exit 1; }
on_port=$peers_service_port
peers_service_extra=
peers_await_port "$aport" "$peers_service_pid" ||
  peers_die "the admin listener did not open"

phone=+155500000000001 code=123456
redis-cli -h 127.0.0.1 -p "$rport" SET "$phone" "$code" >/dev/null
body="{\"phone_number\":\"$phone\",\"otp\":\"$code\"}"
for p in "$off_port" "$on_port"; do
  got=$(curl -s -X POST "http://127.0.0.1:$p/validateOTP" -d "$body")
  [[ $got == '"OTP validated successfully"' ]] || peers_die "port $p answered $got"
done

# load PORT: prints "rps p99_ms errors" for one wrk run.
load() {
  OTP_MODE=validate OTP_PHONE=$phone OTP_CODE=$code \
    wrk -t "$threads" -c "$c" -d "${seconds}s" --latency \
    -s "$root/bench/service/otp.lua" "http://127.0.0.1:$1" |
    awk '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%d %.3f %d\n", v["requests"] / v["seconds"], v["p99_us"] / 1000,
        v["http_errors"] + v["socket_errors"]
    }'
}

# Warm-up: fills both pools.
load "$off_port" >/dev/null
load "$on_port" >/dev/null

echo "two instances on redis-server 127.0.0.1:$rport and smsc-sim 127.0.0.1:$sport;" \
  "wrk -t $threads -c $c, ${seconds}s per run, $rounds rounds; /metrics scraped every 1 s"
printf '%-6s %-22s %10s %9s %7s %8s\n' round instance "req/s" "p99 ms" errors scrapes
sum_off=0 sum_on=0 status=0
for r in $(seq "$rounds"); do
  order="off on"
  ((r % 2 == 0)) && order="on off"
  for which in $order; do
    scrapes=0
    if [[ $which == on ]]; then
      # The scraper: one GET /metrics a second for the length of the run.
      (for _ in $(seq "$seconds"); do
        ((scrape)) || break
        curl -s -o /dev/null "http://127.0.0.1:$aport/metrics" && echo x
        sleep 1
      done) >"$dir/scrapes" &
      scraper=$!
      read -r rps p99 errors < <(load "$on_port")
      wait "$scraper"
      scrapes=$(wc -l <"$dir/scrapes")
      sum_on=$((sum_on + rps))
      name="admin on"
      ((scrape)) && name+=", scraped"
    else
      read -r rps p99 errors < <(load "$off_port")
      sum_off=$((sum_off + rps))
      name="no admin section"
    fi
    ((errors == 0)) || status=1
    printf '%-6s %-22s %10s %9s %7s %8s\n' "$r" "$name" "$rps" "$p99" "$errors" "$scrapes"
  done
done
ratio=$(awk -v a="$sum_on" -v b="$sum_off" 'BEGIN { printf "%.3f", a / b }')
what="with the admin listener scraped"
((scrape)) || what="with the admin listener on, not scraped"
echo
if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.97) }'; then
  echo "target met: $what, $ratio x the throughput without it (>= 0.97)"
else
  echo "target missed: $what, $ratio x the throughput without it (< 0.97)"
fi
((status == 0)) || echo "run.sh: some runs saw errors" >&2
exit "$status"
