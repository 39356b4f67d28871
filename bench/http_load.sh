#!/usr/bin/env bash
# HTTP load figures for the daemon's API, with nginx serving the same heartbeat body beside it
# as the yardstick, plus the price of the Argon2 key check. Prints figures; judges nothing.
#
#   bench/http_load.sh [build-dir]      (default: build; needs halvane-vpnd and halvane-cfgtool)
#
# Needs wrk and nginx (scripts/install-bench-deps). Only loopback is used.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-${HALVANE_BUILD_DIR:-build}}
DURATION=${HALVANE_BENCH_DURATION:-10s}
THREADS=${HALVANE_BENCH_THREADS:-2}
CONNS=${HALVANE_BENCH_CONNECTIONS:-50}
TOKEN=bench-token

VPND=$BUILD/halvane-vpnd
CFGTOOL=$BUILD/halvane-cfgtool
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-bench-deps" >&2; exit 1; }
done
for bin in "$VPND" "$CFGTOOL"; do
  [ -x "$bin" ] || { echo "missing $bin: build it first" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/halvane-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A loopback port with no listener right now.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

wait_for() {  # url
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# wrk output -> "requests/s p99_ms avg_ms"
wrk_figures() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    $1 == "Latency" && avg == "" { avg = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "Non-2xx" { bad = $NF }
    END { printf "%s %s %s %s\n", rps, p99, avg, (bad == "" ? 0 : bad) }'
}

run_wrk() {  # label url [wrk args...]
  local label=$1 url=$2
  shift 2
  wrk "$@" --latency "$url" >"$WORK/wrk-$label.txt" 2>&1
  wrk_figures <"$WORK/wrk-$label.txt"
}

# --- daemon -----------------------------------------------------------------------------------
DPORT=$(free_port)
"$CFGTOOL" --config "$WORK/halvane.toml" --token "$TOKEN" --port "$DPORT" >/dev/null
APIKEY_LINE=$(grep -E '^apikey' "$WORK/halvane.toml" || true)
# The variable already set: no re-launch, so the PID we hold is the server itself.
WG_USERSPACE_IMPLEMENTATION=/nonexistent/wireguard \
  "$VPND" --foreground --config "$WORK/halvane.toml" --wireguard /nonexistent/wireguard \
  >"$WORK/vpnd.log" 2>&1 &
PIDS+=($!)
DURL="http://127.0.0.1:$DPORT"
wait_for "$DURL/api/v1/heartbeat"
HEARTBEAT=$(curl -fsS "$DURL/api/v1/heartbeat")

# --- nginx with the same body -----------------------------------------------------------------
NPORT=$(free_port)
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
BODY_ESCAPED=${HEARTBEAT//\'/\\\'}
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_timeout 5s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NPORT;
    location = /api/v1/heartbeat {
      default_type application/json;
      return 200 '$BODY_ESCAPED';
    }
  }
}
EOF
nginx -e "$WORK/nginx/logs/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
NURL="http://127.0.0.1:$NPORT"
wait_for "$NURL/api/v1/heartbeat"
NGINX_BODY=$(curl -fsS "$NURL/api/v1/heartbeat")
[ "$NGINX_BODY" = "$HEARTBEAT" ] || { echo "nginx body differs: $NGINX_BODY" >&2; exit 1; }

echo "halvane-vpnd HTTP load, $(nproc) cores, wrk -t$THREADS -c$CONNS -d$DURATION"
echo "heartbeat body: $HEARTBEAT"
echo

# --- heartbeat throughput ---------------------------------------------------------------------
read -r D_RPS D_P99 D_AVG D_BAD < <(run_wrk daemon "$DURL/api/v1/heartbeat" -t"$THREADS" -c"$CONNS" -d"$DURATION")
read -r N_RPS N_P99 N_AVG N_BAD < <(run_wrk nginx "$NURL/api/v1/heartbeat" -t"$THREADS" -c"$CONNS" -d"$DURATION")
printf "%-28s %12s %12s %10s\n" "GET /api/v1/heartbeat" "requests/s" "p99 ms" "non-2xx"
printf "%-28s %12s %12s %10s\n" "  halvane-vpnd" "$D_RPS" "$D_P99" "$D_BAD"
printf "%-28s %12s %12s %10s\n" "  nginx" "$N_RPS" "$N_P99" "$N_BAD"
awk -v d="$D_RPS" -v n="$N_RPS" 'BEGIN { printf "  throughput ratio daemon/nginx: %.2f (goal >= 0.50)\n\n", d / n }'

# --- Argon2 key check ---------------------------------------------------------------------------
echo "API key hash in the config: ${APIKEY_LINE#apikey = }"
BARE_MS=""
ARGON2_BENCH=""
for b in "$BUILD/bench/argon2_bench" "$BUILD/argon2_bench"; do
  [ -x "$b" ] && { ARGON2_BENCH=$b; break; }
done
if [ -n "$ARGON2_BENCH" ]; then
  "$ARGON2_BENCH" --benchmark_min_time=2 --benchmark_format=console >"$WORK/argon2.txt" 2>&1 || true
  BARE_MS=$(awk '$1 ~ /^BM_VerifyKey/ { print $2; exit }' "$WORK/argon2.txt")
  echo "one bare verification (argon2_bench, same parameters): ${BARE_MS:-?} ms"
else
  echo "one bare verification: argon2_bench not built (configure with -DHALVANE_BUILD_BENCH=ON)"
fi

# One connection, one request at a time: the mean latency is the cost of one request.
AUTH="Authorization: Bearer $TOKEN"
read -r H1_RPS H1_P99 H1_AVG H1_BAD < <(run_wrk hb-serial "$DURL/api/v1/heartbeat" -t1 -c1 -d5s)
printf "unprotected request, serial (heartbeat):  %8.3f ms mean\n" "$H1_AVG"

protected_figures() {  # path
  local path=$1 wrong right
  wrong=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer wrong" "$DURL$path")
  right=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "$DURL$path")
  if [ "$wrong" != 401 ]; then
    echo "GET $path: not key-protected here yet (wrong key answered $wrong); skipped"
    return
  fi
  read -r P_RPS P_P99 P_AVG P_BAD < <(run_wrk "p-serial" "$DURL$path" -t1 -c1 -d5s -H "$AUTH")
  read -r PC_RPS PC_P99 PC_AVG PC_BAD < <(run_wrk "p-conc" "$DURL$path" -t"$THREADS" -c"$CONNS" -d5s -H "$AUTH")
  printf "GET %s with the right key (answers %s), serial: %8.3f ms mean\n" "$path" "$right" "$P_AVG"
  printf "  same, -c%s: %s requests/s, p99 %s ms\n" "$CONNS" "$PC_RPS" "$PC_P99"
  if [ -n "$BARE_MS" ]; then
    awk -v p="$P_AVG" -v b="$BARE_MS" -v h="$H1_AVG" 'BEGIN {
      printf "  overhead: request / bare verification = %.2f; HTTP part %.3f ms\n", p / b, p - b }'
  fi
}
protected_figures /api/v1/prometheus
protected_figures /api/v1/interface/nonexistent

# Verification runs on the I/O workers, so a burst of protected requests delays everything else
# on the server, heartbeat included. Show by how much.
if [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "$DURL/api/v1/prometheus")" = 200 ]; then
  wrk -t1 -c8 -d6s -H "$AUTH" "$DURL/api/v1/prometheus" >"$WORK/wrk-burst.txt" 2>&1 &
  BURST=$!
  PIDS+=($BURST)
  sleep 0.5
  read -r B_RPS B_P99 B_AVG B_BAD < <(run_wrk hb-under-burst "$DURL/api/v1/heartbeat" -t1 -c1 -d5s)
  wait "$BURST" || true
  printf "heartbeat, serial, while 8 connections hammer /api/v1/prometheus: %.3f ms mean, p99 %s ms\n" \
    "$B_AVG" "$B_P99"
fi
