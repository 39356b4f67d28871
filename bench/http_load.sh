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

# wrk output -> "requests/s p99_ms avg_ms non2xx requests"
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
    $2 == "requests" && $3 == "in" { total = $1 }
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "Non-2xx" { bad = $NF }
    END { printf "%s %s %s %s %s\n", rps, p99, avg, (bad == "" ? 0 : bad), total }'
}

run_wrk() {  # label url [wrk args...]
  local label=$1 url=$2
  shift 2
  wrk "$@" --latency "$url" >"$WORK/wrk-$label.txt" 2>&1
  wrk_figures <"$WORK/wrk-$label.txt"
}

# CPU time (user + system, clock ticks) of a process and its children's threads so far: the
# daemon's is its own; nginx's is its master's plus its workers'.
TICKS_PER_S=$(getconf CLK_TCK)
cpu_ticks() {  # pid...
  local total=0 pid stat rest
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }  # past the command name, which may hold spaces
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
children_of() {  # pid
  local d ppid
  for d in /proc/[0-9]*; do
    ppid=$(awk '{ sub(/.*\) /, ""); print $2 }' "$d/stat" 2>/dev/null) || continue
    if [ "$ppid" = "$1" ]; then echo "${d#/proc/}"; fi
  done
  return 0
}

# "median (min-max)" of numbers on stdin.
summary() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3g (%.3g-%.3g)\n", m, v[1], v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- daemon -----------------------------------------------------------------------------------
DPORT=$(free_port)
"$CFGTOOL" --config "$WORK/halvane.toml" --token "$TOKEN" --port "$DPORT" >/dev/null
APIKEY_LINE=$(grep -E '^apikey' "$WORK/halvane.toml" || true)
# A userspace implementation that never opens its socket: interface creations wait for it until
# the backend gives up (5 s), which is what "slow creations" below means.
SLOW_WG=$WORK/never-ready-wireguard
printf '#!/bin/sh\nexec sleep 30\n' >"$SLOW_WG"
chmod +x "$SLOW_WG"
# The variable already set: no re-launch, so the PID we hold is the server itself.
WG_USERSPACE_IMPLEMENTATION=$SLOW_WG "$VPND" --foreground --config "$WORK/halvane.toml" --wireguard "$SLOW_WG" \
  >"$WORK/vpnd.log" 2>&1 &
VPND_PID=$!
PIDS+=($VPND_PID)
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
NGINX_PID=$!
PIDS+=($NGINX_PID)
NURL="http://127.0.0.1:$NPORT"
wait_for "$NURL/api/v1/heartbeat"
NGINX_BODY=$(curl -fsS "$NURL/api/v1/heartbeat")
[ "$NGINX_BODY" = "$HEARTBEAT" ] || { echo "nginx body differs: $NGINX_BODY" >&2; exit 1; }
NGINX_PIDS=("$NGINX_PID" $(children_of "$NGINX_PID"))

ROUNDS=${HALVANE_BENCH_ROUNDS:-3}
echo "halvane-vpnd HTTP load, $(nproc) cores, wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS interleaved rounds"
echo "load before: $(uptime)"
echo "heartbeat body: $HEARTBEAT"
echo

# One wrk run against one server; prints "requests/s p99_ms non2xx cpu_us_per_request".
heartbeat_run() {  # label url pid...
  local label=$1 url=$2 before after rps p99 avg bad total
  shift 2
  before=$(cpu_ticks "$@")
  read -r rps p99 avg bad total < <(run_wrk "$label" "$url" -t"$THREADS" -c"$CONNS" -d"$DURATION")
  after=$(cpu_ticks "$@")
  awk -v r="$rps" -v p="$p99" -v b="$bad" -v t="$total" -v d=$((after - before)) -v hz="$TICKS_PER_S" \
    'BEGIN { printf "%s %s %s %.2f\n", r, p, b, (t > 0 ? d / hz * 1e6 / t : 0) }'
}

# --- heartbeat throughput, rounds interleaved ------------------------------------------------
: >"$WORK/hb.txt"
printf "%-7s %-14s %12s %10s %8s %16s\n" round server requests/s "p99 ms" non-2xx "CPU us/request"
for round in $(seq 1 "$ROUNDS"); do
  read -r d_rps d_p99 d_bad d_cpu < <(heartbeat_run "d$round" "$DURL/api/v1/heartbeat" "$VPND_PID")
  read -r n_rps n_p99 n_bad n_cpu < <(heartbeat_run "n$round" "$NURL/api/v1/heartbeat" "${NGINX_PIDS[@]}")
  printf "%-7s %-14s %12s %10s %8s %16s\n" "$round" halvane-vpnd "$d_rps" "$d_p99" "$d_bad" "$d_cpu"
  printf "%-7s %-14s %12s %10s %8s %16s\n" "$round" nginx "$n_rps" "$n_p99" "$n_bad" "$n_cpu"
  echo "$d_rps $n_rps $d_cpu $n_cpu $d_p99 $n_p99" >>"$WORK/hb.txt"
