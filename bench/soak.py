#!/usr/bin/env python3
"""Load generator and fault injector of the soak run (bench/soak.sh starts it inside the
daemon's network namespace, so 127.0.0.1 and `ip` are the namespace's).

Bounded mixed load on the API from a fixed set of threads, faults on a schedule, figures at the
end, then a graceful shutdown and a look for anything the daemon left behind. Exit status 1 on a
correctness failure: the daemon died early, a request went unanswered past its deadline, an
interface the API lists is neither in the kernel nor answered with a 500, or something was left
after the shutdown. Memory, descriptors and latencies are figures ("goal met/missed"), never
failures.
"""
import argparse
import base64
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from collections import defaultdict

SHUTDOWN_CODE = 0x48A1F00D
SOCKET_DIR = "/var/run/wireguard"
MAX_IFACES = 8
MAX_PEERS = 50
API_WORKERS = 6
HEADER_TIMEOUT = 5.0  # the server's, for a request header to arrive whole

# Deadlines per kind of request: generous, for a loaded 2-core machine. Creation waits up to
# 5 s for the implementation's socket and deletion up to 4 s for its exit; a protected request
# may queue behind other Argon2 checks.
DEADLINE = {"heartbeat": 15.0, "default": 30.0, "slow": 30.0}


def now():
    return time.monotonic()


def new_key():
    return base64.b64encode(os.urandom(32)).decode()


def quote(text):
    return urllib.parse.quote(text, safe="")


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, text):
        with self.lock:
            if len(self.items) < 200:
                self.items.append(text)
            print("FAIL: " + text, flush=True)

    def __bool__(self):
        with self.lock:
            return bool(self.items)


class Stats:
    """Outcomes by route family, latency samples, and 5xx messages to help read a run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.outcomes = defaultdict(lambda: defaultdict(int))
        self.latency = defaultdict(list)  # kind -> [(start, seconds)]
        self.errors = defaultdict(lambda: defaultdict(int))  # family -> message -> count

    def record(self, family, outcome, start=None, seconds=None, latency_kind=None, message=None):
        with self.lock:
            self.outcomes[family][str(outcome)] += 1
            if latency_kind and seconds is not None:
                self.latency[latency_kind].append((start, seconds))
            if message:
                self.errors[family][message[:160]] += 1


class Answer:
    def __init__(self, outcome, status=None, body=b"", seconds=0.0):
        self.outcome = outcome  # status code, "timeout", "no answer" or "connection error"
        self.status = status
        self.body = body
        self.seconds = seconds

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def message(self):
        doc = self.json()
        if isinstance(doc, dict):
            if "message" in doc:
                return str(doc["message"])
            if "error" in doc:
                return json.dumps(doc["error"])
        return self.body[:160].decode(errors="replace")


def read_answer(sock, deadline):
    """Reads one HTTP/1.1 answer (Content-Length or close-delimited). Returns (status, body) or
    raises socket.timeout / ConnectionError; (None, b"") when the server closed first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        left = deadline - now()
        if left <= 0:
            raise socket.timeout()
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while length is None or len(body) < length:
        left = deadline - now()
        if left <= 0:
            raise socket.timeout()
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            if length is None:
                break
            raise ConnectionError("answer cut short")
        body += chunk
    return status, body[:length] if length is not None else body


class Api:
    def __init__(self, port, token):
        self.port = port
        self.token = token

    def request(self, method, path, body=None, key=True, token=None, deadline=None):
        headers = [f"{method} /api/v1{path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close",
                   "Accept: application/json"]
        if key:
            headers.append(f"Authorization: Bearer {token or self.token}")
        data = b""
        if body is not None:
            data = json.dumps(body).encode()
            headers.append("Content-Type: application/json")
        if body is not None or method in ("POST", "PUT"):
            headers.append(f"Content-Length: {len(data)}")
        raw = ("\r\n".join(headers) + "\r\n\r\n").encode() + data
        limit = deadline or DEADLINE["default"]
        start = now()
        end = start + limit
        sock = None
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=limit)
            sock.settimeout(max(0.01, end - now()))
            sock.sendall(raw)
            status, payload = read_answer(sock, end)
            if status is None:
                return Answer("no answer", seconds=now() - start)
            return Answer(status, status, payload, now() - start)
        except socket.timeout:
            return Answer("timeout", seconds=now() - start)
        except OSError:
            return Answer("connection error", seconds=now() - start)
        finally:
            if sock:
                sock.close()


