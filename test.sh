#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# normal build, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time (clang).
# Every stage's wall time is logged; the log ends with a summary of each stage
# (tests run, skipped with the reason, failed, time) and the line
# "test.sh: N s". Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

started=$EPOCHREALTIME
summary=()       # one line per finished stage
skip_reasons=()  # "stage: test: reason"
stage=""
stage_started=""
stage_counts=""

seconds_since() {
  local now=$EPOCHREALTIME
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%d", b - a + 0.5 }'
}

# begin_stage NAME: ends the running stage and starts the next.
begin_stage() {
  end_stage
  stage=$1
  stage_started=$EPOCHREALTIME
  stage_counts=""
  echo "== $stage =="
}

end_stage() {
  [ -n "$stage" ] || return 0
  local secs
  secs=$(seconds_since "$stage_started")
  echo "== $stage: $secs s =="
  summary+=("$(printf '%-36s %6s s  %s' "$stage" "$secs" "$stage_counts")")
  stage=""
}

print_summary() {
  local status=$?
  local failed_stage=$stage
  if [ -n "$early_pid" ]; then kill -TERM -- "-$early_pid" 2>/dev/null || true; fi
  end_stage
  echo
  echo "== summary =="
  local line
  for line in "${summary[@]}"; do echo "$line"; done
  if [ ${#skip_reasons[@]} -gt 0 ]; then
    echo "skipped:"
    for line in "${skip_reasons[@]}"; do echo "  $line"; done
  fi
  if [ "$status" -eq 0 ]; then
    echo "All tests passed."
  else
    echo "FAILED in: ${failed_stage:-?} (exit status $status)"
  fi
  echo "test.sh: $(seconds_since "$started") s"
}
trap print_summary EXIT

# junit_report STAGE FILE: counts, the ten slowest tests and the reasons of
# the skipped ones, from ctest's JUnit file.
junit_report() {
  local name=$1 file=$2 report
  report=$(awk '
    function attr(line, key,   m) {
      if (match(line, " " key "=\"[^\"]*\"")) {
        m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
        return m
      }
      return ""
    }
    function unxml(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "'\''", s); gsub(/&amp;/, "\\&", s); return s
    }
    function flush_skip() {
      if (skipping) {
        reason = gtest_reason != "" ? gtest_reason : (last != "" ? last : message)
        print "SKIP " unxml(test) ": " unxml(reason)
      }
      skipping = 0
    }
    /^\t<testcase / {
      flush_skip()
      test = attr($0, "name"); status = attr($0, "status")
      sub(/ # GetParam\(\) = .*/, "", test)
      print "TIME " attr($0, "time") " " unxml(test)
      if (status == "run") run++
      else if (status == "fail") { run++; failed++ }
      else if (status == "notrun" || status == "disabled") {
        skipped++; skipping = 1; gtest_reason = ""; last = ""; message = ""; after_skipped = 0
      }
      next
    }
    skipping && /<skipped message=/ { message = attr($0, "message"); next }
    skipping && /^\t*<\/testcase>/ { flush_skip(); next }
    skipping {
      line = $0; sub(/^[\t ]*<system-out>/, "", line); sub(/<\/system-out>.*/, "", line)
      if (after_skipped && gtest_reason == "") gtest_reason = line
      after_skipped = (line ~ /: Skipped$/)
      if (line != "" && line !~ /^\[/) last = line
    }
    END { flush_skip(); print "COUNTS " run + 0 " " skipped + 0 " " failed + 0 }
  ' "$file")
  local counts run skipped failed line
  counts=$(sed -n 's/^COUNTS //p' <<<"$report")
  read -r run skipped failed <<<"$counts"
  stage_counts="run $run, skipped $skipped, failed $failed"
  echo "ten slowest of $name:"
  # awk, not head: with pipefail, sort must not die of a closed pipe.
  sed -n 's/^TIME //p' <<<"$report" | sort -rn |
    awk 'NR <= 10 { t = $1; $1 = ""; printf "  %8.2f s %s\n", t, substr($0, 2) }'
  while IFS= read -r line; do
    skip_reasons+=("$name: $line")
  done < <(sed -n 's/^SKIP //p' <<<"$report")
}

# run_tests STAGE DIR [ctest arguments]: runs the suite, records its figures.
run_tests() {
  local name=$1 dir=$2; shift 2
  local junit=$PWD/$dir/ctest-junit.xml status=0
  rm -f "$junit"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure --parallel "$test_jobs" \
    --output-junit "$junit" "$@" || status=$?
  if [ -f "$junit" ]; then junit_report "$name" "$junit"; fi
  return "$status"
}

jobs=$(nproc)
# Tests spend much of their time waiting for processes, peers and timers:
# twice as many as there are processors keep them busy.
test_jobs=$((2 * jobs))
# Debug information as line tables only: what sanitizer reports and
# backtraces show, at a fraction of the compile and link time.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQX_DEBUG_INFO=lines "$@"
}

# A build that a later stage needs begins while the tests before that stage
# run: at idle priority, it takes only processor time the tests leave (much
# of theirs goes to waiting); two compiles at a time, so that it can take
# both processors while the tests wait on both, and keep its memory small.
# Several builds go one after the other, so that time left over after the
# first goes to the next. Its own stage stops the early builds and builds
# the rest at full speed; what they compiled stays compiled.
early_pid=""
rm -f build-*.early.log
# start_early DIR CONFIGURE-ARGUMENTS... -- TARGETS... [++ DIR ... -- TARGETS...]
start_early() {
  local specs=("$@")
  set -m # a process group of its own, stopped whole
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null
    i=0
    while [ "$i" -lt ${#specs[@]} ]; do
      dir=${specs[i]} arguments=() targets=()
      i=$((i + 1))
      while [ "${specs[i]}" != -- ]; do arguments+=("${specs[i]}"); i=$((i + 1)); done
      i=$((i + 1))
      while [ "$i" -lt ${#specs[@]} ] && [ "${specs[i]}" != ++ ]; do targets+=("${specs[i]}"); i=$((i + 1)); done
      i=$((i + 1))
      { configure "$dir" "${arguments[@]}" && ninja -C "$dir" -j 2 "${targets[@]}"; } >>"$PWD/$dir.early.log" 2>&1 || true
    done
  ) &
  early_pid=$!
  set +m
}
# stop_early DIR: stops the early builds; says how far DIR's got.
stop_early() {
  if [ -n "$early_pid" ]; then
    kill -TERM -- "-$early_pid" 2>/dev/null || true
    wait "$early_pid" 2>/dev/null || true
    early_pid=""
  fi
  if [ -f "$1.early.log" ]; then
    echo "begun early: $(grep -c '^\[' "$1.early.log" || true) build steps while the tests before ran"
  fi
}

begin_stage "install"
./scripts/install-deps.sh

begin_stage "normal build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$jobs"
begin_stage "normal tests"
# Also for the thread sanitizer build, which lists its tests as it links them.
source scripts/tsan-settings.sh
tsan_targets=(foundation_tests connection_tests usbdriver_tests usbdriver_host_tests e2e_tests ipc_tests
  platform_tests engine_tests)
fuzz_arguments=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
start_early build-tsan "${tsan_arguments[@]}" -- "${tsan_targets[@]}" \
  ++ build-fuzz "${fuzz_arguments[@]}" -- qx_fuzzers
run_tests "normal tests" build

begin_stage "sanitizer build"
# GTK parses its theme's style sheet with strspn over all the text left:
# strict string checks measure that text again at every call, seconds in
# every process that opens a window. Our own code calls neither strspn nor
# strcspn (kept so here), so their interceptor is off.
if grep -rnwE 'strc?spn' --include='*.cpp' --include='*.h' --exclude-dir='build*' .; then
  echo "test.sh: strspn and strcspn go unchecked by the sanitizer run (intercept_strspn=0)" >&2
  exit 1
fi
# Matching a leak against the suppressions symbolizes it, which reads the
# program's line tables: half a second in every process that opens a window.
# The suite runs unsymbolized (the same findings, reports with addresses);
# whatever failed runs once more symbolized, for reports that read.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_strspn=0:symbolize=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON
cmake --build build-asan --parallel "$jobs"
begin_stage "sanitizer tests"
run_tests "sanitizer tests" build-asan || {
  status=$?
  echo "== the failed sanitizer tests again, symbolized =="
  ASAN_OPTIONS=${ASAN_OPTIONS/symbolize=0/symbolize=1} ctest --test-dir build-asan --rerun-failed \
    --output-on-failure --parallel "$test_jobs" || true
  exit "$status"
}

begin_stage "thread sanitizer build"
unset ASAN_OPTIONS LSAN_OPTIONS
stop_early build-tsan
configure build-tsan "${tsan_arguments[@]}"
cmake --build build-tsan --parallel "$jobs" --target "${tsan_targets[@]}"
begin_stage "thread sanitizer tests"
start_early build-fuzz "${fuzz_arguments[@]}" -- qx_fuzzers
run_tests "thread sanitizer tests" build-tsan \
  -R '^(HandoffQueue|Connection|ConnectionManager|Transport|TlsTransport|ProtocolHandler|ReverseLookup|ClientDriver|HostDriver|Endpoint|EndToEnd|StorageEndToEnd|Transports|IPCTransportTest|IPCServerTest|IPCWaiterTest|SimulatedHost|ExitChain)'

begin_stage "fuzz build"
stop_early build-fuzz
configure build-fuzz "${fuzz_arguments[@]}"
cmake --build build-fuzz --parallel "$jobs" --target qx_fuzzers
begin_stage "fuzz runs (${QX_FUZZ_SECONDS:-30} s each, $jobs at a time)"
# fuzz TARGET: runs one target for its time from a copy of its corpus; its
# report goes to FUZZ_WORK/NAME.report, the exit status says whether it held.
fuzz_work=$(mktemp -d)
fuzz() {
  local fuzzer=$1 name=${1##*/qx_fuzz_} status=0
  local corpus=$fuzz_work/$name
  mkdir "$corpus"
  cp tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  local options=()
  case $name in
    script*) # the interpreter's targets start from the conformance scripts
      cp tests/script/conformance/*.chai "$corpus"/
      options+=(-dict=tests/fuzz/script.dict) ;;
  esac
  "$fuzzer" -max_total_time="${QX_FUZZ_SECONDS:-30}" -rss_limit_mb=4096 "${options[@]}" "$corpus" \
    >"$corpus.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: $(grep -o 'Done [0-9]* runs' "$corpus.log")"
  else
    tail -60 "$corpus.log"
    echo "fuzz target $name failed"
  fi >"$corpus.report"
  return "$status"
}
# Each target is single-threaded and runs for the same time: they run in
# batches of as many as there are processors, each for its full time.
fuzz_targets=(build-fuzz/tests/fuzz/qx_fuzz_*)
fuzz_failed=()
for ((i = 0; i < ${#fuzz_targets[@]}; i += jobs)); do
  batch=("${fuzz_targets[@]:i:jobs}")
  pids=()
  for fuzzer in "${batch[@]}"; do
    fuzz "$fuzzer" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    name=${batch[j]##*/qx_fuzz_}
    wait "${pids[j]}" || fuzz_failed+=("$name")
    cat "$fuzz_work/$name.report"
  done
  fuzz_run=$((i + ${#batch[@]}))
  stage_counts="run $fuzz_run, failed ${#fuzz_failed[@]}${fuzz_failed:+ (${fuzz_failed[*]})}"
done
rm -rf "$fuzz_work"
if [ ${#fuzz_failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${fuzz_failed[*]}" >&2
  exit 1
fi
end_stage
