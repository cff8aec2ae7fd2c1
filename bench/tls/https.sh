#!/usr/bin/env bash
# HTTPS against nginx, side by side in one run, with plain HTTP beside it.
#
# Serves the real router and handlers over the in-memory OTP service
# (http_bench_server), with a thread per connection and with idle
# connections parked (park_idle), each over plain TCP and over TLS with a
# test CA's certificate (P-256); and nginx (one worker per core) on a plain
# and a TLS port with the same certificate, answering the same replies with
# `return`. Then:
#   - memory: IDLE idle keep-alive connections held open against each,
#     plain and TLS, and the resident memory they add;
#   - keep-alive: wrk POST /validateOTP with 16, 64 and 256 connections;
#   - new connections: the same with `Connection: close`, so that every
#     request makes a connection and a handshake, with 16 and 64
#     connections. wrk resumes its sessions (TLS 1.3 tickets, each with a
#     key exchange of its own), and a handshake costs its client about as
#     much as its server: so that the server is what is measured, each
#     server runs on SERVER_CPUS alone (all its threads and processes) and
#     wrk on the other CPUs.
# Prints the memory per idle connection, TLS against plain; then requests
# per second, p99 latency and CPU time per request, and ours as ratios to
# nginx over the same transport.
#
# Usage: bench/tls/https.sh [BUILD_DIR]   (default build/plain; built here)
# Environment: DURATION (wrk seconds per run, default 5), IDLE (default
# 10000), WRK_THREADS (wrk threads, default 4), SERVER_CPUS (the CPU list
# for the servers in the new-connection runs, default 0).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/plain}
duration=${DURATION:-5}
idle=${IDLE:-10000}
threads=${WRK_THREADS:-4}
server_cpus=${SERVER_CPUS:-0}

. bench/lib/peers.sh
peers_require_tools wrk nginx curl openssl taskset
peers_build "$build" http_bench_server http_idle_clients
ulimit -n "$(ulimit -Hn)"

peers_temp_dir
tmp=$peers_dir
peers_test_ca "$tmp"
tls_args=(--tls "$tmp/server.crt" "$tmp/server.key")

# Ours: addresses and PIDs by name (threads, parked; plain, tls).
declare -A addr pid
start_ours() {  # NAME ARG...
  local name=$1
  shift
  peers_start_listening "$tmp/$name.out" "$build/bench/http/http_bench_server" 127.0.0.1:0 "$@"
  addr[$name]=127.0.0.1:$peers_listening_port
  pid[$name]=$peers_listening_pid
}
start_ours threads-plain
start_ours threads-tls "${tls_args[@]}"
start_ours parked-plain --park-idle
start_ours parked-tls --park-idle "${tls_args[@]}"

peers_start_nginx "ssl_certificate $tmp/server.crt;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;"
addr[nginx-plain]=127.0.0.1:$peers_nginx_port
addr[nginx-tls]=127.0.0.1:$peers_nginx_tls_port
nginx_procs=("$peers_nginx_pid" $(pgrep -P "$peers_nginx_pid"))

url() {  # NAME -> the URL of POST /validateOTP
  local scheme=http
  [[ $1 == *-tls ]] && scheme=https
  echo "$scheme://${addr[$1]}/validateOTP"
}

