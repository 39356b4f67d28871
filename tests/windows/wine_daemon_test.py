#!/usr/bin/env python3
"""The real halvane-vpnd.exe under wine64, driven through its REST API, against the stand-in
wireguard.dll and windns.dll. The wireguard stand-in records every call and keeps what the
driver would keep (adapters by name for every process in the working directory; per adapter its
key, port and peers with their counters), so the test checks both what the daemon sent, byte for
byte, and what the driver holds afterwards, and compares the daemon's reports with the latter.

Usage: wine_daemon_test.py <windows build dir>
"""
import base64
import ipaddress
import itertools
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from winetest import WINE, WINESERVER, check, failures, free_port, note

TOKEN = "wine-test-token"
USERSPACE = r"C:\halvane\wireguard-go.exe"
SHUTDOWN_MAGIC = 0x48A1F00D
TUNNEL_TYPE = "Halvane VPN"
UNIX_EPOCH_IN_1601 = 11644473600  # seconds
GET_FAILED = "Internal error: WireGuardGetConfiguration failed"
SET_FAILED = "Internal error: WireGuardSetConfiguration failed"
INVALID = "Internal error: Invalid configuration from the driver: "


def u16hex(text):
    return text.encode("utf-16-le", "surrogatepass").hex()


def key(n):
    return bytes((n * 7 + i) % 256 for i in range(32))


def b64(raw):
    return base64.b64encode(raw).decode()


def quoted(text):
    return urllib.parse.quote(text, safe="")


def filetime(unix_seconds, ticks=0):
    """100 ns intervals since 1601-01-01 UTC."""
    return (unix_seconds + UNIX_EPOCH_IN_1601) * 10**7 + ticks


# --- the driver's configuration buffer, built from the published layout ---------------------

def interface_record(private_key, port, peers):
    """The whole configuration: key, port, and the driver's peers replaced by the ones that follow."""
    flags = 8 | 2 | (4 if port is not None else 0)
    rec = struct.pack("<IH32s32sxxI4x", flags, port or 0, private_key, bytes(32), peers)
    assert len(rec) == 80
    return rec


def change_record(peers=1):
    """Nothing about the interface changes; only the peer records that follow."""
    return struct.pack("<IH32s32sxxI4x", 0, 0, bytes(32), bytes(32), peers)


def sockaddr(endpoint):
    if endpoint is None:
        return struct.pack("<H", 2) + struct.pack(">H", 0) + bytes(24)
    host, port = endpoint.rsplit(":", 1)
    if host.startswith("["):
        addr = socket.inet_pton(socket.AF_INET6, host[1:-1])
        return struct.pack("<H", 23) + struct.pack(">H", int(port)) + struct.pack("<I", 0) + addr + struct.pack("<I", 0)
    addr = socket.inet_pton(socket.AF_INET, host)
    return struct.pack("<H", 2) + struct.pack(">H", int(port)) + addr + bytes(20)


def endpoint_text(raw):
    """A SOCKADDR_INET as the daemon writes it; None for family 0."""
    family, port = struct.unpack("<H", raw[:2])[0], struct.unpack(">H", raw[2:4])[0]
    if family == 2:
        return f"{ipaddress.IPv4Address(raw[4:8])}:{port}"
    if family == 23:
        return f"[{ipaddress.IPv6Address(raw[8:24])}]:{port}"
    return None


def allowed_record(prefix):
    addr, length = prefix.split("/")
    if ":" in addr:
        raw, family = socket.inet_pton(socket.AF_INET6, addr), 23
    else:
        raw, family = socket.inet_pton(socket.AF_INET, addr), 2
    return raw.ljust(16, b"\0") + struct.pack("<HB5x", family, int(length))


def peer_records(peer, replace_allowed=False):
    """A peer record (with its psk, keepalive and endpoint) and its allowed IPs; flag 32 when the
    peer's allowed IPs replace the ones the driver has."""
    pubkey = base64.b64decode(peer["pubkey"])
    psk = base64.b64decode(peer["psk"]) if "psk" in peer else None
    keepalive = peer.get("keepalive")
    allowed = peer.get("allowed_ips", [])
    flags = 1 | 8 | (2 if psk else 0) | (4 if keepalive is not None else 0) | (32 if replace_allowed else 0)
    rec = struct.pack("<II32s32sH2x", flags, 0, pubkey, psk or bytes(32), keepalive or 0)
    rec += sockaddr(peer.get("endpoint")) + bytes(24) + struct.pack("<I4x", len(allowed))
    assert len(rec) == 136
    return rec + b"".join(allowed_record(p) for p in allowed)


def batch_record(peer):
    """A peer of a batch (PUT .../peers): its psk and keepalive always stated, zero clearing them;
    its endpoint only when it has one, else the driver keeps its own; allowed IPs replaced."""
    pubkey = base64.b64decode(peer["pubkey"])
    psk = base64.b64decode(peer["psk"]) if "psk" in peer else bytes(32)
    endpoint = peer.get("endpoint")
    allowed = peer.get("allowed_ips", [])
    flags = 1 | 2 | 4 | 32 | (8 if endpoint else 0)
    rec = struct.pack("<II32s32sH2x", flags, 0, pubkey, psk, peer.get("keepalive", 0))
    rec += (sockaddr(endpoint) if endpoint else bytes(28)) + bytes(24) + struct.pack("<I4x", len(allowed))
    assert len(rec) == 136
    return rec + b"".join(allowed_record(p) for p in allowed)


def removal_record(peer):
    return struct.pack("<II32s", 1 | 64, 0, base64.b64decode(peer["pubkey"])) + bytes(136 - 40)


def whole_configs(private_key, port, peers):
    """Every order in which the whole configuration may list the peers."""
    head = interface_record(private_key, port, len(peers))
    return {head + b"".join(peer_records(p) for p in order) for order in itertools.permutations(peers)}


# --- what the stand-in driver holds ---------------------------------------------------------

def registry(work):
    """Adapter name -> id, for every adapter the driver has."""
    out = {}
    for line in log_lines(work, "standin.adapters"):
        ident, _, name = line.partition(" ")
        if ident != "next":
            out[bytes.fromhex(name).decode("utf-16-le")] = int(ident)
    return out


def driver_state(work, name):
    """(interface fields, {pubkey b64: peer fields}) of the adapter of that name; ({}, None) when
    the driver has no such adapter."""
    ident = registry(work).get(name)
    lines = log_lines(work, f"standin-adapter-{ident}.txt") if ident else []
    if not lines:
        return {}, None
    iface = dict(f.split("=", 1) for f in lines[0].split()[1:])
    peers = {}
    for line in lines[1:]:
        words = line.split()
        f = dict(w.split("=", 1) for w in words[2:])
        allowed = set()
        for item in filter(None, f["allowed"].split(",")):
            _, rest = item.split(":", 1)
            addr, length = rest.split("/")
            allowed.add(str(ipaddress.ip_network((bytes.fromhex(addr), int(length)))))
        peers[b64(bytes.fromhex(words[1]))] = {
            "psk": bytes.fromhex(f["psk"]), "keepalive": int(f["keepalive"]),
            "endpoint": endpoint_text(bytes.fromhex(f["endpoint"])), "tx": int(f["tx"]), "rx": int(f["rx"]),
            "handshake": int(f["handshake"]), "allowed": allowed}
    return iface, peers


def as_held(peer, tx=0, rx=0, handshake=0, endpoint=None):
    """What the driver should hold for a peer the API was given."""
    return {"psk": base64.b64decode(peer["psk"]) if "psk" in peer else bytes(32), "keepalive": peer.get("keepalive", 0),
            "endpoint": endpoint or peer.get("endpoint", "0.0.0.0:0"), "tx": tx, "rx": rx, "handshake": handshake,
            "allowed": {str(ipaddress.ip_network(p, strict=False)) for p in peer.get("allowed_ips", [])}}


def unix_seconds(ft):
    seconds = ft // 10**7
    return seconds - UNIX_EPOCH_IN_1601 if seconds > UNIX_EPOCH_IN_1601 else 0


