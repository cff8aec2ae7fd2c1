#!/usr/bin/env bash
# The whole service under wrk, against a private redis-server and the SMSC
# simulator, side by side with redis-benchmark on the same redis-server in
# the same run. Each Redis mode runs as its own service on that server:
#   pool           database.pipeline absent: one pooled connection per
#                  command in progress
#   pipeline       database.pipeline: true: commands share a few connections
#   loops, loops-pipeline  the same two on event loops (http_server.threads:
#                  LOOPS, default one per core)
# At each concurrency it measures:
#   redis GET / SET        redis-benchmark -t set,get -P 1, 16-byte key and
#                          6-byte value: the floor
#   validate hit           POST /validateOTP on a stored number, right code
#   validate miss          POST /validateOTP on a number with nothing stored
#   send                   POST /sendOTP, a different number per request
# and prints, for each mode, requests per second, p50 and p99 latency, the
# ratio to redis-benchmark GET (validate) or SET (send), the ratio of the
# pipelined mode to the pooled one, and the CPU time redis-server spent per
# 1000 requests. Targets: validate hit with 64 connections at least 2.0 x
# redis GET and 3 x the pooled mode when pipelined; pipelined p99 no worse
# than pooled, and sends no slower.
#
# Builds nothing: build the service and the simulator first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/service/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default "16 64 256"),
# MODES (default "pool pipeline"; also loops, loops-pipeline), LOOPS (the
# loop threads of those), PERF (1: each run's context switches per request
# in the service, from perf stat), REDIS_BENCH_THREADS (default 2: the
# --threads of redis-benchmark, so that the floor is not capped by its own
# thread; 0 runs it as one thread, as it does by default), SERVER_CPUS and
# REDIS_CPUS (CPU lists such as 0-5 and 6: the service, and redis-server,
# run there, the loops default to one per CPU of SERVER_CPUS, and wrk and
# redis-benchmark run on the other cores, so that the clients do not take
# the cores of what they measure).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/service
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-16 64 256}
modes=${MODES:-pool pipeline}
bench_threads=${REDIS_BENCH_THREADS:-2}
perf_on=${PERF:-0}
ticks=$(getconf CLK_TCK)

. bench/lib/peers.sh
peers_pin_from_env
loops=${LOOPS:-$(peers_cpu_count "$peers_server_cpus")}
cores=$(peers_cpu_count "$peers_client_cpus")  # the clients' (wrk threads)

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli redis-benchmark curl

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port
rcli() { redis-cli -h 127.0.0.1 -p "$rport" "$@"; }

# One service per mode, each from a run folder of its own; env "test"
# keeps the log files silent under load. Every send writes a line to
# standard error ("SMS sent successfully, ..."), megabytes a second under
# load: keep only the first and the last lines.
# shellcheck disable=SC2317  # run by peers_start_service
keep_ends() {
  awk 'NR <= 100 { print; next }
    { tail[NR % 20] = $0 }
    END {
      if (NR > 120) print "... (" NR - 120 " lines left out)"
      for (i = (NR > 119 ? NR - 19 : 101); i <= NR; i++) print tail[i % 20]
    }' <"$dir/$keep_name.pipe" >"$dir/$keep_name.out"
}
declare -A url=() svc=() keeper=()
for mode in $modes; do
  case $mode in
    pool) peers_pipeline= peers_http_extra= ;;
    pipeline) peers_pipeline=true peers_http_extra= ;;
    loops) peers_pipeline= peers_http_extra="  threads: $loops" ;;
    loops-pipeline) peers_pipeline=true peers_http_extra="  threads: $loops" ;;
    *) peers_die "MODES: unknown mode $mode (pool, pipeline, loops, loops-pipeline)" ;;
  esac
  keep_name=$mode
  mkfifo "$dir/$mode.pipe"
  if ! peers_start_service "$service_bin" "$dir/run-$mode" test "$rport" "$sport" \
    "$dir/$mode.pipe" "$dir/$mode.pipe" keep_ends; then
    echo "run.sh: the $mode service did not start:" >&2
    cat "$dir/$mode.out" >&2
    exit 1
  fi
  url[$mode]=http://127.0.0.1:$peers_service_port
  svc[$mode]=$peers_service_pid keeper[$mode]=$peers_reader_pid
done

# Keys of 16 bytes and codes of 6, as redis-benchmark's "key:__rand_int__"
# and -d 6.
hit_phone=+155500000000001 hit_code=123456
miss_phone=+155500000000002
rcli SET "$hit_phone" "$hit_code" >/dev/null
rcli DEL "$miss_phone" >/dev/null

