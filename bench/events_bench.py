#!/usr/bin/env python3
"""Event stream figures with the real daemon and wireguard-go, in a network namespace of its own.

  bench/events_bench.py [build-dir]

1. Latency from a change's answer to its event: 32 streams open, a peer added to and removed from a
   running interface in turn; for each change, the time from the end of its answer to its event's
   arrival on each of the 32 streams (0 when the event came first). One client thread reads all 32
   streams, so the figure includes its own turn around them: an upper bound.
2. Heartbeat latency while interfaces of 10,000 peers each are read for handshakes: GET /heartbeat
   at a steady pace on one keep-alive connection, in turns of no stream open and 32 open (the reads
   run only while a stream is open); p50, p99 and the ratio of the p99s.
3. The cost of those reads: the CPU time of the daemon and of the wireguard-go processes in the
   turns with streams open, less the turns without, per read (one per interface every 4 s).
4. Memory per open stream: the daemon's resident memory before and after opening 32 streams that
   then receive 1,000 events; and a client that opens a stream and never reads, as events keep
   coming: when it is cut off and what it cost meanwhile.

HALVANE_EVENTS_BENCH_QUICK=1 runs a small version to show the benchmark works. Prints figures only;
needs root, /dev/net/tun and /usr/bin/wireguard-go, and exits 77 (skipped) without them.
"""
import http.client
import json
import os
import selectors
import socket
import sys
import threading
import time
import urllib.parse

from bench_daemon import bench_main, cpu_ticks, key, TICKS

QUICK = os.environ.get("HALVANE_EVENTS_BENCH_QUICK") == "1"
STREAMS = 32
CHANGES = 40 if QUICK else 500
# Pairs of changes: well past the 4,096 events a stream may fall behind (the quick run only shows it works).
STALL_CHANGES = 250 if QUICK else 8000
BIG_IFACES, BIG_PEERS = (1, 1000) if QUICK else (2, 10000)
TURN_SECONDS = 4.5 if QUICK else 16
TURNS = 1 if QUICK else 3
BEAT_EVERY = 0.005
PORT = 29541


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float("nan")


class Streams:
    """n event streams on raw sockets, read by one thread; records when each peer event arrived."""

    def __init__(self, d, n):
        self.socks, self.sel = [], selectors.DefaultSelector()
        self.arrivals = {}  # (pubkey, change) -> [monotonic time per stream]
        self.lock, self.stopping = threading.Lock(), False
        request = (f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {d.token}\r\n\r\n"
                   ).encode()
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", d.port))
            s.sendall(request)
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"GET /events: {head[:100]!r}")
            s.setblocking(False)
            self.socks.append(s)
            self.sel.register(s, selectors.EVENT_READ, bytearray(head.split(b"\r\n\r\n", 1)[1]))
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            for k, _ in self.sel.select(0.2):
                try:
                    data = k.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                now = time.monotonic()
                if not data:
                    self.sel.unregister(k.fileobj)
                    continue
                buf = k.data
                buf += data
                # Whole events only: the data line of a peer event names its key and change.
                while (end := buf.find(b"\n\n")) >= 0:
                    event = bytes(buf[:end])
                    del buf[:end + 2]
                    if b"event: peer\n" not in event:
                        continue
                    line = event.split(b"data: ", 1)[1]
                    pub = line.split(b'"pubkey":"', 1)[1].split(b'"', 1)[0].decode()
                    change = line.split(b'"change":"', 1)[1].split(b'"', 1)[0].decode()
                    with self.lock:
                        self.arrivals.setdefault((pub, change), []).append(now)

    def close(self):
        self.stopping = True
        self.thread.join()
        for s in self.socks:
            s.close()


def quoted(text):
    return urllib.parse.quote(text, safe="")


