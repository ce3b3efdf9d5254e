#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, in build-fuzz) and runs
# each for a bounded time on a fresh copy of its seed corpus, so the seeds in
# tests/fuzz/ stay as committed. Exits non-zero when any target finds a crash,
# a leak, undefined behaviour, a failed property, a time-out or an
# out-of-memory; the input that did it is kept in build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS-PER-TARGET [TARGET...]]   (default: 30, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Short enough for CI (a few targets, each this long), long enough to get past
# the seeds into mutations; docs/testing.md records longer runs.
seconds=${1:-30}
shift $(($# > 0 ? 1 : 0))
wanted=("$@")
# One input that runs this long is a hang, not a slow case: every target
# parses a few kilobytes.
per_input_timeout=10
# Well above what a target needs (about 500 MB with ASan); a leak or a runaway
# allocation stops the run instead of the machine.
rss_limit_mb=2048

build=build-fuzz
"$root/scripts/install-deps.sh"
echo "=== fuzz: build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKAVLO_FUZZ=ON -DKAVLO_TESTS=OFF \
  -DKAVLO_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz

# Any sanitizer report aborts, which libFuzzer records as a crash.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

work=$(mktemp -d /tmp/kavlo-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts" "$build/logs"

# The targets run two at a time, one per core: each still has its whole time.
parallel=2
fuzz_one() { # NAME BINARY CORPUS: the target's exit status in $work/NAME.status
  local name=$1 binary=$2 corpus=$3 status=0
  cp -r "$corpus" "$work/$name"
  "$binary" -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb="$rss_limit_mb" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$work/$name" \
    >"$build/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}
ran=()
while read -r name binary corpus; do
  [ -n "$name" ] || continue
  if ((${#wanted[@]})) && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "=== fuzz: $name for $seconds s"
  fuzz_one "$name" "$binary" "$corpus" </dev/null &
  ran+=("$name $binary")
done <"$build/fuzz-targets.txt"
wait

passed=0
failed=0
for entry in "${ran[@]}"; do
  read -r name binary <<<"$entry"
  log="$build/logs/$name.log"
  status=$(cat "$work/$name.status" 2>/dev/null || echo "no status")
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")
    echo "$name: no crash; $rate exec/s; ${done_line#*DONE   }"
  else
    failed=$((failed + 1))
    echo "$name: FAILED (exit $status); the last lines of $log:" >&2
    tail -n 40 "$log" >&2
    artifact=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    [ -z "$artifact" ] || echo "reproduce with: $binary $artifact" >&2
  fi
done

if ((passed + failed == 0)); then
  echo "no fuzz target matched: ${wanted[*]}" >&2
  exit 2
fi
# Worded so that it is not taken for a test runner's count of tests.
echo "fuzz targets: $passed ran clean, $failed found a fault"
((failed == 0))
