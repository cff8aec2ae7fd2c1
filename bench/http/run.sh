#!/usr/bin/env bash
# Load test of the HTTP layer against nginx, side by side in one run.
#
# Serves the real router and handlers over the in-memory OTP service
# (http_bench_server), once with a thread per connection, once with idle
# connections parked (park_idle) and once on event loops (threads: one per
# core, or LOOPS), and nginx (one worker per core,
# answering the same two replies with `return`), then runs wrk with
# keep-alive against all three: POST /validateOTP (200, a JSON string) and
# GET on a path without a route (404, the text reply), with 16, 64 and 256
# connections. Prints requests per second, p99 latency and each of ours as
# a ratio to nginx's throughput. Then holds 10 000 idle keep-alive
# connections open against each and prints their resident memory.
#
# Usage: bench/http/run.sh [BUILD_DIR]   (default build/plain; built here)
# Environment: DURATION (wrk seconds per run, default 5), IDLE (default 10000),
# WRK_THREADS (wrk threads, default 4), LOOPS (event-loop threads, default
# the number of cores), SERVER_CPUS (a CPU list such as 0-3: ours and nginx
# run there, with a loop and a worker per CPU, and wrk on the other cores,
# so that the servers and not the load generator are what is measured).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/plain}
duration=${DURATION:-5}
idle=${IDLE:-10000}
threads=${WRK_THREADS:-4}

. bench/lib/peers.sh
peers_pin_from_env
loops=${LOOPS:-$(peers_cpu_count "$peers_server_cpus")}
peers_require_tools wrk nginx curl
peers_build "$build" http_bench_server http_idle_clients
ulimit -n "$(ulimit -Hn)"

peers_temp_dir
tmp=$peers_dir

# Ours: a thread per connection, and parked idle connections.
peers_start_listening "$tmp/ours.out" "$build/bench/http/http_bench_server" 127.0.0.1:0
ours_pid=$peers_listening_pid
ours=127.0.0.1:$peers_listening_port
peers_start_listening "$tmp/parked.out" "$build/bench/http/http_bench_server" 127.0.0.1:0 --park-idle
parked_pid=$peers_listening_pid
parked=127.0.0.1:$peers_listening_port
peers_start_listening "$tmp/loops.out" "$build/bench/http/http_bench_server" 127.0.0.1:0 --threads "$loops"
loops_pid=$peers_listening_pid
onloops=127.0.0.1:$peers_listening_port

# nginx, as our own process with its files in the temporary folder.
peers_start_nginx
nport=$peers_nginx_port
nginx_pid=$peers_nginx_pid

# Both must give the same statuses and bodies before they are compared.
for target in "$ours" "$parked" "$onloops" "127.0.0.1:$nport"; do
  body=$(curl -s -X POST --data '{"phone_number":"+15550001","otp":"123456"}' "http://$target/validateOTP")
  [[ $body == '"OTP validated successfully"' ]] || { echo "$target: unexpected reply: $body" >&2; exit 1; }
done

# run_wrk TARGET PATH CONNS [LUA] -> "rps p99"
run_wrk() {
  peers_wrk "http://$1$2" "$3" "$threads" "$duration" "${4:-}"
}

printf '%-14s %6s %12s %9s %12s %9s %12s %9s %12s %9s %7s %7s %7s\n' request conns "threads r/s" p99 "parked r/s" p99 "loops r/s" p99 "nginx r/s" p99 threads parked loops
for bench_case in "POST /validateOTP|/validateOTP|bench/http/validate.lua" "GET 404|/no/such/path|"; do
  IFS='|' read -r name path lua <<<"$bench_case"
  for conns in 16 64 256; do
    read -r o_rps o_p99 < <(run_wrk "$ours" "$path" "$conns" "$lua")
    read -r p_rps p_p99 < <(run_wrk "$parked" "$path" "$conns" "$lua")
    read -r l_rps l_p99 < <(run_wrk "$onloops" "$path" "$conns" "$lua")
    read -r n_rps n_p99 < <(run_wrk "127.0.0.1:$nport" "$path" "$conns" "$lua")
    o_ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
    p_ratio=$(awk -v a="$p_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
    l_ratio=$(awk -v a="$l_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
    printf '%-14s %6d %12s %9s %12s %9s %12s %9s %12s %9s %6sx %6sx %6sx\n' "$name" "$conns" "$o_rps" "$o_p99" "$p_rps" "$p_p99" "$l_rps" "$l_p99" "$n_rps" "$n_p99" "$o_ratio" "$p_ratio" "$l_ratio"
  done
done

# Resident memory (kB): one process, or nginx's master and workers together.
idle_rss() {
  local target=$1
  shift
  peers_idle_rss "$build/bench/http/http_idle_clients" "$target" "$idle" "$@"
}
nginx_procs=("$nginx_pid" $(pgrep -P "$nginx_pid"))
read -r o_before o_after < <(idle_rss "$ours" "$ours_pid")
read -r p_before p_after < <(idle_rss "$parked" "$parked_pid")
read -r l_before l_after < <(idle_rss "$onloops" "$loops_pid")
l_threads=$(awk '/^Threads:/ {print $2}' "/proc/$loops_pid/status")
read -r n_before n_after < <(idle_rss "127.0.0.1:$nport" "${nginx_procs[@]}")
echo
echo "resident memory with $idle idle keep-alive connections:"
show_rss() {
  awk -v who="$1" -v b="$2" -v a="$3" -v n="$idle" -v g="$n_after" 'BEGIN {
    printf "  %-8s %7.1f MiB (%.1f MiB before; %.2f KiB per connection; %.2fx nginx)\n", who, a/1024, b/1024, (a-b)/n, a/g }'
}
show_rss threads: "$o_before" "$o_after"
show_rss parked: "$p_before" "$p_after"
show_rss loops: "$l_before" "$l_after"
show_rss nginx: "$n_before" "$n_after"
echo "  (loops: $l_threads threads in the process after the idle run)"