def handshake_state(seconds):
    """As the protocol sees a session: none, or keys at most 180 s old, or older."""
    return "never" if seconds == 0 else "active" if time.time() - seconds <= 180 else "expired"


def reported_status(peers):
    """peer_status as the daemon should report the driver's peers."""
    return sorted(({"pubkey": k, "endpoint": None if p["endpoint"] in (None, "0.0.0.0:0", "[::]:0") else p["endpoint"],
                    "last_handshake": unix_seconds(p["handshake"]), "rx_bytes": p["rx"], "tx_bytes": p["tx"],
                    "state": handshake_state(unix_seconds(p["handshake"]))}
                   for k, p in peers.items()), key=lambda s: s["pubkey"])


def message(body):
    return body.get("message", "") if isinstance(body, dict) else str(body)


def stats_line(peer, tx, rx, handshake, endpoint=None):
    line = f"stats {base64.b64decode(peer['pubkey']).hex()} {tx} {rx} {handshake}"
    if endpoint is not None:
        line += " " + (endpoint.hex() if isinstance(endpoint, bytes) else sockaddr(endpoint).hex())
    return line


# --- the daemon ------------------------------------------------------------------------------

class Daemon:
    def __init__(self, build, work, prefix, tag=""):
        self.work, self.port, self.tag = work, free_port(), tag
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for var in ("WG_USERSPACE_IMPLEMENTATION", "HALVANE_DNS_CACHE_POLICY"):
            self.env.pop(var, None)
        # The daemon loads wireguard.dll from its own folder, as installed: it runs from `work`,
        # beside the stand-ins.
        self.exe = os.path.join(work, "halvane-vpnd.exe")
        if not os.path.exists(self.exe):
            shutil.copy(os.path.join(build, "halvane-vpnd.exe"), self.exe)
        self.cfgtool = os.path.join(build, "halvane-cfgtool.exe")
        self.config = f"halvane-vpnd{tag}.toml"
        self.proc = None

    def wine(self, *args, **kw):
        return subprocess.run([WINE, *args], cwd=self.work, env=self.env, capture_output=True, timeout=120, **kw)

    def write_config(self):
        r = self.wine(self.cfgtool, "--config", self.config, "--token", TOKEN, "--port", str(self.port))
        text = open(os.path.join(self.work, self.config), encoding="utf-8").read()
        check(r.returncode == 0 and 'listen = "127.0.0.1"' in text and f"port = {self.port}" in text
              and "$argon2id$v=19$m=4096,t=3,p=1$" in text and TOKEN not in text,
              "halvane-cfgtool.exe writes the configuration with the hashed token")

    def start(self):
        self.out = open(os.path.join(self.work, f"stdout{self.tag}.txt"), "wb")
        self.err = open(os.path.join(self.work, f"stderr{self.tag}.txt"), "wb")
        # Wine's helper processes inherit handles: files, not pipes.
        self.proc = subprocess.Popen([WINE, self.exe, "--config", self.config, "--foreground",
                                      "--wireguard", USERSPACE], cwd=self.work, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        deadline = time.time() + 90
        while time.time() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                if self.call("GET", "/heartbeat", auth=False)[0] == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.3)
        return False

    def call(self, method, path, body=None, auth=True):
        """(status, body): the body decoded from JSON, or as text when it is none."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/v1{path}", method=method)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
        if auth:
            req.add_header("Authorization", "Bearer " + TOKEN)
        try:
            with urllib.request.urlopen(req, data=data, timeout=30) as r:
                status, raw = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw or b"null")
        except ValueError:
            return status, raw.decode(errors="replace")

    def console(self):
        self.out.flush()
        self.err.flush()
        text = b""
        for name in (f"stdout{self.tag}.txt", f"stderr{self.tag}.txt"):
            with open(os.path.join(self.work, name), "rb") as f:
                text += f.read()
        return text.decode("utf-8", errors="replace")

    def shutdown(self):
        """Ends the daemon through its API; its exit status, or None when it did not end."""
        status, _ = self.call("POST", "/shutdown", {"magic": SHUTDOWN_MAGIC})
        check(status == 200, f"shutdown request{self.tag}")
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)


class EventStream:
    """GET /events held open on its own connection; a thread collects (id, type, data) as they come."""

    def __init__(self, port):
        import http.client
        self.events, self.ended, self.cond = [], False, threading.Condition()
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.conn.request("GET", "/api/v1/events", headers={"Authorization": "Bearer " + TOKEN})
        self.response = self.conn.getresponse()
        self.status, self.type = self.response.status, self.response.getheader("Content-Type")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        fields = {}
        try:
            while line := self.response.readline():
                line = line.decode().rstrip("\r\n")
                if line:
                    name, _, value = line.partition(": ")
                    fields[name] = value
                elif "event" in fields:
                    with self.cond:
                        self.events.append((fields.get("id"), fields["event"], json.loads(fields.get("data", "null"))))
                        self.cond.notify_all()
                    fields = {}
        except (OSError, ValueError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, pred, seconds):
        """The first event since the start that satisfies pred, waiting up to `seconds`; or None."""
        deadline = time.time() + seconds
        with self.cond:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                if self.ended or time.time() >= deadline:
                    return None
                self.cond.wait(deadline - time.time())

    def close(self):
        self.conn.close()


def log_lines(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="ascii", errors="replace") as f:
        return [line.rstrip("\n") for line in f]


SET_LINE = re.compile(r"WireGuardSetConfiguration (\d+) size=(\d+) data=([0-9a-f]*) -> ([01])")


def set_configurations(work, since=0):
    """(buffer, accepted) of every WireGuardSetConfiguration call, from log line `since` on."""
    out = []
    for line in log_lines(work, "wireguard.log")[since:]:
        if m := SET_LINE.match(line):
            out.append((bytes.fromhex(m.group(3)), m.group(4) == "1"))
    return out


def driver_calls(work, since=0):
    """wireguard.log from line `since` on, without the state reads of the daemon's periodic checks,
    which may fall between any two requests."""
    return [l for l in log_lines(work, "wireguard.log")[since:]
            if not re.match(r"WireGuardGetAdapterState \d+ -> 1$", l)]


def get_calls(work, since):
    return [l for l in log_lines(work, "wireguard.log")[since:] if l.startswith("WireGuardGetConfiguration ")]


def control(work, *lines):
    with open(os.path.join(work, "standin.ctl"), "w") as f:
        f.write("".join(l + "\n" for l in lines))


def metric_samples(page, interface):
    """{(family, pubkey): value} of one interface's samples on the metrics page."""
    out = {}
    for line in page.splitlines():
        m = re.match(r"^(\w+)\{(.*)\} (\S+)$", line)
        if not m:
            continue
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2)))
        if labels.get("interface") == interface:
            out[(m.group(1), labels.get("pubk"))] = float(m.group(3))
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    standin = os.path.join(build, "tests", "windows", "standin")
    work = tempfile.mkdtemp(prefix="halvane-wine-")
    prefix = tempfile.mkdtemp(prefix="halvane-wineprefix-")
    for dll in ("wireguard.dll", "windns.dll"):
        shutil.copy(os.path.join(standin, dll), work)
    daemon = Daemon(build, work, prefix)
    print(f"== Wine test in {work} (prefix {prefix})", flush=True)
    try:
        run(daemon, build, standin)
    finally:
        daemon.stop()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print(f"== {len(failures)} check(s) failed; scratch directory kept: {work}")
        return 1
    print("== all Wine checks passed")
    return 0


