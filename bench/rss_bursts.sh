#!/usr/bin/env bash
# Resident memory of a running server before, during and after bursts of
# connections: an HTTP/2 burst over TLS, TLS handshakes (full and half-open),
# 1,000 idle HTTP/2 connections held and closed, 5,000 connections that send
# half a ClientHello and stall while a well-behaved client is served, and an
# HTTP/2 burst in cleartext (h2c). Each phase prints the server's RSS before it, its peak
# during it and a few seconds after it, and the last line compares the final
# figure with the idle one. The goal: back within 25% of idle and under
# 40 MiB once the load has ended; the half-ClientHello phase peaks under
# 150 MiB and never fails the well-behaved client. Each server's last line
# says whether it is within that target; a closing line names the servers
# over it, as the other benchmarks' gates do, and the script exits 1 when
# one is.
#
# Usage: bench/rss_bursts.sh            (about two minutes)
#   BURST_SECONDS  length of each h2load burst (default 15)
#   SETTLE_SECONDS wait after each phase before the "after" figure (default 6)
#   HOLD_COUNT     connections in the idle hold (default 1000)
#   ROUNDS         times each server goes through its phases (default 1), to
#                  see whether memory grows from one round of bursts to the next
#   MALLOC_CONF    settings for the servers' allocator (jemalloc) on top of
#                  those the server sets itself
#   HALF_COUNT     half-ClientHello connections (default 5000)
#
# Everything runs on 127.0.0.1 in a temporary directory that is removed at
# the end, with the servers it started.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build" >/dev/null
build_dir="${TESSELLWIND_BUILD_DIR:-$root/build}"
server_bin="$build_dir/tessellwind-server"
burst="${BURST_SECONDS:-15}"
settle="${SETTLE_SECONDS:-6}"
hold_count="${HOLD_COUNT:-1000}"
rounds="${ROUNDS:-1}"
allocator_settings="${MALLOC_CONF-}"
half_count="${HALF_COUNT:-5000}"
python=/usr/bin/python3
issuer="http://127.0.0.1:8787"

# The hold needs a descriptor per connection on both sides.
want_fds=$(( (hold_count > half_count ? hold_count : half_count) * 2 + 512 ))
hard_fds="$(ulimit -Hn)"
if [ "$hard_fds" != unlimited ] && [ "$hard_fds" -lt "$want_fds" ]; then
  echo "The hard descriptor limit ($hard_fds) is below the $want_fds this benchmark needs" >&2
  exit 1
fi
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds"
fi

work="$(mktemp -d -t tw-rss-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The development issuer, which `setup` asks for its key set.
if ! curl -fsS --max-time 2 --noproxy '*' "$issuer/.well-known/jwks.json" >/dev/null 2>&1; then
  "$build_dir/tessellwind-dev-issuer" --key-file "$work/dev-issuer-key.pem" >"$work/dev-issuer.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 50); do
    curl -fsS --max-time 1 --noproxy '*' "$issuer/.well-known/jwks.json" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

openssl req -x509 -nodes -days 2 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start_server NAME [serve options...]: a fresh community under $work/NAME,
# served on a free port; sets server_pid and server_port.
start_server() {
  local name="$1"
  shift
  mkdir -p "$work/$name"
  "$server_bin" setup --config "$work/$name/server.json" --name "Bench $name" --issuer "$issuer" >/dev/null
  for _ in 1 2 3 4 5; do
    server_port="$(free_port)"
    MALLOC_CONF="$allocator_settings" "$server_bin" serve --config "$work/$name/server.json" --host 127.0.0.1 --port "$server_port" "$@" \
      >"$work/$name/out.log" 2>"$work/$name/err.log" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 1 200); do
      grep -q "ready at" "$work/$name/out.log" && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "Address already in use" "$work/$name/err.log" || break
  done
  echo "The $name server did not start:" >&2
  cat "$work/$name/err.log" >&2
  exit 1
}

