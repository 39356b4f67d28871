"""The real daemon with wireguard-go, for the Python benchmarks: started in a network namespace of
the benchmark's own, driven through its API, its processes' CPU time read, and stopped leaving
nothing behind. Needs root, /dev/net/tun and a userspace WireGuard."""
import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

WG_IMPL = os.environ.get("WG_USERSPACE_IMPLEMENTATION", "/usr/bin/wireguard-go")
TICKS = os.sysconf("SC_CLK_TCK")
SHUTDOWN_MAGIC = 0x48A1F00D


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def key():
    return base64.b64encode(os.urandom(32)).decode()


def run_in_own_namespace(tag, script, build):
    """Checks what the benchmark needs, then runs `script` again inside a network namespace of its
    own (so its HTTP calls reach the daemon there) and returns its exit status; None when already
    inside."""
    if os.geteuid() != 0:
        skip("needs root")
    if not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    if not os.access(WG_IMPL, os.X_OK):
        skip(f"no userspace WireGuard at {WG_IMPL}")
    if os.environ.get("HALVANE_BENCH_NS"):
        return None
    ns = f"{tag}-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-B", os.path.abspath(script), build],
                              env=dict(os.environ, HALVANE_BENCH_NS=ns)).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def cpu_ticks(pids):
    """utime + stime of the processes, in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


class Daemon:
    def __init__(self, build, port, tag):
        self.build, self.port = build, port
        self.prefix = f"{tag}{os.getpid() % 100000}"
        self.work = tempfile.mkdtemp(prefix=f"{tag}-")
        self.token = f"bench-token-{os.getpid()}"
        self.proc = None

    def headers(self):
        return {"Authorization": f"Bearer {self.token}"}

    def call(self, method, path, body=None, timeout=30):
        """The answer's data member; raises on anything but 200."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = self.headers()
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
                        "--port", str(self.port)], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, WG_USERSPACE_IMPLEMENTATION=WG_IMPL)
        self.log = open(os.path.join(self.work, "vpnd.log"), "w")
        self.proc = subprocess.Popen([os.path.join(self.build, "halvane-vpnd"), "--config", conf, "--foreground",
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
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                for pid in f.read().split():
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as c:
                            argv = c.read().split(b"\0")
                    except OSError:
                        continue
                    if len(argv) > 1:
                        out[argv[1].decode()] = int(pid)
        return out

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def make(self, name, peers, keepalive=25, net=100):
        """A running interface with `peers` peers, set by one sync; their addresses from 10.<net>.0.1 on."""
        self.call("POST", "/interface", {"name": name, "private_key": key()})
        if peers:
            self.call("PUT", f"/interface/{name}/peers", {"peers": [
                {"pubkey": key(), "allowed_ips": [f"10.{net + i // 250}.{i % 250}.1/32"], "keepalive": keepalive}
                for i in range(peers)]}, timeout=120)
        self.call("PUT", f"/interface/{name}/ips", {"ipaddr": ["10.99.0.1/24"]})
        self.call("PUT", f"/interface/{name}/status", {"status": "start"})

    def log_tail(self, n=30):
        with open(os.path.join(self.work, "vpnd.log")) as f:
            return "".join(f.readlines()[-n:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.call("POST", "/shutdown", {"magic": SHUTDOWN_MAGIC}, timeout=5)
            except (OSError, RuntimeError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in os.listdir("/var/run/wireguard") if os.path.isdir("/var/run/wireguard") else []:
            if f.startswith(self.prefix):
                os.unlink(os.path.join("/var/run/wireguard", f))
        subprocess.run(["rm", "-rf", self.work])


def run(daemon, body):
    """Starts the daemon, runs body(daemon), shows the daemon's last log lines when it fails, and
    stops the daemon whatever happens."""
    try:
        daemon.start()
        body(daemon)
        print(f"load after: {os.getloadavg()[0]:.2f}")
    except Exception:
        print("--- daemon log (last 30 lines)\n" + daemon.log_tail())
        raise
    finally:
        daemon.stop()
    return 0


def bench_main(script, tag, title, port, measure, daemon=Daemon, prefix=None):
    """A benchmark's main: the build directory from argv (default ../build beside the script), its
    own namespace (`<tag>-<pid>`), then `measure` against a started daemon whose interface names
    begin with `prefix` (short: a link name has at most 15 characters); the exit status."""
    here = os.path.dirname(os.path.abspath(script))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    rc = run_in_own_namespace(tag, script, build)
    if rc is not None:
        return rc
    print(f"{title}; load before: {os.getloadavg()[0]:.2f}", flush=True)
    return run(daemon(build, port, prefix or tag), measure)