def run(d, build, standin):
    d.write_config()
    if not check(d.start(), "the daemon answers heartbeat under Wine"):
        print(d.console())
        return
    work = d.work
    console = d.console()
    check(f"Launching with {USERSPACE}" in console, "the first process re-launches itself with the userspace path")
    check("Foreground mode requested. Skipping all service stuff." in console,
          "the re-launched child takes the foreground road")
    check(any(l.startswith("WinDns_Initialize context=WinDns -> 1") for l in log_lines(work, "windns.log")),
          "windns.dll is initialised with the WinDns context")

    priv = key(1)
    adapter_and_peer_changes(d, priv)
    refused_changes(d, priv)
    counters_survive_peer_changes(d)
    peer_list_sync(d)
    configuration_size_protocol(d)
    invalid_driver_answers(d)
    adapter_of_another_program(d)
    second_daemon_opens_the_adapter(d, build)
    state_addresses_dns_names(d)
    tunnel_healing(d)
    # Opened only now: while a stream is open the daemon reads every adapter's handshakes, which the
    # steps above would see among the driver calls they check one by one. Held open to the shutdown.
    stream = EventStream(d.port)
    event_stream(d, stream)

    # Deleting switches the adapter off and closes it, which removes it from the driver.
    check(d.call("DELETE", "/interface/wg-test")[0] == 200, "delete the interface")
    wg = driver_calls(work)
    check(wg[-2:] == ["WireGuardSetAdapterState 1 0 -> 1", "WireGuardCloseAdapter 1 (removed)"], "delete: down, then close")
    check("wg-test" not in registry(work) and not os.path.exists(os.path.join(work, "standin-adapter-1.txt")),
          "the driver no longer has the deleted interface's adapter")
    check(d.call("DELETE", "/interface/wg-stats")[0] == 200, "delete wg-stats")

    library_loading(d, standin)

    # Both callbacks reached the daemon's log (the console shows warnings and errors).
    console = d.console()
    for line in ("wireguard: stand-in adapter created caf\u00e9 \U0001F600",
                 "wireguard: stand-in error \ufffd unpaired",
                 "wireguard: stand-in odd level (with invalid log level 7)",
                 "windns stand-in ready caf\u00e9",
                 "Log message from FFI boundary is NULL",
                 "windns stand-in without context"):
        check(line in console, f"console line: {line}")

    # Shutdown ends both processes; windns is deinitialised; every adapter handle is closed.
    code = d.shutdown()
    check(code == 0, f"the daemon exits with status 0 (got {code})")
    stream.wait_for(lambda e: False, 10)  # until it ends
    check(stream.ended and stream.events and stream.events[-1][1:] == ("shutdown", {}),
          f"the stream's last event is shutdown, and then it ends: {stream.events[-1:]} ended={stream.ended}")
    stream.close()
    check(any(l.startswith("WinDns_Deinitialize") for l in log_lines(work, "windns.log")), "windns.dll is deinitialised at exit")
    wg = driver_calls(work)
    handles = sum(bool(re.match(r"WireGuard(Create|Open)Adapter .* -> \d+$", l)) for l in wg)
    closed = sum(l.startswith("WireGuardCloseAdapter ") for l in wg)
    check(handles == closed and wg[-1].startswith("WireGuardCloseAdapter"),
          f"every adapter handle is closed, the last one at exit ({handles} opened or created, {closed} closed)")
    check(set(registry(work)) == {"wg-outside"}, f"only the other program's adapter is left: {sorted(registry(work))}")


def adapter_and_peer_changes(d, priv):
    """Creation by name, the whole configuration, then one peer per change."""
    work = d.work
    status, body = d.call("POST", "/interface", {"name": "wg-test", "private_key": b64(priv), "listen_port": 51820})
    check(status == 200, f"create interface: {status} {body}")
    wg = log_lines(work, "wireguard.log")
    check(wg[:1] == ["WireGuardSetLogger set"], "the logger is registered before the first adapter call")
    check(f"WireGuardOpenAdapter name={u16hex('wg-test')} -> null" in wg, "the adapter is looked up by name first")
    created = [l for l in wg if l.startswith("WireGuardCreateAdapter ")]
    check(len(created) == 1 and created[0].startswith(f"WireGuardCreateAdapter name={u16hex('wg-test')} "
                                                       f"type={u16hex(TUNNEL_TYPE)} guid=")
          and "guid=" + "0" * 32 not in created[0] and created[0].endswith(" -> 1"),
          f"the adapter is created with the interface name first, '{TUNNEL_TYPE}' second and a random GUID")
    check(registry(work) == {"wg-test": 1}, "the driver knows the adapter by the interface name")
    configs = set_configurations(work)
    check(configs and configs[-1] == (interface_record(priv, 51820, 0), True),
          "configure hands the driver the key, the port and no peers (80 bytes, byte for byte)")
    iface, peers = driver_state(work, "wg-test")
    check(iface.get("private") == priv.hex() and iface.get("port") == "51820" and peers == {},
          "the driver holds the key and the port, and no peers")

    peer_a = {"pubkey": b64(key(2)), "psk": b64(key(3)), "endpoint": "192.0.2.1:51821", "keepalive": 25,
              "allowed_ips": ["10.9.0.2/32", "fd00:9::2/128"]}
    peer_b = {"pubkey": b64(key(4)), "endpoint": "[2001:db8::1]:51822",
              "allowed_ips": ["10.9.1.0/24", "10.9.2.1/16", "fd00:a::/64"]}
    for name, peer, what in (("A", peer_a, "IPv4 endpoint, psk, keepalive"), ("B", peer_b, "IPv6 endpoint, no psk, no keepalive")):
        check(d.call("POST", "/interface/wg-test/peer", peer)[0] == 200, f"add peer {name} ({what})")
        check(set_configurations(work)[-1] == (change_record() + peer_records(peer, replace_allowed=True), True),
              f"adding {name} sends only {name}, its allowed IPs replacing any the driver has (byte for byte)")
    check(len(set_configurations(work)[-1][0]) == 80 + 136 + 24 * 3, "the buffer is sized exactly")
    check(driver_state(work, "wg-test")[1] == {peer_a["pubkey"]: as_held(peer_a), peer_b["pubkey"]: as_held(peer_b)},
          "the driver holds exactly A and B, as given (host bits of 10.9.2.1/16 dropped)")