class World:
    """What the load believes exists: interfaces with their peers and routes."""

    def __init__(self, prefix):
        self.lock = threading.Lock()
        self.prefix = prefix
        self.serial = 0
        self.ifaces = {}  # name -> {"peers": set, "routes": set, "net": int}
        self.nets_free = list(range(MAX_IFACES * 2))

    def next_name(self):
        with self.lock:
            if len(self.ifaces) >= MAX_IFACES or not self.nets_free:
                return None, None
            self.serial += 1
            name = f"{self.prefix}{self.serial}"
            net = self.nets_free.pop(0)
            self.ifaces[name] = {"peers": set(), "routes": set(), "net": net, "ready": False}
            return name, net

    def created(self, name, ok):
        with self.lock:
            if ok:
                self.ifaces[name]["ready"] = True
            else:
                self.nets_free.append(self.ifaces.pop(name)["net"])

    def pick(self):
        with self.lock:
            names = [n for n, v in self.ifaces.items() if v["ready"]]
            return random.choice(names) if names else None

    def take_for_delete(self, keep=2):
        with self.lock:
            names = [n for n, v in self.ifaces.items() if v["ready"]]
            if len(names) <= keep:
                return None
            name = random.choice(names)
            self.ifaces[name]["ready"] = False
            return name

    def deleted(self, name, gone):
        with self.lock:
            if gone:
                self.nets_free.append(self.ifaces.pop(name)["net"])
            else:
                self.ifaces[name]["ready"] = True

    def names(self):
        with self.lock:
            return list(self.ifaces)