# One request of each kind first, so that a broken run shows at once.
check() {
  local path=$1 body=$2 want_status=$3 want_body=$4 got
  got=$(curl -s -o "$dir/reply" -w '%{http_code}' -X POST "${url[$mode]}$path" -d "$body")
  if [[ $got != "$want_status" ]] ||
    { [[ -n $want_body ]] && ! grep -qF -- "$want_body" "$dir/reply"; }; then
    echo "run.sh: POST $path $body gave $got $(cat "$dir/reply"); want $want_status $want_body" >&2
    exit 1
  fi
}
for mode in $modes; do
  check /validateOTP "{\"phone_number\":\"$hit_phone\",\"otp\":\"$hit_code\"}" 200 \
    '"OTP validated successfully"'
  check /validateOTP "{\"phone_number\":\"$miss_phone\",\"otp\":\"$hit_code\"}" 400 \
    'OTP not found or expired'
  check /sendOTP '{"phone_number":"+100000000000000"}' 200 ''
done

# redis_cpu: redis-server's CPU time so far, in clock ticks.
redis_cpu() {
  awk '{ print $14 + $15 }' "/proc/$peers_redis_pid/stat"
}
# per_k TICKS REQUESTS: CPU milliseconds per 1000 requests.
per_k() {
  awk -v t="$1" -v n="$2" -v hz="$ticks" \
    'BEGIN { if (n > 0) printf "%.2f", t * 1000 / hz / n * 1000; else print "-" }'
}

# wrk_run URL ENDPOINT CONNECTIONS [PHONE CODE]: prints "rps p50_ms p99_ms
# http_errors socket_errors requests redis_cpu_ms_per_1000 switches", the
# last the service's context switches per request with PERF=1 (of the
# process $svc_pid), "-" otherwise.
wrk_run() {
  local target=$1 endpoint=$2 c=$3 threads out cpu0 cpu1 perf_pid= switches=-
  threads=$((c < cores ? c : cores))
  cpu0=$(redis_cpu)
  if ((perf_on)); then
    perf stat -e context-switches -x, -o "$dir/perf.out" -p "$svc_pid" -- sleep "$seconds" 2>/dev/null &
    perf_pid=$!
  fi
  out=$(OTP_MODE=$endpoint OTP_PHONE=${4:-} OTP_CODE=${5:-} \
    peers_on_cpus "$peers_client_cpus" wrk -t "$threads" -c "$c" -d "${seconds}s" --latency -s "$here/otp.lua" "$target")
  cpu1=$(redis_cpu)
  if [[ -n $perf_pid ]]; then
    wait "$perf_pid" || true
    switches=$(awk -F, '$3 == "context-switches" { print $1 }' "$dir/perf.out")
  fi
  awk -v cpu=$((cpu1 - cpu0)) -v hz="$ticks" -v cs="${switches:--}" '/^RESULT/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%d %.3f %.3f %d %d %d %.2f\n", v["requests"] / v["seconds"],
      v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"],
      v["socket_errors"], v["requests"],
      (v["requests"] > 0 ? cpu * 1000 / hz / v["requests"] * 1000 : 0)
    if (cs == "-" || v["requests"] == 0) print " -"; else printf " %.3f\n", cs / v["requests"]
  }' <<<"$out" | tr -d '\n'
  echo
}

# redis_run CONNECTIONS: runs SET, then GET, for about $seconds each (a
# short first pass sizes the request count) and prints two lines,
# "set rps p50_ms p99_ms redis_cpu_ms_per_1000" and the same for get.
redis_run() {
  local c=$1 rate n args op cpu0 cpu1 out
  args=(-h 127.0.0.1 -p "$rport" -c "$c" -P 1 -d 6 --csv)
  ((bench_threads > 0)) && args+=(--threads "$bench_threads")
  rate=$(peers_on_cpus "$peers_client_cpus" redis-benchmark "${args[@]}" -n 50000 -t get 2>/dev/null |
    awk -F'"' 'NR > 1 { print int($4); exit }')
  n=$((rate * seconds))
  for op in set get; do
    cpu0=$(redis_cpu)
    out=$(peers_on_cpus "$peers_client_cpus" redis-benchmark "${args[@]}" -n "$n" -t "$op" 2>/dev/null)
    cpu1=$(redis_cpu)
    awk -F'"' -v cpu=$((cpu1 - cpu0)) -v n="$n" -v hz="$ticks" \
      'NR > 1 && $2 != "" { printf "%s %d %s %s %.2f\n", tolower($2), $4, $10, $14, cpu * 1000 / hz / n * 1000 }' <<<"$out"
  done
}

echo "services:$(for m in $modes; do printf ' %s %s' "$m" "${url[$m]}"; done)," \
  "redis-server 127.0.0.1:$rport, smsc-sim 127.0.0.1:$sport;" \
  "${seconds}s per run, wrk threads = min(connections, $cores cores)"
# Warm-up: fills each service's Redis pool to the largest concurrency.
max_c=0
for c in $connections; do ((c > max_c)) && max_c=$c; done
for mode in $modes; do
  OTP_MODE=validate OTP_PHONE=$hit_phone OTP_CODE=$hit_code \
    peers_on_cpus "$peers_client_cpus" wrk -t "$((max_c < cores ? max_c : cores))" -c "$max_c" -d 1s -s "$here/otp.lua" \
    "${url[$mode]}" >/dev/null
done

