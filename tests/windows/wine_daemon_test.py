#!/usr/bin/env python3
"""The real halvane-vpnd.exe under wine64, driven through its REST API, against the stand-in
wireguard.dll and windns.dll, which record every call. Checks what they received byte for
byte and the daemon's console lines from both library callbacks.

Usage: wine_daemon_test.py <windows build dir>
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from winetest import WINE, WINESERVER, check, failures, free_port, note

TOKEN = "wine-test-token"
USERSPACE = r"C:\halvane\wireguard-go.exe"
SHUTDOWN_MAGIC = 0x48A1F00D

def u16hex(text):
    return text.encode("utf-16-le", "surrogatepass").hex()


def key(n):
    return bytes((n * 7 + i) % 256 for i in range(32))


def b64(raw):
    return base64.b64encode(raw).decode()


# --- the driver's configuration buffer, built from the published layout ---------------------

def interface_record(private_key, port, peers):
    flags = 8 | 2 | (4 if port is not None else 0)
    rec = struct.pack("<IH32s32sxxI4x", flags, port or 0, private_key, bytes(32), peers)
    assert len(rec) == 80
    return rec


def sockaddr(endpoint):
    if endpoint is None:
        return struct.pack("<H", 2) + struct.pack(">H", 0) + bytes(24)
    host, port = endpoint.rsplit(":", 1)
    if host.startswith("["):
        addr = socket.inet_pton(socket.AF_INET6, host[1:-1])
        return struct.pack("<H", 23) + struct.pack(">H", int(port)) + struct.pack("<I", 0) + addr + struct.pack("<I", 0)
    addr = socket.inet_pton(socket.AF_INET, host)
    return struct.pack("<H", 2) + struct.pack(">H", int(port)) + addr + bytes(20)


def allowed_record(prefix):
    addr, length = prefix.split("/")
    if ":" in addr:
        raw, family = socket.inet_pton(socket.AF_INET6, addr), 23
    else:
        raw, family = socket.inet_pton(socket.AF_INET, addr), 2
    return raw.ljust(16, b"\0") + struct.pack("<HB5x", family, int(length))


def peer_records(pubkey, psk, endpoint, keepalive, allowed):
    flags = 1 | 8 | (2 if psk else 0) | (4 if keepalive is not None else 0)
    rec = struct.pack("<II32s32sH2x", flags, 0, pubkey, psk or bytes(32), keepalive or 0)
    rec += sockaddr(endpoint) + bytes(24) + struct.pack("<I4x", len(allowed))
    assert len(rec) == 136
    return rec + b"".join(allowed_record(p) for p in allowed)


# --- the daemon ------------------------------------------------------------------------------

class Daemon:
    def __init__(self, build, work, prefix):
        self.work, self.port = work, free_port()
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for var in ("WG_USERSPACE_IMPLEMENTATION", "HALVANE_DNS_CACHE_POLICY"):
            self.env.pop(var, None)
        self.exe = os.path.join(build, "halvane-vpnd.exe")
        self.cfgtool = os.path.join(build, "halvane-cfgtool.exe")
        self.proc = None

    def wine(self, *args, **kw):
        return subprocess.run([WINE, *args], cwd=self.work, env=self.env, capture_output=True, timeout=120, **kw)

    def write_config(self):
        r = self.wine(self.cfgtool, "--config", "halvane-vpnd.toml", "--token", TOKEN, "--port", str(self.port))
        text = open(os.path.join(self.work, "halvane-vpnd.toml"), encoding="utf-8").read()
        check(r.returncode == 0 and 'listen = "127.0.0.1"' in text and f"port = {self.port}" in text
              and "$argon2id$v=19$m=4096,t=3,p=1$" in text and TOKEN not in text,
              "halvane-cfgtool.exe writes the configuration with the hashed token")

    def start(self):
        self.out = open(os.path.join(self.work, "stdout.txt"), "wb")
        self.err = open(os.path.join(self.work, "stderr.txt"), "wb")
        # Wine's helper processes inherit handles: files, not pipes.
        self.proc = subprocess.Popen([WINE, self.exe, "--config", "halvane-vpnd.toml", "--foreground",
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
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/v1{path}", method=method)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
        if auth:
            req.add_header("Authorization", "Bearer " + TOKEN)
        try:
            with urllib.request.urlopen(req, data=data, timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                return e.code, json.loads(raw)
            except ValueError:
                return e.code, raw.decode(errors="replace")

    def console(self):
        self.out.flush()
        self.err.flush()
        text = b""
        for name in ("stdout.txt", "stderr.txt"):
            with open(os.path.join(self.work, name), "rb") as f:
                text += f.read()
        return text.decode("utf-8", errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)


def log_lines(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="ascii", errors="replace") as f:
        return [line.rstrip("\n") for line in f]


def set_configurations(work):
    out = []
    for line in log_lines(work, "wireguard.log"):
        if line.startswith("WireGuardSetConfiguration "):
            fields = dict(f.split("=", 1) for f in line.split()[2:-2])
            out.append((bytes.fromhex(fields["data"]), line.endswith("-> 1")))
    return out


def control(work, *lines):
    with open(os.path.join(work, "standin.ctl"), "w") as f:
        f.write("".join(l + "\n" for l in lines))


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
        run(daemon, standin)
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


def run(d, standin):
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

    # Interface: open fails (no such adapter), then create with the fixed pool name and a GUID.
    priv = key(1)
    status, body = d.call("POST", "/interface", {"name": "wg-test", "private_key": b64(priv), "listen_port": 51820})
    check(status == 200, f"create interface: {status} {body}")
    wg = log_lines(work, "wireguard.log")
    check(wg[:1] == ["WireGuardSetLogger set"], "the logger is registered before the first adapter call")
    check(f"WireGuardOpenAdapter name={u16hex('wg-test')} -> null" in wg, "the adapter is looked up by name first")
    created = [l for l in wg if l.startswith("WireGuardCreateAdapter ")]
    check(len(created) == 1 and created[0].startswith(f"WireGuardCreateAdapter pool={u16hex('Halvane VPN')} "
                                                       f"name={u16hex('wg-test')} guid=")
          and "guid=" + "0" * 32 not in created[0], "the adapter is created with 'Halvane VPN', the name and a random GUID")
    configs = set_configurations(work)
    check(configs and configs[-1][0] == interface_record(priv, 51820, 0),
          "configure hands the driver the key, the port and no peers (80 bytes, byte for byte)")

    # Peers: the driver always gets the whole set.
    pa, psk = key(2), key(3)
    peer_a = {"pubkey": b64(pa), "psk": b64(psk), "endpoint": "192.0.2.1:51821", "keepalive": 25,
              "allowed_ips": ["10.9.0.2/32", "fd00:9::2/128"]}
    pb = key(4)
    peer_b = {"pubkey": b64(pb), "endpoint": "[2001:db8::1]:51822", "allowed_ips": ["10.9.1.0/24", "10.9.2.1/16", "fd00:a::/64"]}
    rec_a = peer_records(pa, psk, "192.0.2.1:51821", 25, peer_a["allowed_ips"])
    rec_b = peer_records(pb, None, "[2001:db8::1]:51822", None, peer_b["allowed_ips"])
    check(d.call("POST", "/interface/wg-test/peer", peer_a)[0] == 200, "add peer A (IPv4 endpoint, psk, keepalive)")
    check(set_configurations(work)[-1][0] == interface_record(priv, 51820, 1) + rec_a,
          "one peer: interface record and peer A's records, byte for byte")
    check(d.call("POST", "/interface/wg-test/peer", peer_b)[0] == 200, "add peer B (IPv6 endpoint, no psk, no keepalive)")
    last = set_configurations(work)[-1][0]
    head = interface_record(priv, 51820, 2)
    check(last in (head + rec_a + rec_b, head + rec_b + rec_a), "two peers: the whole set, byte for byte")
    check(len(last) == 80 + 136 * 2 + 24 * 5, "the buffer is sized exactly")

    # A peer the driver refuses is forgotten again, so it never reaches the driver later.
    pc = key(5)
    control(work, "fail WireGuardSetConfiguration")
    status, body = d.call("POST", "/interface/wg-test/peer", {"pubkey": b64(pc), "allowed_ips": ["10.9.3.0/24"]})
    control(work)
    check(status == 500 and "WireGuardSetConfiguration failed" in str(body), f"a refused peer answers 500: {status} {body}")
    status, _ = d.call("DELETE", f"/interface/wg-test/peer/{urllib.parse.quote(b64(pb), safe='')}")
    check(status == 200, "remove peer B")
    check(set_configurations(work)[-1][0] == interface_record(priv, 51820, 1) + rec_a,
          "after the refused peer and a removal the driver holds peer A only")
    status, _ = d.call("POST", "/interface/wg-test/peer", {"pubkey": b64(pc), "allowed_ips": ["10.9.3.0/24"]})
    check(status == 200, "the refused peer can be added again once the driver accepts it")

    # Up and down.
    check(d.call("PUT", "/interface/wg-test/status", {"status": "start"}) == (200, {"status": "ok", "data": {"status": "running"}}),
          "switch the interface on")
    check(d.call("PUT", "/interface/wg-test/status", {"status": "stop"}) == (200, {"status": "ok", "data": {"status": "stopped"}}),
          "switch it off")
    wg = log_lines(work, "wireguard.log")
    states = [l for l in wg if l.startswith("WireGuardSetAdapterState ")]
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
                       ("n" * 256, "Length too large. Size: 256, Max: 256"),
                       ("\U0001F600" * 128, "Length too large. Size: 256, Max: 256")):
        status, body = d.call("POST", "/interface", {"name": name, "private_key": b64(key(9))})
        check(status == 500 and want in str(body), f"name of {len(name.encode('utf-16-le')) // 2} units: {status} {body}")

    # An adapter that already exists is opened, not created.
    control(work, "exists " + u16hex("wg-three"))
    status, _ = d.call("POST", "/interface", {"name": "wg-three", "private_key": b64(key(7))})
    control(work)
    wg = log_lines(work, "wireguard.log")
    check(status == 200 and any(l.startswith(f"WireGuardOpenAdapter name={u16hex('wg-three')} -> ") and not l.endswith("null")
                                for l in wg)
          and not any(f"name={u16hex('wg-three')} guid" in l for l in wg), "an existing adapter is opened, not created")

    # Deleting switches the adapter off and closes it.
    check(d.call("DELETE", "/interface/wg-test")[0] == 200, "delete the interface")
    wg = log_lines(work, "wireguard.log")
    check(wg[-2:] == ["WireGuardSetAdapterState 1 0 -> 1", "WireGuardCloseAdapter 1"], "delete: down, then close")

    check(d.call("DELETE", "/interface/wg-three")[0] == 200, "delete the opened interface")

    # With no interface left the library is unloaded, so these loads really look at the file.
    # A library that lacks an entry point, or none at all: creation fails, later ones try again.
    shutil.copy(os.path.join(standin, "wireguard-incomplete.dll"), os.path.join(work, "wireguard.dll"))
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 500 and "Failed to load Wireguard DLL" in str(body), f"incomplete wireguard.dll: {status} {body}")
    os.remove(os.path.join(work, "wireguard.dll"))
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 500 and "Failed to load Wireguard DLL" in str(body), f"missing wireguard.dll: {status} {body}")
    shutil.copy(os.path.join(standin, "wireguard.dll"), work)
    status, body = d.call("POST", "/interface", {"name": "wg-two", "private_key": b64(key(6))})
    check(status == 200, f"a later creation loads the library again: {status} {body}")

    # Both callbacks reached the daemon's log (the console shows warnings and errors).
    console = d.console()
    for line in ("wireguard: stand-in adapter created caf\u00e9 \U0001F600",
                 "wireguard: stand-in error \ufffd unpaired",
                 "wireguard: stand-in odd level (with invalid log level 7)",
                 "windns stand-in ready caf\u00e9",
                 "Log message from FFI boundary is NULL",
                 "windns stand-in without context"):
        check(line in console, f"console line: {line}")

    # Shutdown ends both processes; windns is deinitialised.
    status, _ = d.call("POST", "/shutdown", {"magic": SHUTDOWN_MAGIC})
    check(status == 200, "shutdown request")
    try:
        code = d.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, f"the daemon exits with status 0 (got {code})")
    check(any(l.startswith("WinDns_Deinitialize") for l in log_lines(work, "windns.log")), "windns.dll is deinitialised at exit")
    wg = log_lines(work, "wireguard.log")
    check(sum(l.startswith("WireGuardCloseAdapter") for l in wg) == 3 and wg[-1].startswith("WireGuardCloseAdapter"),
          "every adapter is closed, the last one at exit")


if __name__ == "__main__":
    import urllib.parse
    sys.exit(main())