def peer_changes(d, name, n):
    """Adds a peer to `name` and removes it again, n times, on one keep-alive connection; yields
    (pubkey, change, when the answer had been read) after each answer."""
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    for i in range(n):
        pub = key()
        add = json.dumps({"pubkey": pub, "allowed_ips": [f"10.98.{i // 250 % 250}.{i % 250 + 1}/32"]})
        for method, path, body, change in (("POST", f"/interface/{name}/peer", add, "added"),
                                           ("DELETE", f"/interface/{name}/peer/{quoted(pub)}", None, "removed")):
            headers = d.headers()
            if body is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, "/api/v1" + path, body, headers)
            r = conn.getresponse()
            r.read()
            answered = time.monotonic()
            if r.status != 200:
                raise RuntimeError(f"{method} {path}: {r.status}")
            yield pub, change, answered
    conn.close()


def latency(d, streams, name):
    waits, first = [], 0
    for pub, change, answered in peer_changes(d, name, CHANGES):
        deadline = answered + 5
        while True:
            with streams.lock:
                got = list(streams.arrivals.get((pub, change), []))
            if len(got) == STREAMS or time.monotonic() > deadline:
                break
            time.sleep(0.0002)
        if len(got) != STREAMS:
            raise RuntimeError(f"{change} {pub}: on {len(got)} of {STREAMS} streams within 5 s")
        first += sum(t <= answered for t in got)
        waits += [max(0.0, t - answered) * 1000 for t in got]
    return waits, first


def stalled_reader(d, name):
    """A stream whose client never reads, as events keep coming: the daemon's memory meanwhile, and
    how many events the client finds when it reads at last (then the end of the stream)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", d.port))
    s.sendall(f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {d.token}\r\n\r\n".encode())
    rss0, peak, sent = d.rss_kib(), 0, 0
    for _ in peer_changes(d, name, STALL_CHANGES):
        sent += 1
        if sent % 200 == 0:
            peak = max(peak, d.rss_kib())
    rss1 = d.rss_kib()
    s.settimeout(10)
    data, end = b"", "still open"
    try:
        while chunk := s.recv(1 << 20):
            data += chunk
        end = "closed"
    except socket.timeout:
        pass
    except OSError as e:
        end = f"closed ({e.strerror})"
    s.close()
    return rss0, peak, rss1, sent, len(data), data.count(b"\nevent: "), end


def heartbeats(d, seconds):
    """Latencies (ms) of GET /heartbeat every BEAT_EVERY s for `seconds`, one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    out, end, next_at = [], time.monotonic() + seconds, time.monotonic()
    while time.monotonic() < end:
        t0 = time.monotonic()
        conn.request("GET", "/api/v1/heartbeat")
        r = conn.getresponse()
        r.read()
        out.append((time.monotonic() - t0) * 1000)
        next_at += BEAT_EVERY
        time.sleep(max(0.0, next_at - time.monotonic()))
    conn.close()
    return out


def main():
    return bench_main(__file__, "hvev", f"events bench{' (quick)' if QUICK else ''}", PORT, measure)


