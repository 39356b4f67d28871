#!/usr/bin/env bash
# Soak run: the real daemon in a network namespace of its own, under a bounded mixed load with
# faults injected on a schedule (bench/soak.py), then a graceful stop and a look for leftovers.
#
#   bench/soak.sh [build-dir]        (default: build; needs halvane-vpnd and halvane-cfgtool)
#
# HALVANE_SOAK_SECONDS (default 600) sets the duration, HALVANE_SOAK_FAULT_PERIOD the seconds
# between faults (default 20, or an eighth of a shorter run). Needs root, /dev/net/tun and
# /usr/bin/wireguard-go; exits 77 (skipped) without them. Exits 1 on a correctness failure;
# latency and memory goals are only printed.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-${HALVANE_BUILD_DIR:-$HERE/../build}}" && pwd)
VPND=$BUILD/halvane-vpnd
CFGTOOL=$BUILD/halvane-cfgtool
WG_IMPL=${WG_USERSPACE_IMPLEMENTATION:-/usr/bin/wireguard-go}
SECONDS_TOTAL=${HALVANE_SOAK_SECONDS:-600}
FAULT_PERIOD=${HALVANE_SOAK_FAULT_PERIOD:-0}
PORT=29539
TOKEN=soak-token-$$

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
[ -x "$WG_IMPL" ] || skip "no userspace WireGuard at $WG_IMPL"
for tool in ip python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x "$VPND" ] && [ -x "$CFGTOOL" ] || { echo "build $VPND and $CFGTOOL first" >&2; exit 1; }

NS=hvsoak-$$
# Interface names carry the run's id: the UAPI socket directory is shared by all namespaces.
PREFIX=hvs$(( $$ % 100000 ))i
WORK=$(mktemp -d /tmp/hvsoak-XXXXXX)
DAEMON=""
LOADGEN=""

# Every process a daemon started, itself included, found by parent id.
descendants() {
    local p=$1 c
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}

cleanup() {
    local rc=$? all=() p alive
    set +e
    trap - EXIT INT TERM
    [ -n "$LOADGEN" ] && kill -TERM "$LOADGEN" 2>/dev/null
    [ -n "$DAEMON" ] && all=($(descendants "$DAEMON"))
    if [ ${#all[@]} -gt 0 ]; then
        kill -TERM "${all[@]}" 2>/dev/null
        for _ in $(seq 50); do
            alive=0; for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
            [ $alive -eq 0 ] && break; sleep 0.1
        done
        kill -KILL "${all[@]}" 2>/dev/null
    fi
    [ -n "$LOADGEN" ] && wait "$LOADGEN" 2>/dev/null
    ip netns del "$NS" 2>/dev/null
    rm -f /var/run/wireguard/"$PREFIX"*.sock
    if [ $rc -ne 0 ] && [ -s "$WORK/vpnd.log" ]; then
        echo "--- daemon log: warnings and errors (last 40)"
        grep -E '\[(warning|error|critical)\]' "$WORK/vpnd.log" | tail -n 40
        echo "--- daemon log: last 20 lines"
        tail -n 20 "$WORK/vpnd.log"
    fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "load before: $(uptime)"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import soak; print("\n".join(soak.Soak._routes()))' \
    "$HERE" >"$WORK/routes-before"

"$CFGTOOL" --config "$WORK/vpnd.toml" --token "$TOKEN" --port "$PORT" >/dev/null
# The variable set beforehand: no re-launch, so $! is the server itself.
ip netns exec "$NS" env WG_USERSPACE_IMPLEMENTATION="$WG_IMPL" \
    "$VPND" --config "$WORK/vpnd.toml" --foreground --wireguard "$WG_IMPL" >"$WORK/vpnd.log" 2>&1 &
DAEMON=$!
for _ in $(seq 100); do
    ip netns exec "$NS" python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
        "$PORT" 2>/dev/null && break
    kill -0 "$DAEMON" 2>/dev/null || { echo "FAIL: the daemon exited at start" >&2; exit 1; }
    sleep 0.1
done

rc=0
ip netns exec "$NS" python3 -B "$HERE/soak.py" --port "$PORT" --token "$TOKEN" --daemon-pid "$DAEMON" \
    --prefix "$PREFIX" --seconds "$SECONDS_TOTAL" --fault-period "$FAULT_PERIOD" \
    --baseline-routes "$WORK/routes-before" &
LOADGEN=$!
wait "$LOADGEN" || rc=$?
LOADGEN=""

# The load generator has stopped the daemon (or found it gone); its exit status is ours to read.
if kill -0 "$DAEMON" 2>/dev/null && [ "$(awk '{print $3}' /proc/"$DAEMON"/stat 2>/dev/null)" != Z ]; then
    echo "FAIL: the daemon is still running after the load generator ended"
    rc=1
else
    dstatus=0
    wait "$DAEMON" || dstatus=$?
    DAEMON=""
    echo "daemon exit status: $dstatus"
    [ "$dstatus" -eq 0 ] || { echo "FAIL: the daemon ended with status $dstatus"; rc=1; }
fi
echo "daemon log: $(grep -c '\[error\]' "$WORK/vpnd.log" || true) error lines, $(grep -c '\[warning\]' "$WORK/vpnd.log" || true) warnings;" \
    "most frequent:"
sed -E 's/^\[[^]]*\] //' "$WORK/vpnd.log" | grep -E '^\[(error|warning|critical)\]' | sed -E 's/[0-9a-zA-Z+\/]{43}=/<key>/g; s/'"$PREFIX"'[0-9]+/<if>/g' |
    sort | uniq -c | sort -rn | head -n 8 || true
echo "load after: $(uptime)"
exit $rc
