#!/usr/bin/env bash
# POST /sendOTP with delivery receipts on against off, side by side in the
# same run: two services on one private redis-server and one SMSC
# simulator that sends a receipt 50 ms after each submit that asks for one
# (the service with smpp.receipts absent asks for none). Rounds alternate
# off, on, off, on, ... so that a machine whose load changes during the run
# weighs on both alike. For each round it prints requests per second, p50
# and p99; then the ratio of the medians (target: on >= 0.9 x off), and
# how fast the service with receipts took them: receipts matched over the
# time from its first send to its last match (target: at least its sends
# per second), with none unmatched.
#
# Builds nothing: build the service and the simulator first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/receipts/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default 64),
# ROUNDS (default 3 of each), BINDS (smpp.binds of both services, default
# 1: with receipts each bind carries twice the PDUs).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
conns=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
binds=${BINDS:-1}
cores=$(nproc)
threads=$((conns < cores ? conns : cores))

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli curl

peers_start_peers "$sim_bin" --receipts=50
dir=$peers_dir

# Both services count (an admin listener each), so that the two differ in
# smpp.receipts alone; env "test" keeps the log files silent under load.
declare -A url=() admin=()
for mode in off on; do
  # A port taken meanwhile (the admin listener's, say) fails the start:
  # try again with other ports.
  started=0
  for _ in 1 2 3; do
    admin[$mode]=$(peers_free_port)
    peers_service_extra="  binds: $binds"$'\n'
    [[ $mode == on ]] && peers_service_extra+="  receipts: true"$'\n'
    peers_service_extra+="admin:"$'\n'"  address: \"127.0.0.1:${admin[$mode]}\""
    if peers_start_service "$service_bin" "$dir/run-$mode" test \
      "$peers_redis_port" "$peers_smsc_port" /dev/null "$dir/$mode.err" &&
      peers_await_port "${admin[$mode]}" "$peers_service_pid"; then
      started=1
      break
    fi
  done
  if ((!started)); then
    echo "run.sh: the $mode service did not start:" >&2
    cat "$dir/$mode.err" >&2
    exit 1
  fi
  url[$mode]=http://127.0.0.1:$peers_service_port
done

# metric MODE SERIES: the sum of the samples whose series starts with SERIES.
metric() {
  curl -s "http://127.0.0.1:${admin[$1]}/metrics" |
    awk -v s="$2" 'index($0, s) == 1 { n += $NF } END { printf "%d\n", n }'
}

echo "services: off ${url[off]}, on ${url[on]}; redis-server" \
  "127.0.0.1:$peers_redis_port, smsc-sim 127.0.0.1:$peers_smsc_port;" \
  "${seconds}s per round, $conns connections, $threads wrk threads, $binds bind(s)"
printf '%-8s %-4s %8s %7s %7s  %s\n' round mode "req/s" "p50 ms" "p99 ms" note
declare -A all=()
status=0
for ((r = 1; r <= rounds; r++)); do
  for mode in off on; do
    out=$(OTP_MODE=send wrk -t "$threads" -c "$conns" -d "${seconds}s" \
      --latency -s bench/service/otp.lua "${url[$mode]}")
    read -r rps p50 p99 herr serr < <(awk '/^RESULT/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%d %.3f %.3f %d %d\n", v["requests"] / v["seconds"],
        v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"], v["socket_errors"]
    }' <<<"$out")
    note=
    if ((herr != 0 || serr != 0)); then
      note="$herr replies >= 400, $serr socket errors"
      status=1
    fi
    printf '%-8s %-4s %8s %7s %7s  %s\n' "$r" "$mode" "$rps" "$p50" "$p99" "$note"
    all[$mode]+="$rps "
  done
done
last=$(date +%s.%N)
# Wait (up to 30 s) for every receipt of the on service to be counted;
# the sends are read again each time, as a request still in flight when
# the round ended may be answered after it.
for _ in $(seq 300); do
  sent_on=$(metric on 'larkspur_otp_sends_total{result="sent"}')
  counted=$(($(metric on larkspur_sms_receipts_total) + $(metric on larkspur_sms_receipts_unmatched_total)))
  ((counted >= sent_on)) && break
  sleep 0.1
done
end=$(date +%s.%N)
sent_on=$(metric on 'larkspur_otp_sends_total{result="sent"}')
matched=$(metric on larkspur_sms_receipts_total)
unmatched=$(metric on larkspur_sms_receipts_unmatched_total)
drain=$(awk -v s="$last" -v e="$end" 'BEGIN { printf "%.1f", e - s }')

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
off_m=$(median "${all[off]}") on_m=$(median "${all[on]}")
echo
echo "median req/s: off $off_m, on $on_m: on = $(awk -v a="$on_m" -v b="$off_m" 'BEGIN { printf "%.2f", a / b }') x off (target >= 0.9)"
echo "receipts: $sent_on sends with receipts on, $matched matched, $unmatched unmatched;" \
  "all counted ${drain} s after the last round (the simulator sends each 50 ms after its submit)"
echo "receipts taken per second: $(awk -v m="$matched" -v r="$rounds" -v t="$seconds" -v d="$drain" \
  'BEGIN { printf "%d", m / (r * t + d) }') (matched over the on rounds and the drain), against $on_m sends/s"
((unmatched == 0 && matched == sent_on)) || status=1
((status == 0)) || echo "run.sh: some receipts were unmatched or some requests failed" >&2
exit "$status"