def refused_changes(d, priv):
    """A refused change leaves the driver and the daemon agreeing on the peers."""
    work = d.work
    peer_a = {"pubkey": b64(key(2)), "psk": b64(key(3)), "endpoint": "192.0.2.1:51821", "keepalive": 25,
              "allowed_ips": ["10.9.0.2/32", "fd00:9::2/128"]}
    peer_b = {"pubkey": b64(key(4)), "endpoint": "[2001:db8::1]:51822",
              "allowed_ips": ["10.9.1.0/24", "10.9.2.1/16", "fd00:a::/64"]}
    peer_c = {"pubkey": b64(key(5)), "allowed_ips": ["10.9.3.0/24"]}
    peer_d = {"pubkey": b64(key(6)), "endpoint": "198.51.100.4:1", "allowed_ips": ["10.9.4.0/24"]}
    peer_e = {"pubkey": b64(key(8)), "allowed_ips": ["10.9.5.0/24"]}

    def holds(*peers):
        return driver_state(work, "wg-test")[1] == {p["pubkey"]: as_held(p) for p in peers}

    # The driver refuses a new peer: it is forgotten, what the driver may have kept of it is
    # taken back, and the next change is again a single peer.
    mark = len(log_lines(work, "wireguard.log"))
    control(work, "fail WireGuardSetConfiguration 1")
    status, body = d.call("POST", "/interface/wg-test/peer", peer_c)
    check(status == 500 and message(body) == SET_FAILED, f"a refused peer answers 500: {status} {body}")
    check(set_configurations(work, mark) == [(change_record() + peer_records(peer_c, True), False),
                                             (change_record() + removal_record(peer_c), True)],
          "the refused peer is taken back from the driver")
    check(d.call("GET", f"/interface/wg-test/peer/{quoted(peer_c['pubkey'])}")[0] == 404 and holds(peer_a, peer_b),
          "neither the daemon nor the driver has the refused peer")
    check(d.call("POST", "/interface/wg-test/peer", peer_c)[0] == 200, "the refused peer can be added again")
    check(set_configurations(work)[-1] == (change_record() + peer_records(peer_c, True), True) and holds(peer_a, peer_b, peer_c),
          "... as a single peer, and the driver holds A, B and C")

    # The driver refuses a removal: the daemon forgets the peer all the same, so the next change
    # hands the driver the whole configuration.
    control(work, "fail WireGuardSetConfiguration 1")
    status, body = d.call("DELETE", f"/interface/wg-test/peer/{quoted(peer_c['pubkey'])}")
    check(status == 500 and message(body) == SET_FAILED, f"a refused removal answers 500: {status} {body}")
    check(set_configurations(work)[-1] == (change_record() + removal_record(peer_c), False) and holds(peer_a, peer_b, peer_c),
          "the removal was one peer record with the remove flag, and the driver kept C")
    check(d.call("POST", "/interface/wg-test/peer", peer_d)[0] == 200, "add peer D after the refused removal")
    last, accepted = set_configurations(work)[-1]
    check(accepted and last in whole_configs(priv, 51820, [peer_a, peer_b, peer_d]),
          "the next change is the whole configuration: key, port, A, B and D, replacing the driver's peers")
    check(holds(peer_a, peer_b, peer_d), "the driver holds exactly A, B and D again")
    check(d.call("POST", "/interface/wg-test/peer", peer_c)[0] == 200
          and set_configurations(work)[-1] == (change_record() + peer_records(peer_c, True), True),
          "once in step, changes are single peers again")
    check(d.call("DELETE", f"/interface/wg-test/peer/{quoted(peer_c['pubkey'])}")[0] == 200
          and set_configurations(work)[-1] == (change_record() + removal_record(peer_c), True) and holds(peer_a, peer_b, peer_d),
          "a removal sends only that peer, with the remove flag")

    # The driver refuses a new peer and its taking back too: the next change resyncs.
    mark = len(log_lines(work, "wireguard.log"))
    control(work, "fail WireGuardSetConfiguration 2")
    status, body = d.call("POST", "/interface/wg-test/peer", peer_e)
    check(status == 500 and [ok for _, ok in set_configurations(work, mark)] == [False, False],
          f"a refused peer whose taking back is refused too: {status} {body}")
    check(d.call("DELETE", f"/interface/wg-test/peer/{quoted(peer_d['pubkey'])}")[0] == 200, "remove D")
    last, accepted = set_configurations(work)[-1]
    check(accepted and last in whole_configs(priv, 51820, [peer_a, peer_b]) and holds(peer_a, peer_b),
          "the removal after it hands the driver the whole configuration, and the driver holds A and B")
    control(work)


def counters_survive_peer_changes(d):
    """Adding and removing peers leaves the others' sessions alone; every report is what the driver has."""
    work = d.work
    priv = key(20)
    check(d.call("POST", "/interface", {"name": "wg-stats", "private_key": b64(priv)})[0] == 200, "create wg-stats")
    check(set_configurations(work)[-1] == (interface_record(priv, None, 0), True),
          "configure without a port sends the key only")
    p1 = {"pubkey": b64(key(21)), "endpoint": "203.0.113.1:51820", "allowed_ips": ["10.20.1.0/24"]}
    p2 = {"pubkey": b64(key(22)), "psk": b64(key(23)), "endpoint": "203.0.113.2:51820", "keepalive": 15,
          "allowed_ips": ["10.20.2.0/24", "fd00:20:2::/64"]}
    p3 = {"pubkey": b64(key(24)), "allowed_ips": ["10.20.3.0/24"]}
    for p in (p1, p2):
        check(d.call("POST", "/interface/wg-stats/peer", p)[0] == 200, "add a peer to wg-stats")

    # Beyond 32 bits and below 2^53, so every report (the metrics page prints doubles) is exact.
    tx1, rx1, hs1 = 5_000_000_000_001, 7_000_000_000_003, filetime(1_700_000_000, 9_999_999)
    tx2, rx2, hs2 = 6_000_000_000_005, 8_000_000_000_007, filetime(1_700_000_123, 5)
    roamed = "[2001:db8:20::7]:40000"
    control(work, stats_line(p1, tx1, rx1, hs1), stats_line(p2, tx2, rx2, hs2, roamed))
    status, body = d.call("GET", "/interface/wg-stats/traffic")
    want = {p1["pubkey"]: as_held(p1, tx1, rx1, hs1), p2["pubkey"]: as_held(p2, tx2, rx2, hs2, roamed)}
    check(driver_state(work, "wg-stats")[1] == want and not log_lines(work, "standin.ctl"),
          "the driver holds the counters, handshakes and the roamed endpoint, set once")
    check(status == 200 and sorted(body["data"], key=lambda s: s["pubkey"]) ==
          sorted(({"pubkey": k, "rx_bytes": p["rx"], "tx_bytes": p["tx"]} for k, p in want.items()),
                 key=lambda s: s["pubkey"]), f"traffic reports the driver's counters: {status} {body}")

    check(d.call("POST", "/interface/wg-stats/peer", p3)[0] == 200, "add a third peer")
    check(d.call("DELETE", f"/interface/wg-stats/peer/{quoted(p1['pubkey'])}")[0] == 200, "remove the first")
    held = driver_state(work, "wg-stats")[1]
    check(held == {p2["pubkey"]: as_held(p2, tx2, rx2, hs2, roamed), p3["pubkey"]: as_held(p3)},
          "the driver holds the second peer with its counters, handshake and roamed endpoint untouched, and the third")
    compare_reports(d, "wg-stats", "after adding the third peer and removing the first")

    # A handshake before 1970 and an endpoint of family 0 (none) are no errors.
    control(work, stats_line(p3, 1, 2, 10**7, bytes(28)))
    compare_reports(d, "wg-stats", "a handshake before 1970 and no endpoint at all")
    status, body = d.call("GET", "/interface/wg-stats/peer_status")
    mine = [s for s in body["data"] if s["pubkey"] == p3["pubkey"]] if status == 200 else []
    check(mine == [{"pubkey": p3["pubkey"], "endpoint": None, "last_handshake": 0, "rx_bytes": 2, "tx_bytes": 1,
                    "state": "never"}],
          f"... reported as never and null: {mine}")


