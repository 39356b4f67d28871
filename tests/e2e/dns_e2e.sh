#!/usr/bin/env bash
# DNS through the tunnel, set by the daemon through a real systemd-resolved.
#
#   netns $NSA                                    netns $NSB
#  +-----------------------------------+         +-----------------------------------+
#  | systemd-resolved (system D-Bus)   |         | DNS responder 10.204.0.2:53 only  |
#  |   ^ resolvectl                    |         |   $NAME -> $ANSWER                |
#  | halvane-vpnd  127.0.0.1:$PORT     |         | halvane-vpnd  127.0.0.1:$PORT     |
#  |   $IFA  10.204.0.1/24             |  UDP    |   $IFB  10.204.0.2/24             |
#  |   (userspace wg, port 51830)  <---+---------+--> (userspace wg, port 51831)     |
#  |   $IFO  (wireguard-go started by  |         |                                   |
#  |          the test, opened by A)   |         |                                   |
#  | $VA  192.168.242.1/24  ===========+= veth ==+=========== $VB 192.168.242.2/24   |
#  +-----------------------------------+         +-----------------------------------+
#
# The system bus is a file socket shared by all namespaces; resolved runs in $NSA, so it sees
# $NSA's links and the indexes the daemon there hands to resolvectl.
#
# Usage: dns_e2e.sh <build dir>. Needs root; exits 77 (skipped) otherwise.
set -euo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
VPND=$BUILD/halvane-vpnd
CFGTOOL=$BUILD/halvane-cfgtool
WG_IMPL=${WG_USERSPACE_IMPLEMENTATION:-/usr/bin/wireguard-go}
RESOLVED=/lib/systemd/systemd-resolved
SHUTDOWN_CODE=1218572301   # the daemon's shutdown code, 0x48A1F00D
PORT=29539
TOKEN=e2e-token-$$
NAME=probe.halvane.test
ANSWER=192.0.2.77
DNS_B=10.204.0.2

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# Anything else missing is a broken set-up (scripts/install-deps installs it), not a reason to skip.
[ -c /dev/net/tun ] || fail "no /dev/net/tun"
for tool in ip curl wg python3 resolvectl dbus-daemon dbus-send; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
[ -x "$RESOLVED" ] || fail "no $RESOLVED (package systemd-resolved, scripts/install-deps)"
[ -x "$WG_IMPL" ] || fail "no userspace WireGuard at $WG_IMPL"
[ -x "$VPND" ] && [ -x "$CFGTOOL" ] || fail "build $VPND and $CFGTOOL first"
id -u systemd-resolve >/dev/null 2>&1 || fail "no systemd-resolve user (package systemd-resolved)"

id4=$(( $$ % 10000 ))
NSA=hvdns-a-$$ NSB=hvdns-b-$$
IFA=hvna$id4 IFB=hvnb$id4 IFO=hvno$id4   # unique: the UAPI socket directory is shared by all namespaces
VA=hvwa$id4 VB=hvwb$id4
WORK=$(mktemp -d /tmp/hvdns-XXXXXX)
RUNDIR=/run/systemd/resolve
PIDS=()              # daemons: they and their children are stopped
OTHER_PIDS=()        # resolved, the responder, the test's own wireguard-go
DBUS_PID=""
RUNDIR_MADE=0
RUNDIR_OWNER=""
RUNDIR_BEFORE=()

descendants() {
    local p=$1 c
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}
# stop_pids <pid>...: TERM, up to 5 s, then KILL.
stop_pids() {
    local p alive
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null
    for _ in $(seq 50); do
        alive=0; for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && return 0; sleep 0.1
    done
    kill -KILL "$@" 2>/dev/null
    return 0
}

