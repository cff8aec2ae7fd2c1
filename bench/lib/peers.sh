# shellcheck shell=bash
# Shared setup for the benchmark scripts: checks for tools and builds, a
# temporary folder that is removed at exit together with every process the
# script started, free loopback ports, and the peers a run needs (a private
# redis-server, the SMSC simulator, the service itself).
#
# Source it from a script that runs under `set -euo pipefail`, after it has
# changed to the repository's root:
#   . bench/lib/peers.sh
#
# Functions that start a process run it as a child of the calling shell, so
# that the exit trap can stop and wait for it: call them directly, never
# inside $(...). They leave their results in peers_* variables. Those that
# cannot go on print "run.sh: ..." to standard error and exit 1, except
# peers_start_service, which returns 1 for the caller to show the output it
# chose to keep.
#
# Settings, read when a function runs:
#   peers_wait   seconds to wait for a process to accept connections or to
#                name its port (default 5; ThreadSanitizer builds start
#                slower and want more)
#   peers_keep   1: the temporary folder is kept at exit, and named
#                (default 0: removed)
#   peers_http_extra  lines added to the service's http_server section,
#                each indented by two spaces (default none)
#   peers_pipeline  true: the service configurations written turn on
#                database.pipeline (default empty: the key is left out)
#   peers_service_extra
#                lines appended to the service's configuration (another
#                section, say; default none)
#   peers_server_cpus  a CPU list for taskset ("0-3", "0,2"): nginx, the
#                service and whatever peers_start_listening starts run there,
#                nginx with a worker for each (default empty: anywhere, a
#                worker per core)
#   peers_client_cpus  a CPU list on which wrk runs (default empty:
#                anywhere)
#   peers_redis_cpus  a CPU list on which redis-server runs (default
#                empty: anywhere)
#   peers_nginx_extra  nginx locations added before the catch-all one
#                (default none)
#
# shellcheck disable=SC2034  # peers_* results are read by the scripts.

peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
peers_prog=${0##*/}
peers_wait=5
peers_dir=
peers_keep=0
peers_http_extra=
peers_pipeline=
peers_pids=()
peers_server_cpus=
peers_client_cpus=
peers_redis_cpus=
peers_nginx_extra=

# peers_die MESSAGE: prints "run.sh: MESSAGE" to standard error, exits 1.
peers_die() {
  echo "$peers_prog: $1" >&2
  exit 1
}

# peers_require_tools TOOL...: exits unless every TOOL is on the PATH.
peers_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || peers_die "$tool is not installed"
  done
}

# peers_require_built BUILD CMAKE_FLAGS TARGETS FILE...: exits unless every
# FILE is an executable, telling how to build TARGETS in BUILD with
# CMAKE_FLAGS.
peers_require_built() {
  local build=$1 flags=$2 targets=$3 f rel
  shift 3
  rel=${build#"$peers_root"/}
  for f in "$@"; do
    if [[ ! -x $f ]]; then
      echo "$peers_prog: $f is not built; build it first:" >&2
      echo "  cmake -S . -B $rel -G Ninja $flags" >&2
      echo "  ninja -C $rel $targets" >&2
      exit 1
    fi
  done
}

# peers_temp_dir: makes the temporary folder peers_dir and sets the traps:
# at exit every process given to peers_own is stopped and waited for, then
# the folder is removed (or kept, see peers_keep). SIGINT and SIGTERM exit
# through the same path.
peers_temp_dir() {
  peers_dir=$(mktemp -d)
  trap peers_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# peers_own PID...: stops PID (SIGTERM) and waits for it at exit.
peers_own() {
  peers_pids+=("$@")
}

# peers_cleanup: the exit trap set by peers_temp_dir.
peers_cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${peers_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peers_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n $peers_dir ]] || return 0
  if [[ $peers_keep == 1 ]]; then
    echo "$peers_prog: logs kept in $peers_dir"
  else
    rm -rf "$peers_dir"
  fi
}

# peers_accepts PORT: succeeds when something accepts on 127.0.0.1:PORT.
peers_accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# peers_free_port: prints a port in 20000-49999 on which nothing accepts
# now. Another process may take it before it is bound: callers retry.
peers_free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    peers_accepts "$p" || { echo "$p"; return 0; }
  done
  return 1
}

