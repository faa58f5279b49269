#!/usr/bin/env bash
# Repeats tests of one test program in the thread sanitizer build, beside a
# core kept busy, to catch a test that fails by chance (a race that needs
# a thread to lose its processor at the wrong moment).
#
#   scripts/repeat-under-tsan.sh [options] PROGRAM FILTER COUNT [-- PROGRAM-ARGUMENTS]
#
#   PROGRAM  the test program's CMake target, e.g. platform_tests
#   FILTER   a GoogleTest filter: a suite 'SimulatedHost*' or one test
#            'SimulatedHostTest.TheStackServesItsControllerUntilThatControllerGoes'
#   COUNT    how many times to run it
#
# Options:
#   --build DIR     the thread sanitizer build folder (default build-tsan)
#   --jobs N        compiles at a time (default half the processors)
#   --cpus LIST     the processors the program runs on, as taskset takes
#                   them, e.g. 5-7 (default all)
#   --busy-cpu N    the processor kept busy (default the last one)
#   --no-busy       no busy processor
#
# Which interleavings come up depends on how many processors the test's
# threads share with the busy loop and the machine's other work: a race
# that does not show on all of them may on a few (three, one of them busy,
# brought out one that eight never did), and the other way round.
#
# Configures and builds the program as test.sh does, with test.sh's
# TSAN_OPTIONS. A sanitizer report or a crash ends its process, so the rest
# of the count runs in a new one. Prints the failed runs and keeps each
# failed process's output in DIR/repeat-logs/; exits 0 only when every run
# passed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '6,30s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

build="build-tsan"
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
busy_cpu=$(( $(nproc) - 1 ))
cpus=all
busy=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --cpus) cpus=${2:?}; shift 2 ;;
    --busy-cpu) busy_cpu=${2:?}; shift 2 ;;
    --no-busy) busy=0; shift ;;
    -h|--help) usage ;;
    --) break ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || usage
program=$1 filter=$2 count=$3
shift 3
[ "${1:-}" != -- ] || shift
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "COUNT must be a whole number above 0: $count" >&2; exit 2; }

source scripts/tsan-settings.sh
cmake -S . -B "$build" -G Ninja -DQX_DEBUG_INFO=lines "${tsan_arguments[@]}" >/dev/null
cmake --build "$build" --parallel "$jobs" --target "$program"
executable=$(find "$build" -name "$program" -type f -perm -u+x -print -quit)
[ -n "$executable" ] || { echo "no program $program in $build" >&2; exit 1; }

# Tests are listed indented under their suite.
if ! "$executable" --gtest_filter="$filter" --gtest_list_tests | grep -q '^  '; then
  echo "no test of $program matches $filter" >&2
  exit 1
fi
logs=$build/repeat-logs
mkdir -p "$logs"

busy_pid=""
output=$(mktemp)
finish() {
  if [ -n "$busy_pid" ]; then
    kill "$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
  fi
  rm -f "$output"
}
trap finish EXIT
if [ "$busy" = 1 ]; then
  taskset -c "$busy_cpu" bash -c 'while :; do :; done' &
  busy_pid=$!
fi

pin=(taskset -c "$cpus")
[ "$cpus" != all ] || pin=()
echo "$program --gtest_filter=$filter: $count runs on processors $cpus${busy_pid:+, $busy_cpu kept busy};" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
started=$EPOCHSECONDS
done_runs=0
failed_runs=0
process=0
while [ "$done_runs" -lt "$count" ]; do
  left=$((count - done_runs))
  process=$((process + 1))
  status=0
  "${pin[@]}" "$executable" --gtest_filter="$filter" --gtest_repeat="$left" --gtest_brief=1 "$@" >"$output" 2>&1 || status=$?
  # Each run that came to its end closes with a line "... ran."; it failed
  # when a test's end line "[  FAILED  ] name (N ms)" came before that.
  read -r finished failed < <(awk '
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { failing = 1 }
    /^\[==========\] .* ran\./ { finished++; failed += failing; failing = 0 }
    END { print finished + 0, failed + 0 }' "$output")
  if [ "$finished" -lt "$left" ]; then
    # The run after the last finished one ended its process.
    finished=$((finished + 1))
    failed=$((failed + 1))
  elif [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1 # after its tests, e.g. in a global tear-down
  fi
  if [ "$failed" -gt 0 ]; then
    cp "$output" "$logs/$program.$process.log"
    sed -n 's/^\(\[  FAILED  \] .*\) ([0-9]* ms)$/\1/p; /^WARNING: ThreadSanitizer/p; /^SUMMARY:/p' "$output" |
      sort | uniq -c
    echo "  runs $((done_runs + 1)) to $((done_runs + finished)): $failed failed; output in $logs/$program.$process.log"
  fi
  done_runs=$((done_runs + finished))
  failed_runs=$((failed_runs + failed))
done
echo "$failed_runs of $count runs failed ($((EPOCHSECONDS - started)) s; load $(cut -d' ' -f1-3 /proc/loadavg))"
[ "$failed_runs" -eq 0 ]