def peer_list_sync(d):
    """PUT .../peers hands the driver every difference in one call; peers it changes in place and
    peers it leaves alone keep their sessions, and the same list again changes nothing."""
    work = d.work
    priv = key(40)
    check(d.call("POST", "/interface", {"name": "wg-sync", "private_key": b64(priv), "listen_port": 51830})[0] == 200,
          "create wg-sync")
    keep = {"pubkey": b64(key(41)), "psk": b64(key(42)), "endpoint": "203.0.113.41:51820", "keepalive": 20,
            "allowed_ips": ["10.40.1.0/24"]}
    change = {"pubkey": b64(key(43)), "psk": b64(key(44)), "endpoint": "203.0.113.43:51820", "keepalive": 25,
              "allowed_ips": ["10.40.3.0/24"]}
    gone = {"pubkey": b64(key(45)), "allowed_ips": ["10.40.5.0/24"]}
    for p in (keep, change, gone):
        check(d.call("POST", "/interface/wg-sync/peer", p)[0] == 200, "add a peer to wg-sync")

    # Sessions on the peer kept as it is and on the one to change; the latter also roamed.
    tx1, rx1, hs1 = 4_000_000_000_011, 3_000_000_000_013, filetime(1_700_000_400, 7)
    tx2, rx2, hs2 = 2_000_000_000_017, 1_000_000_000_019, filetime(1_700_000_500, 3)
    roamed = "198.51.100.43:40043"
    control(work, stats_line(keep, tx1, rx1, hs1), stats_line(change, tx2, rx2, hs2, roamed))
    check(d.call("GET", "/interface/wg-sync/traffic")[0] == 200 and not log_lines(work, "standin.ctl"),
          "the driver takes the sessions' counters")

    # Changed: new allowed IPs, no psk or keepalive any more, no endpoint (the roamed one stays).
    changed = {"pubkey": change["pubkey"], "allowed_ips": ["10.40.3.0/24", "10.40.4.0/24", "fd00:40:3::/64"]}
    new1 = {"pubkey": b64(key(46)), "psk": b64(key(47)), "endpoint": "[2001:db8:40::6]:51826", "keepalive": 15,
            "allowed_ips": ["10.40.6.0/24", "fd00:40:6::/64"]}
    new2 = {"pubkey": b64(key(48)), "allowed_ips": ["10.40.8.0/24"]}
    wanted = [keep, changed, new1, new2]
    mark = len(log_lines(work, "wireguard.log"))
    status, body = d.call("PUT", "/interface/wg-sync/peers", {"peers": wanted})
    data = body.get("data", body) if isinstance(body, dict) else body
    check(status == 200 and isinstance(data, dict)
          and [data.get(k) for k in ("added", "changed", "removed", "unchanged")] == [2, 1, 1, 1]
          and [p.get("pubkey") for p in data.get("peers", [])] == [p["pubkey"] for p in wanted],
          f"sync: two added, one changed, one removed, one unchanged: {status} {body}")
    sets = set_configurations(work, mark)
    expected = change_record(4) + removal_record(gone) + batch_record(changed) + batch_record(new1) + batch_record(new2)
    check(sets == [(expected, True)],
          f"the sync is ONE WireGuardSetConfiguration: the removal, then the changed and added peers, nothing about "
          f"the interface (byte for byte; {len(sets)} call(s))")
    if sets and sets[0][0] != expected:
        print(f"        sent     {sets[0][0].hex()}\n        expected {expected.hex()}")

    held = driver_state(work, "wg-sync")[1]
    want = {keep["pubkey"]: as_held(keep, tx1, rx1, hs1),
            changed["pubkey"]: as_held(changed, tx2, rx2, hs2, roamed),
            new1["pubkey"]: as_held(new1), new2["pubkey"]: dict(as_held(new2), endpoint=None)}
    if not check(held == want, "the driver holds exactly the listed peers: the unchanged one and the changed one with "
                 "their counters and handshakes, the changed one with its roamed endpoint, no psk or keepalive and its "
                 "new allowed IPs; the new one without endpoint has none"):
        print(f"        held     {held}\n        expected {want}")
    compare_reports(d, "wg-sync", "after the sync")

    mark = len(log_lines(work, "wireguard.log"))
    status, body = d.call("PUT", "/interface/wg-sync/peers", {"peers": wanted})
    data = body.get("data", body) if isinstance(body, dict) else body
    check(status == 200 and isinstance(data, dict)
          and [data.get(k) for k in ("added", "changed", "removed", "unchanged")] == [0, 0, 0, 4],
          f"the same list again: all four unchanged: {status} {body}")
    check(set_configurations(work, mark) == [], "... and no WireGuardSetConfiguration at all")
    check(driver_state(work, "wg-sync")[1] == want, "the driver still holds the same peers and sessions")

    # The driver refuses a sync: the daemon reads it back and keeps what it holds, and the next
    # change writes the whole configuration.
    new3 = {"pubkey": b64(key(49)), "endpoint": "192.0.2.49:51849", "allowed_ips": ["10.40.9.0/24"]}
    refused = [keep, changed, new1, new3]  # new2 removed, new3 added
    mark = len(log_lines(work, "wireguard.log"))
    control(work, "fail WireGuardSetConfiguration 1")
    status, body = d.call("PUT", "/interface/wg-sync/peers", {"peers": refused})
    check(status == 500 and message(body).startswith(SET_FAILED), f"a refused sync answers 500: {status} {body}")
    sets = set_configurations(work, mark)
    check(sets == [(change_record(2) + removal_record(new2) + batch_record(new3), False)]
          and len(get_calls(work, mark)) >= 1,
          f"one refused call (the removal and the new peer), then the driver is read back: "
          f"{[(len(b), ok) for b, ok in sets]}, {len(get_calls(work, mark))} read(s)")
    check(d.call("GET", f"/interface/wg-sync/peer/{quoted(new3['pubkey'])}")[0] == 404
          and d.call("GET", f"/interface/wg-sync/peer/{quoted(new2['pubkey'])}")[0] == 200,
          "the peer the driver did not take is not listed; the one it kept still is")
    control(work)
    mark = len(log_lines(work, "wireguard.log"))
    status, body = d.call("PUT", "/interface/wg-sync/peers", {"peers": refused})
    sets = set_configurations(work, mark)
    # The changed peer was given no endpoint; the whole configuration restates the one it had.
    whole = [keep, dict(changed, endpoint=change["endpoint"]), new1, new3]
    check(status == 200 and len(sets) == 1 and sets[0][1] and sets[0][0] in whole_configs(priv, 51830, whole),
          f"the sync after it writes the whole configuration, in one call: {status} {len(sets)} call(s)")
    check(set(driver_state(work, "wg-sync")[1]) == {p["pubkey"] for p in refused},
          "the driver holds exactly the listed peers again")
    check(d.call("DELETE", "/interface/wg-sync")[0] == 200, "delete wg-sync")


def compare_reports(d, name, when):
    """traffic, peer_status and the metrics page all report exactly what the driver holds."""
    traffic = d.call("GET", f"/interface/{name}/traffic")
    status = d.call("GET", f"/interface/{name}/peer_status")
    page = d.call("GET", "/prometheus")
    # Read after the requests: the first of them applies pending stats lines.
    want = reported_status(driver_state(d.work, name)[1] or {})
    got = sorted(traffic[1]["data"], key=lambda s: s["pubkey"]) if traffic[0] == 200 else traffic[1]
    check(got == [{"pubkey": s["pubkey"], "rx_bytes": s["rx_bytes"], "tx_bytes": s["tx_bytes"]} for s in want],
          f"traffic {when}: {traffic[0]} {got}")
    got = sorted(status[1]["data"], key=lambda s: s["pubkey"]) if status[0] == 200 else status[1]
    check(got == want, f"peer_status {when}: {status[0]} {got}")
    samples = metric_samples(page[1], name) if page[0] == 200 and isinstance(page[1], str) else page[1]
    running = d.call("GET", f"/interface/{name}/status")[1]["data"]["status"] == "running"
    if isinstance(samples, dict):
        up = samples.pop(("interface_up", None), None)
        samples.pop(("interface_restarts_total", None), None)
        samples.pop(("interface_active_peers", None), None)
        check(up == (1 if running else 0), f"metrics page {when}: interface_up {up}, the interface running: {running}")
    expected = {}
    for s in want:
        expected[("peer_tx", s["pubkey"])] = s["tx_bytes"]
        expected[("peer_rx", s["pubkey"])] = s["rx_bytes"]
        expected[("peer_last_handshake_seconds", s["pubkey"])] = s["last_handshake"]
    check(samples == expected, f"metrics page {when}: {page[0]} {samples}")


def page_marks_down(d, name, setting, when):
    """With the driver answering `setting`, the page still answers, shows the interface down and
    keeps its peers' last values."""
    control(d.work)
    status, page = d.call("GET", "/prometheus")
    before = metric_samples(page, name) if status == 200 and isinstance(page, str) else {}
    control(d.work, setting)
    status, page = d.call("GET", "/prometheus")
    check(status == 200 and isinstance(page, str), f"metrics page {when}: {status} {page!r}")
    if status != 200 or not isinstance(page, str):
        return
    after = metric_samples(page, name)
    check(after.get(("interface_up", None)) == 0, f"metrics page {when}: {name} is down: {after}")
    peers = lambda samples: {k: v for k, v in samples.items() if k[1] is not None}
    check(peers(after) == peers(before) and peers(after),
          f"metrics page {when}: {name} keeps its last values: {peers(after)} {peers(before)}")