# peers_await_port PORT PID: waits up to peers_wait seconds for PORT to
# accept; fails early when process PID ends.
peers_await_port() {
  for _ in $(seq $((peers_wait * 20))); do
    peers_accepts "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# peers_await_file FILE PID: waits up to peers_wait seconds for FILE to
# exist; fails early when process PID ends.
peers_await_file() {
  for _ in $(seq $((peers_wait * 20))); do
    [[ -e $1 ]] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# peers_await_listening FILE PID: waits up to peers_wait seconds for a line
# "listening on 127.0.0.1:PORT" in FILE (the first line of the SMSC
# simulator and of the benchmark servers, which bind port 0) and prints
# PORT; fails early when process PID ends.
peers_await_listening() {
  local port
  for _ in $(seq $((peers_wait * 20))); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [[ -n $port ]] && { echo "$port"; return 0; }
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# peers_start_redis: starts redis-server on loopback on a free port with
# no persistence, its files in peers_dir/redis, and waits until it answers
# PING. A port taken between the check and the bind makes it exit; then
# another port is tried, five in all. Sets peers_redis_port and
# peers_redis_pid.
peers_start_redis() {
  local p pid pin=()
  peers_redis_port='' peers_redis_pid=''
  [[ -z $peers_redis_cpus ]] || pin=(taskset -c "$peers_redis_cpus")
  mkdir -p "$peers_dir/redis"
  for _ in 1 2 3 4 5; do
    p=$(peers_free_port)
    "${pin[@]}" redis-server --bind 127.0.0.1 --port "$p" --save "" --appendonly no \
      --dir "$peers_dir/redis" --logfile "$peers_dir/redis/redis.log" \
      --daemonize no &
    pid=$!
    if peers_await_port "$p" "$pid" && redis-cli -p "$p" ping >/dev/null 2>&1; then
      peers_own "$pid"
      peers_redis_port=$p peers_redis_pid=$pid
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  peers_die "could not start redis-server"
}

# peers_start_smsc_sim BIN OUT ERR [ARG...]: starts the SMSC simulator BIN
# with --port=0 and ARGs, its standard output to OUT and its standard error
# to ERR (one file when they are the same), and reads the port it picked
# from its first line. On failure shows ERR and exits. Sets
# peers_smsc_port and peers_smsc_pid.
peers_start_smsc_sim() {
  local bin=$1 out=$2 err=$3
  shift 3
  peers_start_listening_to "$out" "$err" "$bin" --port=0 "$@"
  peers_smsc_pid=$peers_listening_pid peers_smsc_port=$peers_listening_port
}

# peers_start_peers SIM_BIN [ARG...]: what the service runs against, in
# the temporary folder (see peers_temp_dir): a private redis-server and the
# SMSC simulator SIM_BIN, quiet, logging in the user and password that
# peers_write_service_config gives the service, with ARGs added; its output
# goes to peers_dir/smsc.out. Sets what those functions set.
peers_start_peers() {
  local sim=$1
  shift
  peers_temp_dir
  peers_start_redis
  peers_start_smsc_sim "$sim" "$peers_dir/smsc.out" "$peers_dir/smsc.out" \
    --quiet --system-id=otp --password=secret "$@"
}

# peers_pin_from_env: SERVER_CPUS and REDIS_CPUS from the environment (CPU
# lists for taskset) into peers_server_cpus and peers_redis_cpus, and the
# cores in neither into peers_client_cpus; nothing when both are unset.
peers_pin_from_env() {
  [[ -n ${SERVER_CPUS:-}${REDIS_CPUS:-} ]] || return 0
  peers_require_tools taskset
  peers_server_cpus=${SERVER_CPUS:-}
  peers_redis_cpus=${REDIS_CPUS:-}
  peers_client_cpus=$(peers_other_cpus "${SERVER_CPUS:-},${REDIS_CPUS:-}")
}

# peers_write_service_config FILE ENV REDIS_PORT HTTP_PORT SMSC_PORT: the
# service's configuration for environment ENV, against redis-server and
# the simulator on loopback (user "otp", password "secret", as the
# simulator is started), serving HTTP on 127.0.0.1:HTTP_PORT.
peers_write_service_config() {
  cat >"$1" <<YAML
env: $2
database:
  address: "127.0.0.1:$3"
  password: ""
  db: 0
${peers_pipeline:+  pipeline: $peers_pipeline
}http_server:
  address: "127.0.0.1:$4"
${peers_http_extra}
smpp:
  address: "127.0.0.1:$5"
  user: "otp"
  password: "secret"
  src_phone_num: "12345"
${peers_service_extra:-}
YAML
}

# peers_start_service BIN RUN_DIR ENV REDIS_PORT SMSC_PORT OUT ERR [READER]:
# writes RUN_DIR/config/config.yaml for a free HTTP port and starts the
# service BIN from RUN_DIR, its standard output to OUT and its standard
# error to ERR (one stream when they are the same), until it accepts; a
# port taken meanwhile makes it exit and another is tried, five in all.
# READER, when given, is a function or command run in the background before each try
# to read OUT (a FIFO, say); it ends with the service's output. Sets
# peers_service_port, peers_service_pid and peers_reader_pid; returns 1 when
# the service did not start, for the caller to show its output.
peers_start_service() {
  local bin=$1 run=$2 env=$3 rport=$4 sport=$5 out=$6 err=$7 reader=${8:-}
  local p pid rpid= pin=()
  peers_service_port='' peers_service_pid='' peers_reader_pid=''
  [[ -z $peers_server_cpus ]] || pin=(taskset -c "$peers_server_cpus")
  mkdir -p "$run/config"
  for _ in 1 2 3 4 5; do
    p=$(peers_free_port)
    peers_write_service_config "$run/config/config.yaml" "$env" "$rport" "$p" "$sport"
    if [[ -n $reader ]]; then
      "$reader" &
      rpid=$!
    fi
    if [[ $out == "$err" ]]; then
      (cd "$run" && exec "${pin[@]}" "$bin") >"$out" 2>&1 &
    else
      (cd "$run" && exec "${pin[@]}" "$bin") >"$out" 2>"$err" &
    fi
    pid=$!
    if peers_await_port "$p" "$pid"; then
      peers_own "$pid" ${rpid:+"$rpid"}
      peers_service_port=$p peers_service_pid=$pid peers_reader_pid=$rpid
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [[ -z $rpid ]] || wait "$rpid" 2>/dev/null || true
  done
  return 1
}

# peers_test_ca DIR: a test CA and a certificate it signs for localhost and
# 127.0.0.1 (P-256 keys, valid two days), as docs/operations.md shows:
# DIR/ca.crt, DIR/ca.key, DIR/server.crt and DIR/server.key.
peers_test_ca() {
  (
    cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout ca.key -out ca.crt -days 2 -subj "/CN=bench CA" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -days 2 -extfile san.ext -out server.crt 2>/dev/null
  )
}

# peers_start_nginx [SSL_LINES]: nginx as our own process, its files in
# peers_dir/nginx, one worker per core, answering POST /validateOTP and
# every other path with the HTTP layer's two replies (200 with a JSON
# string, the 404 text) by `return`, on a free loopback port; with
# SSL_LINES (ssl_certificate and the like) also over TLS on a second one.
# Waits until it accepts; a port taken meanwhile makes nginx exit and
# others are tried, five times in all; then it exits showing nginx's error
# log. Sets peers_nginx_port, peers_nginx_tls_port (with SSL_LINES) and
# peers_nginx_pid.
peers_start_nginx() {
  local ssl=${1:-} dir=$peers_dir/nginx port tls_port= pid workers pin=()
  workers=$(peers_cpu_count "$peers_server_cpus")
  [[ -z $peers_server_cpus ]] || pin=(taskset -c "$peers_server_cpus")
  mkdir -p "$dir/logs"
  for _ in 1 2 3 4 5; do
    port=$(peers_free_port)
    [[ -z $ssl ]] || tls_port=$(peers_free_port)
    cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 30000;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $dir/body;
  server {
    listen 127.0.0.1:$port;
    ${ssl:+listen 127.0.0.1:$tls_port ssl;
    $ssl}
    location = /validateOTP {
      default_type application/json;
      return 200 '"OTP validated successfully"\n';
    }
    ${peers_nginx_extra}
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff;
      return 404 '404 page not found\n';
    }
  }
}
CONF
    rm -f "$dir/nginx.pid"
    "${pin[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    pid=$!
    # The pid file comes once every port is bound (one that is taken makes
    # nginx try again for a while, then exit).
    if peers_await_file "$dir/nginx.pid" "$pid" && peers_await_port "$port" "$pid"; then
      peers_own "$pid"
      peers_nginx_pid=$pid peers_nginx_port=$port peers_nginx_tls_port=$tls_port
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$peers_prog: nginx did not start:" >&2
  cat "$dir/logs/error.log" >&2
  exit 1
}

# peers_proc_sum FILE PROGRAM PID...: the sum over the processes of what
# the awk PROGRAM prints for /proc/PID/FILE.
peers_proc_sum() {
  local file=$1 program=$2 total=0 p
  shift 2
  for p in "$@"; do
    total=$((total + $(awk "$program" "/proc/$p/$file")))
  done
  echo "$total"
}

# peers_rss PID...: the resident memory (kB) of the processes together
# (nginx's master and workers, say).
peers_rss() { peers_proc_sum status '/^VmRSS:/ {print $2}' "$@"; }

# peers_cpu_ticks PID...: the CPU time (user and system, in clock ticks,
# getconf CLK_TCK a second) that the processes have used so far together.
peers_cpu_ticks() { peers_proc_sum stat '{print $14 + $15}' "$@"; }

# peers_idle_rss CLIENT TARGET COUNT PID...: the resident memory (kB) of
# PIDs before and after CLIENT (http_idle_clients) holds COUNT idle
# keep-alive connections to TARGET, printed as "BEFORE AFTER"; the client
# ends before this returns. TLS_CA in the environment makes the client
# speak TLS. Exits showing the client's output when it does not get ready
# within two minutes.
peers_idle_rss() {
  local client=$1 target=$2 count=$3 before after pid
  shift 3
  before=$(peers_rss "$@")
  "$client" "$target" "$count" 60 >"$peers_dir/idle.out" 2>&1 &
  pid=$!
  peers_own "$pid"
  for _ in $(seq 1200); do grep -q '^ready' "$peers_dir/idle.out" && break; sleep 0.1; done
  grep -q '^ready' "$peers_dir/idle.out" || { cat "$peers_dir/idle.out" >&2; exit 1; }
  sleep 1
  after=$(peers_rss "$@")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$before $after"
}

# peers_wrk URL CONNS THREADS SECONDS [LUA [HEADER]]: wrk against URL with
# CONNS connections on THREADS threads for SECONDS, with the script LUA and
# the header line HEADER when given; prints "REQUESTS_PER_SECOND P99".
# Socket errors, when wrk counts any, go to standard error.
peers_wrk() {
  local url=$1 conns=$2 threads=$3 seconds=$4 lua=${5:-} header=${6:-}
  local args=(-t "$threads" -c "$conns" -d "${seconds}s" --latency)
  local out rps p99 errors
  [[ -n $lua ]] && args+=(-s "$lua")
  [[ -n $header ]] && args+=(-H "$header")
  out=$(peers_on_cpus "$peers_client_cpus" wrk "${args[@]}" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | grep -v Non-2xx || true)
  [[ -n $errors ]] && echo "  ($url: $errors)" >&2
  echo "$rps $p99"
}

# peers_start_listening OUT BIN [ARG...]: starts BIN with ARGs, its output
# (both streams) to OUT, and reads the port it picked from its first line
# ("listening on 127.0.0.1:PORT", as the benchmark servers and the
# simulator print it). On failure shows OUT and exits. Sets
# peers_listening_port and peers_listening_pid.
peers_start_listening() {
  local out=$1
  shift
  peers_start_listening_to "$out" "$out" "$@"
}

# peers_start_listening_to OUT ERR BIN [ARG...]: the same with standard
# error to ERR (one file when it is OUT), which a failure shows.
peers_start_listening_to() {
  local out=$1 err=$2 bin=$3
  shift 2
  local pin=()
  [[ -z $peers_server_cpus ]] || pin=(taskset -c "$peers_server_cpus")
  if [[ $out == "$err" ]]; then
    "${pin[@]}" "$@" >"$out" 2>&1 &
  else
    "${pin[@]}" "$@" >"$out" 2>"$err" &
  fi
  peers_listening_pid=$!
  peers_own "$peers_listening_pid"
  if ! peers_listening_port=$(peers_await_listening "$out" "$peers_listening_pid"); then
    echo "$peers_prog: ${bin##*/} did not start:" >&2
    cat "$err" >&2
    exit 1
  fi
}

# peers_on_cpus LIST CMD [ARG...]: runs CMD in the foreground on the CPUs
# of LIST (taskset's form), or anywhere when LIST is empty. (A process
# started in the background is pinned by taskset itself, which execs, so
# that $! names the process.)
peers_on_cpus() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then
    taskset -c "$cpus" "$@"
  else
    "$@"
  fi
}

