#!/usr/bin/env bash
# The Debian package end to end: lintian, install with apt-get, a configuration written by the
# installed halvane-cfgtool, the installed daemon making and deleting a tunnel through the API in
# a network namespace of its own, shutdown through the API, then remove and purge, after which
# nothing of the package may be left. A second install checks that purge keeps files an
# administrator added to /etc/halvane.
#
# Usage: deb_package_test.sh [path of halvane-vpnd_<version>_amd64.deb | --from <build dir>]
#   Without a path (or $HALVANE_DEB) it runs scripts/package-deb, which rebuilds build-deb/;
#   with --from it packages the programs that build directory holds (ctest passes its own).
# Needs root; exits 77 (skipped) otherwise, or when the machine already has halvane-vpnd, so
# the test never replaces or purges an installation (or configuration) it did not make.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FROM=()
if [ "${1:-}" = --from ]; then
    FROM=(--from "${2:?usage: deb_package_test.sh --from <build dir>}")
    set --
fi
DEB=${1:-${HALVANE_DEB:-}}
SHUTDOWN_CODE=1218572301   # the daemon's shutdown code, 0x48A1F00D
CONF=/etc/halvane/halvane-vpnd.toml
UNIT=halvane-vpnd.service

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (apt-get, network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in apt-get dpkg dpkg-deb ip curl wg; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -x /usr/bin/wireguard-go ] || skip "wireguard-go is not installed (scripts/install-deps)"

pkg_state() { dpkg-query -W -f='${db:Status-Status}' halvane-vpnd 2>/dev/null || echo not-installed; }
[ "$(pkg_state)" = not-installed ] || skip "halvane-vpnd is already on this machine ($(pkg_state))"
[ ! -e /etc/halvane ] || skip "/etc/halvane exists already; purge would touch it"

id4=$(( $$ % 10000 ))
NS=hvpkg-$$
IFN=hvpk$id4                 # unique: the UAPI socket directory is shared by all namespaces
PORT=$(( 20000 + RANDOM % 30000 ))   # the namespace is new, so any port is free in it
TOKEN=pkg-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
ADMIN_FILE=/etc/halvane/local-notes.txt
WORK=$(mktemp -d /tmp/hvpkg-XXXXXX)
PIDS=()
installed_by_us=0

# Every process a daemon started, itself included, found by parent id.
descendants() {
    local p=$1 c
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}
apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"; }

cleanup() {
    local rc=$? p all=()
    set +e
    for p in "${PIDS[@]}"; do all+=($(descendants "$p")); done
    if [ ${#all[@]} -gt 0 ]; then
        kill -TERM "${all[@]}" 2>/dev/null
        for _ in $(seq 50); do
            alive=0; for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
            [ $alive -eq 0 ] && break; sleep 0.1
        done
        kill -KILL "${all[@]}" 2>/dev/null
    fi
    ip netns del "$NS" 2>/dev/null
    rm -f /var/run/wireguard/"$IFN".sock
    # The machine had no halvane-vpnd before: it has none after, also when a step failed.
    if [ $installed_by_us -eq 1 ] && [ "$(pkg_state)" != not-installed ]; then
        apt purge halvane-vpnd >"$WORK/cleanup-purge.log" 2>&1 || cat "$WORK/cleanup-purge.log"
    fi
    # /etc/halvane did not exist before (checked above): what the test wrote there goes too.
    if [ $installed_by_us -eq 1 ]; then
        rm -f "$ADMIN_FILE" "$CONF"
        rmdir /etc/halvane 2>/dev/null
    fi
    if [ $rc -ne 0 ] && [ -s "$WORK/daemon.log" ]; then
        echo "--- daemon log"; tail -n 40 "$WORK/daemon.log"
    fi
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# api <method> <path> [json body]: prints the answer's body, then its HTTP status on a line.
api() {
    local method=$1 path=$2 body=${3:-}
    local args=(-sS --max-time 20 -X "$method" -H "Authorization: Bearer $TOKEN" -w '\n%{http_code}')
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data "$body")
    ip netns exec "$NS" curl "${args[@]}" "http://127.0.0.1:$PORT/api/v1$path"
}
api_ok() {
    local out; out=$(api "$@") || fail "$1 $2: no answer"
    case $out in *'"status":"ok"'*) ;; *) fail "$1 $2: $out" ;; esac
}
link_in_ns() { ip -n "$NS" link show "$IFN" >/dev/null 2>&1; }
# Symlinks and state deb-systemd-helper keeps for the unit.
unit_traces() {
    find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
         /var/lib/systemd/deb-systemd-helper-masked -name "$UNIT*" 2>/dev/null
    grep -rls "$UNIT" /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null
    true
}