done
echo "GET /api/v1/heartbeat, median (min-max) of $ROUNDS rounds:"
echo "  halvane-vpnd requests/s:       $(awk '{ print $1 }' "$WORK/hb.txt" | summary)"
echo "  nginx requests/s:              $(awk '{ print $2 }' "$WORK/hb.txt" | summary)"
echo "  ratio daemon/nginx per round:  $(awk '{ print $1 / $2 }' "$WORK/hb.txt" | summary)  (goal >= 0.75)"
echo "  halvane-vpnd CPU us/request:   $(awk '{ print $3 }' "$WORK/hb.txt" | summary)"
echo "  nginx CPU us/request:          $(awk '{ print $4 }' "$WORK/hb.txt" | summary)"
echo "  halvane-vpnd p99 ms:           $(awk '{ print $5 }' "$WORK/hb.txt" | summary)"
echo "  nginx p99 ms:                  $(awk '{ print $6 }' "$WORK/hb.txt" | summary)"
echo

# --- Argon2 key check ---------------------------------------------------------------------------
echo "API key hash in the config: ${APIKEY_LINE#apikey = }"
STORED=$(sed -n 's/^apikey = "\(.*\)"$/\1/p' "$WORK/halvane.toml")
KEY_BENCH=""
for b in "$BUILD/bench/key_check_bench" "$BUILD/key_check_bench"; do
  [ -x "$b" ] && { KEY_BENCH=$b; break; }
done
AUTH="Authorization: Bearer $TOKEN"
read -r H1_RPS H1_P99 H1_AVG H1_BAD H1_TOTAL < <(run_wrk hb-serial "$DURL/api/v1/heartbeat" -t1 -c1 -d5s)
printf "unprotected request, serial (heartbeat): %.3f ms mean\n" "$H1_AVG"

wrong=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer wrong" "$DURL/api/v1/prometheus")
right=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "$DURL/api/v1/prometheus")
echo "GET /api/v1/prometheus: wrong key answers $wrong, right key $right"
# Serial, and in turns: one request over a keep-alive connection, then one bare verification of
# the same hash in the benchmark's own process, 200 times a round. Timed apart, the two would
# also measure how the machine's speed drifted in between (20 % within seconds here).
: >"$WORK/key.txt"
if [ -n "$KEY_BENCH" ]; then
  for round in $(seq 1 "$ROUNDS"); do
    line=$("$KEY_BENCH" "$DPORT" "$TOKEN" "$STORED" 200 /api/v1/prometheus)
    echo "round $round: $line"
    echo "$line" | awk '{ for (i = 1; i <= NF; i++) { if ($i == "request" && $(i+1) == "mean") r = $(i+2);
                                                    if ($i == "verification" && $(i+1) == "mean") v = $(i+2) }
                          print v, r }' >>"$WORK/key.txt"
  done
  echo "one bare verification ms:             $(awk '{ print $1 }' "$WORK/key.txt" | summary)"
  echo "protected request ms, serial:         $(awk '{ print $2 }' "$WORK/key.txt" | summary)"
  echo "ratio request/verification per round: $(awk '{ print $2 / $1 }' "$WORK/key.txt" | summary)  (goal <= 1.10)"
else
  echo "protected request vs bare verification: key_check_bench not built (configure with -DHALVANE_BUILD_BENCH=ON)"
fi
read -r PC_RPS PC_P99 PC_AVG PC_BAD PC_TOTAL < <(run_wrk p-conc "$DURL/api/v1/prometheus" -t"$THREADS" -c"$CONNS" -d5s -H "$AUTH")
echo "GET /api/v1/prometheus, -c$CONNS: $PC_RPS requests/s, p99 $PC_P99 ms"
echo

# --- heartbeat while other requests are busy ----------------------------------------------------
# Verification runs on its own pool and slow handlers on the blocking pool, so neither may hold
# up heartbeat.
: >"$WORK/burst.txt"
: >"$WORK/slow.txt"
for round in $(seq 1 "$ROUNDS"); do
  wrk -t1 -c8 -d6s -H "$AUTH" "$DURL/api/v1/prometheus" >"$WORK/wrk-burst.txt" 2>&1 &
  BURST=$!
  PIDS+=($BURST)
  sleep 0.5
  read -r B_RPS B_P99 B_AVG B_BAD B_TOTAL < <(run_wrk "hb-under-burst$round" "$DURL/api/v1/heartbeat" -t1 -c1 -d5s)
  wait "$BURST" || true
  echo "$B_P99 $B_AVG" >>"$WORK/burst.txt"

  # Two interface creations that wait for an implementation that never answers.
  SLOW=()
  for n in 1 2; do
    curl -s -o /dev/null -m 20 -H "$AUTH" -H "Content-Type: application/json" \
      -d "{\"name\":\"hvslow$round$n\",\"private_key\":\"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\"}" \
      "$DURL/api/v1/interface" &
    SLOW+=($!)
    PIDS+=($!)
  done
  sleep 0.3
  read -r S_RPS S_P99 S_AVG S_BAD S_TOTAL < <(run_wrk "hb-under-slow$round" "$DURL/api/v1/heartbeat" -t1 -c1 -d3s)
  echo "$S_P99 $S_AVG" >>"$WORK/slow.txt"
  wait "${SLOW[@]}" 2>/dev/null || true
done
echo "heartbeat, serial, while 8 connections hammer /api/v1/prometheus:"
echo "  p99 ms $(awk '{ print $1 }' "$WORK/burst.txt" | summary), mean ms $(awk '{ print $2 }' "$WORK/burst.txt" | summary)  (goal p99 <= 5)"
echo "heartbeat, serial, while two interface creations wait for their implementation:"
echo "  p99 ms $(awk '{ print $1 }' "$WORK/slow.txt" | summary), mean ms $(awk '{ print $2 }' "$WORK/slow.txt" | summary)  (goal p99 <= 5)"
echo "load after: $(uptime)"
