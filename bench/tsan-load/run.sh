#!/usr/bin/env bash
# The whole service, built with ThreadSanitizer, under load: a private
# redis-server, the SMSC simulator (from the same build) and the service on
# loopback, then wrk for DURATION seconds on both endpoints at once:
#   send            POST /sendOTP, a different number per request
#   validate hit    POST /validateOTP with the right code for a number that
#                   was sent a code through the service before the run
#   validate miss   POST /validateOTP for a number with nothing stored
# Afterwards the service is stopped with SIGTERM (its shutdown runs under
# TSan too). The run passes when neither the service nor the simulator
# printed a ThreadSanitizer report, the service was still running at the end
# and exited 0, and every send and hit was answered 200.
#
# Builds nothing: build the service and the simulator with TSan first, e.g.
#   cmake -S . -B build/tsan -G Ninja -DSANITIZE=thread
#   ninja -C build/tsan larkspur smsc-sim
#
# Usage: bench/tsan-load/run.sh [TSAN_BUILD_DIR]   (default build/tsan)
# Environment: DURATION (seconds, default 20), CONNECTIONS (per wrk, default 32),
# PIPELINE (true: the service runs with database.pipeline: true), THREADS
# (N: it serves on N event loops, http_server.threads).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/tsan}
[[ $build = /* ]] || build=$root/$build
duration=${DURATION:-20}
connections=${CONNECTIONS:-32}
cores=$(nproc)
threads=$((connections < cores ? connections : cores))
threads=$((threads > 4 ? 4 : threads))

. bench/lib/peers.sh
# TSan binaries start several times slower.
peers_wait=10

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DSANITIZE=thread "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
if ! grep -qa __tsan_init "$service_bin"; then
  echo "run.sh: $service_bin is not a ThreadSanitizer build" >&2
  exit 1
fi
peers_require_tools wrk redis-server redis-cli curl

peers_keep=${KEEP:-0}
peers_pipeline=${PIPELINE:-}
peers_http_extra=${THREADS:+  threads: $THREADS}
peers_temp_dir
dir=$peers_dir

# Every report is printed (not only the first), and the service keeps
# running, so that one run shows them all.
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4"

peers_start_redis
rport=$peers_redis_port

# The simulator prints each message it receives; the validate-hit code is
# read from there. Its standard error holds any race report of its own.
peers_start_smsc_sim "$sim_bin" "$dir/smsc.out" "$dir/smsc.err" \
  --system-id=otp --password=secret
sport=$peers_smsc_port sim_pid=$peers_smsc_pid

# The service, in the production environment so that its log files are
# written too.
if ! peers_start_service "$service_bin" "$dir/run" production "$rport" "$sport" \
  "$dir/service.out" "$dir/service.err"; then
  echo "run.sh: the service did not start:" >&2
  tail -n 40 "$dir/service.err" >&2
  exit 1
fi
hport=$peers_service_port svc_pid=$peers_service_pid
url=http://127.0.0.1:$hport

# A code sent through the service and read back from the simulator.
hit_phone=+19000000000001 miss_phone=+19000000000002
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/sendOTP" \
  -d "{\"phone_number\":\"$hit_phone\"}")
[[ $code == 200 ]] || { echo "run.sh: the first send was answered $code" >&2; exit 1; }
hit_code=
for _ in $(seq 100); do
  hit_code=$(sed -n "s/^SMS to=+19000000000001 from=12345 text=\([0-9]\{6\}\)$/\1/p" "$dir/smsc.out")
  [[ -n $hit_code ]] && break
  sleep 0.05
done
[[ -n $hit_code ]] || { echo "run.sh: the simulator saw no message for $hit_phone" >&2; exit 1; }

echo "TSan build $build: service $url, redis-server 127.0.0.1:$rport," \
  "smsc-sim 127.0.0.1:$sport; ${duration}s, 3 x wrk -t $threads -c $connections"
lua=$root/bench/service/otp.lua
OTP_MODE=send wrk -t "$threads" -c "$connections" -d "${duration}s" --latency \
  -s "$lua" "$url" >"$dir/wrk.send" 2>&1 &
w1=$!
OTP_MODE=validate OTP_PHONE=$hit_phone OTP_CODE=$hit_code \
  wrk -t "$threads" -c "$connections" -d "${duration}s" --latency \
  -s "$lua" "$url" >"$dir/wrk.hit" 2>&1 &
w2=$!
OTP_MODE=validate OTP_PHONE=$miss_phone OTP_CODE=$hit_code \
  wrk -t "$threads" -c "$connections" -d "${duration}s" --latency \
  -s "$lua" "$url" >"$dir/wrk.miss" 2>&1 &
w3=$!
# Thread count and memory of the service halfway through.
sleep $((duration / 2))
mid=$(awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 } END { printf "%s threads, RSS %d MB", t, r / 1024 }' \
  "/proc/$svc_pid/status" 2>/dev/null || echo "gone")
wait "$w1" "$w2" "$w3" || true

status=0
row() { printf '%-14s %9s %9s %9s %9s %9s  %s\n' "$@"; }
row test requests "req/s" "p50 ms" "p99 ms" errors note
for t in send hit miss; do
  line=$(grep '^RESULT' "$dir/wrk.$t" || true)
  if [[ -z $line ]]; then
    echo "run.sh: wrk ($t) gave no result:" >&2
    cat "$dir/wrk.$t" >&2
    status=1
    continue
  fi
  read -r total rps p50 p99 herr serr < <(awk '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%d %d %.2f %.2f %d %d\n", v["requests"], v["requests"] / v["seconds"],
      v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"], v["socket_errors"]
  }' <<<"$line")
  # A miss is answered 400 by design; sends and hits must be 200.
  want=0
  [[ $t == miss ]] && want=$total
  note=
  if ((herr != want || serr != 0)); then
    note="$herr replies >= 400, $serr socket errors"
    status=1
  fi
  row "$t" "$total" "$rps" "$p50" "$p99" "$((herr - want + serr))" "$note"
done
echo "service at ${duration}s/2: $mid"

alive=1
kill -0 "$svc_pid" 2>/dev/null || alive=0
kill -TERM "$svc_pid" 2>/dev/null || true
exit_status=
for _ in $(seq 200); do
  if ! kill -0 "$svc_pid" 2>/dev/null; then
    wait "$svc_pid" && exit_status=0 || exit_status=$?
    break
  fi
  sleep 0.05
done
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true

if ((!alive)); then
  echo "run.sh: the service ended during the run" >&2
  status=1
fi
if [[ $exit_status != 0 ]]; then
  echo "run.sh: the service's exit status after SIGTERM: ${exit_status:-still running}" >&2
  status=1
fi
# Data races (and other reports about memory) are told apart from reports
# about thread lifetimes, such as a finished thread that was never joined when
# the process ended.
races=0 others=0
for f in service.err smsc.err; do
  n=$(grep -c 'WARNING: ThreadSanitizer: data race' "$dir/$f" || true)
  m=$(grep -c 'WARNING: ThreadSanitizer' "$dir/$f" || true)
  races=$((races + n)) others=$((others + m - n))
  if ((m > 0)); then
    echo "run.sh: $m ThreadSanitizer reports from ${f%.err} ($n data races); the first:" >&2
    awk '/WARNING: ThreadSanitizer/ { on = 1 } on { print } /^SUMMARY: ThreadSanitizer/ && on { exit }' \
      "$dir/$f" >&2
  fi
done
if ((races + others > 0)); then status=1; fi
if ((status == 0)); then
  echo "tsan-load: passed, no ThreadSanitizer report"
else
  echo "tsan-load: FAILED ($races data race reports, $others other ThreadSanitizer reports)"
fi
exit "$status"
