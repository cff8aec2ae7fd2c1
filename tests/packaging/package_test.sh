#!/usr/bin/env bash
# The Debian package, end to end: builds it with cpack from BUILD_DIR,
# checks it with lintian (no errors), installs it with dpkg -i, checks the
# unit with systemd-analyze verify, starts the installed binary the way the
# unit does (as the larkspur user, in /var/lib/larkspur, with no new
# privileges) against a private redis-server and the installed simulator,
# sends and validates a code, then purges the package.
#
# Needs root (dpkg). Runs under a lock, so that two runs on one machine do
# not install over each other. Every process it starts is ended by its PID.
#
# Usage: package_test.sh BUILD_DIR      (exit 77: skipped, not root)
set -euo pipefail

build=$(cd "$1" && pwd)
if [[ $(id -u) != 0 ]]; then
  echo "skipped: dpkg -i needs root"
  exit 77
fi

work=$(mktemp -d /tmp/larkspur-package.XXXXXX)
pids=()
installed=0
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ((installed)) && dpkg_retry --purge larkspur >/dev/null 2>&1 || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do
    [[ -f $f ]] && { echo "--- $f"; tail -n 30 "$f"; } >&2
  done
  exit 1
}

# dpkg ARGS...: retries while another dpkg or apt holds the lock (120 s).
dpkg_retry() {
  local i
  for i in $(seq 120); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 1
  done
  cat "$work/dpkg.err" >&2
  return 1
}

# wait_port PORT: until 127.0.0.1:PORT accepts (10 s).
busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local i
  for i in $(seq 100); do busy "$1" && return 0; sleep 0.1; done
  return 1
}
# free_port: a port nobody listens on, from a random start below the
# kernel's ephemeral range (where client sockets would hold ports).
free_port() {
  local p=$((10000 + RANDOM % 20000)) i
  for i in $(seq 200); do
    busy "$p" || { echo "$p"; return 0; }
    p=$((p + 1))
  done
  return 1
}

exec 9>/tmp/larkspur-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"

# A run that died half-way may have left the package behind.
if dpkg-query -W -f='${Status}' larkspur 2>/dev/null | grep -q installed; then
  echo "purging a larkspur package left installed"
  dpkg_retry --purge larkspur >/dev/null || fail "cannot purge the old package"
fi

# 1. Build and check the package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" \
  >"$work/cpack.log" 2>&1 || fail "cpack failed"
deb=$(ls "$work"/pkg/larkspur_*.deb)
lintian "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^E: ' "$work/lintian.log"; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors"
fi

# 2. Install, and check what the maintainer scripts made.
installed=1
dpkg_retry -i "$deb" >"$work/dpkg.log" || fail "dpkg -i failed"
for f in /usr/bin/larkspur /usr/bin/smsc-sim /usr/lib/systemd/system/larkspur.service \
  /usr/share/larkspur/config.yaml /usr/share/doc/larkspur/copyright; do
  [[ -e $f ]] || fail "$f not installed"
done
getent passwd larkspur >/dev/null || fail "no larkspur user"
[[ $(stat -c %U:%a /var/lib/larkspur) == larkspur:750 ]] ||
  fail "/var/lib/larkspur: $(stat -c %U:%a /var/lib/larkspur)"
[[ $(stat -c %U:%G:%a /etc/larkspur/config.yaml) == root:larkspur:640 ]] ||
  fail "/etc/larkspur/config.yaml: $(stat -c %U:%G:%a /etc/larkspur/config.yaml)"
[[ $(readlink /var/lib/larkspur/config) == /etc/larkspur ]] ||
  fail "/var/lib/larkspur/config does not link to /etc/larkspur"
systemd-analyze verify /usr/lib/systemd/system/larkspur.service \
  >"$work/verify.log" 2>&1 || fail "systemd-analyze verify failed"

# 3. Peers: a private redis-server and the installed simulator.
rport=$(free_port)
redis-server --bind 127.0.0.1 --port "$rport" --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$rport" || fail "redis-server did not start"
/usr/bin/smsc-sim --port=0 >"$work/smsc.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$work/smsc.log" && break; sleep 0.1; done
smsc=$(sed -n 's/^listening on //p' "$work/smsc.log")
[[ -n $smsc ]] || fail "smsc-sim did not start"

# 4. The installed configuration, pointed at them.
hport=$(free_port)
aport=$(free_port)
[[ $aport != "$hport" ]] || aport=$((hport + 1))
cat >/etc/larkspur/config.yaml <<EOF
env: production
database:
  address: 127.0.0.1:$rport
http_server:
  address: 127.0.0.1:$hport
smpp:
  address: $smsc
  user: otp
  password: secret
  src_phone_num: "12345"
admin:
  address: 127.0.0.1:$aport
EOF

# 5. The service as the unit runs it: its user and group, its working
# directory, no new privileges.
(cd /var/lib/larkspur &&
  exec setpriv --reuid=larkspur --regid=larkspur --init-groups --no-new-privs \
    /usr/bin/larkspur) >"$work/service.log" 2>&1 &
svc=$!
pids+=($svc)
wait_port "$hport" || fail "the installed service did not open its port"

phone=+15550003333
status=$(curl -s -o "$work/send.out" -w '%{http_code}' -X POST \
  "http://127.0.0.1:$hport/sendOTP" -d "{\"phone_number\":\"$phone\"}")
[[ $status == 200 ]] || fail "sendOTP answered $status: $(cat "$work/send.out")"
code=""
for _ in $(seq 50); do
  code=$(sed -n "s/^SMS to=$phone from=12345 text=//p" "$work/smsc.log" | tail -n 1)
  [[ -n $code ]] && break
  sleep 0.1
done
[[ $code =~ ^[0-9]{6}$ ]] || fail "no code reached the simulator"
body=$(curl -s -w ' %{http_code}' -X POST "http://127.0.0.1:$hport/validateOTP" \
  -d "{\"phone_number\":\"$phone\",\"otp\":\"$code\"}")
[[ $body == '"OTP validated successfully"'$'\n 200' || $body == '"OTP validated successfully" 200' ]] ||
  fail "validateOTP answered: $body"
[[ $(curl -s "http://127.0.0.1:$aport/healthz") == ok ]] || fail "no /healthz"

# It ran as its own user and wrote its logs where the unit lets it.
[[ $(stat -c %U /proc/$svc) == larkspur ]] || fail "the service does not run as larkspur"
[[ $(stat -c %U /var/lib/larkspur/logs/Info.log) == larkspur ]] ||
  fail "logs/Info.log is not the service's"
grep -q 'Server is up and running' /var/lib/larkspur/logs/Info.log ||
  fail "nothing in logs/Info.log"

kill -TERM "$svc"
for _ in $(seq 50); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
kill -0 "$svc" 2>/dev/null && fail "the service did not end on SIGTERM"

# 6. Purge: the package's files, its configuration and its directory go.
dpkg_retry --purge larkspur >"$work/purge.log" || fail "dpkg --purge failed"
installed=0
for f in /usr/bin/larkspur /usr/lib/systemd/system/larkspur.service /etc/larkspur \
  /var/lib/larkspur; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
echo "package test passed: $(basename "$deb")"
