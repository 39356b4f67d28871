#!/usr/bin/env python3
"""Tunnel healing figures with the real daemon and wireguard-go, in a network namespace of its own.

  bench/heal_bench.py [build-dir]

Time to heal: an interface with 1 and with 1,000 peers, running; its wireguard-go is killed and the
time until its health route shows it running again with one more rebuild is taken, several times.
Cost of the checks: 100 idle running interfaces for 30 s; the CPU time the daemon and the
wireguard-go processes spend meanwhile, as a share of one core. HALVANE_HEAL_BENCH_QUICK=1 runs a
small version (100 peers, 10 interfaces for 5 s) to show the benchmark works. Prints figures only;
needs root, /dev/net/tun and /usr/bin/wireguard-go, and exits 77 (skipped) without them.
"""
import base64
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

QUICK = os.environ.get("HALVANE_HEAL_BENCH_QUICK") == "1"
PEERS = [1, 100] if QUICK else [1, 1000]
ROUNDS = 2 if QUICK else 5
# Faults closer together count as a tunnel that keeps breaking, rebuilt after growing pauses.
SPACING = 10.5
IDLE_IFACES = 10 if QUICK else 100
IDLE_SECONDS = 5 if QUICK else 30
PORT = 29539
WG_IMPL = os.environ.get("WG_USERSPACE_IMPLEMENTATION", "/usr/bin/wireguard-go")
TICKS = os.sysconf("SC_CLK_TCK")


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def key():
    return base64.b64encode(os.urandom(32)).decode()


