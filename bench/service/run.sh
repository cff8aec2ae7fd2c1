#!/usr/bin/env bash
# The whole service under wrk, against a private redis-server and the SMSC
# simulator, side by side with redis-benchmark on the same redis-server in
# the same run. At each concurrency it measures:
#   redis GET / SET        redis-benchmark -t set,get -P 1, 16-byte key and
#                          6-byte value: the floor
#   validate hit           POST /validateOTP on a stored number, right code
#   validate miss          POST /validateOTP on a number with nothing stored
#   send                   POST /sendOTP, a different number per request
# and prints requests per second, p50 and p99 latency and the ratio to
# redis-benchmark GET (validate) or SET (send). Target: validate hit at
# least 0.8 x redis GET with 64 connections.
#
# Builds nothing: build the service and the simulator first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/service/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default "16 64 256"),
# REDIS_BENCH_THREADS (unset: redis-benchmark runs as one client thread, as
# by default; N: --threads N, for a floor that the client's own thread does
# not cap).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/service
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-16 64 256}
cores=$(nproc)

. bench/lib/peers.sh

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli redis-benchmark curl

peers_temp_dir
dir=$peers_dir

peers_start_redis
rport=$peers_redis_port
rcli() { redis-cli -h 127.0.0.1 -p "$rport" "$@"; }

peers_start_smsc_sim "$sim_bin" "$dir/smsc.out" "$dir/smsc.out" \
  --quiet --system-id=otp --password=secret
sport=$peers_smsc_port

# The service, from a run folder of its own; env "test" keeps the log files
# silent under load. Every send writes a line to standard error ("SMS sent
# successfully, ..."), megabytes a second under load: keep only the first
# and the last lines.
mkfifo "$dir/service.pipe"
# shellcheck disable=SC2317  # run by peers_start_service
keep_ends() {
  awk 'NR <= 100 { print; next }
    { tail[NR % 20] = $0 }
    END {
      if (NR > 120) print "... (" NR - 120 " lines left out)"
      for (i = (NR > 119 ? NR - 19 : 101); i <= NR; i++) print tail[i % 20]
    }' <"$dir/service.pipe" >"$dir/service.out"
}
if ! peers_start_service "$service_bin" "$dir/run" test "$rport" "$sport" \
  "$dir/service.pipe" "$dir/service.pipe" keep_ends; then
  echo "run.sh: the service did not start:" >&2
  cat "$dir/service.out" >&2
  exit 1
fi
hport=$peers_service_port svc=$peers_service_pid keeper=$peers_reader_pid
url=http://127.0.0.1:$hport

# Keys of 16 bytes and codes of 6, as redis-benchmark's "key:__rand_int__"
# and -d 6.
hit_phone=+155500000000001 hit_code=123456
miss_phone=+155500000000002
rcli SET "$hit_phone" "$hit_code" >/dev/null
rcli DEL "$miss_phone" >/dev/null

# One request of each kind first, so that a broken run shows at once.
check() {
  local path=$1 body=$2 want_status=$3 want_body=$4 got
  got=$(curl -s -o "$dir/reply" -w '%{http_code}' -X POST "$url$path" -d "$body")
  if [[ $got != "$want_status" ]] ||
    { [[ -n $want_body ]] && ! grep -qF -- "$want_body" "$dir/reply"; }; then
    echo "run.sh: POST $path $body gave $got $(cat "$dir/reply"); want $want_status $want_body" >&2
    exit 1
  fi
}
check /validateOTP "{\"phone_number\":\"$hit_phone\",\"otp\":\"$hit_code\"}" 200 \
  '"OTP validated successfully"'
check /validateOTP "{\"phone_number\":\"$miss_phone\",\"otp\":\"$hit_code\"}" 400 \
  'OTP not found or expired'
check /sendOTP '{"phone_number":"+100000000000000"}' 200 ''

# wrk_run MODE CONNECTIONS: prints "rps p50_ms p99_ms http_errors
# socket_errors requests".
wrk_run() {
  local mode=$1 c=$2 threads out
  threads=$((c < cores ? c : cores))
  out=$(OTP_MODE=$mode OTP_PHONE=${3:-} OTP_CODE=${4:-} \
    wrk -t "$threads" -c "$c" -d "${seconds}s" --latency -s "$here/otp.lua" "$url")
  awk '/^RESULT/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%d %.3f %.3f %d %d %d\n", v["requests"] / v["seconds"],
      v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"],
      v["socket_errors"], v["requests"]
  }' <<<"$out"
}