def measure(d):
    rss0 = d.rss_kib()
    streams = Streams(d, STREAMS)
    time.sleep(0.5)
    rss_open = d.rss_kib()

    name = f"{d.prefix}lat"
    d.make(name, 1)
    waits, first = latency(d, streams, name)
    rss_used = d.rss_kib()
    print(f"== from a change's answer to its event, {STREAMS} streams open, {CHANGES * 2} changes "
          f"({len(waits)} arrivals; {first} came before the answer's end)")
    print(f"  p50 {pct(waits, 50):.2f} ms  p99 {pct(waits, 99):.2f} ms  max {max(waits):.2f} ms  "
          f"(goal p99 < 5 ms: {'goal met' if pct(waits, 99) < 5 else 'goal missed'})", flush=True)
    print(f"== memory: VmRSS {rss0} KiB with no stream, {rss_open} KiB with {STREAMS} open "
          f"({(rss_open - rss0) / STREAMS:.1f} KiB each), {rss_used} KiB after they received "
          f"{CHANGES * 2} events each ({(rss_used - rss0) / STREAMS:.1f} KiB each)", flush=True)
    streams.close()
    rss0, peak, rss1, sent, size, got, end = stalled_reader(d, name)
    print(f"== a client that never reads while {sent} events are made: VmRSS {rss0} KiB before, at most "
          f"{peak} KiB meanwhile, {rss1} KiB after; reading at last it finds {size} bytes, {got} events, "
          f"and the stream {end}", flush=True)
    d.call("DELETE", f"/interface/{name}")

    # No keepalive: the wireguard-go processes idle, and what they spend is the reads.
    for i in range(BIG_IFACES):
        d.make(f"{d.prefix}big{i}", BIG_PEERS, keepalive=0, net=100 + 40 * i)
    wg = list(d.children().values())
    time.sleep(1)

    def turn(streams):
        """Heartbeat latencies and (daemon, wireguard-go) CPU seconds and the wall time of one turn."""
        s = Streams(d, STREAMS) if streams else None
        dc, wc, t = cpu_ticks([d.proc.pid]), cpu_ticks(wg), time.monotonic()
        beats = heartbeats(d, TURN_SECONDS)
        cost = ((cpu_ticks([d.proc.pid]) - dc) / TICKS, (cpu_ticks(wg) - wc) / TICKS, time.monotonic() - t)
        if s:
            s.close()
        return beats, cost

    runs = {False: ([], []), True: ([], [])}
    for streams in [False, True] * TURNS + [False]:
        beats, cost = turn(streams)
        runs[streams][0].extend(beats)
        runs[streams][1].append(cost)
    none_open, with_open = runs[False][0], runs[True][0]
    p_none, p_open = pct(none_open, 99), pct(with_open, 99)
    print(f"== heartbeat every {BEAT_EVERY * 1000:.0f} ms, {BIG_IFACES} interfaces of {BIG_PEERS} peers, "
          f"{TURNS} turns of {TURN_SECONDS} s with 32 streams open between {TURNS + 1} without")
    print(f"  no stream open:  n={len(none_open)}  p50 {pct(none_open, 50):.3f} ms  p99 {p_none:.3f} ms")
    print(f"  {STREAMS} streams open: n={len(with_open)}  p50 {pct(with_open, 50):.3f} ms  p99 {p_open:.3f} ms")
    print(f"  ratio of p99s {p_open / p_none:.2f} (goal within 1.1x: "
          f"{'goal met' if p_open <= 1.1 * p_none else 'goal missed'})", flush=True)

    def rate(costs, i):
        return sum(c[i] for c in costs) / sum(c[2] for c in costs)

    span = sum(c[2] for c in runs[True][1])
    # One read per interface every 4 s while a stream is open.
    reads = BIG_IFACES * span / 4
    d_extra = (rate(runs[True][1], 0) - rate(runs[False][1], 0)) * span
    w_extra = (rate(runs[True][1], 1) - rate(runs[False][1], 1)) * span
    print(f"== handshake reads of {BIG_PEERS}-peer interfaces: about {reads:.0f} reads in {span:.0f} s; CPU beyond "
          f"the turns without streams: daemon {d_extra * 1000 / reads:.1f} ms per read, wireguard-go "
          f"{w_extra * 1000 / reads:.1f} ms per read; together {(d_extra + w_extra) / span * 100:.2f} % of one "
          f"core (without streams the daemon used {rate(runs[False][1], 0) * 100:.2f} %, wireguard-go "
          f"{rate(runs[False][1], 1) * 100:.2f} %)", flush=True)
    t0 = time.monotonic()
    n = 3
    for _ in range(n):
        d.call("GET", f"/interface/{d.prefix}big0/peer_status", timeout=60)
    print(f"  for scale: GET peer_status of one {BIG_PEERS}-peer interface (the same read, plus its "
          f"answer) takes {(time.monotonic() - t0) / n * 1000:.0f} ms", flush=True)


if __name__ == "__main__":
    sys.exit(main())