def configuration_size_protocol(d):
    """The configuration may grow between asking for its size and reading it."""
    work = d.work
    routes = (("traffic", "/interface/wg-stats/traffic"), ("peer_status", "/interface/wg-stats/peer_status"))
    for path in [p for _, p in routes] + ["/prometheus"]:
        mark = len(log_lines(work, "wireguard.log"))
        control(work, "grow 1")
        status, body = d.call("GET", path)
        calls = get_calls(work, mark)
        check(status == 200 and len(calls) >= 2 and "(grown)" in calls[0] and " -> 1 " in calls[-1],
              f"{path}: the configuration grew once, the read is retried with the size asked for: {status} {calls}")
    for grown, ok in ((4, True), (5, False)):
        mark = len(log_lines(work, "wireguard.log"))
        control(work, f"grow {grown}")
        status, body = d.call("GET", "/interface/wg-stats/traffic")
        calls = get_calls(work, mark)
        if ok:
            check(status == 200 and len(calls) == 5, f"grown on 4 reads: the fifth succeeds: {status} {calls}")
        else:
            check(status == 500 and message(body).startswith(GET_FAILED) and len(calls) == 5,
                  f"grown on every read: 500 after 5 reads: {status} {body} {len(calls)} reads")
    # Growing without end, and a driver that fails the call.
    for setting, what in (("grow 1000", "keeps growing"), ("fail WireGuardGetConfiguration", "fails")):
        for name, path in routes:
            control(work, setting)
            status, body = d.call("GET", path)
            check(status == 500 and isinstance(body, dict) and body.get("status") == "error"
                  and message(body).startswith(GET_FAILED), f"{name} when the configuration {what}: {status} {body}")
        page_marks_down(d, "wg-stats", setting, f"when the configuration {what}")
    control(work)
    check(d.call("GET", "/heartbeat", auth=False)[0] == 200 and d.call("GET", "/interface/wg-stats/traffic")[0] == 200,
          "the daemon keeps serving, and reads the configuration again")


def invalid_driver_answers(d):
    """Answers that do not hold what their counts say are refused, never read past."""
    work = d.work
    peers = driver_state(work, "wg-stats")[1]
    size = 80 + sum(136 + 24 * len(p["allowed"]) for p in peers.values())
    last_allowed = len(list(peers.values())[-1]["allowed"])
    cases = (
        (f"corrupt bytes {0}", "no interface record"),
        (f"corrupt bytes {79}", "a truncated interface record"),
        (f"corrupt bytes {80 + 135}", "a truncated peer record"),
        (f"corrupt bytes {size - 1}", "a truncated allowed IP"),
        (f"corrupt peers {len(peers) + 1}", "one peer more than the bytes hold"),
        ("corrupt peers 4294967295", "the largest peer count"),
        (f"corrupt allowed {last_allowed + 1}", "one allowed IP more than the bytes hold"),
        ("corrupt allowed 4294967295", "the largest allowed-IP count"),
        ("corrupt family 0", "an allowed IP of family 0"),
        ("corrupt family 7", "an allowed IP of family 7"),
        ("corrupt endpoint 7", "an endpoint of family 7"),
    )
    for setting, what in cases:
        for name, path in (("traffic", "/interface/wg-stats/traffic"), ("peer_status", "/interface/wg-stats/peer_status")):
            control(work, setting)
            status, body = d.call("GET", path)
            check(status == 500 and isinstance(body, dict) and body.get("status") == "error"
                  and message(body).startswith(INVALID),
                  f"{name} with {what}: {status} {body}")
        page_marks_down(d, "wg-stats", setting, f"with {what}")
        control(work)
        check(d.call("GET", "/heartbeat", auth=False)[0] == 200, f"the daemon still answers after {what}")
    compare_reports(d, "wg-stats", "once the driver answers soundly again")


def adapter_of_another_program(d):
    """An adapter that already exists is opened, not created, and outlives the daemon's handle."""
    work = d.work
    with open(os.path.join(work, "standin.adapters"), "a") as f:
        f.write(f"50 {u16hex('wg-outside')}\n")
    status, _ = d.call("POST", "/interface", {"name": "wg-outside", "private_key": b64(key(7))})
    wg = log_lines(work, "wireguard.log")
    check(status == 200 and f"WireGuardOpenAdapter name={u16hex('wg-outside')} -> 50" in wg
          and not any(f"name={u16hex('wg-outside')} type" in l for l in wg), "an existing adapter is opened, not created")
    check(d.call("DELETE", "/interface/wg-outside")[0] == 200 and driver_calls(work)[-1] == "WireGuardCloseAdapter 50"
          and registry(work).get("wg-outside") == 50, "deleting it closes the handle and leaves the adapter to its owner")


def second_daemon_opens_the_adapter(d, build):
    """A second daemon (another port, the same working directory) opens by name the adapter the
    first created while the first still runs."""
    work = d.work
    check(d.call("POST", "/interface", {"name": "wg-shared", "private_key": b64(key(30))})[0] == 200, "create wg-shared")
    ident = registry(work).get("wg-shared")
    second = Daemon(build, work, d.env["WINEPREFIX"], tag="-2")
    second.write_config()
    mark = len(log_lines(work, "wireguard.log"))
    if not check(second.start(), "a second daemon answers heartbeat"):
        print(second.console())
        second.proc.kill()
        return
    status, body = second.call("POST", "/interface", {"name": "wg-shared", "private_key": b64(key(31))})
    wg = log_lines(work, "wireguard.log")[mark:]
    check(status == 200 and f"WireGuardOpenAdapter name={u16hex('wg-shared')} -> {ident}" in wg
          and not any(l.startswith("WireGuardCreateAdapter ") for l in wg),
          f"the second daemon opens the first one's adapter by name: {status} {body}")
    check(driver_state(work, "wg-shared")[0].get("private") == key(31).hex(), "its configuration reaches that adapter")
    code = second.shutdown()
    if code is None:
        second.proc.kill()
    check(code == 0, f"the second daemon exits with status 0 (got {code})")
    check(registry(work).get("wg-shared") == ident and f"WireGuardCloseAdapter {ident}" in log_lines(work, "wireguard.log")[mark:],
          "closing the opened handle leaves the adapter to the daemon that created it")
    check(d.call("DELETE", "/interface/wg-shared")[0] == 200 and "wg-shared" not in registry(work),
          "deleting it in the first daemon removes the adapter")


def state_addresses_dns_names(d):
    work = d.work
    # Up and down.
    check(d.call("PUT", "/interface/wg-test/status", {"status": "start"}) == (200, {"status": "ok", "data": {"status": "running"}}),
          "switch the interface on")
    check(d.call("PUT", "/interface/wg-test/status", {"status": "stop"}) == (200, {"status": "ok", "data": {"status": "stopped"}}),
          "switch it off")
    states = [l for l in log_lines(work, "wireguard.log") if l.startswith("WireGuardSetAdapterState ")]
    check(states[-2:] == ["WireGuardSetAdapterState 1 1 -> 1", "WireGuardSetAdapterState 1 0 -> 1"],
          "the adapter state follows the requests")

    # Addresses: Wine has no IP Helper v2 functions; the step must fail cleanly.
    status, body = d.call("PUT", "/interface/wg-test/ips", {"ipaddr": ["10.9.0.1/24"]})
    if status == 500 and "(os error 127)" in str(body):
        note("this Wine lacks the IP Helper functions of set_addresses (InitializeIpForwardEntry, "
             "CreateIpForwardEntry2, InitializeUnicastIpAddressEntry, CreateUnicastIpAddressEntry, "
             "InitializeIpInterfaceEntry, GetIpInterfaceEntry, SetIpInterfaceEntry): only its first step runs "
             "here; the whole sequence is covered by the unit tests' fakes")
        check("Failed to set default route - " in str(body), f"PUT ips names the step that failed: {body}")
    else:
        check(status == 200, f"PUT ips with the IP Helper functions present: {status} {body}")
    check(d.call("GET", "/heartbeat", auth=False)[0] == 200, "the daemon keeps running after it")

    # DNS: servers reach windns.dll; Wine's registry transactions are stubs, so the policy
    # write fails and is only logged.
    status, body = d.call("PUT", "/interface/wg-test/dns", {"dns": ["10.0.0.1", "fd00::1", "10.0.0.2"]})
    check(status == 200, f"set DNS servers: {status} {body}")
    dns = [l for l in log_lines(work, "windns.log") if l.startswith("WinDns_Set ")]
    want = (f"WinDns_Set luid={0x0006000000000001} v4=2[{u16hex('10.0.0.1')},{u16hex('10.0.0.2')}] "
            f"v6=1[{u16hex('fd00::1')}] -> 1")
    check(dns[-1:] == [want], "WinDns_Set gets the adapter LUID and the servers split by family, in order")
    time.sleep(0.5)
    console = d.console()
    if "Error: Failed to update dnscache policy config" in console:
        note("this Wine cannot write the DNS policy (its registry transactions are stubs): the failure is "
             "only logged; the policy's keys, values and rollback are covered by the unit tests' fakes")
        check("Caused by: " in console and "DNS resolution may be slowed down" in console,
              "the failed policy write is logged as an error chain and a warning")
    check(d.call("DELETE", "/interface/wg-test/dns")[0] == 200, "reset DNS")

    # Names the driver cannot take.
    for name, want in (("bad\u0000name", "nul value found at position 3"),
                       ("n" * 128, "Length too large. Size: 128, Max: 128"),
                       ("\U0001F600" * 64, "Length too large. Size: 128, Max: 128")):
        status, body = d.call("POST", "/interface", {"name": name, "private_key": b64(key(9))})
        check(status == 500 and want in str(body), f"name of {len(name.encode('utf-16-le')) // 2} units: {status} {body}")