class Bench:
    def __init__(self, build, ns):
        self.build = build
        self.ns = ns
        self.prefix = f"hvh{os.getpid() % 100000}"
        self.work = tempfile.mkdtemp(prefix="hvheal-")
        self.token = f"heal-token-{os.getpid()}"
        self.daemon = None

    def call(self, method, path, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        headers = {"Authorization": f"Bearer {self.token}"}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        conn.request(method, "/api/v1" + path, data, headers)
        r = conn.getresponse()
        text = r.read()
        conn.close()
        if r.status != 200:
            raise RuntimeError(f"{method} {path}: {r.status} {text[:200]!r}")
        return json.loads(text).get("data")

    def start(self):
        conf = os.path.join(self.work, "vpnd.toml")
        subprocess.run([os.path.join(self.build, "halvane-cfgtool"), "--config", conf, "--token", self.token,
                        "--port", str(PORT)], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, WG_USERSPACE_IMPLEMENTATION=WG_IMPL)
        self.log = open(os.path.join(self.work, "vpnd.log"), "w")
        self.daemon = subprocess.Popen([os.path.join(self.build, "halvane-vpnd"), "--config", conf, "--foreground",
                                        "--wireguard", WG_IMPL], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                self.call("GET", "/heartbeat", timeout=1)
                return
            except (OSError, RuntimeError):
                time.sleep(0.1)
        raise RuntimeError("the daemon did not come up")

    def children(self):
        """name -> pid of the daemon's wireguard-go processes."""
        out = {}
        for task in os.listdir(f"/proc/{self.daemon.pid}/task"):
            with open(f"/proc/{self.daemon.pid}/task/{task}/children") as f:
                for pid in f.read().split():
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as c:
                            argv = c.read().split(b"\0")
                    except OSError:
                        continue
                    if len(argv) > 1:
                        out[argv[1].decode()] = int(pid)
        return out

    def make(self, name, peers):
        self.call("POST", "/interface", {"name": name, "private_key": key()})
        if peers:
            self.call("PUT", f"/interface/{name}/peers", {"peers": [
                {"pubkey": key(), "allowed_ips": [f"10.{100 + i // 250}.{i % 250}.1/32"], "keepalive": 25}
                for i in range(peers)]})
        self.call("PUT", f"/interface/{name}/ips", {"ipaddr": ["10.99.0.1/24"]})
        self.call("PUT", f"/interface/{name}/status", {"status": "start"})

    def heal_times(self, peers):
        name = f"{self.prefix}p{peers}"
        self.make(name, peers)
        times = []
        for round_ in range(1, ROUNDS + 1):
            if round_ > 1:
                time.sleep(SPACING)
            pid = self.children()[name]
            t0 = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            while True:
                h = self.call("GET", f"/interface/{name}/health")
                if h["state"] == "running" and h["restarts"] == round_:
                    break
                if time.monotonic() - t0 > 30:
                    raise RuntimeError(f"{name} not healed within 30 s: {h}")
                time.sleep(0.002)
            times.append((time.monotonic() - t0) * 1000)
        held = len(self.call("GET", f"/interface/{name}/peer_status"))
        if held != peers:
            raise RuntimeError(f"{name} holds {held} peers after its rebuilds, not {peers}")
        self.call("DELETE", f"/interface/{name}")
        return sorted(times)

    @staticmethod
    def cpu_ticks(pids):
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except OSError:
                pass
        return total

    def idle_cost(self):
        names = [f"{self.prefix}i{i}" for i in range(IDLE_IFACES)]
        for name in names:
            self.make(name, 1)
        time.sleep(2)
        wg = list(self.children().values())
        d0, w0, t0 = self.cpu_ticks([self.daemon.pid]), self.cpu_ticks(wg), time.monotonic()
        time.sleep(IDLE_SECONDS)
        d1, w1, t1 = self.cpu_ticks([self.daemon.pid]), self.cpu_ticks(wg), time.monotonic()
        for name in names:
            self.call("DELETE", f"/interface/{name}")
        wall = t1 - t0
        return (d1 - d0) / TICKS / wall * 100, (w1 - w0) / TICKS / wall * 100, len(wg)

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            try:
                self.call("POST", "/shutdown", {"magic": 0x48A1F00D}, timeout=5)
            except (OSError, RuntimeError):
                pass
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        for f in os.listdir("/var/run/wireguard") if os.path.isdir("/var/run/wireguard") else []:
            if f.startswith(self.prefix):
                os.unlink(os.path.join("/var/run/wireguard", f))
        subprocess.run(["rm", "-rf", self.work])


def main():
    if os.geteuid() != 0:
        skip("needs root")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    if not os.access(WG_IMPL, os.X_OK):
        skip(f"no userspace WireGuard at {WG_IMPL}")
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    ns = os.environ.get("HALVANE_HEAL_BENCH_NS")
    if not ns:
        # Runs itself again inside a network namespace of its own, so that its HTTP calls reach
        # the daemon there.
        ns = f"hvheal-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            return subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-B", os.path.abspath(__file__), build],
                                  env=dict(os.environ, HALVANE_HEAL_BENCH_NS=ns)).returncode
        finally:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    print(f"heal bench{' (quick)' if QUICK else ''}; load before: {os.getloadavg()[0]:.2f}", flush=True)
    b = Bench(build, ns)
    try:
        b.start()
        print("== time to heal after wireguard-go is killed (ms, until health shows it running again)")
        for peers in PEERS:
            t = b.heal_times(peers)
            print(f"  {peers:5} peers  n={len(t):3}  p50 {t[len(t) // 2]:7.1f}  max {t[-1]:7.1f}  "
                  f"(goal <= 1000 ms: {'goal met' if t[-1] <= 1000 else 'goal missed'})", flush=True)
        daemon_pct, wg_pct, n = b.idle_cost()
        print(f"== {IDLE_IFACES} idle running interfaces for {IDLE_SECONDS} s: the daemon used "
              f"{daemon_pct:.2f} % of one core (goal < 1 %: {'goal met' if daemon_pct < 1 else 'goal missed'}), "
              f"its {n} wireguard-go processes {wg_pct:.2f} % together")
        print(f"load after: {os.getloadavg()[0]:.2f}")
    except Exception:
        with open(os.path.join(b.work, "vpnd.log")) as f:
            print("--- daemon log (last 30 lines)\n" + "".join(f.readlines()[-30:]))
        raise
    finally:
        b.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
