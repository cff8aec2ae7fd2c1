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
# the number of cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/plain}
duration=${DURATION:-5}
idle=${IDLE:-10000}
threads=${WRK_THREADS:-4}
loops=${LOOPS:-$(nproc)}

. bench/lib/peers.sh
peers_require_tools wrk nginx curl
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" http_bench_server http_idle_clients >/dev/null
ulimit -n "$(ulimit -Hn)"

peers_temp_dir
tmp=$peers_dir

# Ours: a thread per connection, and parked idle connections.
"$build/bench/http/http_bench_server" 127.0.0.1:0 >"$tmp/ours.out" 2>&1 &
ours_pid=$!
peers_own "$ours_pid"
oport=$(peers_await_listening "$tmp/ours.out" "$ours_pid") || { cat "$tmp/ours.out"; exit 1; }
ours=127.0.0.1:$oport
"$build/bench/http/http_bench_server" 127.0.0.1:0 --park-idle >"$tmp/parked.out" 2>&1 &
parked_pid=$!
peers_own "$parked_pid"
pport=$(peers_await_listening "$tmp/parked.out" "$parked_pid") || { cat "$tmp/parked.out"; exit 1; }
parked=127.0.0.1:$pport
"$build/bench/http/http_bench_server" 127.0.0.1:0 --threads "$loops" >"$tmp/loops.out" 2>&1 &
loops_pid=$!
peers_own "$loops_pid"
lport=$(peers_await_listening "$tmp/loops.out" "$loops_pid") || { cat "$tmp/loops.out"; exit 1; }
onloops=127.0.0.1:$lport

# nginx, as our own process with its files in the temporary folder.
nport=$(peers_free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
worker_rlimit_nofile 30000;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$nport;
    location = /validateOTP {
      default_type application/json;
      return 200 '"OTP validated successfully"\n';
    }
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff;
      return 404 '404 page not found\n';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
peers_own "$nginx_pid"
if ! peers_await_port "$nport" "$nginx_pid"; then
  echo "run.sh: nginx did not start:" >&2
  cat "$tmp/nginx/logs/error.log" >&2
  exit 1
fi

# Both must give the same statuses and bodies before they are compared.
for target in "$ours" "$parked" "$onloops" "127.0.0.1:$nport"; do
  body=$(curl -s -X POST --data '{"phone_number":"+15550001","otp":"123456"}' "http://$target/validateOTP")
  [[ $body == '"OTP validated successfully"' ]] || { echo "$target: unexpected reply: $body" >&2; exit 1; }
done

# run_wrk TARGET PATH CONNS [LUA] -> "rps p99"
run_wrk() {
  local target=$1 path=$2 conns=$3 lua=${4:-}
  local args=(-t "$threads" -c "$conns" -d "${duration}s" --latency)
  [[ -n $lua ]] && args+=(-s "$lua")
  local out
  out=$(wrk "${args[@]}" "http://$target$path")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | grep -v Non-2xx || true)
  [[ -n $errors ]] && echo "  ($target $path: $errors)" >&2
  echo "$rps $p99"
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
rss_of() {
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
idle_rss() {
  local target=$1
  shift
  local before after
  before=$(rss_of "$@")
  "$build/bench/http/http_idle_clients" "$target" "$idle" 60 >"$tmp/idle.out" 2>&1 &
  local client=$!
  peers_own "$client"
  for _ in $(seq 1200); do grep -q '^ready' "$tmp/idle.out" && break; sleep 0.1; done
  grep -q '^ready' "$tmp/idle.out" || { cat "$tmp/idle.out" >&2; exit 1; }
  sleep 1
  after=$(rss_of "$@")
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  echo "$before $after"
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
