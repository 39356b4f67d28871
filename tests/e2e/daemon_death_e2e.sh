#!/usr/bin/env bash
# Nothing the daemon starts outlives it.
#
#   netns $NS
#  +---------------------------------------------------------+
#  | halvane-vpnd (first process, re-launches)                |
#  |   +- halvane-vpnd copy   127.0.0.1:$PORT                 |
#  |                                                          |
#  | halvane-vpnd (serving itself)  127.0.0.1:$PORT           |
#  |   +- wireguard-go $IF1        +- wireguard-go $IF2       |
#  +---------------------------------------------------------+
#
# 1. Killing the first process by its id (SIGKILL) ends its re-launched copy; the port is free.
# 2. SIGKILL of the serving daemon while both interfaces run: within 2 s none of its
#    wireguard-go processes is left and both links are gone.
# 3. A tunnel whose userspace implementation cannot start again (a stand-in script that serves
#    once, then exits at once) is rebuilt with growing pauses until it is "failed"; meanwhile
#    the daemon answers at once, requests on the interface answer 500 with the reason, and
#    DELETE takes it away.
# Processes are found by pid and parent pid only.
#
# Usage: daemon_death_e2e.sh <build dir>. Needs root; exits 77 (skipped) otherwise.
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
VPND=$BUILD/halvane-vpnd
CFGTOOL=$BUILD/halvane-cfgtool
WG_IMPL=/usr/bin/wireguard-go
PORT=29539
TOKEN=e2e-token-$$

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip curl wg python3; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -x "$WG_IMPL" ] || skip "no userspace WireGuard at $WG_IMPL"
[ -x "$VPND" ] && [ -x "$CFGTOOL" ] || skip "build $VPND and $CFGTOOL first"

id4=$(( $$ % 10000 ))
NS=hvdd-$$
IF1=hvda$id4 IF2=hvdb$id4         # unique: the UAPI socket directory is shared by all namespaces
WORK=$(mktemp -d /tmp/hvdd-XXXXXX)
PIDS=()                            # every process this script learned of, killed by id at the end

children() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }
# Gone: no such process, or only its exit status is left (nobody here reaps orphans).
gone() { [ ! -e /proc/"$1" ] || [ "$(sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f1)" = Z ]; }

