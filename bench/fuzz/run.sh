#!/usr/bin/env bash
# Longer fuzzing runs: every *_fuzzer of the fuzz build (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) runs for SECONDS on a
# copy of its seed corpus in a temporary folder, JOBS targets at a time.
# Prints per target the executions, the coverage (cov: of the final status
# line), the corpus it grew to, and whether it found anything: a crash-,
# leak-, timeout- or oom- file, or a sanitizer report in its log.
#
# Usage: bench/fuzz/run.sh [SECONDS [BUILD_DIR]]   (default 60, build/fuzz)
# Environment: JOBS (default 4), FUZZERS (names to run, default all),
#   MAX_LEN (largest input in bytes, default 16384: beyond the 4096-byte
#   read buffers, so that inputs cross their boundaries), NO_BUILD=1 to use
#   the binaries already in BUILD_DIR as they are.
# Logs and findings stay in BUILD_DIR/fuzz-runs/NAME/. Exits 1 if any target
# found something.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${2:-build/fuzz}
jobs=${JOBS:-4}
max_len=${MAX_LEN:-16384}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }

if [[ ${NO_BUILD:-0} != 1 ]]; then
  mkdir -p "$build"
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON &&
    ninja -C "$build" fuzzers; } >"$build/fuzz-build.log" 2>&1; then
    tail -n 40 "$build/fuzz-build.log"
    echo "build failed (full log: $build/fuzz-build.log)" >&2
    exit 1
  fi
fi

mapfile -t targets < <(find "$build" -type f -name '*_fuzzer' -perm -u+x | sort)
if [[ -n ${FUZZERS:-} ]]; then
  wanted=" $FUZZERS "
  kept=()
  for f in "${targets[@]}"; do
    [[ $wanted == *" $(basename "$f") "* ]] && kept+=("$f")
  done
  targets=("${kept[@]}")
fi
if ((${#targets[@]} == 0)); then
  echo "no *_fuzzer binaries in $build" >&2
  exit 1
fi

out="$build/fuzz-runs"
mkdir -p "$out"
tmp=$(mktemp -d)
# On an early exit, stop the fuzzers still running (by the PIDs they left).
cleanup() {
  local p
  for p in "$tmp"/*.pid; do
    [[ -f $p ]] && kill "$(cat "$p")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A UBSan report stops the run, so that it leaves a crash- file like any
# other failure.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run_one BINARY: fuzzes one target; writes its log and findings to
# $out/NAME/ and its one-line summary to $tmp/NAME.summary.
run_one() {
  local bin=$1 name work dir corpus
  name=$(basename "$bin")
  work="$tmp/$name"
  dir="$out/$name"
  rm -rf "$dir"
  mkdir -p "$work/corpus" "$dir"
  corpus=$(cat "$bin.corpus" 2>/dev/null || true)
  [[ -n $corpus && -d $corpus ]] && cp -r "$corpus"/. "$work/corpus"/
  local seeds
  seeds=$(find "$work/corpus" -type f | wc -l)
  local rc=0 pid
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$dir/" "$work/corpus" \
    >"$dir/log" 2>&1 &
  pid=$!
  echo "$pid" >"$tmp/$name.pid"
  wait "$pid" || rc=$?
  rm -f "$tmp/$name.pid"

  local execs cov grown found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  [[ -n $execs ]] || execs=$({ grep -oE '^#[0-9]+' "$dir/log" || true; } | tail -n 1 | tr -d '#')
  cov=$({ grep -oE 'cov: [0-9]+' "$dir/log" || true; } | tail -n 1 | cut -d' ' -f2)
  grown=$(find "$work/corpus" -type f | wc -l)
  found=$(find "$dir" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
    -printf '%f ' | sed 's/ $//')
  if [[ -z $found ]] && grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$dir/log"; then
    found="sanitizer report in log"
  fi
  if [[ -z $found && $rc -ne 0 ]]; then
    found="exit status $rc"
  fi
  printf '%-24s %12s %8s %6s -> %-6s %s\n' "$name" "${execs:-?}" "${cov:-?}" \
    "$seeds" "$grown" "${found:-nothing}" >"$tmp/$name.summary"
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for bin in "${targets[@]}"; do
  run_one "$bin" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-24s %12s %8s %6s    %-6s %s\n' target executions cov seeds corpus found
status=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  cat "$tmp/$name.summary"
  grep -q ' nothing$' "$tmp/$name.summary" || status=1
done
echo "logs and findings: $out/NAME/"
exit $status