floor_note="redis-benchmark -P 1"
((bench_threads > 0)) && floor_note+=" --threads $bench_threads"
row() { printf '%-14s %5s %-8s %8s %7s %7s %6s %7s %9s  %s\n' "$@"; }
ratio() {
  awk -v a="$1" -v b="${2:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
echo
row test conns mode "req/s" "p50 ms" "p99 ms" ratio "x pool" "redis CPU" note
row "" "" "" "" "" "" "" "" "ms/1000" ""
status=0
declare -A rps_at=() p99_at=() hit64=()
for c in $connections; do
  declare -A floor=()
  while read -r op rps p50 p99 cpu; do
    floor[$op]=$rps
    row "redis ${op^^}" "$c" "" "$rps" "$p50" "$p99" "" "" "$cpu" "$floor_note"
  done < <(redis_run "$c")
  for test in hit miss send; do
    for mode in $modes; do
      svc_pid=${svc[$mode]}
      case $test in
        hit) name="validate hit" base=get
          read -r rps p50 p99 herr serr total cpu cs < <(wrk_run "${url[$mode]}" validate "$c" "$hit_phone" "$hit_code") ;;
        miss) name="validate miss" base=get
          read -r rps p50 p99 herr serr total cpu cs < <(wrk_run "${url[$mode]}" validate "$c" "$miss_phone" "$hit_code") ;;
        send) name="send" base=set
          read -r rps p50 p99 herr serr total cpu cs < <(wrk_run "${url[$mode]}" send "$c") ;;
      esac
      rps_at[$test,$c,$mode]=$rps p99_at[$test,$c,$mode]=$p99
      vs_pool=
      [[ $mode != pool && -n ${rps_at[$test,$c,pool]:-} ]] && vs_pool=$(ratio "$rps" "${rps_at[$test,$c,pool]}")
      # A miss is answered 400 by design; anything else must be 200.
      want_err=0
      [[ $test == miss ]] && want_err=$total
      note="vs redis ${base^^}"
      ((perf_on)) && note+="; $cs context switches/request"
      if ((herr != want_err || serr != 0)); then
        note+="; $herr replies >= 400 of $total, $serr socket errors"
        status=1
      fi
      row "$name" "$c" "$mode" "$rps" "$p50" "$p99" "$(ratio "$rps" "${floor[$base]:-0}")" \
        "$vs_pool" "$cpu" "$note"
      [[ $test == hit && $c == 64 ]] && hit64[$mode]=$(ratio "$rps" "${floor[get]:-0}")
    done
  done
  unset floor
done
echo
# target NAME CONDITION: prints whether a target was met.
target() {
  if awk "BEGIN { exit !($2) }"; then echo "target met: $1"; else echo "target missed: $1"; fi
}
if [[ " $modes " == *" pool "* && " $modes " == *" pipeline "* ]]; then
  for c in $connections; do
    [[ $c == 64 ]] && target "validate hit at 64 connections, pipelined: ${hit64[pipeline]} x redis GET (>= 2.0)" \
      "${hit64[pipeline]} >= 2.0"
    target "validate hit at $c connections, pipelined: $(ratio "${rps_at[hit,$c,pipeline]}" "${rps_at[hit,$c,pool]}") x pooled (>= 3.0)" \
      "${rps_at[hit,$c,pipeline]} >= 3 * ${rps_at[hit,$c,pool]}"
    for test in hit miss send; do
      target "$test at $c connections: p99 pipelined ${p99_at[$test,$c,pipeline]} ms, pooled ${p99_at[$test,$c,pool]} ms (no worse)" \
        "${p99_at[$test,$c,pipeline]} <= ${p99_at[$test,$c,pool]}"
    done
    target "send at $c connections: pipelined $(ratio "${rps_at[send,$c,pipeline]}" "${rps_at[send,$c,pool]}") x pooled (no slower)" \
      "${rps_at[send,$c,pipeline]} >= ${rps_at[send,$c,pool]}"
  done
fi
# The deepest any request went into a user-space thread's stack: pooled
# stacks keep the pages their requests touched, so the largest resident
# part of a 256 KiB anonymous mapping is that depth.
for mode in $modes; do
  [[ $mode == loops* ]] || continue
  awk -v mode="$mode" '
    /^[0-9a-f]+-[0-9a-f]+ / { rw = ($2 == "rw-p" && NF == 5) }
    /^Size:/ { size = $2 }
    /^Rss:/ { if (rw && size == 256 && $2 > deepest) deepest = $2; if (rw && size == 256) n++ }
    END { printf "%s: %d user-space thread stacks, the deepest used %d KiB of 256\n", mode, n, deepest }
  ' "/proc/${svc[$mode]}/smaps"
done
for mode in $modes; do
  if ! kill -0 "${svc[$mode]}" 2>/dev/null; then
    echo "run.sh: the $mode service exited during the run:" >&2
    wait "${keeper[$mode]}" 2>/dev/null || true
    cat "$dir/$mode.out" >&2
    status=1
  fi
done
((status == 0)) || echo "run.sh: some runs saw errors (see the notes above)" >&2
exit "$status"
