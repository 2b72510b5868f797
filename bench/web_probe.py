#!/usr/bin/env python3
"""roverctl web and the device list under load, probed from outside.

    bench/web_probe.py ROVERCTL [ROVERCTL_OLD] [--flood N]

Starts its own broker on loopback, then for each roverctl given: `roverctl
web` on 127.0.0.1, a device that reports, and then
  - held connections that never finish their headers (from 127.0.0.2),
  - event streams that are never read (from 127.0.0.2),
  - both, and both from the page's own address,
each followed by a page load from 127.0.0.1 (GET /, GET /api/snapshot, a
command POSTed and seen on the broker): the median of 5 loads;
  - a chunked 300 MB body: how much was taken before the connection ended,
    and roverctl's peak memory after;
  - a flood of N distinct device IDs (default 100000): peak memory of web,
    list and console, and whether a device that reports after the flood is
    listed.
Everything listens on loopback only; every process started is ended by its pid.
"""
import json
import os
import pty
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BROKER_PORT = 18931
WEB_PORT = 18941
DEVICE = "RC0101DEMO0001"
LATE = "RC0101LATE0002"


def free_broker(tmp):
    conf = os.path.join(tmp, "m.conf")
    with open(conf, "w") as f:
        f.write(f"listener {BROKER_PORT} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\n")
    p = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", BROKER_PORT), 0.2).close()
            return p
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the broker did not start")


def report(id_):
    return json.dumps({"body": {"ip": "192.0.2.1", "ID": "app2dev/" + id_, "V:": "12.00", "I:": "0.50",
                                "Tem:": "45.00°C", "version": "1"}})


class Mqtt:
    """MQTT 3.1.1 over a plain socket: enough to publish QoS 0 and subscribe."""

    def __init__(self, cid):
        self.s = socket.create_connection(("127.0.0.1", BROKER_PORT))
        self.packet(0x10, self.text("MQTT") + bytes([4, 2, 0, 60]) + self.text(cid))
        self.s.recv(4)

    @staticmethod
    def text(t):
        b = t.encode()
        return len(b).to_bytes(2, "big") + b

    def packet(self, head, body):
        n, enc = len(body), b""
        while True:
            d, n = n % 128, n // 128
            enc += bytes([d | (128 if n else 0)])
            if not n:
                break
        self.s.sendall(bytes([head]) + enc + body)

    def publish(self, topic, payload, retain=False):
        self.packet(0x30 | (1 if retain else 0), self.text(topic) + payload.encode())

    def close(self):
        self.s.sendall(b"\xe0\x00")
        self.s.close()


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1])
    return -1


