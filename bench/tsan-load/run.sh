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
# Environment: DURATION (seconds, default 20), CONNECTIONS (per wrk, default 32).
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

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
for f in "$service_bin" "$sim_bin"; do
  if [[ ! -x $f ]]; then
    echo "run.sh: $f is not built; build it first:" >&2
    echo "  cmake -S . -B ${build#"$root"/} -G Ninja -DSANITIZE=thread" >&2
    echo "  ninja -C ${build#"$root"/} larkspur smsc-sim" >&2
    exit 1
  fi
done
if ! grep -qa __tsan_init "$service_bin"; then
  echo "run.sh: $service_bin is not a ThreadSanitizer build" >&2
  exit 1
fi
for tool in wrk redis-server redis-cli curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ ${KEEP:-0} == 1 ]]; then echo "run.sh: logs kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
random_free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    busy "$p" || { echo "$p"; return 0; }
  done
  return 1
}
# Waits up to 10 s for port $1 to accept while process $2 lives.
await_port() {
  for _ in $(seq 200); do
    busy "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Every report is printed (not only the first), and the service keeps
# running, so that one run shows them all.
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4"

# redis-server: loopback, a free port, no persistence.
rport=
for _ in 1 2 3 4 5; do
  p=$(random_free_port)
  mkdir -p "$dir/redis"
  redis-server --bind 127.0.0.1 --port "$p" --save "" --appendonly no \
    --dir "$dir/redis" --logfile "$dir/redis/redis.log" --daemonize no &
  pid=$!
  if await_port "$p" "$pid" && redis-cli -p "$p" ping >/dev/null 2>&1; then
    pids+=("$pid") rport=$p
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[[ -n $rport ]] || { echo "run.sh: could not start redis-server" >&2; exit 1; }

# The simulator prints each message it receives; the validate-hit code is
# read from there. Its standard error holds any race report of its own.
"$sim_bin" --port=0 --system-id=otp --password=secret >"$dir/smsc.out" 2>"$dir/smsc.err" &
sim_pid=$!
pids+=("$sim_pid")
sport=
for _ in $(seq 200); do
  sport=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/smsc.out")
  [[ -n $sport ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $sport ]] || { echo "run.sh: smsc-sim did not start:" >&2; cat "$dir/smsc.err" >&2; exit 1; }

# The service, in the production environment so that its log files are
# written too.
run=$dir/run
mkdir -p "$run/config"
hport= svc_pid=
for _ in 1 2 3 4 5; do
  p=$(random_free_port)
  cat >"$run/config/config.yaml" <<YAML
env: production
database:
  address: "127.0.0.1:$rport"
http_server:
  address: "127.0.0.1:$p"
smpp:
  address: "127.0.0.1:$sport"
  user: "otp"
  password: "secret"
  src_phone_num: "12345"
YAML
  (cd "$run" && exec "$service_bin") >"$dir/service.out" 2>"$dir/service.err" &
  pid=$!
  if await_port "$p" "$pid"; then
    svc_pid=$pid hport=$p
    pids+=("$pid")
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[[ -n $hport ]] || { echo "run.sh: the service did not start:" >&2; tail -n 40 "$dir/service.err" >&2; exit 1; }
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
