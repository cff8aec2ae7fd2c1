#!/usr/bin/env bash
# The brute-force attack on one number's code, against the service without
# and with the limits section (the values scripts/run writes), side by side
# in one run on one redis-server and the SMSC simulator:
#   attack   bench/bruteforce's attacker: CONNECTIONS keep-alive connections
#            (default 64) try every code in turn for one number that has
#            just been sent a code, for ATTACK_SECONDS (default 20) or until
#            a code validates. Prints guesses sent, guesses compared with
#            the code, 429 refusals, whether the code was found and when.
#   honest   wrk with CONNECTIONS connections: /validateOTP with the right
#            code, a different stored number per request, for
#            HONEST_SECONDS (default 5) per run, the two services taking
#            turns ROUNDS times (default 2). Prints requests per second and
#            the ratio with limits to without. Target: at least 0.7.
#
# Builds nothing: build the service, the simulator and the attacker first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim bruteforce
#
# Usage: bench/bruteforce/run.sh [BUILD_DIR]   (default build/release)
# Environment: ATTACK_SECONDS, HONEST_SECONDS, ROUNDS, CONNECTIONS,
# WRK_THREADS (default 4), HONEST_NUMBERS (numbers stored before each
# honest run, default 1000000).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
attack_seconds=${ATTACK_SECONDS:-20}
honest_seconds=${HONEST_SECONDS:-5}
rounds=${ROUNDS:-2}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-4}
numbers=${HONEST_NUMBERS:-1000000}

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
attacker=$build/bench/bruteforce/bruteforce
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release \
  "larkspur smsc-sim bruteforce" "$service_bin" "$sim_bin" "$attacker"
peers_require_tools wrk redis-server redis-cli curl awk

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port
rcli() { redis-cli -h 127.0.0.1 -p "$rport" "$@"; }

limits='limits:
  max_attempts: 5
  single_use: true
  resend_after: 30
  max_sends: 5
  send_window: 600'

# Two services on the one Redis: "absent" without the section, "present"
# with it. env "test" keeps the log files silent.
declare -A port
for mode in absent present; do
  peers_service_extra=
  [[ $mode == present ]] && peers_service_extra=$limits
  if ! peers_start_service "$service_bin" "$dir/$mode" test "$rport" "$sport" \
    "$dir/$mode.out" "$dir/$mode.out"; then
    echo "run.sh: the service ($mode) did not start:" >&2
    cat "$dir/$mode.out" >&2
    exit 1
  fi
  port[$mode]=$peers_service_port
done

echo "== attack: $connections connections, every code in turn, up to ${attack_seconds}s"
printf '%-8s %9s %9s %9s %9s %6s %9s\n' limits sent compared refused \
  not_found found found_at
for mode in absent present; do
  phone="+1555999000$([[ $mode == absent ]] && echo 1 || echo 2)"
  got=$(curl -s -o /dev/null -w '%{http_code}' -X POST \
    "http://127.0.0.1:${port[$mode]}/sendOTP" -d "{\"phone_number\":\"$phone\"}")
  [[ $got == 200 ]] || peers_die "sendOTP ($mode) gave $got"
  "$attacker" "127.0.0.1:${port[$mode]}" "$phone" "$connections" \
    "$attack_seconds" | awk -v mode="$mode" '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      at = v["found"] == "yes" ? v["found_after"] "s" : "-"
      printf "%-8s %9d %9d %9d %9d %6s %9s\n", mode, v["sent"], v["compared"],
        v["refused"], v["not_found"], v["found"], at
      if (v["other"] > 0) printf "  (%d other replies or failed requests)\n", v["other"]
    }'
done

# populate: stores code i mod 1e6 under "+1555" and i in 8 digits, for the
# honest checks, in one pipe.
populate() {
  rcli flushall >/dev/null
  awk -v n="$numbers" 'BEGIN {
    for (i = 0; i < n; i++) {
      p = sprintf("+1555%08d", i); c = sprintf("%06d", i % 1000000)
      printf "*5\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$6\r\n%s\r\n$2\r\nEX\r\n$3\r\n300\r\n",
        length(p), p, c
    }
  }' | rcli --pipe >/dev/null
}

echo "== honest checks: $connections connections, $wrk_threads wrk threads, distinct numbers, ${honest_seconds}s x $rounds"
declare -A sum
sum[absent]=0 sum[present]=0
for round in $(seq "$rounds"); do
  for mode in absent present; do
    populate
    out=$(OTP_MODE=validate_own OTP_THREADS=$wrk_threads OTP_NUMBERS=$numbers \
      wrk -t "$wrk_threads" -c "$connections" -d "${honest_seconds}s" --latency \
      -s "$root/bench/service/otp.lua" "http://127.0.0.1:${port[$mode]}")
    line=$(awk '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%d %.3f %.3f %d %d", v["requests"] / v["seconds"],
        v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"], v["socket_errors"]
    }' <<<"$out")
    read -r rps p50 p99 herr serr <<<"$line"
    printf 'round %d %-8s %8d req/s  p50 %6.3f ms  p99 %6.3f ms  errors %d/%d\n' \
      "$round" "$mode" "$rps" "$p50" "$p99" "$herr" "$serr"
    sum[$mode]=$((sum[$mode] + rps))
  done
done
awk -v a="${sum[absent]}" -v p="${sum[present]}" -v r="$rounds" 'BEGIN {
  printf "honest checks: %d req/s without limits, %d with: %.2f x\n", a / r, p / r, p / a
}'
