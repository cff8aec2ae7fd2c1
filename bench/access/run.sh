#!/usr/bin/env bash
# Honest traffic with the access rules on against none, side by side in one
# run: two services on one private redis-server and the SMSC simulator,
#   none     no api section, no access rules
#   access   one API key (with a quota), limits.phone_format e164,
#            allowed and denied prefixes, and a ceiling (max_sends_total);
#            quotas far above the load, so nothing is refused
# the per-number limits off in both, so that the ratio is the rules' cost.
# Each round runs, on each service in turn, CONNECTIONS keep-alive
# connections for SECONDS_PER_RUN:
#   send       POST /sendOTP, a different number per request
#   validate   POST /validateOTP, the right code of one of NUMBERS stored
#              numbers, a different one per request
# and prints requests per second and latency; then the ratio access/none
# summed over the rounds, the codes the ceiling counted, and (on standard
# error) Redis's own time per call of evalsha, set and get. Target: at
# least 0.8 x for both.
#
# Builds nothing: build the service, the simulator and the load first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim access_load
#
# Usage: bench/access/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default 64),
# ROUNDS (default 2), NUMBERS (default 200000), PIPELINE (default empty:
# pooled connections; "true": database.pipeline in both services).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-2}
numbers=${NUMBERS:-200000}
peers_pipeline=${PIPELINE:-}

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
load=$build/bench/access/access_load
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release \
  "larkspur smsc-sim access_load" "$service_bin" "$sim_bin" "$load"
peers_require_tools redis-server redis-cli curl awk sha256sum od

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port
rcli() { redis-cli -h 127.0.0.1 -p "$rport" "$@"; }

# A fresh key for this run; the service is given only its digest.
key=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
digest=$(printf %s "$key" | sha256sum | cut -d' ' -f1)
access="api:
  keys:
    - name: bench
      sha256: \"$digest\"
      max_sends: 1000000000
      send_window: 3600
limits:
  phone_format: e164
  allowed_prefixes: [\"+1\", \"+44\", \"+49\"]
  denied_prefixes: [\"+1900\", \"+1976\", \"+44870\", \"+4490\"]
  max_sends_total: 1000000000
  total_window: 3600"

# env "test" keeps the log files silent; standard error gets a line per
# send, so it goes to /dev/null.
declare -A port
for mode in none access; do
  peers_service_extra=
  [[ $mode == access ]] && peers_service_extra=$access
  if ! peers_start_service "$service_bin" "$dir/$mode" test "$rport" "$sport" \
    /dev/null /dev/null; then
    peers_die "the service ($mode) did not start"
  fi
  port[$mode]=$peers_service_port
done

# The stored numbers of the checks: code i mod 1e6 under "+1555" and i in
# 10 digits, in one pipe.
awk -v n="$numbers" 'BEGIN {
  for (i = 0; i < n; i++) {
    p = sprintf("+1555%010d", i); c = sprintf("%06d", i % 1000000)
    printf "*5\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$6\r\n%s\r\n$2\r\nEX\r\n$4\r\n3600\r\n",
      length(p), p, c
  }
}' | rcli --pipe >/dev/null

# One request of each kind first, so that a broken run shows at once.
for mode in none access; do
  auth=()
  [[ $mode == access ]] && auth=(-H "Authorization: Bearer $key")
  got=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -X POST \
    "http://127.0.0.1:${port[$mode]}/validateOTP" \
    -d '{"phone_number":"+15550000000007","otp":"000007"}')
  [[ $got == 200 ]] || peers_die "validateOTP ($mode) gave $got"
done
got=$(curl -s -o /dev/null -w '%{http_code}' -X POST \
  "http://127.0.0.1:${port[access]}/sendOTP" -d '{"phone_number":"+15550000001"}')
[[ $got == 401 ]] || peers_die "sendOTP without a key gave $got, want 401"

echo "== $connections connections, ${seconds}s per run, $rounds rounds;" \
  "database.pipeline: ${peers_pipeline:-absent}; none and access alternate"
printf '%-6s %-9s %-6s %9s %8s %8s %7s\n' round test mode 'req/s' 'p50 ms' \
  'p99 ms' errors
declare -A sum
for ((r = 1; r <= rounds; r++)); do
  for test in send validate; do
    for mode in none access; do
      args=("127.0.0.1:${port[$mode]}" "$test" "$connections" "$seconds" "$numbers")
      [[ $mode == access ]] && args+=("$key")
      line=$("$load" "${args[@]}")
      read -r rps p50 p99 bad < <(awk '/^RESULT/ {
        for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "%d %.3f %.3f %d\n", v["requests"] / v["seconds"],
          v["p50_us"] / 1000, v["p99_us"] / 1000, v["other"]
      }' <<<"$line")
      printf '%-6s %-9s %-6s %9d %8s %8s %7d\n' "$r" "$test" "$mode" "$rps" \
        "$p50" "$p99" "$bad"
      sum[$test,$mode]=$((${sum[$test,$mode]:-0} + rps))
      ((bad == 0)) || echo "run.sh: $bad requests of $test ($mode) failed" >&2
    done
  done
done
echo
for test in send validate; do
  awk -v t="$test" -v a="${sum[$test,none]}" -v b="${sum[$test,access]}" -v r="$rounds" \
    'BEGIN { x = b / a; printf "%-9s %d req/s without the rules, %d with: %.2f x (%s 0.8)\n",
      t, a / r, b / r, x, (x >= 0.8 ? "target met, >=" : "target missed, <") }'
done
echo "ceiling counted: $(rcli hget "$(printf '\xfftotal{quota}')" n) codes"
rcli info commandstats | grep -E 'cmdstat_(evalsha|set|get):' | tr -d '\r' >&2