# phase LABEL COMMAND...: runs the load, sampling the server's RSS, and
# prints one row of figures.
phase() {
  local label="$1"
  shift
  local before peak now
  before="$(rss_kib "$server_pid")"
  peak="$before"
  "$@" >"$work/load.log" 2>&1 &
  local load=$!
  while kill -0 "$load" 2>/dev/null; do
    now="$(rss_kib "$server_pid")"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.5
  done
  wait "$load" || echo "  (the load ended with status $?)"
  sleep "$settle"
  after="$(rss_kib "$server_pid")"
  printf '%-34s %10s %10s %10s %12s\n' "$label" "$(mib "$before")" "$(mib "$peak")" "$(mib "$after")" \
    "$(awk -v a="$after" -v i="$idle" 'BEGIN { printf "%.2f", a / i }')"
  grep -E '^(requests|status codes|handshakes|hold|halfhello):' "$work/load.log" | sed 's/^/    /'
}

verdict() {
  local name="$1"
  awk -v a="$after" -v i="$idle" -v n="$name" 'BEGIN {
    ok = (a <= i * 1.25 && a < 40 * 1024)
    printf "%s: idle %.1f MiB, after %.1f MiB, ratio %.2f: %s\n", n, i / 1024, a / 1024, a / i,
      ok ? "within target (<= 1.25 x idle and < 40 MiB)" : "OVER target (<= 1.25 x idle and < 40 MiB)"
  }'
}

header() {
  printf '\n%s (pid %s, port %s), idle RSS %s MiB, MALLOC_CONF="%s"\n' "$1" "$server_pid" "$server_port" \
    "$(mib "$idle")" "$allocator_settings"
  printf '%-34s %10s %10s %10s %12s\n' "phase (RSS in MiB)" before peak after after/idle
}

# warm_up SCHEME: one request of each protocol, so the idle figure already
# holds the library code a first TLS or HTTP/2 request pages in (shared,
# file-backed, and not what a burst should be charged with).
warm_up() {
  local url="$1://127.0.0.1:$server_port/health"
  curl -ksS --noproxy '*' --http1.1 -o /dev/null "$url"
  if [ "$1" = https ]; then
    curl -ksS --noproxy '*' --http2 -o /dev/null "$url"
  else
    curl -sS --noproxy '*' --http2-prior-knowledge -o /dev/null "$url"
  fi
  sleep "$settle"
}

# The handshakes and the hold come before the TLS server's HTTP/2 burst, so
# each is measured from a heap that no burst of requests has shaped yet.
start_server tls --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
warm_up https
idle="$(rss_kib "$server_pid")"
header "TLS server"
for _ in $(seq 1 "$rounds"); do
  phase "TLS handshakes, $burst s" "$python" "$root/bench/rss_bursts.py" handshakes "$server_port" "$burst"
  phase "idle hold of $hold_count, 8 s" "$python" "$root/bench/rss_bursts.py" hold "$server_port" "$hold_count" 8
  phase "$half_count half ClientHellos, 20 s" "$python" "$root/bench/rss_bursts.py" halfhello "$server_port" \
    "$half_count" 20
  phase "h2 burst: h2load -c 50 -m 10 -D $burst" \
    h2load -c 50 -m 10 -D "$burst" "https://127.0.0.1:$server_port/health"
done
tls_summary="$(verdict "TLS server")"

start_server plain
warm_up http
idle="$(rss_kib "$server_pid")"
header "Cleartext server"
for _ in $(seq 1 "$rounds"); do
  phase "h2c burst: h2load -c 50 -m 10 -D $burst" \
    h2load -c 50 -m 10 -D "$burst" "http://127.0.0.1:$server_port/health"
done
plain_summary="$(verdict "Cleartext server")"

printf '\n%s\n%s\n' "$tls_summary" "$plain_summary"
over=""
for summary in "$tls_summary" "$plain_summary"; do
  case "$summary" in
  *"OVER target"*) over="${over:+$over, }${summary%%:*}" ;;
  esac
done
if [ -n "$over" ]; then
  echo "gates FAILED: $over"
  exit 1
fi
echo "gates: all PASS"