class Soak:
    def __init__(self, args):
        self.args = args
        self.api = Api(args.port, args.token)
        self.world = World(args.prefix)
        self.stats = Stats()
        self.failures = Failures()
        self.stop = threading.Event()
        self.fault_windows = []  # (start, end, kind, interface)
        self.fault_lock = threading.Lock()
        self.heals = defaultdict(list)  # fault kind -> seconds from the fault to running again
        self.samples = {}
        self.start_time = now()

    # --- helpers -------------------------------------------------------------------------------

    def call(self, family, method, path, body=None, latency_kind=None, **kw):
        deadline = DEADLINE["heartbeat"] if family == "heartbeat" else DEADLINE["default"]
        a = self.api.request(method, path, body, deadline=deadline, **kw)
        message = a.message() if isinstance(a.outcome, int) and a.outcome >= 500 else None
        self.stats.record(family, a.outcome, now() - a.seconds, a.seconds,
                          latency_kind if a.status == 200 else None, message)
        if not isinstance(a.outcome, int):
            self.failures.add(f"{method} {path}: {a.outcome} after {a.seconds:.1f} s (deadline {deadline:.0f} s)")
        return a

    def daemon_alive(self):
        try:
            with open(f"/proc/{self.args.daemon_pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            return state not in ("Z", "X")
        except OSError:
            return False

    def descendants(self, pid):
        out = [pid]
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    for child in f.read().split():
                        out += self.descendants(int(child))
        except OSError:
            pass
        return out

    def wg_children(self):
        """name -> pid of the implementation processes the daemon started."""
        found = {}
        for pid in self.descendants(self.args.daemon_pid)[1:]:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            if len(argv) >= 2 and argv[1]:
                found[argv[1].decode(errors="replace")] = pid
        return found

    def in_fault_window(self, t):
        with self.fault_lock:
            return any(s <= t <= e for s, e, _, _ in self.fault_windows)

    def think(self):
        self.stop.wait(random.uniform(0.02, 0.08))

    # --- the API workers ------------------------------------------------------------------------

    def create_iface(self):
        name, net = self.world.next_name()
        if not name:
            return
        a = self.call("interface create", "POST", "/interface", {"name": name, "private_key": new_key()})
        self.world.created(name, a.status == 200)
        if a.status == 200:
            self.call("addresses", "PUT", f"/interface/{name}/ips",
                      {"ipaddr": [f"10.{100 + net}.0.1/16", f"fd5a:{net:x}::1/64"]})
            self.call("status", "PUT", f"/interface/{name}/status", {"status": "start"})

    def delete_iface(self):
        name = self.world.take_for_delete()
        if not name:
            return
        a = self.call("interface delete", "DELETE", f"/interface/{name}")
        # 404 as well: the interface is not there (any more) as far as the daemon is concerned.
        self.world.deleted(name, a.status in (200, 404))

    def add_peer(self):
        name = self.world.pick()
        if not name:
            return
        key = new_key()
        with self.world.lock:
            rec = self.world.ifaces.get(name)
            if not rec or len(rec["peers"]) >= MAX_PEERS:
                return
            rec["peers"].add(key)
        body = {"pubkey": key, "allowed_ips": [], "autoalloc": True, "keepalive": 25}
        if random.random() < 0.3:
            body["endpoint"] = f"192.0.2.{random.randint(1, 254)}:51820"
        a = self.call("peer add", "POST", f"/interface/{name}/peer", body, latency_kind="peer add")
        if a.status != 200:
            with self.world.lock:
                if name in self.world.ifaces:
                    self.world.ifaces[name]["peers"].discard(key)

    def remove_peer(self):
        name = self.world.pick()
        if not name:
            return
        with self.world.lock:
            rec = self.world.ifaces.get(name)
            if not rec or not rec["peers"]:
                return
            key = random.choice(sorted(rec["peers"]))
            rec["peers"].discard(key)
        self.call("peer remove", "DELETE", f"/interface/{name}/peer/{quote(key)}")

    def route(self):
        name = self.world.pick()
        if not name:
            return
        with self.world.lock:
            rec = self.world.ifaces.get(name)
            if not rec:
                return
            net = rec["net"]
            cidr = f"172.{16 + net}.{random.randint(0, 7)}.0/24"
            adding = cidr not in rec["routes"]
            (rec["routes"].add if adding else rec["routes"].discard)(cidr)
        if adding:
            self.call("routes", "POST", f"/interface/{name}/routes", {"cidr": cidr})
        else:
            self.call("routes", "DELETE", f"/interface/{name}/routes/{quote(cidr)}")

    def switch(self):
        name = self.world.pick()
        if name:
            self.call("status", "PUT", f"/interface/{name}/status", {"status": random.choice(["start", "stop"])})

    def addresses(self):
        name = self.world.pick()
        if not name:
            return
        with self.world.lock:
            net = self.world.ifaces.get(name, {}).get("net", 0)
        self.call("addresses", "PUT", f"/interface/{name}/ips",
                  {"ipaddr": [f"10.{100 + net}.{random.randint(0, 3)}.1/16", f"fd5a:{net:x}::{random.randint(1, 9)}/64"]})

    def dns(self):
        # No resolver runs here: the daemon answers 200 and logs why the setting failed.
        name = self.world.pick()
        if not name:
            return
        if random.random() < 0.7:
            self.call("dns", "PUT", f"/interface/{name}/dns", {"dns": ["10.100.0.53", "fd5a::53"]})
        else:
            self.call("dns", "DELETE", f"/interface/{name}/dns")

    def read(self):
        name = self.world.pick()
        choice = random.random()
        if choice < 0.35:
            a = self.call("metrics", "GET", "/prometheus")
            if a.status is not None and a.status != 200:
                self.failures.add(f"metrics scrape answered {a.status}: {a.message()}")
        elif name and choice < 0.55:
            self.call("traffic", "GET", f"/interface/{name}/traffic")
        elif name and choice < 0.75:
            self.call("peer status", "GET", f"/interface/{name}/peer_status")
        elif name and choice < 0.85:
            self.call("interface read", "GET", f"/interface/{name}")
        else:
            self.call("interface read", "GET", "/interface")

    def wrong_key(self):
        path = random.choice(["/interface", "/prometheus", "/route/bypass"])
        self.call("wrong key", "GET", path, token="wrong-" + new_key()[:12])

    def heartbeat(self):
        self.call("heartbeat", "GET", "/heartbeat", key=False, latency_kind="heartbeat")

    def api_worker(self):
        actions = [(self.heartbeat, 20), (self.read, 20), (self.add_peer, 14), (self.remove_peer, 8),
                   (self.create_iface, 2), (self.delete_iface, 0.5), (self.switch, 5), (self.addresses, 4),
                   (self.route, 5), (self.dns, 4), (self.wrong_key, 6)]
        funcs = [f for f, _ in actions]
        weights = [w for _, w in actions]
        while not self.stop.is_set():
            random.choices(funcs, weights)[0]()
            self.think()

    # --- misbehaving clients --------------------------------------------------------------------

    def slow_client(self):
        """Sends a request header one byte at a time. The connection must end with an answer, or
        with the server closing it once the header timeout has passed."""
        while not self.stop.is_set():
            gap = random.choice([0.02, 0.05, 0.15])  # the last one cannot finish within the timeout
            raw = (f"GET /api/v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:{self.args.port}\r\n"
                   "User-Agent: halvane-soak-slow\r\nConnection: close\r\n\r\n").encode()
            start = now()
            end = start + DEADLINE["slow"]
            outcome = None
            try:
                sock = socket.create_connection(("127.0.0.1", self.args.port), timeout=10)
            except OSError:
                self.stats.record("slow header", "connection error")
                self.failures.add("slow client: could not connect")
                self.stop.wait(1)
                continue
            try:
                for i in range(len(raw)):
                    sock.sendall(raw[i:i + 1])
                    if self.stop.wait(gap):
                        break
                status, _ = read_answer(sock, end)
                outcome = status if status is not None else "closed by server"
            except socket.timeout:
                outcome = "timeout"
            except OSError:
                # Reset or broken pipe while still sending: the server gave up on the header.
                outcome = "closed by server"
            finally:
                sock.close()
            took = now() - start
            if outcome == "closed by server" and took < HEADER_TIMEOUT - 0.5 and not self.stop.is_set():
                outcome = "closed early"
            self.stats.record("slow header", outcome)
            if outcome == "timeout":
                self.failures.add(f"slow client: connection neither answered nor closed after {took:.1f} s")
            self.stop.wait(random.uniform(0.2, 1.0))

    def quitter(self):
        """Sends a header and half of its body, then closes."""
        while not self.stop.is_set():
            name = self.world.pick() or "none"
            body = json.dumps({"pubkey": new_key(), "allowed_ips": [], "autoalloc": True}).encode()
            key = self.args.token if random.random() < 0.5 else "wrong"
            raw = (f"POST /api/v1/interface/{name}/peer HTTP/1.1\r\nHost: 127.0.0.1:{self.args.port}\r\n"
                   f"Authorization: Bearer {key}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:len(body) // 2]
            try:
                with socket.create_connection(("127.0.0.1", self.args.port), timeout=10) as sock:
                    sock.sendall(raw)
                    self.stop.wait(random.uniform(0.0, 0.3))
                self.stats.record("half body", "closed by client")
            except OSError:
                self.stats.record("half body", "connection error")
                self.failures.add("half-body client: could not connect or send")
            self.stop.wait(random.uniform(0.1, 0.5))

    # --- faults ---------------------------------------------------------------------------------

    def inject(self, kind, among=None):
        wg = self.wg_children()
        candidates = [n for n in (self.world.names() if among is None else among) if n in wg]
        if not candidates:
            return None
        name = random.choice(candidates)
        if kind == "kill wireguard-go":
            os.kill(wg[name], signal.SIGKILL)
        elif kind == "link down":
            subprocess.run(["ip", "link", "set", name, "down"], capture_output=True)
        elif kind == "socket removed":
            try:
                os.unlink(f"{SOCKET_DIR}/{name}.sock")
            except OSError:
                return None
        return name

    def health(self, name):
        a = self.api.request("GET", f"/interface/{name}/health", deadline=5.0)
        if a.status == 404:
            return "gone"
        if a.status != 200:
            return None
        body = a.json()
        return body.get("data") if isinstance(body, dict) else None

    @staticmethod
    def link(name):
        """(ifindex, administratively up) of a link of this namespace, or None."""
        try:
            with open(f"/sys/class/net/{name}/ifindex") as f:
                index = int(f.read())
            with open(f"/sys/class/net/{name}/flags") as f:
                up = bool(int(f.read(), 16) & 1)
            return index, up
        except (OSError, ValueError):
            return None

    def watch_heal(self, kind, name, t, before, link_before):
        """Times the fault's heal: a new link for the interface (up if it was running), seen in
        the kernel without the API's key check in the way; then the health route must count it."""
        limit = 10.0
        running = before["state"] == "running"
        while not self.stop.is_set():
            now_link = self.link(name)
            if now_link and now_link[0] != link_before[0] and (now_link[1] or not running):
                took = now() - t
                h = self.health(name)
                if h == "gone":
                    return
                if not h or h["restarts"] <= before["restarts"]:
                    self.failures.add(f"{kind} on {name}: a new link, but its health says {h}")
                    return
                with self.fault_lock:
                    self.heals[kind].append(took)
                if took > limit:
                    self.failures.add(f"{kind} on {name}: healed only after {took:.1f} s")
                return
            if now() - t > limit:
                h = self.health(name)
                if h == "gone":
                    return  # deleted by the load before it healed
                if kind == "link down" and h and h["state"] == "stopped" and h["restarts"] == before["restarts"]:
                    return  # the load stopped it meanwhile: a link set down then is no fault
                self.failures.add(f"{kind} on {name}: not healed within {limit:.0f} s: {h}")
                return
            self.stop.wait(0.005)

    def fault_loop(self):
        kinds = ["kill wireguard-go", "link down", "socket removed"]
        period = self.args.fault_period
        window = min(8.0, period / 2)
        i = 0
        # Faults stop a while before the end, so the last window's requests are over before the
        # final checks.
        last = self.start_time + self.args.seconds - window - 2
        if self.stop.wait(self.args.warmup):
            return
        while not self.stop.is_set() and now() + window < last:
            kind = kinds[i % len(kinds)]
            before = {n: (self.health(n), self.link(n)) for n in self.world.names()}
            running = [n for n, (h, _) in before.items() if isinstance(h, dict) and h["state"] == "running"]
            t = now()
            # A link set down by hand is a fault only while the interface runs.
            name = self.inject(kind, running if kind == "link down" else None)
            if name:
                i += 1
                h, link = before.get(name, (None, None))
                if isinstance(h, dict) and link:
                    threading.Thread(target=self.watch_heal, args=(kind, name, t, h, link), daemon=True).start()
                with self.fault_lock:
                    self.fault_windows.append((t, t + window, kind, name))
                print(f"[{t - self.start_time:6.1f} s] fault: {kind} on {name}", flush=True)
            self.stop.wait(period)

    # --- resources ------------------------------------------------------------------------------

    def sample(self, label):
        pid = self.args.daemon_pid
        rss = None
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return
        n_if = len(self.world.names())
        with self.world.lock:
            n_peers = sum(len(v["peers"]) for v in self.world.ifaces.values())
        self.samples[label] = (rss, fds, n_if, n_peers)
        print(f"[{now() - self.start_time:6.1f} s] {label}: VmRSS {rss} kB, {fds} descriptors, "
              f"{n_if} interfaces, {n_peers} peers", flush=True)

    # --- the run --------------------------------------------------------------------------------

    def run(self):
        threads = [threading.Thread(target=self.api_worker, daemon=True) for _ in range(API_WORKERS)]
        threads += [threading.Thread(target=self.slow_client, daemon=True),
                    threading.Thread(target=self.quitter, daemon=True),
                    threading.Thread(target=self.fault_loop, daemon=True)]
        for t in threads:
            t.start()
        marks = [(self.args.warmup, "start"), (self.args.seconds / 2, "middle")]
        end = self.start_time + self.args.seconds
        died = False
        while now() < end:
            if not self.daemon_alive():
                self.failures.add(f"the daemon (pid {self.args.daemon_pid}) exited during the run, "
                                  f"{now() - self.start_time:.0f} s in")
                died = True
                break
            while marks and now() - self.start_time >= marks[0][0]:
                self.sample(marks.pop(0)[1])
            time.sleep(0.5)
        self.stop.set()
        for t in threads:
            t.join(timeout=DEADLINE["default"] + 5)
        if any(t.is_alive() for t in threads):
            self.failures.add("a client thread did not finish within its deadline after the run")
        if died:
            return
        self.sample("end")
        self.check_kernel_matches_api()

    def check_kernel_matches_api(self):
        print("== interfaces the API lists, against the kernel", flush=True)
        a = self.api.request("GET", "/interface")
        doc = a.json()
        if a.status != 200 or not isinstance(doc, dict):
            self.failures.add(f"GET /interface at the end: {a.outcome} {a.message()}")
            return
        listed = [i["name"] for i in doc["data"]]
        for name in listed:
            present = subprocess.run(["ip", "link", "show", "dev", name], capture_output=True).returncode == 0
            if present:
                print(f"  {name}: in the kernel")
                continue
            # The description route answers from memory; the peer status route reads the tunnel
            # and must say why it cannot.
            g = self.api.request("GET", f"/interface/{quote(name)}/peer_status")
            if g.status == 500:
                print(f"  {name}: not in the kernel; peer_status answers 500: {g.message()}")
            else:
                self.failures.add(f"{name} is listed by the API but not in the kernel, and GET /interface/{name}"
                                  f"/peer_status answers {g.outcome}: {g.body[:200].decode(errors='replace')}")
        print(f"  {len(listed)} listed", flush=True)

    def shutdown_and_look(self):
        """Graceful stop through the API, then anything left in the namespace or the process table."""
        print("== shutdown", flush=True)
        before = self.descendants(self.args.daemon_pid)[1:]
        a = self.api.request("POST", "/shutdown", {"magic": SHUTDOWN_CODE})
        print(f"  POST /shutdown: {a.outcome} {a.message() if a.status else ''}".rstrip())
        t0 = now()
        while self.daemon_alive() and now() - t0 < 60:
            time.sleep(0.1)
        if self.daemon_alive():
            self.failures.add("the daemon did not stop within 60 s of the shutdown request")
            return
        print(f"  stopped after {now() - t0:.1f} s")
        time.sleep(0.5)
        left = [p for p in before if os.path.exists(f"/proc/{p}") and not self._zombie(p)]
        # Also any implementation serving a name of this run, whoever its parent.
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if (len(argv) >= 2 and argv[1].decode(errors="replace").startswith(self.args.prefix)
                    and int(d) not in left and not self._zombie(int(d)) and b"wireguard" in argv[0]):
                left.append(int(d))
        links = [l for l in self._links() if l.startswith(self.args.prefix)]
        sockets = [s for s in os.listdir(SOCKET_DIR) if s.startswith(self.args.prefix)] \
            if os.path.isdir(SOCKET_DIR) else []
        routes = self._routes()
        extra_routes = [r for r in routes if r not in self.args.baseline_routes]
        print(f"  processes left: {left or 'none'}")
        print(f"  interfaces left: {links or 'none'}")
        print(f"  sockets left: {sockets or 'none'}")
        print(f"  routes left: {extra_routes or 'none'}")
        for what, items in (("processes", left), ("interfaces", links), ("UAPI sockets", sockets),
                            ("routes", extra_routes)):
            if items:
                self.failures.add(f"{what} left after shutdown: {items}")

    @staticmethod
    def _zombie(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return False

    @staticmethod
    def _links():
        out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
        return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines() if ":" in line]

    @staticmethod
    def _routes():
        out = []
        for fam in ("-4", "-6"):
            for table in ("main", "local"):
                r = subprocess.run(["ip", fam, "route", "show", "table", table], capture_output=True, text=True)
                out += [f"{fam} {table} {line.strip()}" for line in r.stdout.splitlines() if line.strip()]
        return out

    # --- figures --------------------------------------------------------------------------------

    def report(self):
        print("\n== requests by route family and outcome")
        with self.stats.lock:
            for family in sorted(self.stats.outcomes):
                counts = self.stats.outcomes[family]
                total = sum(counts.values())
                text = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
                print(f"  {family:18} {total:7}  {text}")
            if self.stats.errors:
                print("  500 answers by message:")
                for family in sorted(self.stats.errors):
                    for msg, n in sorted(self.stats.errors[family].items(), key=lambda kv: -kv[1])[:6]:
                        print(f"    {family}: {n} x {msg}")
        with self.fault_lock:
            windows = list(self.fault_windows)
        kinds = defaultdict(int)
        for _, _, k, _ in windows:
            kinds[k] += 1
        print(f"\n== faults: {len(windows)} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items())) or 'none'}), "
              f"window {windows[0][1] - windows[0][0]:.0f} s each" if windows else "\n== faults: none injected")
        print("\n== time to heal, from the fault to the interface running again (ms)")
        with self.fault_lock:
            heals = {k: sorted(v) for k, v in self.heals.items()}
        for kind in sorted(heals) or ["(none healed)"]:
            vals = [x * 1000 for x in heals.get(kind, [])]
            if not vals:
                print(f"  {kind}")
                continue
            p50 = vals[len(vals) // 2]
            p99 = vals[min(len(vals) - 1, int(len(vals) * 0.99))]
            verdict = "goal met" if p99 <= 1000 else "goal missed"
            print(f"  {kind:18} n={len(vals):4}  p50 {p50:8.1f}  p99 {p99:8.1f}  max {vals[-1]:8.1f}  "
                  f"(goal p99 <= 1000 ms: {verdict})")
        print("\n== latency, answered 200 (ms)")
        goals = {"heartbeat": 50.0, "peer add": 500.0}
        for kind in ("heartbeat", "peer add"):
            with self.stats.lock:
                samples = list(self.stats.latency[kind])
            all_ms = sorted(s * 1000 for _, s in samples)
            in_fault = sorted(s * 1000 for t, s in samples if self.in_fault_window(t))
            for label, vals in (("overall", all_ms), ("in fault windows", in_fault)):
                if not vals:
                    print(f"  {kind:10} {label:17} no samples")
                    continue
                p50 = vals[len(vals) // 2]
                p99 = vals[min(len(vals) - 1, int(len(vals) * 0.99))]
                verdict = "goal met" if p99 <= goals[kind] else "goal missed"
                print(f"  {kind:10} {label:17} n={len(vals):6}  p50 {p50:8.2f}  p99 {p99:8.2f}  "
                      f"(goal p99 <= {goals[kind]:.0f} ms: {verdict})")
        print("\n== daemon resources (VmRSS kB, descriptors, interfaces, peers the load holds)")
        for label in ("start", "middle", "end"):
            if label in self.samples:
                rss, fds, n_if, n_peers = self.samples[label]
                print(f"  {label:7} {rss:8} kB  {fds:5} fds  {n_if:2} interfaces  {n_peers:4} peers")
        if "middle" in self.samples and "end" in self.samples:
            m, e = self.samples["middle"], self.samples["end"]
            rg = (e[0] - m[0]) / m[0] * 100 if m[0] else 0.0
            fg = (e[1] - m[1]) / m[1] * 100 if m[1] else 0.0
            for what, g in (("VmRSS", rg), ("descriptors", fg)):
                print(f"  {what} end vs middle: {g:+.1f} % (goal within 10 %: "
                      f"{'goal met' if abs(g) <= 10 or g <= 0 else 'goal missed'})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--daemon-pid", type=int, required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--seconds", type=float, default=600)
    p.add_argument("--fault-period", type=float, default=0,
                   help="seconds between faults; 0: 20, or an eighth of a shorter run")
    p.add_argument("--baseline-routes", default="")
    args = p.parse_args()
    args.warmup = min(30.0, max(5.0, args.seconds * 0.1))
    if args.fault_period <= 0:
        args.fault_period = min(20.0, args.seconds / 8)
    args.baseline_routes = set(Soak._routes()) if not args.baseline_routes else \
        set(open(args.baseline_routes).read().splitlines())

    soak = Soak(args)
    print(f"soak: {args.seconds:.0f} s, {API_WORKERS} API workers + 1 slow-header client + 1 half-body client, "
          f"<= {MAX_IFACES} interfaces, <= {MAX_PEERS} peers each, a fault every {args.fault_period:.0f} s "
          f"after {args.warmup:.0f} s of warm-up", flush=True)
    soak.run()
    soak.report()
    if soak.daemon_alive():
        soak.shutdown_and_look()
    if soak.failures:
        print(f"\nSOAK FAILED: {len(soak.failures.items)} failure(s)")
        for f in soak.failures.items[:30]:
            print("  - " + f)
        return 1
    print("\nSOAK PASSED (correctness); figures above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