cleanup() {
    local rc=$? p all=() f
    set +e
    for p in "${PIDS[@]}"; do all+=($(descendants "$p")); done
    stop_pids "${all[@]}" "${OTHER_PIDS[@]}"
    if [ -n "$DBUS_PID" ]; then
        stop_pids "$DBUS_PID"
        # dbus-daemon leaves these behind when it is stopped.
        rm -f /run/dbus/pid /run/dbus/system_bus_socket
    fi
    if [ $RUNDIR_MADE -eq 1 ]; then
        rm -rf "$RUNDIR"
    elif [ -n "$RUNDIR_OWNER" ]; then
        chown "$RUNDIR_OWNER" "$RUNDIR"
        for f in "$RUNDIR"/*; do
            [ -e "$f" ] || continue
            printf '%s\n' "${RUNDIR_BEFORE[@]}" | grep -qxF "$f" || rm -rf "$f"
        done
    fi
    ip netns del "$NSA" 2>/dev/null
    ip netns del "$NSB" 2>/dev/null
    rm -f /var/run/wireguard/"$IFA".sock /var/run/wireguard/"$IFB".sock /var/run/wireguard/"$IFO".sock
    if [ $rc -ne 0 ]; then
        for log in a.log a2.log b.log resolved.log responder.log; do
            [ -s "$WORK/$log" ] && { echo "--- $log"; tail -n 30 "$WORK/$log"; }
        done
    fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

api() {
    local ns=$1 method=$2 path=$3 body=${4:-}
    local args=(-sS --max-time 30 -X "$method" -H "Authorization: Bearer $TOKEN")
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data "$body")
    ip netns exec "$ns" curl "${args[@]}" "http://127.0.0.1:$PORT/api/v1$path"
}
api_ok() {
    local out; out=$(api "$@") || fail "$2 $3: no answer"
    case $out in *'"status":"ok"'*) printf '%s' "$out" ;; *) fail "$2 $3: $out" ;; esac
}
traffic_sum() { grep -o "\"$2\":[0-9]*" <<<"$1" | cut -d: -f2 | awk '{s+=$1} END {print s+0}'; }
in_a() { ip netns exec "$NSA" "$@"; }
ifindex_a() { in_a cat "/sys/class/net/$1/ifindex"; }
# The DNS servers resolved holds for a link of $NSA: resolvectl prints "Link N (name): servers".
link_dns() { in_a timeout 30 resolvectl dns "$1" | sed -n 's/^Link [0-9]* ([^)]*):[[:space:]]*//p'; }
queries_to_b() { grep -c "^$NAME " "$WORK/queries" 2>/dev/null || true; }
# query: the addresses resolved answers for $NAME, empty when it fails.
query() { in_a timeout 60 resolvectl query --legend=no "$NAME" 2>/dev/null | sed -n "s/^$NAME: \([0-9.]*\).*/\1/p" || true; }

start_daemon() {
    local ns=$1 tag=$2
    [ -f "$WORK/$tag.toml" ] || "$CFGTOOL" --config "$WORK/$tag.toml" --token "$TOKEN" --port "$PORT" >/dev/null
    ip netns exec "$ns" "$VPND" --config "$WORK/$tag.toml" --foreground --wireguard "$WG_IMPL" \
        >"$WORK/$3.log" 2>&1 &
    DAEMON_PID=$!
    PIDS+=($DAEMON_PID)
    for _ in $(seq 200); do
        ip netns exec "$ns" curl -sf --max-time 2 "http://127.0.0.1:$PORT/api/v1/heartbeat" >/dev/null && return 0
        sleep 0.1
    done
    fail "daemon in $ns did not come up"
}
# stop_daemon <ns> <pid>: graceful stop through the API, which must end it with status 0.
stop_daemon() {
    local ns=$1 pid=$2
    api "$ns" POST /shutdown "{\"magic\":$SHUTDOWN_CODE}" >/dev/null || true
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "daemon $pid did not stop"
    wait "$pid" || fail "daemon $pid ended with status $?"
    local keep=() p
    for p in "${PIDS[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
    PIDS=("${keep[@]}")
}

step "namespaces and veth"
ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 192.168.242.1/24 dev "$VA"
ip -n "$NSB" addr add 192.168.242.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up

step "system bus"
if ! timeout 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    [ -e /run/dbus/pid ] && fail "no system bus answers, but /run/dbus/pid exists"
    mkdir -p /run/dbus
    DBUS_PID=$(dbus-daemon --system --fork --print-pid) || fail "cannot start the system bus"
    echo "   started dbus-daemon $DBUS_PID"
fi
if timeout 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.resolve1 >/dev/null 2>&1; then
    fail "a systemd-resolved already runs on the system bus; this test needs its own in $NSA"
fi

step "daemons and tunnel"
start_daemon "$NSA" a a
PID_A=$DAEMON_PID
start_daemon "$NSB" b b
PID_B=$DAEMON_PID
PRIVA=$(wg genkey) PRIVB=$(wg genkey)
PUBA=$(wg pubkey <<<"$PRIVA") PUBB=$(wg pubkey <<<"$PRIVB")
api_ok "$NSA" POST /interface "{\"name\":\"$IFA\",\"private_key\":\"$PRIVA\",\"listen_port\":51830}" >/dev/null
api_ok "$NSB" POST /interface "{\"name\":\"$IFB\",\"private_key\":\"$PRIVB\",\"listen_port\":51831}" >/dev/null
api_ok "$NSA" POST "/interface/$IFA/peer" \
    "{\"pubkey\":\"$PUBB\",\"endpoint\":\"192.168.242.2:51831\",\"allowed_ips\":[\"10.204.0.2/32\"],\"keepalive\":5}" >/dev/null
api_ok "$NSB" POST "/interface/$IFB/peer" \
    "{\"pubkey\":\"$PUBA\",\"endpoint\":\"192.168.242.1:51830\",\"allowed_ips\":[\"10.204.0.1/32\"],\"keepalive\":5}" >/dev/null
api_ok "$NSA" PUT "/interface/$IFA/ips" '{"ipaddr":["10.204.0.1/24"]}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB/ips" '{"ipaddr":["10.204.0.2/24"]}' >/dev/null
api_ok "$NSA" PUT "/interface/$IFA/status" '{"status":"start"}' >/dev/null
api_ok "$NSB" PUT "/interface/$IFB/status" '{"status":"start"}' >/dev/null
in_a ping -c 3 -W 3 "$DNS_B" >/dev/null || fail "no ping through the tunnel"

step "DNS responder in $NSB, on the tunnel address only"
: >"$WORK/queries"
cat >"$WORK/responder.py" <<'PY'
# Answers A queries for one name; every query is logged as "<name> <type>".
import socket, struct, sys
addr, name, answer, log, ready = sys.argv[1], sys.argv[2].lower(), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, 53))
open(ready, "w").close()
while True:
    m, peer = s.recvfrom(4096)
    if len(m) < 12:
        continue
    qid, flags, qd, _, _, ar = struct.unpack(">HHHHHH", m[:12])
    if qd != 1 or flags & 0x8000:
        continue
    o, labels = 12, []
    while o < len(m) and m[o]:
        labels.append(m[o + 1:o + 1 + m[o]].decode("ascii", "replace"))
        o += 1 + m[o]
    o += 1
    qtype = struct.unpack(">H", m[o:o + 2])[0]
    q, n = m[12:o + 4], ".".join(labels).lower()
    with open(log, "a") as f:
        f.write("%s %d\n" % (n, qtype))
    rr = b""
    if n == name and qtype == 1:
        rr = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 30, 4) + socket.inet_aton(answer)
    opt = struct.pack(">BHHIH", 0, 41, 1232, 0, 0) if ar else b""
    rcode = 0 if n == name else 3
    rflags = 0x8000 | 0x0400 | 0x0080 | (flags & 0x0100) | rcode
    s.sendto(struct.pack(">HHHHHH", qid, rflags, 1, 1 if rr else 0, 0, 1 if opt else 0) + q + rr + opt, peer)
