#!/usr/bin/env bash
# The service's own HTTP path against nginx: POST /sendOTP without a phone
# number, which the handler refuses before the store or the SMSC is asked
# (400, {"status":400,"message":"Phone number is required"}). The real
# service runs with a private redis-server and the SMSC simulator, once
# with a thread per connection and once on event loops (http_server.threads:
# LOOPS, default one per core or per CPU of SERVER_CPUS); nginx (a worker
# per core) answers the same status and body. wrk with keep-alive at 16, 64
# and 256 connections; prints requests per second, p99 and each of ours as
# a ratio to nginx's throughput.
#
# Builds nothing: build first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/http/refused.sh [BUILD_DIR]   (default build/release)
# Environment: DURATION (wrk seconds per run, default 5), CONNECTIONS
# (default "16 64 256"), WRK_THREADS (default 4), LOOPS, SERVER_CPUS (a CPU
# list such as 0-5: the services and nginx run there, wrk on the other
# cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
duration=${DURATION:-5}
connections=${CONNECTIONS:-16 64 256}
threads=${WRK_THREADS:-4}

. bench/lib/peers.sh
peers_pin_from_env
loops=${LOOPS:-$(peers_cpu_count "$peers_server_cpus")}

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk nginx redis-server redis-cli curl
ulimit -n "$(ulimit -Hn)"

peers_start_peers "$sim_bin"
dir=$peers_dir rport=$peers_redis_port sport=$peers_smsc_port

peers_start_service "$service_bin" "$dir/threads" test "$rport" "$sport" \
  "$dir/threads.out" "$dir/threads.out" || { cat "$dir/threads.out" >&2; exit 1; }
threads_port=$peers_service_port
peers_http_extra="  threads: $loops"
peers_start_service "$service_bin" "$dir/loops" test "$rport" "$sport" \
  "$dir/loops.out" "$dir/loops.out" || { cat "$dir/loops.out" >&2; exit 1; }
loops_port=$peers_service_port
peers_http_extra=

reply='{"status":400,"message":"Phone number is required"}'
peers_nginx_extra="location = /sendOTP {
      default_type application/json;
      return 400 '$reply\\n';
    }"
peers_start_nginx
nginx_port=$peers_nginx_port

# Every server gives the same status and body before they are compared.
for p in "$threads_port" "$loops_port" "$nginx_port"; do
  got=$(curl -s -w ' %{http_code}' -X POST -H 'Content-Type: application/json' \
    --data '{}' "http://127.0.0.1:$p/sendOTP")
  [[ $got == "$reply"$'\n'" 400" ]] || peers_die "port $p answered: $got"
done

cat >"$dir/refused.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA

printf '%-6s %12s %9s %12s %9s %12s %9s %8s %8s\n' conns "threads r/s" p99 \
  "loops r/s" p99 "nginx r/s" p99 threads loops
for c in $connections; do
  read -r t_rps t_p99 < <(peers_wrk "http://127.0.0.1:$threads_port/sendOTP" "$c" "$threads" "$duration" "$dir/refused.lua")
  read -r l_rps l_p99 < <(peers_wrk "http://127.0.0.1:$loops_port/sendOTP" "$c" "$threads" "$duration" "$dir/refused.lua")
  read -r n_rps n_p99 < <(peers_wrk "http://127.0.0.1:$nginx_port/sendOTP" "$c" "$threads" "$duration" "$dir/refused.lua")
  awk -v c="$c" -v tr="$t_rps" -v tp="$t_p99" -v lr="$l_rps" -v lp="$l_p99" \
    -v nr="$n_rps" -v np="$n_p99" 'BEGIN {
    printf "%-6d %12s %9s %12s %9s %12s %9s %7.2fx %7.2fx\n", c, tr, tp, lr, lp, nr, np, tr / nr, lr / nr }'
done
echo "(loops: $loops; wrk: $threads threads${peers_client_cpus:+ on CPUs $peers_client_cpus})"
