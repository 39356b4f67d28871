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
import os
import signal
import sys
import time

from bench_daemon import bench_main, cpu_ticks, Daemon, TICKS

QUICK = os.environ.get("HALVANE_HEAL_BENCH_QUICK") == "1"
PEERS = [1, 100] if QUICK else [1, 1000]
ROUNDS = 2 if QUICK else 5
# Faults closer together count as a tunnel that keeps breaking, rebuilt after growing pauses.
SPACING = 10.5
IDLE_IFACES = 10 if QUICK else 100
IDLE_SECONDS = 5 if QUICK else 30
PORT = 29539


class Bench(Daemon):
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

    def idle_cost(self):
        names = [f"{self.prefix}i{i}" for i in range(IDLE_IFACES)]
        for name in names:
            self.make(name, 1)
        time.sleep(2)
        wg = list(self.children().values())
        d0, w0, t0 = cpu_ticks([self.proc.pid]), cpu_ticks(wg), time.monotonic()
        time.sleep(IDLE_SECONDS)
        d1, w1, t1 = cpu_ticks([self.proc.pid]), cpu_ticks(wg), time.monotonic()
        for name in names:
            self.call("DELETE", f"/interface/{name}")
        wall = t1 - t0
        return (d1 - d0) / TICKS / wall * 100, (w1 - w0) / TICKS / wall * 100, len(wg)


def main():
    return bench_main(__file__, "hvheal", f"heal bench{' (quick)' if QUICK else ''}", PORT, measure, Bench, prefix="hvh")


def measure(b):
    print("== time to heal after wireguard-go is killed (ms, until health shows it running again)")
    for peers in PEERS:
        t = b.heal_times(peers)
        print(f"  {peers:5} peers  n={len(t):3}  p50 {t[len(t) // 2]:7.1f}  max {t[-1]:7.1f}  "
              f"(goal <= 1000 ms: {'goal met' if t[-1] <= 1000 else 'goal missed'})", flush=True)
    daemon_pct, wg_pct, n = b.idle_cost()
    print(f"== {IDLE_IFACES} idle running interfaces for {IDLE_SECONDS} s: the daemon used "
          f"{daemon_pct:.2f} % of one core (goal < 1 %: {'goal met' if daemon_pct < 1 else 'goal missed'}), "
          f"its {n} wireguard-go processes {wg_pct:.2f} % together")


if __name__ == "__main__":
    sys.exit(main())
