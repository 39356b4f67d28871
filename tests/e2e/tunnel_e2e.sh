#!/usr/bin/env bash
# A WireGuard tunnel between two daemons, built through the REST API only.
#
#   netns $NSA                                 netns $NSB
#  +--------------------------------+         +--------------------------------+
#  | halvane-vpnd  127.0.0.1:$PORT  |         | halvane-vpnd  127.0.0.1:$PORT  |
#  |   $IFA  10.201.0.1/24          |  UDP    |   $IFB  10.201.0.2/24          |
#  |   (userspace wg, port 51820) <-+---------+-> (userspace wg, port 51821)   |
#  | $VA  192.168.241.1/24  ========+== veth ==+======== $VB 192.168.241.2/24   |
#  +--------------------------------+         +--------------------------------+
#
# Later a second pair, $IFA2 10.202.0.1 <-> $IFB2 10.202.0.2 (ports 51822/51823),
# routes 10.203.0.0/24 (10.203.0.9 on B's loopback) like $IFA does; $IFA is then
# deleted and the prefix must still be reached through $IFA2's tunnel.
#
# Then B's side of the second pair is broken three ways (its wireguard-go killed, its UAPI
# socket removed, its link set down by hand): each time the daemon builds it again, and within
# 2 s the tunnel carries traffic with B's peers, addresses and routes as before.
#
# Usage: tunnel_e2e.sh <build dir>. Needs root; exits 77 (skipped) otherwise.
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
VPND=$BUILD/halvane-vpnd
CFGTOOL=$BUILD/halvane-cfgtool
WG_IMPL=${WG_USERSPACE_IMPLEMENTATION:-/usr/bin/wireguard-go}
SHUTDOWN_CODE=1218572301   # the daemon's shutdown code, 0x48A1F00D
PORT=29539
TOKEN=e2e-token-$$

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip curl ping wg python3; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -x "$WG_IMPL" ] || skip "no userspace WireGuard at $WG_IMPL"
[ -x "$VPND" ] && [ -x "$CFGTOOL" ] || skip "build $VPND and $CFGTOOL first"

id4=$(( $$ % 10000 ))
NSA=hve2e-a-$$ NSB=hve2e-b-$$
IFA=hvea$id4 IFB=hveb$id4          # unique: the UAPI socket directory is shared by all namespaces
IFA2=hvec$id4 IFB2=hved$id4
VA=hvva$id4 VB=hvvb$id4
WORK=$(mktemp -d /tmp/hve2e-XXXXXX)
PIDS=()
STREAMS=()                         # event stream readers (curl), ended by id

# Every process a daemon started, itself included, found by parent id.
descendants() {
    local p=$1 c
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}