# peers_cpu_count LIST: how many CPUs LIST names (empty: every core).
peers_cpu_count() {
  [[ -n $1 ]] || { nproc; return; }
  awk -v list="$1" 'BEGIN {
    n = split(list, parts, ",")
    for (i = 1; i <= n; i++) {
      if (split(parts[i], r, "-") == 2) total += r[2] - r[1] + 1; else total++
    }
    print total }'
}

# peers_other_cpus LIST: the CPUs this shell may run on that are not in
# LIST, as a list.
peers_other_cpus() {
  awk -v list="$1" -v all="$(taskset -cp $$ | sed 's/.*: //')" '
    function mark(spec, set,   n, parts, i, r, c) {
      n = split(spec, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) set[c] = 1 }
        else if (parts[i] != "") set[parts[i]] = 1
      }
    }
    BEGIN {
      mark(list, taken); mark(all, allowed)
      for (c = 0; c < 4096; c++) if ((c in allowed) && !(c in taken)) out = out (out == "" ? "" : ",") c
      print out }'
}

# peers_build BUILD TARGET...: configures BUILD (RelWithDebInfo) and builds
# TARGETs in it.
peers_build() {
  local build=$1
  shift
  mkdir -p "$build"
  cmake -S "$peers_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" "$@" >/dev/null
}