def tunnel_healing(d):
    """An adapter that vanishes (device removal) is created again by name and given all it had."""
    work, name = d.work, "wg-heal"
    priv, port = key(40), 51840
    p1 = {"pubkey": b64(key(41)), "psk": b64(key(42)), "endpoint": "192.0.2.40:51841", "keepalive": 20,
          "allowed_ips": ["10.40.1.0/24", "fd00:40:1::/64"]}
    p2 = {"pubkey": b64(key(43)), "endpoint": "[2001:db8:40::2]:51842", "allowed_ips": ["10.40.2.2/32"]}
    addresses, dns = ["10.40.0.1/24", "fd00:40::1/64"], ["10.40.0.53", "fd00:40::53"]
    check(d.call("POST", "/interface", {"name": name, "private_key": b64(priv), "listen_port": port})[0] == 200,
          f"create {name}")
    for p in (p1, p2):
        check(d.call("POST", f"/interface/{name}/peer", p)[0] == 200, f"add a peer to {name}")
    ips_status, _ = d.call("PUT", f"/interface/{name}/ips", {"ipaddr": addresses})
    check(ips_status in (200, 500), f"PUT ips on {name}: {ips_status} (500 where Wine lacks IP Helper, as above)")
    check(d.call("PUT", f"/interface/{name}/status", {"status": "start"})[0] == 200, f"switch {name} on")
    check(d.call("PUT", f"/interface/{name}/dns", {"dns": dns})[0] == 200, f"set DNS servers on {name}")
    check(d.call("GET", f"/interface/{name}/health") ==
          (200, {"status": "ok", "data": {"state": "running", "restarts": 0, "last_fault": None, "last_fault_at": 0}}),
          "health before any fault: running, no restarts, no fault")
    old = registry(work).get(name)
    hexname = u16hex(name)

    # Right after a periodic check, so that the failed request is what notices the removal.
    mark = len(log_lines(work, "wireguard.log"))
    deadline = time.time() + 12
    while time.time() < deadline and f"WireGuardGetAdapterState {old} -> 1" not in log_lines(work, "wireguard.log")[mark:]:
        time.sleep(0.05)
    check(f"WireGuardGetAdapterState {old} -> 1" in log_lines(work, "wireguard.log")[mark:],
          "the periodic check reads the adapter's state")
    mark = len(log_lines(work, "wireguard.log"))
    control(work, f"remove {hexname}")
    status, body = d.call("GET", f"/interface/{name}/traffic")
    failed_at = time.time()
    check(status == 500 and message(body).startswith(GET_FAILED),
          f"traffic on the removed adapter answers 500 with the driver's failure: {status} {body}")
    health = None
    while time.time() < failed_at + 15:
        health = d.call("GET", f"/interface/{name}/health")[1].get("data")
        if health and health["state"] == "running" and health["restarts"] == 1:
            break
        time.sleep(0.05)
    healed_in = time.time() - failed_at
    check(health is not None and health["state"] == "running" and health["restarts"] == 1
          and health["last_fault"] == f"adapter {name} is gone"
          and failed_at - 5 <= health["last_fault_at"] <= time.time() + 1,
          f"health after the rebuild: running, one restart, the fault and its time: {health}")
    check(healed_in < 3, f"rebuilt at once after the failed request, not at the next periodic check "
                         f"({healed_in:.2f} s)")

    new = registry(work).get(name)
    check(new not in (None, old) and not os.path.exists(os.path.join(work, f"standin-adapter-{old}.txt")),
          f"the driver has a new adapter of that name ({old} -> {new}) and the old one is gone")
    # What the driver was asked, in order, for this adapter (old and new).
    ids = {old, new}

    def ours(line):
        m = re.match(r"(?:WireGuard\w+|stand-in: adapter) (\d+)\b", line)
        return int(m.group(1)) in ids if m else f"name={hexname}" in line

    calls = [l for l in driver_calls(work, mark) if ours(l)]
    sets = [(bytes.fromhex(m.group(3)), m.group(4) == "1") for l in calls if (m := SET_LINE.match(l))]
    batch = {change_record(2) + b"".join(batch_record(p) for p in order) for order in ((p1, p2), (p2, p1))}
    want = [f"stand-in: adapter {old} removed: remove {hexname}",
            f"WireGuardGetConfiguration {old} (adapter gone)",
            f"WireGuardGetAdapterState {old} -> 0 error=2 (adapter gone)",
            f"WireGuardOpenAdapter name={hexname} -> null",
            f"WireGuardCloseAdapter {old} (gone)",
            f"WireGuardOpenAdapter name={hexname} -> null",
            f"WireGuardCreateAdapter name={hexname} -> {new}",
            f"WireGuardSetConfiguration {new}", f"WireGuardSetConfiguration {new}",
            f"WireGuardGetAdapterLUID {new}",
            f"WireGuardSetAdapterState {new} 1 -> 1",
            f"WireGuardGetAdapterLUID {new}"]
    shown = [re.sub(r" given=\d+ -> 0 error=2", "", re.sub(r" type=\S+ guid=\S+", "", re.sub(r" size=.*", "", l)))
             for l in calls[:len(want)]]
    check(shown == want, "the failed read, the check (state read fails, the name finds nothing), the old handle "
                         "closed, the adapter created by name, configured, given its peers and addresses, set up, "
                         "DNS" + ("" if shown == want else ": " + json.dumps(shown, indent=1)))
    check(sets[:2] == [(interface_record(priv, port, 0), True), (sets[1][0], True)] and sets[1][0] in batch
          if len(sets) >= 2 else False,
          "the new adapter gets the key and the port, then both peers in one call (byte for byte)")

    def holds_everything(new, when):
        iface, held = driver_state(work, name)
        check(iface.get("private") == priv.hex() and iface.get("port") == str(port)
              and held == {p1["pubkey"]: as_held(p1), p2["pubkey"]: as_held(p2)},
              f"{when}: the driver holds the same key, port and peers (keys, psk, keepalive, endpoints, allowed IPs)")
        luid = 0x0006000000000000 + (new or 0)
        check(f"WinDns_Set luid={luid} v4=1[{u16hex(dns[0])}] v6=1[{u16hex(dns[1])}] -> 1"
              in log_lines(work, "windns.log"), f"{when}: the DNS servers are set again on the new adapter's LUID")
        check(f"WireGuardSetAdapterState {new} 1 -> 1" in log_lines(work, "wireguard.log"),
              f"{when}: the new adapter is set up")

    holds_everything(new, "after the rebuild")
    console = d.console()
    check(re.search(rf"Interface {name} rebuilt in \d+ ms with 2 peers after: adapter {name} is gone", console)
          is not None, "the rebuild is logged with its cause")
    readdressed = f"Interface {name}: addresses not all set again: Internal error: Failed to set default route - "
    if ips_status == 500:
        note("this Wine lacks the IP Helper functions: the addresses are asked for again on the new adapter "
             "(its LUID read above), where the first step fails as it did for PUT ips")
        check(readdressed in console, "the failed address step of the rebuild is logged")
    else:
        check(readdressed not in console, "the addresses are set again on the new adapter")

    check(d.call("GET", f"/interface/{name}/status") == (200, {"status": "ok", "data": {"status": "running"}}),
          "the rebuilt interface is running")
    status, page = d.call("GET", "/prometheus")
    samples = metric_samples(page, name) if status == 200 and isinstance(page, str) else {}
    check(samples.get(("interface_restarts_total", None)) == 1 and samples.get(("interface_up", None)) == 1,
          f"metrics page: interface_restarts_total 1, interface_up 1: {status} "
          f"{ {k: v for k, v in samples.items() if k[1] is None} }")
    compare_reports(d, name, "after the rebuild")

    # Idle: nothing is asked of the tunnel, so the periodic check finds it (then, broken again so
    # soon, after the first of the growing pauses).
    mark = len(log_lines(work, "wireguard.log"))
    control(work, f"remove {hexname}")
    removed_at = time.time()
    while time.time() < removed_at + 15:
        health = d.call("GET", f"/interface/{name}/health")[1].get("data")
        if health and health["state"] == "running" and health["restarts"] == 2:
            break
        time.sleep(0.2)
    healed_in = time.time() - removed_at
    calls = driver_calls(work, mark)
    check(health is not None and health["state"] == "running" and health["restarts"] == 2
          and health["last_fault"] == f"adapter {name} is gone"
          and healed_in < 4 + 1 + 3,  # a check every 4 s, then a pause of 1 s; margin for Wine
          f"an idle tunnel is rebuilt after the periodic check finds it gone ({healed_in:.1f} s): {health}")
    check(calls[:2] == [f"stand-in: adapter {new} removed: remove {hexname}",
                        f"WireGuardGetAdapterState {new} -> 0 error=2 (adapter gone)"],
          f"... the periodic check's state read is the first call to find it gone: {calls[:2]}")
    new = registry(work).get(name)
    holds_everything(new, "after the second rebuild")
    status, page = d.call("GET", "/prometheus")
    samples = metric_samples(page, name) if status == 200 and isinstance(page, str) else {}
    check(samples.get(("interface_restarts_total", None)) == 2 and samples.get(("interface_up", None)) == 1,
          f"metrics page: interface_restarts_total 2, interface_up 1")
    check(d.call("DELETE", f"/interface/{name}/peer/{quoted(p2['pubkey'])}")[0] == 200
          and set_configurations(work)[-1] == (change_record() + removal_record(p2), True)
          and set(driver_state(work, name)[1]) == {p1["pubkey"]}, "a change after the rebuilds reaches the new adapter")
    check(d.call("DELETE", f"/interface/{name}")[0] == 200 and name not in registry(work)
          and f"WireGuardCloseAdapter {new} (removed)" in driver_calls(work)[-2:],
          "deleting the rebuilt interface removes the new adapter")