step "package"
if [ -z "$DEB" ]; then
    "$ROOT/scripts/package-deb" "${FROM[@]}" | tee "$WORK/package.log"
    DEB=$(tail -n 1 "$WORK/package.log")
fi
[ -f "$DEB" ] || fail "no package at '$DEB'"
DEB=$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")
VERSION=$(dpkg-deb -f "$DEB" Version)
case $(basename "$DEB") in "halvane-vpnd_${VERSION}_amd64.deb") ;; *) fail "file name $(basename "$DEB") does not match version $VERSION" ;; esac
depends=$(dpkg-deb -f "$DEB" Depends)
for d in wireguard-go libsodium23 libc6; do
    grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
if command -v lintian >/dev/null; then
    # Errors fail; warnings are shown and accepted.
    lintian --fail-on error --tag-display-limit 0 "$DEB" || fail "lintian reports errors"
else
    echo "   (lintian is not installed: scripts/install-deps)"
fi

step "install"
apt install "$DEB" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; installed_by_us=1; fail "apt-get install failed"; }
installed_by_us=1
[ "$(pkg_state)" = installed ] || fail "state after install: $(pkg_state)"
dpkg -L halvane-vpnd | sort >"$WORK/files"
for f in /usr/bin/halvane-vpnd /usr/bin/halvane-cfgtool /etc/halvane/halvane-vpnd.toml.example \
         /usr/share/doc/halvane-vpnd/copyright /usr/share/doc/halvane-vpnd/changelog.gz \
         /usr/share/man/man8/halvane-vpnd.8.gz /usr/share/man/man8/halvane-cfgtool.8.gz; do
    grep -qx "$f" "$WORK/files" || fail "package lacks $f"
done
unit_file=$(grep -E "/lib/systemd/system/$UNIT\$" "$WORK/files") || fail "package lacks the unit"
grep -q '^ExecStart=/usr/bin/halvane-vpnd ' "$unit_file" || fail "unit does not run /usr/bin/halvane-vpnd"
dpkg-query -W -f='${Conffiles}' halvane-vpnd | grep -q '/etc/halvane/halvane-vpnd.toml.example' ||
    fail "the example configuration is no conffile"
# Enabled on installation, as Debian's daemon packages are, also with systemd not running.
[ -L /etc/systemd/system/multi-user.target.wants/$UNIT ] || fail "the unit is not enabled: $(unit_traces)"
[ ! -e "$CONF" ] || fail "installation wrote $CONF; the administrator does"
[ "$(/usr/bin/halvane-vpnd --version)" = "halvane-vpnd $VERSION" ] || fail "version: $(/usr/bin/halvane-vpnd --version)"

step "configuration and daemon in namespace $NS, port $PORT"
/usr/bin/halvane-cfgtool --config "$CONF" --token "$TOKEN" --port "$PORT" >/dev/null || fail "halvane-cfgtool failed"
grep -q "$TOKEN" "$CONF" && fail "$CONF holds the token itself"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" /usr/bin/halvane-vpnd --config "$CONF" --foreground --wireguard /usr/bin/wireguard-go \
    >"$WORK/daemon.log" 2>&1 &
DAEMON=$!
PIDS+=("$DAEMON")
up=0
for _ in $(seq 100); do
    hb=$(ip netns exec "$NS" curl -sf --max-time 1 "http://127.0.0.1:$PORT/api/v1/heartbeat") && { up=1; break; }
    kill -0 "$DAEMON" 2>/dev/null || break
    sleep 0.1