cleanup() {
    local rc=$? p all=()
    set +e
    for p in "${STREAMS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do all+=($(descendants "$p")); done
    [ ${#all[@]} -gt 0 ] && kill -TERM "${all[@]}" 2>/dev/null
    for _ in $(seq 50); do
        alive=0; for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && break; sleep 0.1
    done
    [ ${#all[@]} -gt 0 ] && kill -KILL "${all[@]}" 2>/dev/null
    ip netns del "$NSA" 2>/dev/null
    ip netns del "$NSB" 2>/dev/null
    rm -f /var/run/wireguard/"$IFA".sock /var/run/wireguard/"$IFB".sock
    rm -f /var/run/wireguard/"$IFA2".sock /var/run/wireguard/"$IFB2".sock
    if [ $rc -ne 0 ]; then
        echo "--- daemon A log"; tail -n 30 "$WORK/a.log" 2>/dev/null
        echo "--- daemon B log"; tail -n 30 "$WORK/b.log" 2>/dev/null
    fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# api <ns> <method> <path> [json body]: prints the body, fails on transport errors.
api() {
    local ns=$1 method=$2 path=$3 body=${4:-}
    local args=(-sS --max-time 20 -X "$method" -H "Authorization: Bearer $TOKEN")
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data "$body")
    ip netns exec "$ns" curl "${args[@]}" "http://127.0.0.1:$PORT/api/v1$path"
}
api_ok() {
    local out; out=$(api "$@") || fail "$2 $3: no answer"
    case $out in *'"status":"ok"'*) printf '%s' "$out" ;; *) fail "$2 $3: $out" ;; esac
}
urlencode() { local s=$1; s=${s//%/%25}; s=${s//+/%2B}; s=${s//\//%2F}; s=${s//=/%3D}; printf '%s' "$s"; }
# Sum of one counter over the traffic answer's entries.
traffic_sum() { grep -o "\"$2\":[0-9]*" <<<"$1" | cut -d: -f2 | awk '{s+=$1} END {print s+0}'; }
metric_sum() { grep -E "^$2\{" <<<"$1" | grep "interface=\"$3\"" | awk '{s+=$NF} END {print s+0}'; }
metrics_page() {
    ip netns exec "$1" curl -sS --max-time 20 -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v1/prometheus"
}
# peer_status_of <peer_status answer> <pubkey>: "last_handshake endpoint|- rx tx" of that peer,
# which must be listed exactly once.
peer_status_of() {
    python3 -c '
import json, sys
peers = [p for p in json.loads(sys.argv[1])["data"] if p["pubkey"] == sys.argv[2]]
if len(peers) != 1:
    sys.exit("peer listed %d times" % len(peers))
p = peers[0]
print(p["last_handshake"], p["endpoint"] if p["endpoint"] is not None else "-", p["rx_bytes"], p["tx_bytes"])
' "$1" "$2"
}
# The one sample of a family for interface $3 and key $4 on a metrics page ($1); empty if none.
metric_of() { grep -F "$2{interface=\"$3\",pubk=\"$4\"} " <<<"$1" | awk '{print $NF}'; }

step "namespaces and veth"
ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 192.168.241.1/24 dev "$VA"
ip -n "$NSB" addr add 192.168.241.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up
ip netns exec "$NSA" ping -c 1 -W 2 192.168.241.2 >/dev/null || fail "veth does not carry traffic"

step "daemons"
start_daemon() {
    local ns=$1 tag=$2
    "$CFGTOOL" --config "$WORK/$tag.toml" --token "$TOKEN" --port "$PORT" >/dev/null
    ip netns exec "$ns" "$VPND" --config "$WORK/$tag.toml" --foreground --wireguard "$WG_IMPL" \
        >"$WORK/$tag.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        ip netns exec "$ns" curl -sf --max-time 1 "http://127.0.0.1:$PORT/api/v1/heartbeat" >/dev/null && return 0
        sleep 0.1
    done
    fail "daemon in $ns did not come up"
}
start_daemon "$NSA" a
start_daemon "$NSB" b

PRIVA=$(wg genkey) PRIVB=$(wg genkey)
PUBA=$(wg pubkey <<<"$PRIVA") PUBB=$(wg pubkey <<<"$PRIVB")

step "tunnel through the API"
api_ok "$NSA" POST /interface "{\"name\":\"$IFA\",\"private_key\":\"$PRIVA\",\"listen_port\":51820}" >/dev/null
api_ok "$NSB" POST /interface "{\"name\":\"$IFB\",\"private_key\":\"$PRIVB\",\"listen_port\":51821}" >/dev/null
api_ok "$NSA" POST "/interface/$IFA/peer" \
    "{\"pubkey\":\"$PUBB\",\"endpoint\":\"192.168.241.2:51821\",\"allowed_ips\":[\"10.201.0.2/32\",\"10.203.0.0/24\"],\"keepalive\":5}" >/dev/null
api_ok "$NSB" POST "/interface/$IFB/peer" \
    "{\"pubkey\":\"$PUBA\",\"endpoint\":\"192.168.241.1:51820\",\"allowed_ips\":[\"10.201.0.1/32\"],\"keepalive\":5}" >/dev/null
# Addresses before the link is up: the peer routes must still be there once it is.
api_ok "$NSA" PUT "/interface/$IFA/ips" '{"ipaddr":["10.201.0.1/24"]}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB/ips" '{"ipaddr":["10.201.0.2/24"]}' >/dev/null
api_ok "$NSA" PUT "/interface/$IFA/status" '{"status":"start"}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB/status" '{"status":"start"}' >/dev/null

# events_to <ns> <file>: the daemon's event stream, read into a file in the background.
events_to() {
    ip netns exec "$1" curl -sN --max-time 600 -H "Authorization: Bearer $TOKEN" \
        "http://127.0.0.1:$PORT/api/v1/events" >"$2" 2>/dev/null &
    STREAMS+=($!)
}
# stream_has <file> <event> <text...>: an event of that type whose data holds every text.
stream_has() {
    local file=$1 type=$2; shift 2
    python3 - "$file" "$type" "$@" <<'PY'
import sys
blocks = open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n\n")
for b in blocks:
    lines = b.splitlines()
    if f"event: {sys.argv[2]}" in lines and all(any(t in l for l in lines if l.startswith("data: ")) for t in sys.argv[3:]):
        sys.exit(0)
sys.exit(1)
PY
}
events_to "$NSA" "$WORK/events-a"

step "ping across the tunnel"
ip netns exec "$NSA" ping -c 3 -W 3 10.201.0.2 >/dev/null || fail "no ping through the tunnel"
ip netns exec "$NSB" ping -c 2 -W 3 10.201.0.1 >/dev/null || fail "no ping back through the tunnel"

step "the event stream tells the peer's session"
# Read at least every 5 s while a stream is open; the handshake may have come before the stream.
for _ in $(seq 120); do stream_has "$WORK/events-a" peer_state "\"$PUBB\"" '"state":"active"' && break; sleep 0.05; done
stream_has "$WORK/events-a" peer_state "\"$PUBB\"" '"state":"active"' ||
    fail "no peer_state active for B within 6 s: $(cat "$WORK/events-a")"
echo "   $(grep -A1 'event: peer_state' "$WORK/events-a" | grep data | head -1)"

step "counters"
t1=$(api_ok "$NSA" GET "/interface/$IFA/traffic")
rx1=$(traffic_sum "$t1" rx_bytes) tx1=$(traffic_sum "$t1" tx_bytes)
[ "$rx1" -gt 0 ] && [ "$tx1" -gt 0 ] || fail "traffic counters are zero: $t1"
m1=$(metrics_page "$NSA")
mrx1=$(metric_sum "$m1" peer_rx "$IFA") mtx1=$(metric_sum "$m1" peer_tx "$IFA")
[ "$mrx1" -gt 0 ] && [ "$mtx1" -gt 0 ] || fail "metrics page shows no traffic: $m1"

ip netns exec "$NSA" ping -c 5 -i 0.2 -W 3 10.201.0.2 >/dev/null || fail "second ping failed"
t2=$(api_ok "$NSA" GET "/interface/$IFA/traffic")
rx2=$(traffic_sum "$t2" rx_bytes) tx2=$(traffic_sum "$t2" tx_bytes)
[ "$rx2" -gt "$rx1" ] && [ "$tx2" -gt "$tx1" ] || fail "traffic counters did not grow: $t1 -> $t2"
m2=$(metrics_page "$NSA")
[ "$(metric_sum "$m2" peer_rx "$IFA")" -gt "$mrx1" ] && [ "$(metric_sum "$m2" peer_tx "$IFA")" -gt "$mtx1" ] ||
    fail "metrics did not grow"
echo "   traffic rx $rx1 -> $rx2, tx $tx1 -> $tx2"

step "peer status and handshake gauge"
now=$(date +%s)
s1=$(api_ok "$NSA" GET "/interface/$IFA/peer_status")
st=$(peer_status_of "$s1" "$PUBB") || fail "peer status: $s1"
read -r hs ep srx stx <<<"$st"
[ "$hs" -gt $((now - 300)) ] && [ "$hs" -le $((now + 5)) ] || fail "last handshake $hs is not within minutes of $now: $s1"
[ "$ep" = "192.168.241.2:51821" ] || fail "endpoint is '$ep', not B's address: $s1"
[ "$srx" -gt 0 ] && [ "$stx" -gt 0 ] || fail "peer status counters are zero: $s1"
m3=$(metrics_page "$NSA")
s2=$(api_ok "$NSA" GET "/interface/$IFA/peer_status")
st=$(peer_status_of "$s2" "$PUBB") || fail "peer status: $s2"
read -r hs2 _ <<<"$st"
grep -qx "# TYPE peer_last_handshake_seconds gauge" <<<"$m3" || fail "no handshake gauge family: $m3"
mhs=$(metric_of "$m3" peer_last_handshake_seconds "$IFA" "$PUBB")
# A rekey may fall between the reads: the page must show the value of one of them.
[ "$mhs" = "$hs" ] || [ "$mhs" = "$hs2" ] || fail "gauge shows '$mhs', peer status $hs / $hs2: $m3"
echo "   last handshake $hs ($((now - hs)) s ago), endpoint $ep"

step "peer sync leaves the live session alone"
# B's peer exactly as it was added, plus two new ones; then one of them dropped again. A sync that
# touched B's peer would restart its session: counters and handshake from zero.
PUBX=$(wg genkey | wg pubkey) PUBY=$(wg genkey | wg pubkey)
PEERB="{\"pubkey\":\"$PUBB\",\"endpoint\":\"192.168.241.2:51821\",\"allowed_ips\":[\"10.201.0.2/32\",\"10.203.0.0/24\"],\"keepalive\":5}"
PEERX="{\"pubkey\":\"$PUBX\",\"allowed_ips\":[],\"autoalloc\":true}"
PEERY="{\"pubkey\":\"$PUBY\",\"allowed_ips\":[\"10.204.0.0/24\"]}"
sync_counts() {
    python3 -c 'import json, sys; d = json.loads(sys.argv[1])["data"]; print(d["added"], d["changed"], d["removed"], d["unchanged"], len(d["peers"]))' "$1"
}
before=$(peer_status_of "$(api_ok "$NSA" GET "/interface/$IFA/peer_status")" "$PUBB") || fail "peer status before the sync"
read -r hs_before _ rx_before tx_before <<<"$before"
r=$(api_ok "$NSA" PUT "/interface/$IFA/peers" "{\"peers\":[$PEERB,$PEERX,$PEERY]}")
[ "$(sync_counts "$r")" = "2 0 0 1 3" ] || fail "first sync: $r"
r=$(api_ok "$NSA" PUT "/interface/$IFA/peers" "{\"peers\":[$PEERB,$PEERX]}")
[ "$(sync_counts "$r")" = "0 0 1 2 2" ] || fail "second sync: $r"
after=$(peer_status_of "$(api_ok "$NSA" GET "/interface/$IFA/peer_status")" "$PUBB") || fail "peer status after the sync"
read -r hs_after _ rx_after tx_after <<<"$after"
[ "$hs_after" = "$hs_before" ] || fail "B's handshake changed through the sync: $hs_before -> $hs_after"
[ "$rx_after" -ge "$rx_before" ] && [ "$tx_after" -ge "$tx_before" ] ||
    fail "B's counters went back through the sync: $before -> $after"
held=$(ip netns exec "$NSA" wg show "$IFA" peers | sort | tr '\n' ' ')
[ "$held" = "$(printf '%s\n' "$PUBB" "$PUBX" | sort | tr '\n' ' ')" ] || fail "the tunnel holds: $held"
ip netns exec "$NSA" ping -c 2 -W 3 10.201.0.2 >/dev/null || fail "no ping through the tunnel after the sync"
echo "   handshake $hs_before kept, counters rx $rx_before -> $rx_after"

step "peer removal stops the tunnel"
api_ok "$NSA" DELETE "/interface/$IFA/peer/$(urlencode "$PUBB")" >/dev/null
if ip netns exec "$NSA" ping -c 2 -W 1 10.201.0.2 >/dev/null 2>&1; then fail "ping still works without the peer"; fi

step "two interfaces with a route to one prefix"
PRIVA2=$(wg genkey) PRIVB2=$(wg genkey)
PUBA2=$(wg pubkey <<<"$PRIVA2") PUBB2=$(wg pubkey <<<"$PRIVB2")
ip -n "$NSB" addr add 10.203.0.9/32 dev lo
api_ok "$NSA" POST /interface "{\"name\":\"$IFA2\",\"private_key\":\"$PRIVA2\",\"listen_port\":51822}" >/dev/null
api_ok "$NSB" POST /interface "{\"name\":\"$IFB2\",\"private_key\":\"$PRIVB2\",\"listen_port\":51823}" >/dev/null
api_ok "$NSA" POST "/interface/$IFA2/peer" \
    "{\"pubkey\":\"$PUBB2\",\"endpoint\":\"192.168.241.2:51823\",\"allowed_ips\":[\"10.202.0.2/32\",\"10.203.0.0/24\"],\"keepalive\":5}" >/dev/null
# B does not know A's key yet, so no handshake can complete: 0 stands for never, on the list
# and on the page.
s=$(api_ok "$NSA" GET "/interface/$IFA2/peer_status")
st=$(peer_status_of "$s" "$PUBB2") || fail "peer status: $s"
read -r hs ep _ <<<"$st"
[ "$hs" = 0 ] && [ "$ep" = "192.168.241.2:51823" ] || fail "a fresh peer shows handshake $hs, endpoint $ep: $s"
[ "$(metric_of "$(metrics_page "$NSA")" peer_last_handshake_seconds "$IFA2" "$PUBB2")" = 0 ] ||
    fail "a fresh peer's gauge is not 0"
api_ok "$NSB" POST "/interface/$IFB2/peer" \
    "{\"pubkey\":\"$PUBA2\",\"endpoint\":\"192.168.241.1:51822\",\"allowed_ips\":[\"10.202.0.1/32\"],\"keepalive\":5}" >/dev/null
api_ok "$NSA" PUT "/interface/$IFA2/ips" '{"ipaddr":["10.202.0.1/24"]}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB2/ips" '{"ipaddr":["10.202.0.2/24"]}' >/dev/null
api_ok "$NSA" PUT "/interface/$IFA2/status" '{"status":"start"}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB2/status" '{"status":"start"}' >/dev/null
routes=$(ip -n "$NSA" route show 10.203.0.0/24)
grep -q "dev $IFA " <<<"$routes" && grep -q "dev $IFA2 " <<<"$routes" || fail "each tunnel needs its own route: $routes"
api_ok "$NSA" DELETE "/interface/$IFA" >/dev/null
routes=$(ip -n "$NSA" route show 10.203.0.0/24)
grep -q "dev $IFA2 " <<<"$routes" || fail "the route through $IFA2 went with $IFA: '$routes'"
t1=$(api_ok "$NSA" GET "/interface/$IFA2/traffic")
ip netns exec "$NSA" ping -c 3 -W 3 10.203.0.9 >/dev/null || fail "10.203.0.9 is not reached through $IFA2"
t2=$(api_ok "$NSA" GET "/interface/$IFA2/traffic")
[ "$(traffic_sum "$t2" tx_bytes)" -gt "$(traffic_sum "$t1" tx_bytes)" ] || fail "the ping did not go through $IFA2: $t1 -> $t2"

step "a broken tunnel heals"
# within <seconds> <command...>: true once the command succeeds, polled every 50 ms.
within() {
    local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
    until "$@"; do [ "$(date +%s%N)" -lt $end ] || return 1; sleep 0.05; done
}
# The wireguard-go serving $IFB2: a process of B's daemon with the link's name as argument.
wg_of_b2() {
    local d
    for d in $(descendants "${PIDS[1]}"); do
        [ "$d" != "${PIDS[1]}" ] && tr '\0' ' ' </proc/"$d"/cmdline 2>/dev/null | grep -qw "$IFB2" && echo "$d"
    done
}
b2_state() {
    printf '%s|%s|%s|%s' "$(ip -n "$NSB" -br addr show "$IFB2" 2>/dev/null | awk '{print $2, $3}')" \
        "$(ip -n "$NSB" route show 10.205.0.0/24 | grep -o "dev $IFB2")" \
        "$(ip -n "$NSB" route show 10.202.0.1 | grep -o "dev $IFB2")" \
        "$(ip netns exec "$NSB" wg show "$IFB2" allowed-ips 2>/dev/null | tr '\t' ' ')"
}
ping_b2() { ip netns exec "$NSA" ping -c 1 -W 0.25 10.202.0.2 >/dev/null 2>&1; }
api_ok "$NSB" POST "/interface/$IFB2/routes" '{"cidr":"10.205.0.0/24"}' >/dev/null
ping_b2 || fail "no ping through $IFB2 before the faults"
events_to "$NSB" "$WORK/events-b"
sleep 0.2
whole=$(b2_state)
n=0
last_heal=0
for fault in kill socket down; do
    # Faults closer together than this count as a tunnel that keeps breaking, which is rebuilt
    # after growing pauses.
    while [ $(( $(date +%s) - last_heal )) -lt 11 ]; do sleep 0.2; done
    old=$(wg_of_b2)
    [ -n "$old" ] || fail "no wireguard-go serving $IFB2"
    case $fault in
        kill) kill -KILL "$old" ;;
        socket) rm /var/run/wireguard/"$IFB2".sock ;;
        down) ip -n "$NSB" link set "$IFB2" down ;;
    esac
    start=$(date +%s%N)
    n=$((n + 1))
    within 2 ping_b2 || fail "$fault: no ping through $IFB2 within 2 s; health: $(api "$NSB" GET "/interface/$IFB2/health")"
    healed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    last_heal=$(date +%s)
    h=$(api_ok "$NSB" GET "/interface/$IFB2/health")
    python3 -c 'import json, sys; d = json.loads(sys.argv[1])["data"]; sys.exit(not (d["state"] == "running" and d["restarts"] == int(sys.argv[2]) and d["last_fault"] and d["last_fault_at"] > 0))' "$h" "$n" ||
        fail "$fault: health says $h"
    [ "$(b2_state)" = "$whole" ] || fail "$fault: $IFB2 came back as '$(b2_state)', was '$whole'"
    [ "$(wg_of_b2)" != "$old" ] || fail "$fault: the same wireguard-go $old still serves $IFB2"
    echo "   $fault: traffic again after $healed_ms ms; $(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["data"]["last_fault"])' "$h")"
    stream_has "$WORK/events-b" tunnel "\"$IFB2\"" '"change":"lost"' "\"restarts\":$((n - 1))" &&
        stream_has "$WORK/events-b" tunnel "\"$IFB2\"" '"change":"restored"' "\"restarts\":$n" ||
        fail "$fault: the event stream did not tell the loss and the rebuild: $(cat "$WORK/events-b")"
done

step "shutdown"
wg_pids=()
for p in "${PIDS[@]}"; do for d in $(descendants "$p"); do [ "$d" != "$p" ] && wg_pids+=("$d"); done; done
api "$NSA" POST /shutdown "{\"magic\":$SHUTDOWN_CODE}" >/dev/null || true
api "$NSB" POST /shutdown "{\"magic\":$SHUTDOWN_CODE}" >/dev/null || true
for p in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && fail "daemon $p did not stop"
    wait "$p" || fail "daemon $p ended with status $?"
done
for p in "${wg_pids[@]}"; do kill -0 "$p" 2>/dev/null && fail "process $p outlived its daemon"; done
ip -n "$NSA" link show "$IFA" >/dev/null 2>&1 && fail "$IFA still exists"
ip -n "$NSB" link show "$IFB" >/dev/null 2>&1 && fail "$IFB still exists"
ip -n "$NSA" link show "$IFA2" >/dev/null 2>&1 && fail "$IFA2 still exists"
ip -n "$NSB" link show "$IFB2" >/dev/null 2>&1 && fail "$IFB2 still exists"
[ -e /var/run/wireguard/"$IFA".sock ] && fail "stale socket for $IFA"
[ -e /var/run/wireguard/"$IFB".sock ] && fail "stale socket for $IFB"
[ -e /var/run/wireguard/"$IFA2".sock ] && fail "stale socket for $IFA2"
[ -e /var/run/wireguard/"$IFB2".sock ] && fail "stale socket for $IFB2"
PIDS=()
echo "PASS"