cleanup() {
    local rc=$? p
    set +e
    for p in "${PIDS[@]}"; do gone "$p" || kill -KILL "$p" 2>/dev/null; done
    ip netns del "$NS" 2>/dev/null
    rm -f /var/run/wireguard/"$IF1".sock /var/run/wireguard/"$IF2".sock
    if [ $rc -ne 0 ]; then echo "--- daemon logs"; tail -n 20 "$WORK"/*.log 2>/dev/null; fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

api_ok() {
    local method=$1 path=$2 body=${3:-} out
    out=$(ip netns exec "$NS" curl -sS --max-time 20 -X "$method" -H "Authorization: Bearer $TOKEN" \
          -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$PORT/api/v1$path") ||
        fail "$method $path: no answer"
    case $out in *'"status":"ok"'*) ;; *) fail "$method $path: $out" ;; esac
}
wait_heartbeat() {
    for _ in $(seq 100); do
        ip netns exec "$NS" curl -sf --max-time 1 "http://127.0.0.1:$PORT/api/v1/heartbeat" >/dev/null && return 0
        gone "$1" && fail "daemon $1 ended before serving"
        sleep 0.1
    done
    fail "daemon $1 did not come up"
}
# within <seconds> <command...>: true once the command succeeds, polled every 50 ms.
within() {
    local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
    until "$@"; do [ "$(date +%s%N)" -lt $end ] || return 1; sleep 0.05; done
}
port_free() {
    ip netns exec "$NS" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$PORT" 2>/dev/null
}

ip netns add "$NS"
ip -n "$NS" link set lo up
"$CFGTOOL" --config "$WORK/vpnd.toml" --token "$TOKEN" --port "$PORT" >/dev/null

step "killing the first process ends its re-launched copy"
# No WG_USERSPACE_IMPLEMENTATION: the daemon starts a copy of itself that serves.
env -u WG_USERSPACE_IMPLEMENTATION ip netns exec "$NS" "$VPND" --foreground --config "$WORK/vpnd.toml" \
    --wireguard "$WG_IMPL" >"$WORK/first.log" 2>&1 &
first=$!
PIDS+=("$first")
wait_heartbeat "$first"
copy=$(echo $(children "$first"))
[ -n "$copy" ] && [ "$(wc -w <<<"$copy")" -eq 1 ] || fail "expected one re-launched copy of $first, found '$copy'"
PIDS+=("$copy")
disown "$first"   # its end is checked here, not reported by the shell
kill -KILL "$first"
within 10 gone "$copy" || fail "re-launched copy $copy outlived the first process $first"
within 5 port_free || fail "port $PORT still taken after the copy ended"
echo "   copy $copy ended; port $PORT free"

step "SIGKILL of the daemon takes its wireguard-go processes and links along"
WG_USERSPACE_IMPLEMENTATION=$WG_IMPL ip netns exec "$NS" "$VPND" --foreground --config "$WORK/vpnd.toml" \
    --wireguard "$WG_IMPL" >"$WORK/serving.log" 2>&1 &
daemon=$!
PIDS+=("$daemon")
wait_heartbeat "$daemon"
[ -z "$(children "$daemon")" ] || fail "the daemon re-launched although the variable was set"
for i in 1 2; do
    name=$([ $i -eq 1 ] && echo "$IF1" || echo "$IF2")
    api_ok POST /interface "{\"name\":\"$name\",\"private_key\":\"$(wg genkey)\",\"listen_port\":$((51900 + i))}"
    api_ok PUT "/interface/$name/ips" "{\"ipaddr\":[\"10.77.$i.1/24\"]}"
    api_ok PUT "/interface/$name/status" '{"status":"start"}'
done
wgs=()
for c in $(children "$daemon"); do
    [ "$(readlink /proc/"$c"/exe)" = "$(readlink -f "$WG_IMPL")" ] && wgs+=("$c")
done
PIDS+=("${wgs[@]}")
[ ${#wgs[@]} -eq 2 ] || fail "expected two wireguard-go children of $daemon, found ${#wgs[@]}"
for name in "$IF1" "$IF2"; do
    ip -n "$NS" link show "$name" | grep -q ',UP' || fail "$name is not up"
done

disown "$daemon"
kill -KILL "$daemon"
all_gone() {
    local p
    for p in "${wgs[@]}"; do gone "$p" || return 1; done
    ! ip -n "$NS" link show "$IF1" >/dev/null 2>&1 && ! ip -n "$NS" link show "$IF2" >/dev/null 2>&1
}
within 2 all_gone || fail "2 s after SIGKILL: wireguard-go left: $(for p in "${wgs[@]}"; do gone "$p" || echo -n "$p "; done); links: $(ip -n "$NS" -br link show | grep -E "$IF1|$IF2" | tr '\n' ' ')"
echo "   wireguard-go ${wgs[*]} ended, $IF1 and $IF2 gone"

step "a tunnel that cannot be rebuilt backs off to failed; the daemon stays responsive"
# Serves the first time only; every later start fails at once.
printf '#!/bin/sh\n[ -e "%s" ] && exit 1\n: >"%s"\nexec "%s" "$@"\n' \
    "$WORK/wg-once.used" "$WORK/wg-once.used" "$WG_IMPL" >"$WORK/wg-once"
chmod +x "$WORK/wg-once"
WG_USERSPACE_IMPLEMENTATION=$WORK/wg-once ip netns exec "$NS" "$VPND" --foreground --config "$WORK/vpnd.toml" \
    --wireguard "$WORK/wg-once" >"$WORK/failing.log" 2>&1 &
daemon=$!
PIDS+=("$daemon")
wait_heartbeat "$daemon"
api_ok POST /interface "{\"name\":\"$IF1\",\"private_key\":\"$(wg genkey)\",\"listen_port\":51903}"
api_ok PUT "/interface/$IF1/status" '{"status":"start"}'
wg=$(echo $(children "$daemon"))
[ -n "$wg" ] && [ "$(wc -w <<<"$wg")" -eq 1 ] || fail "expected one wireguard-go child of $daemon, found '$wg'"
PIDS+=("$wg")
kill -KILL "$wg"
api_get() {
    ip netns exec "$NS" curl -sS --max-time "$2" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v1$1"
}
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])["data"][sys.argv[2]])' "$1" "$2"; }
state="" health=""
started=$(date +%s)
# Five attempts after pauses of none, 1, 2, 4 and 8 s: failed after about 15 s.
while [ $(( $(date +%s) - started )) -lt 40 ]; do
    ip netns exec "$NS" curl -sf --max-time 1 "http://127.0.0.1:$PORT/api/v1/heartbeat" >/dev/null ||
        fail "heartbeat not answered within 1 s while $IF1 is being rebuilt"
    health=$(api_get "/interface/$IF1/health" 1) || fail "health not answered within 1 s"
    state=$(field "$health" state)
    [ "$state" = failed ] && break
    sleep 0.5
done
[ "$state" = failed ] || fail "$IF1 is '$state' 40 s after its tunnel broke for good: $health"
took=$(( $(date +%s) - started ))
[ "$took" -ge 12 ] || fail "$IF1 failed after $took s: the pauses between rebuilds did not grow"
[ "$(field "$health" restarts)" -ge 5 ] || fail "health of the failed interface: $health"
case $(field "$health" last_fault) in *"rebuild failed"*) ;; *) fail "health of the failed interface: $health" ;; esac
r=$(api_get "/interface/$IF1/traffic" 1) || fail "traffic of a failed interface not answered within 1 s"
case $r in *"Interface $IF1 has failed"*) ;; *) fail "traffic of a failed interface: $r" ;; esac
api_ok DELETE "/interface/$IF1"
ip -n "$NS" link show "$IF1" >/dev/null 2>&1 && fail "$IF1 still exists after DELETE"
[ -z "$(children "$daemon")" ] || fail "processes left after DELETE: $(children "$daemon")"
echo "   failed after $took s: $(field "$health" last_fault)"
echo "PASS"