done
[ $up -eq 1 ] || fail "daemon did not answer the heartbeat"
grep -q "\"version\":\"$VERSION\"" <<<"$hb" || fail "heartbeat: $hb"
out=$(TOKEN=wrong-$TOKEN api POST /shutdown "{\"magic\":$SHUTDOWN_CODE}") || true
[ "$(tail -n 1 <<<"$out")" = 401 ] || fail "a wrong token was not refused: $out"

step "tunnel through the API"
api_ok POST /interface "{\"name\":\"$IFN\",\"private_key\":\"$(wg genkey)\",\"listen_port\":51820}"
api_ok PUT "/interface/$IFN/status" '{"status":"start"}'
ip -n "$NS" link show "$IFN" | grep -q '[<,]UP[,>]' || fail "$IFN is not up: $(ip -n "$NS" link show "$IFN" 2>&1)"
wg_pids=()
for d in $(descendants "$DAEMON"); do [ "$d" != "$DAEMON" ] && wg_pids+=("$d"); done
[ ${#wg_pids[@]} -gt 0 ] || fail "no wireguard-go child of the daemon"
api_ok DELETE "/interface/$IFN"
link_in_ns && fail "$IFN still exists after DELETE"

step "shutdown through the API"
api POST /shutdown "{\"magic\":$SHUTDOWN_CODE}" >/dev/null || true
for _ in $(seq 100); do kill -0 "$DAEMON" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DAEMON" 2>/dev/null && fail "daemon $DAEMON did not stop"
wait "$DAEMON" || fail "daemon ended with status $?"
PIDS=()
for p in "${wg_pids[@]}"; do kill -0 "$p" 2>/dev/null && fail "process $p outlived the daemon"; done

step "remove keeps the configuration"
apt remove halvane-vpnd >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; fail "apt-get remove failed"; }
[ "$(pkg_state)" = config-files ] || fail "state after remove: $(pkg_state)"
[ ! -e /usr/bin/halvane-vpnd ] && [ ! -e "$unit_file" ] || fail "remove left the programs or the unit"
[ -f "$CONF" ] && [ -f /etc/halvane/halvane-vpnd.toml.example ] || fail "remove took the configuration"

step "purge leaves nothing"
apt purge halvane-vpnd >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "apt-get purge failed"; }
[ "$(pkg_state)" = not-installed ] || fail "state after purge: $(pkg_state)"
left=()
while read -r f; do
    # Directories other packages share (/usr/bin, /etc) stay; files and the package's own go.
    [ -d "$f" ] && [ ! -L "$f" ] && continue
    [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <"$WORK/files"
for d in /etc/halvane /usr/share/doc/halvane-vpnd; do [ -e "$d" ] && left+=("$d"); done
traces=$(unit_traces)
[ -n "$traces" ] && left+=($traces)
[ ${#left[@]} -eq 0 ] || fail "purge left: ${left[*]}"
ip link show "$IFN" >/dev/null 2>&1 && fail "$IFN exists on the host"
link_in_ns && fail "$IFN exists in $NS"
[ -e /var/run/wireguard/"$IFN".sock ] && fail "stale socket for $IFN"

step "purge keeps what the administrator added to /etc/halvane"
apt install "$DEB" >"$WORK/install2.log" 2>&1 || { cat "$WORK/install2.log"; fail "second apt-get install failed"; }
/usr/bin/halvane-cfgtool --config "$CONF" --token "$TOKEN" --port "$PORT" >/dev/null || fail "halvane-cfgtool failed"
echo "kept by purge" >"$ADMIN_FILE"
apt purge halvane-vpnd >"$WORK/purge2.log" 2>&1 || { cat "$WORK/purge2.log"; fail "second apt-get purge failed"; }
[ "$(cat "$ADMIN_FILE" 2>/dev/null)" = "kept by purge" ] || fail "purge removed $ADMIN_FILE"
[ ! -e "$CONF" ] && [ ! -e /etc/halvane/halvane-vpnd.toml.example ] || fail "purge left the configuration: $(ls -A /etc/halvane)"
[ "$(ls -A /etc/halvane)" = "$(basename "$ADMIN_FILE")" ] || fail "/etc/halvane holds more than the admin's file: $(ls -A /etc/halvane)"
[ -z "$(unit_traces)" ] || fail "second purge left: $(unit_traces)"
echo "PASS"