PY
ip netns exec "$NSB" python3 "$WORK/responder.py" "$DNS_B" "$NAME" "$ANSWER" "$WORK/queries" "$WORK/responder.ready" \
    >"$WORK/responder.log" 2>&1 &
OTHER_PIDS+=($!)
for _ in $(seq 100); do [ -e "$WORK/responder.ready" ] && break; sleep 0.1; done
[ -e "$WORK/responder.ready" ] || fail "the responder did not start"

step "PUT /dns without a resolver: answered, the failure logged with its cause"
out=$(api_ok "$NSA" PUT "/interface/$IFA/dns" "{\"dns\":[\"$DNS_B\"]}")
[ "$out" = '{"status":"ok","data":"ok"}' ] || echo "   answer: $out"
grep -q "Setting DNS servers of $IFA failed: Failed to set new DNS servers on interface" "$WORK/a.log" ||
    fail "the failed setting is not logged"
grep -A1 "Setting DNS servers of $IFA failed" "$WORK/a.log" | grep -q "^Caused by: .*resolvectl exited with status [0-9]*: ." ||
    fail "the logged failure has no cause"
grep -A1 "Setting DNS servers of $IFA failed" "$WORK/a.log" | sed -n 2p | sed 's/^/   /'

step "systemd-resolved in $NSA"
if [ -d "$RUNDIR" ]; then
    RUNDIR_OWNER=$(stat -c %u:%g "$RUNDIR")
    for f in "$RUNDIR"/*; do [ -e "$f" ] && RUNDIR_BEFORE+=("$f"); done
else
    RUNDIR_MADE=1
    mkdir -p "$RUNDIR"
fi
chown systemd-resolve:systemd-resolve "$RUNDIR"
ip netns exec "$NSA" "$RESOLVED" >"$WORK/resolved.log" 2>&1 &
RESOLVED_PID=$!
OTHER_PIDS+=($RESOLVED_PID)
up=0
for _ in $(seq 150); do
    kill -0 "$RESOLVED_PID" 2>/dev/null || fail "systemd-resolved ended at start"
    if in_a timeout 10 resolvectl status >/dev/null 2>&1; then up=1; break; fi
    sleep 0.2
done
[ $up -eq 1 ] || fail "systemd-resolved does not answer"

step "PUT /dns: $NAME answered by $NSB through the tunnel"
t1=$(api_ok "$NSA" GET "/interface/$IFA/traffic")
api_ok "$NSA" PUT "/interface/$IFA/dns" "{\"dns\":[\"$DNS_B\"]}" >/dev/null
idx=$(ifindex_a "$IFA")
[ "$(link_dns "$idx")" = "$DNS_B" ] || fail "resolved holds '$(link_dns "$idx")' for $IFA"
in_a timeout 30 resolvectl domain "$idx" | grep -q '~\.' || fail "$IFA is not the route for every name"
got=$(query)
[ "$got" = "$ANSWER" ] || fail "$NAME resolved to '$got'"
n=$(queries_to_b)
[ "$n" -gt 0 ] || fail "$NSB saw no query"
t2=$(api_ok "$NSA" GET "/interface/$IFA/traffic")
[ "$(traffic_sum "$t2" tx_bytes)" -gt "$(traffic_sum "$t1" tx_bytes)" ] &&
    [ "$(traffic_sum "$t2" rx_bytes)" -gt "$(traffic_sum "$t1" rx_bytes)" ] || fail "the query did not cross the tunnel: $t1 -> $t2"
echo "   $NAME -> $got, $n queries at $NSB"

step "A's wireguard-go killed: the rebuilt link gets the DNS servers again"
# Started by the daemon or by its re-launched copy.
below() { local c; for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo "$c"; below "$c"; done; }
wg_a=""
for d in $(below "$PID_A"); do
    tr '\0' ' ' </proc/"$d"/cmdline 2>/dev/null | grep -qw "$IFA" && wg_a=$d
done
[ -n "$wg_a" ] || fail "no wireguard-go serving $IFA"
kill -KILL "$wg_a"
healed=0
for _ in $(seq 40); do
    new_idx=$(ifindex_a "$IFA" 2>/dev/null || true)
    if [ -n "$new_idx" ] && [ "$new_idx" != "$idx" ] && [ "$(link_dns "$new_idx" 2>/dev/null)" = "$DNS_B" ]; then healed=1; break; fi
    sleep 0.05
done
[ $healed -eq 1 ] || fail "2 s after the kill: $IFA index ${new_idx:-none}, its DNS '$(link_dns "${new_idx:-0}" 2>/dev/null)'"
idx=$new_idx
in_a timeout 30 resolvectl flush-caches
before=$(queries_to_b)
got=$(query)
[ "$got" = "$ANSWER" ] || fail "after the rebuild $NAME resolved to '$got'"
[ "$(queries_to_b)" -gt "$before" ] || fail "after the rebuild $NSB saw no query"
echo "   link $idx holds $DNS_B again; $NAME -> $got through the tunnel"

step "DELETE /dns: the link has no servers and $NSB is not asked"
api_ok "$NSA" DELETE "/interface/$IFA/dns" >/dev/null
[ -z "$(link_dns "$idx")" ] || fail "resolved still holds '$(link_dns "$idx")' for $IFA"
in_a timeout 30 resolvectl flush-caches
before=$(queries_to_b)
got=$(query)
[ "$got" != "$ANSWER" ] || fail "$NAME still resolves to $ANSWER"
[ "$(queries_to_b)" = "$before" ] || fail "$NSB was asked after DELETE /dns"

step "daemon stop: no DNS setting left, also on an interface the daemon did not create"
WG_PROCESS_FOREGROUND=1 ip netns exec "$NSA" "$WG_IMPL" "$IFO" >"$WORK/wgo.log" 2>&1 &
OTHER_PIDS+=($!)
for _ in $(seq 100); do [ -S /var/run/wireguard/"$IFO".sock ] && ip -n "$NSA" link show "$IFO" >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$NSA" link set "$IFO" up 2>/dev/null || fail "$WG_IMPL did not make $IFO"
PRIVO=$(wg genkey)
api_ok "$NSA" POST /interface "{\"name\":\"$IFO\",\"private_key\":\"$PRIVO\"}" >/dev/null
api_ok "$NSA" PUT "/interface/$IFA/dns" "{\"dns\":[\"$DNS_B\"]}" >/dev/null
api_ok "$NSA" PUT "/interface/$IFO/dns" '{"dns":["10.204.0.53","2001:db8::53"]}' >/dev/null
idxo=$(ifindex_a "$IFO")
[ "$(link_dns "$idxo")" = "10.204.0.53 2001:db8::53" ] || fail "resolved holds '$(link_dns "$idxo")' for $IFO"
stop_daemon "$NSA" "$PID_A"
ip -n "$NSA" link show "$IFA" >/dev/null 2>&1 && fail "$IFA outlived its daemon"
ip -n "$NSA" link show "$IFO" >/dev/null 2>&1 || fail "$IFO, which the daemon only opened, is gone"
[ -z "$(link_dns "$idxo")" ] || fail "resolved still holds '$(link_dns "$idxo")' for $IFO after the daemon ended"
all=$(in_a timeout 30 resolvectl dns)
grep -q "$DNS_B\|10.204.0.53" <<<"$all" && fail "a DNS setting of the daemon is left: $all"
grep -q "Failed to reset DNS" "$WORK/a.log" && fail "the daemon could not reset DNS at exit"

step "restart: nothing set, and DNS can be set again"
start_daemon "$NSA" a a2
PID_A=$DAEMON_PID
all=$(in_a timeout 30 resolvectl dns)
grep -q "$DNS_B\|10.204.0.53" <<<"$all" && fail "a DNS setting appeared at start: $all"
api_ok "$NSA" POST /interface "{\"name\":\"$IFO\",\"private_key\":\"$PRIVO\"}" >/dev/null
[ -z "$(link_dns "$idxo")" ] || fail "$IFO has DNS servers after the restart"
api_ok "$NSA" PUT "/interface/$IFO/dns" "{\"dns\":[\"$DNS_B\"]}" >/dev/null
[ "$(link_dns "$idxo")" = "$DNS_B" ] || fail "resolved holds '$(link_dns "$idxo")' for $IFO after the restart"
api_ok "$NSA" DELETE "/interface/$IFO/dns" >/dev/null
[ -z "$(link_dns "$idxo")" ] || fail "DELETE /dns after the restart left '$(link_dns "$idxo")'"
stop_daemon "$NSA" "$PID_A"
stop_daemon "$NSB" "$PID_B"
echo "PASS"