def connect_from(src, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", WEB_PORT))
    return s


def hold(n, src, request):
    """n connections from `src`, each sent `request` and then left alone."""
    held = []
    for _ in range(n):
        try:
            s = connect_from(src, 2)
            s.sendall(request)
            held.append(s)
        except OSError:
            pass
    return held


def hold_half_open(n, src):
    return hold(n, src, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % WEB_PORT)


def hold_streams(n, src):
    return hold(n, src, b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % WEB_PORT)


def http(method, path, body=None, timeout=30):
    s = connect_from("127.0.0.1", timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{WEB_PORT}\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall((head + "\r\n").encode() + (body.encode() if body else b""))
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    s.close()
    return data


def page_load():
    """GET /, GET /api/snapshot and a command that reaches the broker: seconds, or None."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(BROKER_PORT), "-t", "app2dev/" + DEVICE, "-C", "1",
                            "-W", "30"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    t0 = time.monotonic()
    try:
        ok = http("GET", "/").startswith(b"HTTP/1.1 200")
        ok = ok and b'"devices"' in http("GET", "/api/snapshot")
        answer = http("POST", "/api/command", json.dumps({"id": DEVICE, "action": "motion", "arrow": 0}))
        ok = ok and b'"sent":1' in answer
        out, _ = sub.communicate(timeout=30)
        ok = ok and b'"mode":1' in out
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    t = time.monotonic() - t0
    if sub.poll() is None:
        sub.kill()
        sub.wait()
    return t if ok else None


def median_load(runs=int(os.environ.get("PROBE_RUNS", "5"))):
    ts = [page_load() for _ in range(runs)]
    good = [t for t in ts if t is not None]
    if len(good) < runs:
        return f"{runs - len(good)} of {runs} loads failed" + (f", median of the rest {statistics.median(good):.3f} s" if good else "")
    return f"{statistics.median(good):.3f} s"


def start_web(binary):
    p = subprocess.Popen([binary, "-p", str(BROKER_PORT), "web", "--listen", f"127.0.0.1:{WEB_PORT}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", WEB_PORT), 0.2).close()
            return p
        except OSError:
            time.sleep(0.1)
    raise SystemExit("roverctl web did not start")


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def close_all(socks):
    for s in socks:
        s.close()


def chunked_body(pid):
    s = connect_from("127.0.0.1", 10)
    s.sendall(b"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n" % WEB_PORT)
    chunk = b"x" * 65536
    sent, t0 = 0, time.monotonic()
    try:
        while sent < 300_000_000:
            s.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            sent += len(chunk)
        s.sendall(b"0\r\n\r\n")
        answer = s.recv(100).split(b"\r\n")[0].decode()
    except OSError as e:
        answer = "connection ended (" + type(e).__name__ + ")"
    s.close()
    time.sleep(0.3)
    return f"{sent / 1e6:.1f} MB sent in {time.monotonic() - t0:.2f} s, {answer}; VmHWM {vm_hwm_kb(pid) / 1024:.1f} MB"


def flood(n):
    m = Mqtt("flood")
    payload = report("X")
    for i in range(n):
        m.publish(f"dev2app/RC0101F{i:07d}", payload)
    m.close()


def probe(binary, flood_n):
    print(f"== {binary}")
    web = start_web(binary)
    try:
        dev = Mqtt("device")
        dev.publish("dev2app/" + DEVICE, report(DEVICE), retain=True)
        dev.close()
        time.sleep(0.5)
        print("idle page load:", median_load())
        for name, make in [("500 half-open from 127.0.0.2", lambda: hold_half_open(500, "127.0.0.2")),
                           ("300 streams from 127.0.0.2", lambda: hold_streams(300, "127.0.0.2")),
                           ("both from 127.0.0.2",
                            lambda: hold_half_open(500, "127.0.0.2") + hold_streams(300, "127.0.0.2")),
                           ("both from 127.0.0.1 (the page's own address)",
                            lambda: hold_half_open(500, "127.0.0.1") + hold_streams(300, "127.0.0.1"))]:
            held = make()
            time.sleep(0.5)
            print(f"{name} ({len(held)} connected): page load {median_load()}")
            close_all(held)
            time.sleep(1.5)
        print("chunked 300 MB body:", chunked_body(web.pid))
    finally:
        stop(web)

    # The flood: web, list and console listening while it comes.
    web = start_web(binary)
    listing = subprocess.Popen([binary, "-p", str(BROKER_PORT), "list", "--within", "60", "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execv(binary, [binary, "-p", str(BROKER_PORT), "console"])
    time.sleep(1.5)
    t0 = time.monotonic()
    flood(flood_n)
    late = Mqtt("late")
    # The late device reports as a device does, every 3 s; the listeners catch up meanwhile.
    for _ in range(3):
        late.publish("dev2app/" + LATE, report(LATE))
        time.sleep(3)
        try:
            os.read(fd, 1 << 20)
        except OSError:
            pass
    late.close()
    snap = http("GET", "/api/snapshot", timeout=60)
    body = snap.split(b"\r\n\r\n", 1)[-1]
    try:
        devices = json.loads(body)["devices"]
        listed = sum(1 for d in devices if d["id"] == LATE)
        count = len(devices)
    except (ValueError, KeyError):
        listed, count = 0, -1
    print(f"flood of {flood_n} IDs in {time.monotonic() - t0:.1f} s: web lists {count} devices, "
          f"the late device {'listed' if listed else 'NOT listed'}; VmHWM web {vm_hwm_kb(web.pid) / 1024:.1f} MB, "
          f"list {vm_hwm_kb(listing.pid) / 1024:.1f} MB, console {vm_hwm_kb(pid) / 1024:.1f} MB")
    stop(web)
    listing.send_signal(signal.SIGTERM)
    out, _ = listing.communicate(timeout=30)
    late_listed = LATE.encode() in out
    print(f"list --json: the late device {'listed' if late_listed else 'NOT listed'}, {len(out) / 1e6:.1f} MB printed")
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    os.close(fd)


def main():
    args = sys.argv[1:]
    flood_n = 100000
    if "--flood" in args:
        i = args.index("--flood")
        flood_n = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        broker = free_broker(tmp)
        try:
            for b in args:
                probe(b, flood_n)
        finally:
            broker.terminate()
            broker.wait()


if __name__ == "__main__":
    main()
