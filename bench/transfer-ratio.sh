#!/usr/bin/env bash
# The transfer benchmark: qxbench (the client's whole path against the
# simulated hub) beside qxecho (the same exchanges over a bare loopback
# connection), interleaved, five repetitions each. Prints per case the median
# rounds per second of both, their ratio, and qxbench's median p50 and p99
# round times; then the client's CPU time while idle.
#
#   bench/transfer-ratio.sh [--build DIR] [--reps N] [--compression-limit N] [--idle SECONDS]
#
# Builds hubsim, qxbench and qxecho in DIR (default build/) first. No figure
# is checked: the numbers are for reading, with the machine's load beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
reps=5
limit=384
idle=10
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --compression-limit) limit=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--reps N] [--compression-limit N] [--idle SECONDS]" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" --target hubsim qxbench qxecho >/dev/null

work=$(mktemp -d)
pids=()  # the servers
client=  # the client that runs now
cleanup() {
  for pid in "${pids[@]}" $client; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
# On every way out: the end, a failure, Ctrl-C, kill. Servers and clients
# run in the background, where Ctrl-C's SIGINT is ignored (qxecho would
# outlive it) and a signal to the script alone does not reach them.
trap cleanup EXIT
trap 'exit 130' INT # else a Ctrl-C during a wait ends the script with status 0

# Runs a client to its end and returns its status; in the background, so
# that cleanup can end it when the script is stopped meanwhile.
run() {
  "$@" &
  client=$!
  local status=0
  wait "$client" || status=$?
  client=
  return "$status"
}

# Certificates for the TLS case: a CA, the hub's certificate and the client's.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
for who in hub client; do
  openssl req -newkey rsa:2048 -nodes -subj "/CN=bench-$who" -keyout "$work/$who.key" -out "$work/$who.csr" 2>/dev/null
  openssl x509 -req -in "$work/$who.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -out "$work/$who.crt" 2>/dev/null
done

# Starts a server and waits for its port line; sets port. Not to be run
# inside $(...): the server's pid must reach pids in this shell, for cleanup.
start() {
  local log=$1 pattern=$2; shift 2
  : >"$log" # there before the server's own redirection, for the first look
  "$@" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  port=
  for _ in $(seq 200); do
    port=$(sed -n "s/^$pattern \\(127\\.0\\.0\\.1\\):\\([0-9]*\\).*/\\2/p" "$log" | head -1)
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "could not start: $*" >&2; cat "$log" >&2; exit 1
}
start "$work/plain.log" "hubsim listening on" "$build/tests/hubsim/hubsim" --listen 127.0.0.1:0 \
  --devices loopback --compression-limit "$limit" --quiet
plain=$port
start "$work/tls.log" "hubsim listening on" "$build/tests/hubsim/hubsim" --listen 127.0.0.1:0 --tls \
  --cert "$work/hub.crt" --key "$work/hub.key" --devices loopback --compression-limit "$limit" --quiet
tls=$port
start "$work/echo.log" "qxecho listening on" "$build/bench/qxecho" --listen 127.0.0.1:0
echo_port=$port

# name size transfers tls
cases=("512B 512 3000 no" "64KiB 65536 1000 no" "1MiB 1048576 100 no" "64KiB-TLS 65536 300 yes")

field() { sed -n "s/.*$1=\\([0-9.]*\\).*/\\1/p" | tail -1; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

echo "load before: $(uptime | sed 's/.*load average/load average/')"
for rep in $(seq "$reps"); do
  for c in "${cases[@]}"; do
    set -- $c
    name=$1 size=$2 transfers=$3 secure=$4
    if [ "$secure" = yes ]; then
      args=(--hub "127.0.0.1:$tls" --tls --ca "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key")
    else
      args=(--hub "127.0.0.1:$plain")
    fi
    run "$build/bench/qxbench" "${args[@]}" --size "$size" --transfers "$transfers" --compression-limit "$limit" \
      >"$work/q.out" 2>"$work/q.err" || { cat "$work/q.err" >&2; exit 1; }
    run "$build/bench/qxecho" --peer "127.0.0.1:$echo_port" --size "$size" --transfers "$transfers" >"$work/e.out"
    q_rate=$(awk -v t="$(field transfers <"$work/q.out")" -v s="$(field seconds <"$work/q.out")" 'BEGIN {print t / s}')
    e_rate=$(awk -v t="$(field transfers <"$work/e.out")" -v s="$(field seconds <"$work/e.out")" 'BEGIN {print t / s}')
    echo "$q_rate" >>"$work/$name.q"
    echo "$e_rate" >>"$work/$name.e"
    field p50_us <"$work/q.out" >>"$work/$name.p50"
    field p99_us <"$work/q.out" >>"$work/$name.p99"
  done
done
echo "load after:  $(uptime | sed 's/.*load average/load average/')"

printf '\n%-10s %14s %14s %7s %9s %9s\n' case "qxbench r/s" "echo r/s" ratio "p50 us" "p99 us"
for c in "${cases[@]}"; do
  set -- $c
  q=$(median <"$work/$1.q") e=$(median <"$work/$1.e")
  printf '%-10s %14.0f %14.0f %7.3f %9.0f %9.0f\n' "$1" "$q" "$e" "$(awk -v q="$q" -v e="$e" 'BEGIN {print q / e}')" \
    "$(median <"$work/$1.p50")" "$(median <"$work/$1.p99")"
done
echo "(rounds per second: median of $reps interleaved runs; a round is SIZE out and SIZE back)"

if [ "$idle" -gt 0 ]; then
  run "$build/bench/qxbench" --hub "127.0.0.1:$plain" --size 512 --transfers 10 --idle "$idle" >"$work/idle.out"
  grep '^idle' "$work/idle.out"
fi