# Every one must give the same body, and the TLS ones the certificate the
# test CA signed, before they are compared.
for name in "${!addr[@]}"; do
  body=$(curl -sS --cacert "$tmp/ca.crt" -X POST \
    --data '{"phone_number":"+15550001","otp":"123456"}' "$(url "$name")")
  [[ $body == '"OTP validated successfully"' ]] || { echo "$name: unexpected reply: $body" >&2; exit 1; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# run NAME CONNS HEADER: wrk against NAME; prints "REQUESTS/S P99 CPU",
# CPU being the server's microseconds of CPU time per request, which the
# other work on a shared machine disturbs less than the rate.
run() {
  local name=$1 procs before after rps p99
  if [[ $name == nginx-* ]]; then procs=("${nginx_procs[@]}"); else procs=("${pid[$name]}"); fi
  before=$(peers_cpu_ticks "${procs[@]}")
  read -r rps p99 < <(peers_wrk "$(url "$name")" "$2" "$threads" "$duration" bench/http/validate.lua "$3")
  after=$(peers_cpu_ticks "${procs[@]}")
  awk -v r="$rps" -v p="$p99" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v d="$duration" \
    'BEGIN { printf "%s %s %.1f\n", r, p, (r > 0 ? t / hz * 1e6 / (r * d) : 0) }'
}

# table TITLE HEADER CONNS...: one line per transport and connection count:
# each server's rate, p99 and CPU per request, then ours as ratios to
# nginx, of the rate and of the CPU per request (nginx's over ours).
table() {
  local title=$1 header=$2 transport conns
  shift 2
  echo "$title"
  printf '%-9s %5s %11s %8s %6s %11s %8s %6s %11s %8s %6s %13s %13s\n' transport conns \
    "threads r/s" p99 us/req "parked r/s" p99 us/req "nginx r/s" p99 us/req \
    "threads r,cpu" "parked r,cpu"
  for transport in plain tls; do
    for conns in "$@"; do
      read -r t_rps t_p99 t_cpu < <(run "threads-$transport" "$conns" "$header")
      read -r p_rps p_p99 p_cpu < <(run "parked-$transport" "$conns" "$header")
      read -r n_rps n_p99 n_cpu < <(run "nginx-$transport" "$conns" "$header")
      printf '%-9s %5d %11.0f %8s %6s %11.0f %8s %6s %11.0f %8s %6s %6sx,%5sx %6sx,%5sx\n' \
        "$transport" "$conns" "$t_rps" "$t_p99" "$t_cpu" "$p_rps" "$p_p99" "$p_cpu" \
        "$n_rps" "$n_p99" "$n_cpu" "$(ratio "$t_rps" "$n_rps")" "$(ratio "$n_cpu" "$t_cpu")" \
        "$(ratio "$p_rps" "$n_rps")" "$(ratio "$n_cpu" "$p_cpu")"
    done
  done
  echo
}
# Memory first, while every server is fresh: memory freed after the load
# runs would be taken again by new connections and hide their cost.
echo "resident memory with $idle idle keep-alive connections:"
printf '  %-8s %16s %16s %14s\n' server "plain KiB/conn" "TLS KiB/conn" "TLS - plain"
for server in threads parked nginx; do
  if [[ $server == nginx ]]; then
    procs_plain=("${nginx_procs[@]}") procs_tls=("${nginx_procs[@]}")
  else
    procs_plain=("${pid[$server-plain]}") procs_tls=("${pid[$server-tls]}")
  fi
  # TLS first: nginx serves both from the same processes.
  read -r c d < <(TLS_CA=$tmp/ca.crt peers_idle_rss "$build/bench/http/http_idle_clients" "${addr[$server-tls]}" "$idle" "${procs_tls[@]}")
  read -r a b < <(peers_idle_rss "$build/bench/http/http_idle_clients" "${addr[$server-plain]}" "$idle" "${procs_plain[@]}")
  awk -v who="$server" -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v n="$idle" 'BEGIN {
    plain = (b - a) / n; tls = (d - c) / n
    printf "  %-8s %16.2f %16.2f %14.2f\n", who, plain, tls, tls - plain }'
done
echo
table "keep-alive, POST /validateOTP" "" 16 64 256

# The servers on server_cpus, wrk on every other CPU.
for p in "${pid[@]}" "${nginx_procs[@]}"; do
  taskset -a -cp "$server_cpus" "$p" >/dev/null
done
other=$(peers_other_cpus "$server_cpus")
(
  taskset -cp "$other" "$BASHPID" >/dev/null
  table "a new connection per request (Connection: close; servers on CPUs $server_cpus)" "Connection: close" 16 64
)