def event_stream(d, stream):
    """An interface's changes, its peer's sessions as the driver reports their handshakes, and its
    adapter's removal and rebuild, told on the stream."""
    check(stream.status == 200 and stream.type == "text/event-stream", f"GET /events: {stream.status} {stream.type}")
    name, p = "wg-events", {"pubkey": b64(key(60)), "allowed_ips": ["10.60.0.2/32"]}
    since = len(stream.events)
    check(d.call("POST", "/interface", {"name": name, "private_key": b64(key(61))})[0] == 200
          and d.call("POST", f"/interface/{name}/peer", p)[0] == 200
          and d.call("PUT", f"/interface/{name}/status", {"status": "start"})[0] == 200,
          f"create {name}, add a peer, switch it on")
    stream.wait_for(lambda e: e[1] == "interface" and e[2] == {"interface": name, "change": "running"}, 5)
    ours = [(e[1], e[2]) for e in stream.events[since:] if e[2].get("interface") == name]
    check(ours[:3] == [("interface", {"interface": name, "change": "created"}),
                       ("peer", {"interface": name, "pubkey": p["pubkey"], "change": "added"}),
                       ("interface", {"interface": name, "change": "running"})],
          f"created, peer added, running, in that order: {ours}")

    def session(state, after):
        return lambda e: (stream.events.index(e) >= after and e[1] == "peer_state"
                          and e[2]["pubkey"] == p["pubkey"] and e[2]["state"] == state)

    # The driver reports a handshake: the next read of handshakes (every 4 s while a stream is open)
    # tells the peer's session active.
    shook = int(time.time())
    after = len(stream.events)
    control(d.work, stats_line(p, 0, 0, filetime(shook), "192.0.2.60:51860"))
    e = stream.wait_for(session("active", after), 4 + 3)
    told_in = time.time() - shook
    check(e is not None and e[2] == {"interface": name, "pubkey": p["pubkey"], "state": "active",
                                     "last_handshake": shook, "endpoint": "192.0.2.60:51860"},
          f"peer_state active with the handshake's time and the endpoint, {told_in:.1f} s after it: {e}")
    # A handshake older than 180 s carries no data: the session is told expired.
    after = len(stream.events)
    control(d.work, stats_line(p, 0, 0, filetime(shook - 200), "192.0.2.60:51860"))
    e = stream.wait_for(session("expired", after), 4 + 3)
    check(e is not None and e[2]["last_handshake"] == shook - 200, f"peer_state expired: {e}")
    check(d.call("GET", f"/interface/{name}/peer_status")[1]["data"][0]["state"] == "expired",
          "peer_status agrees: expired")

    # The adapter removed: the failed request brings the rebuild, told as lost, then restored.
    after = len(stream.events)
    control(d.work, f"remove {u16hex(name)}")
    d.call("GET", f"/interface/{name}/traffic")
    stream.wait_for(lambda e: stream.events.index(e) >= after and e[1] == "tunnel" and e[2]["change"] == "restored", 10)
    told = [e[2] for e in stream.events[after:] if e[1] == "tunnel"]
    check(told[:2] == [{"interface": name, "change": "lost", "reason": f"adapter {name} is gone", "restarts": 0},
                       {"interface": name, "change": "restored", "reason": None, "restarts": 1}],
          f"tunnel lost with the reason, then restored: {told}")
    check(d.call("DELETE", f"/interface/{name}")[0] == 200
          and stream.wait_for(lambda e: e[1] == "interface" and e[2] == {"interface": name, "change": "deleted"}, 5),
          f"delete {name}: told deleted")


def library_loading(d, standin):
    """With no interface left the library is unloaded, so these loads really look at the file.
    A library that lacks an entry point, or none at all: creation fails, later ones try again."""
    work = d.work
    shutil.copy(os.path.join(standin, "wireguard-incomplete.dll"), os.path.join(work, "wireguard.dll"))
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 500 and "Failed to load Wireguard DLL" in str(body), f"incomplete wireguard.dll: {status} {body}")
    os.remove(os.path.join(work, "wireguard.dll"))
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 500 and "Failed to load Wireguard DLL" in str(body), f"missing wireguard.dll: {status} {body}")
    check("wireguard.dll cannot be loaded" in d.console()
          and "copy the WireGuard NT driver's wireguard.dll (amd64) into the program's folder" in d.console(),
          "a missing wireguard.dll is logged with where it belongs")
    shutil.copy(os.path.join(standin, "wireguard.dll"), work)
    said = "wireguard: stand-in adapter created"
    before = d.console().count(said)
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 200, f"a later creation loads the library again: {status} {body}")
    deadline = time.time() + 3
    while d.console().count(said) == before and time.time() < deadline:
        time.sleep(0.1)
    check(d.console().count(said) > before, "the library loaded again is given the logger again: its lines reach the console")


if __name__ == "__main__":
    sys.exit(main())
