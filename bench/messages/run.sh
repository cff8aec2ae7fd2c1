#!/usr/bin/env bash
# POST /sendOTP with a message template against the bare code, side by
# side in the same run: two services on one redis-server and one SMSC
# simulator, differing only in their sms section:
#   bare    no sms section: six digits, one submit_sm a send
#   ucs2    a Russian template of 112 UCS-2 units (with a 6-digit code):
#           two parts, two submit_sm a send, each with its header
# At each concurrency wrk runs the send of each service in turn (a
# different number per request, as bench/service does) and the script
# prints requests per second, p50 and p99 latency and the ratio of ucs2 to
# bare. Aim: ucs2 at least 0.45 x bare (twice the PDUs a send).
#
# Builds nothing: build the service and the simulator first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/messages/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default "16 64").
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-16 64}
cores=$(nproc)

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli curl

peers_keep=${KEEP:-0}
peers_start_peers "$sim_bin"
dir=$peers_dir

# Every send writes a line per submit_sm to standard error: only the first
# lines are kept, enough to check the parts.
declare -A url=() extra=()
extra[bare]=
extra[ucs2]='sms:
  template: "{code} — ваш код {brand}. Он действует {minutes} минут. Никому его не сообщайте, даже если вам звонят от имени банка."
  brand: Acme'
for mode in bare ucs2; do
  peers_service_extra=${extra[$mode]}
  mkfifo "$dir/$mode.pipe"
  keep_name=$mode
  # shellcheck disable=SC2317  # run by peers_start_service
  keep_head() {
    sed -u -n '1,50p' <"$dir/$keep_name.pipe" >"$dir/$keep_name.out"
  }
  if ! peers_start_service "$service_bin" "$dir/run-$mode" test "$peers_redis_port" \
    "$peers_smsc_port" "$dir/$mode.pipe" "$dir/$mode.pipe" keep_head; then
    echo "run.sh: the $mode service did not start:" >&2
    cat "$dir/$mode.out" >&2
    exit 1
  fi
  peers_own "$peers_service_pid" "$peers_reader_pid"
  url[$mode]=http://127.0.0.1:$peers_service_port
done

# One send each first: bare is one submit_sm, ucs2 two parts (esm_class 64).
for mode in bare ucs2; do
  got=$(curl -s -o /dev/null -w '%{http_code}' -X POST "${url[$mode]}/sendOTP" \
    -d '{"phone_number":"+100000000000000"}')
  [[ $got == 200 ]] || peers_die "the $mode service answered $got to /sendOTP"
done
parts() { grep -c 'esm_class:64 .*data_coding:8' "$dir/ucs2.out" || true; }
for _ in $(seq 40); do [[ $(parts) == 2 ]] && break; sleep 0.05; done
[[ $(parts) == 2 ]] ||
  peers_die "the ucs2 service did not send two parts: $(cat "$dir/ucs2.out")"

# wrk_send URL CONNECTIONS: prints "rps p50_ms p99_ms errors".
wrk_send() {
  local threads=$(($2 < cores ? $2 : cores))
  OTP_MODE=send wrk -t "$threads" -c "$2" -d "${seconds}s" --latency \
    -s bench/service/otp.lua "$1" | awk '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%d %.3f %.3f %d\n", v["requests"] / v["seconds"],
        v["p50_us"] / 1000, v["p99_us"] / 1000,
        v["http_errors"] + v["socket_errors"]
    }'
}

echo "services: bare ${url[bare]}, ucs2 ${url[ucs2]}; redis-server" \
  "127.0.0.1:$peers_redis_port, smsc-sim 127.0.0.1:$peers_smsc_port;" \
  "${seconds}s per run, wrk threads = min(connections, $cores cores)"
row() { printf '%-6s %5s %8s %7s %7s %6s  %s\n' "$@"; }
row mode conns "req/s" "p50 ms" "p99 ms" ratio note
status=0
for c in $connections; do
  declare -A rps=()
  for mode in bare ucs2; do
    read -r r p50 p99 errors < <(wrk_send "${url[$mode]}" "$c")
    rps[$mode]=$r
    ratio=$(awk -v a="$r" -v b="${rps[bare]}" 'BEGIN { printf "%.2f", a / b }')
    note="x bare"
    ((errors == 0)) || { note+="; $errors errors"; status=1; }
    row "$mode" "$c" "$r" "$p50" "$p99" "$ratio" "$note"
  done
  awk -v a="${rps[ucs2]}" -v b="${rps[bare]}" -v c="$c" 'BEGIN {
    r = a / b
    printf "target %s: two-part ucs2 at %d connections %.2f x bare (>= 0.45)\n",
      (r >= 0.45 ? "met" : "missed"), c, r }'
  unset rps
done
exit "$status"
