#!/usr/bin/env bash
# /validateOTP against a Redis Cluster of 3 primaries, side by side with the
# same service on one redis-server, same machine, same run. Both hold the
# same OTP_NUMBERS stored codes, spread over every hash slot; wrk checks
# them with the right code at each concurrency, and the script prints
# requests per second, p50 and p99 for both and the ratio cluster / one
# Redis. The aim is 2.5 x at 64 and 256 connections (three Redis processes
# instead of one).
#
# Builds nothing: build the service and the simulator first, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release larkspur smsc-sim
#
# Usage: bench/cluster/run.sh [BUILD_DIR]   (default build/release)
# Environment: SECONDS_PER_RUN (default 5), CONNECTIONS (default "64 256"),
# OTP_NUMBERS (default 20000), PIPELINE (default empty; true: both services
# with database.pipeline: true).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-64 256}
numbers=${OTP_NUMBERS:-20000}
cores=$(nproc)

. bench/lib/peers.sh
peers_pipeline=${PIPELINE:-}

service_bin=$build/cmd/larkspur
sim_bin=$build/tools/smsc-sim/smsc-sim
peers_require_built "$build" -DCMAKE_BUILD_TYPE=Release "larkspur smsc-sim" \
  "$service_bin" "$sim_bin"
peers_require_tools wrk redis-server redis-cli

peers_temp_dir
dir=$peers_dir

peers_start_smsc_sim "$sim_bin" "$dir/smsc.out" "$dir/smsc.out" \
  --quiet --system-id=otp --password=secret
sport=$peers_smsc_port

# One redis-server, and the service on it.
peers_start_redis
rport=$peers_redis_port
if ! peers_start_service "$service_bin" "$dir/one" test "$rport" "$sport" \
  "$dir/one.out" "$dir/one.out"; then
  echo "run.sh: the service did not start:" >&2
  cat "$dir/one.out" >&2
  exit 1
fi
one_port=$peers_service_port one_pid=$peers_service_pid

# Three cluster nodes, each with a bus port of its own, joined as primaries.
seeds=()
for i in 1 2 3; do
  mkdir -p "$dir/node$i"
  started=0
  for _ in 1 2 3 4 5; do
    p=$(peers_free_port) bus=$(peers_free_port)
    redis-server --bind 127.0.0.1 --port "$p" --save "" --appendonly no \
      --cluster-enabled yes --cluster-port "$bus" \
      --cluster-config-file nodes.conf --dir "$dir/node$i" \
      --logfile "$dir/node$i/redis.log" --daemonize no &
    pid=$!
    if peers_await_port "$p" "$pid"; then
      peers_own "$pid"
      seeds+=("127.0.0.1:$p")
      started=1
      break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ((started)) || peers_die "could not start cluster node $i"
done
timeout 60 redis-cli --cluster create "${seeds[@]}" --cluster-yes >"$dir/create.out" 2>&1 ||
  { cat "$dir/create.out" >&2; peers_die "redis-cli --cluster create failed"; }
for s in "${seeds[@]}"; do
  for _ in $(seq 200); do
    redis-cli -h 127.0.0.1 -p "${s##*:}" cluster info | grep -q 'cluster_state:ok' && break
    sleep 0.05
  done
done

# The service on the cluster: the same configuration with the seeds.
mkdir -p "$dir/cluster/config"
for _ in 1 2 3 4 5; do
  cluster_port=$(peers_free_port)
  peers_write_service_config "$dir/cluster/config/config.yaml" test "$rport" \
    "$cluster_port" "$sport"
  list=$(IFS=,; echo "${seeds[*]}")
  sed -i "s|^  db: 0$|  db: 0\n  cluster: [${list//,/, }]|" "$dir/cluster/config/config.yaml"
  (cd "$dir/cluster" && exec "$service_bin") >"$dir/cluster.out" 2>&1 &
  cluster_pid=$!
  if peers_await_port "$cluster_port" "$cluster_pid"; then
    peers_own "$cluster_pid"
    break
  fi
  kill "$cluster_pid" 2>/dev/null || true
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=
done
[[ -n $cluster_pid ]] || { cat "$dir/cluster.out" >&2; peers_die "the cluster service did not start"; }

# The same stored codes in both.
awk -v n="$numbers" 'BEGIN { for (i = 0; i < n; i++) printf "SET +1555%010d 123456 EX 3600\n", i }' \
  >"$dir/codes.txt"
redis-cli -h 127.0.0.1 -p "$rport" <"$dir/codes.txt" >/dev/null
redis-cli -c -h 127.0.0.1 -p "${seeds[0]##*:}" <"$dir/codes.txt" >/dev/null
stored=0
for s in "${seeds[@]}"; do
  k=$(redis-cli -h 127.0.0.1 -p "${s##*:}" dbsize)
  echo "cluster node $s holds $k codes"
  stored=$((stored + k))
done
((stored == numbers)) || peers_die "the cluster holds $stored codes, not $numbers"

# wrk_run PORT CONNECTIONS: prints "rps p50_ms p99_ms errors".
wrk_run() {
  local port=$1 c=$2 threads out
  threads=$((c < cores ? c : cores))
  out=$(OTP_MODE=validate_many OTP_NUMBERS=$numbers wrk -t "$threads" -c "$c" \
    -d "${seconds}s" --latency -s "$root/bench/service/otp.lua" "http://127.0.0.1:$port")
  awk '/^RESULT/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%d %.3f %.3f %d\n", v["requests"] / v["seconds"],
      v["p50_us"] / 1000, v["p99_us"] / 1000, v["http_errors"] + v["socket_errors"]
  }' <<<"$out"
}

echo "one redis-server 127.0.0.1:$rport; cluster ${seeds[*]};" \
  "$numbers codes; ${seconds}s per run; wrk threads = min(connections, $cores cores)"
# Warm-up: fills both services' pools.
for port in "$one_port" "$cluster_port"; do wrk_run "$port" 256 >/dev/null; done

row() { printf '%-12s %6s %10s %9s %9s %8s  %s\n' "$@"; }
echo
row store conns "req/s" "p50 ms" "p99 ms" ratio note
status=0
for c in $connections; do
  read -r one_rps one_p50 one_p99 one_err < <(wrk_run "$one_port" "$c")
  read -r cl_rps cl_p50 cl_p99 cl_err < <(wrk_run "$cluster_port" "$c")
  ratio=$(awk -v a="$cl_rps" -v b="$one_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  note=
  ((one_err == 0)) || { note+="one redis: $one_err errors; "; status=1; }
  ((cl_err == 0)) || { note+="cluster: $cl_err errors"; status=1; }
  row "one redis" "$c" "$one_rps" "$one_p50" "$one_p99" "" ""
  row "cluster" "$c" "$cl_rps" "$cl_p50" "$cl_p99" "$ratio" "x one redis; $note"
done
for pid in "$one_pid" "$cluster_pid"; do
  kill -0 "$pid" 2>/dev/null || { echo "run.sh: a service exited during the run" >&2; status=1; }
done
exit "$status"
