#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# normal build, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time (clang).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" --parallel "$jobs"
  ctest --test-dir "$dir" --no-tests=error --output-on-failure --parallel "$jobs"
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (address, undefined) =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON

echo "== thread sanitizer (the threaded suites) =="
unset ASAN_OPTIONS LSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
tsan_targets=(foundation_tests connection_tests usbdriver_tests usbdriver_host_tests e2e_tests ipc_tests)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TSAN=ON
cmake --build build-tsan --parallel "$jobs" --target "${tsan_targets[@]}"
ctest --test-dir build-tsan --no-tests=error --output-on-failure --parallel "$jobs" \
  -R '^(HandoffQueue|Connection|ConnectionManager|Transport|TlsTransport|ProtocolHandler|ReverseLookup|ClientDriver|HostDriver|Endpoint|EndToEnd|StorageEndToEnd|Transports|IPCTransportTest|IPCServerTest|IPCWaiterTest)'

echo "== fuzz targets (clang, ${QX_FUZZ_SECONDS:-30} s each) =="
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz --parallel "$jobs"
for fuzzer in build-fuzz/tests/fuzz/qx_fuzz_*; do
  name=${fuzzer##*/qx_fuzz_}
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  options=()
  case $name in
    script*) # the interpreter's targets start from the conformance scripts
      cp tests/script/conformance/*.chai "$corpus"/
      options+=(-dict=tests/fuzz/script.dict) ;;
  esac
  if ! "$fuzzer" -max_total_time="${QX_FUZZ_SECONDS:-30}" -rss_limit_mb=4096 "${options[@]}" "$corpus" \
      >"$corpus.log" 2>&1; then
    tail -60 "$corpus.log"
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  echo "$name: $(grep -o 'Done [0-9]* runs' "$corpus.log")"
  rm -rf "$corpus" "$corpus.log"
done

echo "All tests passed."