# redis_run CONNECTIONS: runs SET then GET for about $seconds each (a short
# first pass sizes the request count) and prints two lines,
# "set rps p50_ms p99_ms" and "get rps p50_ms p99_ms".
redis_run() {
  local c=$1 rate n args
  args=(-h 127.0.0.1 -p "$rport" -c "$c" -P 1 -d 6 --csv)
  [[ -n ${REDIS_BENCH_THREADS:-} ]] && args+=(--threads "$REDIS_BENCH_THREADS")
  rate=$(redis-benchmark "${args[@]}" -n 50000 -t get 2>/dev/null |
    awk -F'"' 'NR > 1 { print int($4); exit }')
  n=$((rate * seconds))
  redis-benchmark "${args[@]}" -n "$n" -t set,get 2>/dev/null |
    awk -F'"' 'NR > 1 && $2 != "" { printf "%s %d %s %s\n", tolower($2), $4, $10, $14 }'
}

echo "service $url, redis-server 127.0.0.1:$rport, smsc-sim 127.0.0.1:$sport;" \
  "${seconds}s per run, wrk threads = min(connections, $cores cores)"
# Warm-up: fills the service's Redis pool to the largest concurrency.
max_c=0
for c in $connections; do ((c > max_c)) && max_c=$c; done
OTP_MODE=validate OTP_PHONE=$hit_phone OTP_CODE=$hit_code \
  wrk -t "$((max_c < cores ? max_c : cores))" -c "$max_c" -d 1s -s "$here/otp.lua" "$url" >/dev/null

floor_note=
[[ -n ${REDIS_BENCH_THREADS:-} ]] && floor_note=" --threads $REDIS_BENCH_THREADS"
row() { printf '%-15s %6s %10s %9s %9s %8s  %s\n' "$@"; }
echo
row test conns "req/s" "p50 ms" "p99 ms" ratio note
status=0
target=
for c in $connections; do
  declare -A floor=()
  while read -r op rps p50 p99; do
    floor[$op]=$rps
    row "redis ${op^^}" "$c" "$rps" "$p50" "$p99" "" "redis-benchmark -P 1$floor_note"
  done < <(redis_run "$c")
  for test in hit miss send; do
    case $test in
      hit) name="validate hit" base=get
        read -r rps p50 p99 herr serr total < <(wrk_run validate "$c" "$hit_phone" "$hit_code") ;;
      miss) name="validate miss" base=get
        read -r rps p50 p99 herr serr total < <(wrk_run validate "$c" "$miss_phone" "$hit_code") ;;
      send) name="send" base=set
        read -r rps p50 p99 herr serr total < <(wrk_run send "$c") ;;
    esac
    ratio=$(awk -v a="$rps" -v b="${floor[$base]:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    # A miss is answered 400 by design; anything else must be 200.
    want_err=0
    [[ $test == miss ]] && want_err=$total
    note="vs redis ${base^^}"
    if ((herr != want_err || serr != 0)); then
      note+="; $herr replies >= 400 of $total, $serr socket errors"
      status=1
    fi
    row "$name" "$c" "$rps" "$p50" "$p99" "$ratio" "$note"
    if [[ $test == hit && $c == 64 ]]; then target=$ratio; fi
  done
  unset floor
done
echo
if [[ -n $target ]]; then
  if awk -v r="$target" 'BEGIN { exit !(r >= 0.8) }'; then
    echo "target met: validate hit at 64 connections is $target x redis GET (>= 0.80)"
  else
    echo "target missed: validate hit at 64 connections is $target x redis GET (< 0.80)"
  fi
fi
if ! kill -0 "$svc" 2>/dev/null; then
  echo "run.sh: the service exited during the run:" >&2
  wait "$keeper" 2>/dev/null || true
  cat "$dir/service.out" >&2
  status=1
fi
((status == 0)) || echo "run.sh: some runs saw errors (see the notes above)" >&2
exit "$status"
