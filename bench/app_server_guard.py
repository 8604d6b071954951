#!/usr/bin/env python3
"""Measures what hostile local clients cost the Kestrune speech server.

Usage (from the repository root):
    python3 bench/app_server_guard.py build/release/Kestrune [CASE...]

Each case starts a fresh server (HOME in a temporary folder, SDL's disk audio
driver), drives it over 127.0.0.1 and prints the server's peak resident
memory (VmHWM from /proc/<pid>/status) and the times that matter: floods
without the token (endless request line, header, a body after the 401),
slow and idle connections, 1 MB of text to /v1/audio/speech (and what goes
on after its client leaves), deeply nested JSON, long profile names and
voice ids, a second server on the same account, a loose or linked data
folder. A run is stopped if the server passes 10 GiB resident. Every loop
is bounded; standard library only; nothing leaves 127.0.0.1.
"""
import json, os, socket, subprocess, sys, tempfile, threading, time

GiB = 1 << 30
KILL_RSS_KIB = 10 * 1024 * 1024  # stop a run that passes 10 GiB resident

def status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        return None
    return None

def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except FileNotFoundError:
        return None

class Server:
    def __init__(self, binary, home=None, env_extra=None):
        self.binary = binary
        self.tmp = tempfile.TemporaryDirectory(prefix="sgm-")
        self.home = home or self.tmp.name
        env = dict(os.environ, HOME=self.home, SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=os.path.join(self.tmp.name, "audio.raw"))
        env.pop("XDG_DATA_HOME", None)
        env.update(env_extra or {})
        self.folder = os.path.join(self.home, ".local/share/Kestrune")
        self.discovery = os.path.join(self.folder, "speech-server.json")
        self.errfile = open(os.path.join(self.tmp.name, "stderr"), "w+")
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.errfile)
        self.peak_guard = True
        threading.Thread(target=self._guard, daemon=True).start()

    def _guard(self):
        while self.proc.poll() is None and self.peak_guard:
            rss = status(self.proc.pid, "VmRSS")
            if rss and rss > KILL_RSS_KIB:
                print(f"  (guard: killed at {rss/1024/1024:.1f} GiB resident)")
                self.proc.kill()
                return
            time.sleep(0.05)

    def wait_ready(self, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.discovery):
                try:
                    d = json.load(open(self.discovery))
                    self.port, self.token = int(d["port"]), d["token"]
                    return True
                except Exception:
                    pass
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def hwm_mib(self):
        v = status(self.proc.pid, "VmHWM")
        return None if v is None else v / 1024

    def rss_mib(self):
        v = status(self.proc.pid, "VmRSS")
        return None if v is None else v / 1024

    def stop(self):
        self.peak_guard = False
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill(); self.proc.wait()
        self.errfile.seek(0)
        return self.errfile.read()

def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def request(port, token, method, path, body=b"", timeout=120):
    """One request on a fresh connection: (status, body, seconds)."""
    start = time.time()
    s = connect(port)
    s.settimeout(timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    try:
        try:
            s.sendall(head.encode() + body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused from its head: the reply may be waiting
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionError) as e:
        return (None, repr(e).encode(), time.time() - start)
    finally:
        s.close()
    headpart, _, payload = data.partition(b"\r\n\r\n")
    try:
        code = int(headpart.split(b" ")[1])
    except Exception:
        code = None
    return (code, payload, time.time() - start)

def flood(port, prefix, total, results, idx):
    """Sends `prefix` then filler bytes up to `total`; records bytes accepted."""
    s = connect(port)
    sent = 0
    try:
        s.sendall(prefix)
        sent = len(prefix)
        block = b"a" * (1 << 20)
        while sent < total:
            s.sendall(block)
            sent += len(block)
    except (ConnectionError, OSError):
        pass
    results[idx] = sent
    try:
        s.close()
    except OSError:
        pass

# --- Cases ------------------------------------------------------------------

def case_endless(binary, kind):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    base = srv.hwm_mib()
    prefixes = {
        "line": b"GET /v1/voices?",
        "header": b"GET /v1/voices HTTP/1.1\r\nX-Long: ",
        "body": b"POST /v1/speak HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 536870912\r\n\r\n",
    }
    results = [0] * 4
    start = time.time()
    threads = [threading.Thread(target=flood, args=(srv.port, prefixes[kind], 512 << 20, results, i)) for i in range(4)]
    for t in threads: t.start()
    for t in threads: t.join(300)
    took = time.time() - start
    code, _, answer = request(srv.port, srv.token, "GET", "/v1/voices")
    print(f"endless {kind}: 4 x 512 MiB offered; accepted {[r >> 20 for r in results]} MiB; "
          f"{took:.1f} s; peak {srv.hwm_mib():.0f} MiB (idle {base:.0f}); then voices {code} in {answer:.2f} s")
    srv.stop()

def dribble(port, stop, idx, results):
    s = connect(port)
    payload = b"GET /v1/voices HTTP/1.1\r\nX-Slow: " + b"a" * 100000
    i = 0
    try:
        while not stop.is_set() and i < len(payload):
            s.sendall(payload[i:i + 1]); i += 1
            stop.wait(2)
    except (ConnectionError, OSError):
        pass
    results[idx] = i
    s.close()

def case_slow(binary, count):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    stop = threading.Event(); results = [0] * count
    threads = [threading.Thread(target=dribble, args=(srv.port, stop, i, results)) for i in range(count)]
    for t in threads: t.start()
    time.sleep(3)
    code, _, answer = request(srv.port, srv.token, "GET", "/v1/voices", timeout=120)
    stop.set()
    for t in threads: t.join()
    print(f"slow x{count}: one byte per 2 s; authorised GET /v1/voices -> {code} in {answer:.2f} s; "
          f"peak {srv.hwm_mib():.0f} MiB")
    srv.stop()

def case_idle(binary, count):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    socks = [connect(srv.port) for _ in range(count)]
    time.sleep(1)
    code, _, answer = request(srv.port, srv.token, "GET", "/v1/voices", timeout=300)
    print(f"idle x{count}: authorised GET /v1/voices -> {code} in {answer:.2f} s; peak {srv.hwm_mib():.0f} MiB")
    for s in socks: s.close()
    srv.stop()

def case_audio(binary, seconds=60):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    sentence = "The quick brown fox jumps over the lazy dog, and then it rests a while. "
    text = (sentence * (1_000_000 // len(sentence) + 1))[:1_000_000]
    body = json.dumps({"input": text, "voice": "espeak:gmw/en-US", "response_format": "wav"}).encode()
    s = connect(srv.port)
    head = (f"POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\nAuthorization: Bearer {srv.token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    s.sendall(head + body)
    start = time.time()
    # Meanwhile: other requests.
    time.sleep(5)
    lat = {}
    for path, m, b in [("/v1/voices", "GET", b""), ("/v1/queue", "POST", b'{"input":"Hello."}'),
                       ("/v1/stop", "POST", b""),
                       ("/v1/audio/speech", "POST", b'{"input":"Short one.","voice":"espeak:gmw/en-US"}')]:
        code, payload, t = request(srv.port, srv.token, m, path, b, timeout=60)
        lat[path] = (code, round(t, 2), len(payload))
    sp = {}
    def speak():
        sp["r"] = request(srv.port, srv.token, "POST", "/v1/speak", b'{"input":"Hi."}', timeout=60)
    th = threading.Thread(target=speak); th.start(); th.join(70)
    lat["/v1/speak"] = (sp["r"][0], round(sp["r"][2], 2), 0)
    spool = 0
    cpu_start = cpu_seconds(srv.proc.pid)
    while time.time() - start < seconds:
        time.sleep(1)
        try:
            for fd in os.listdir(f"/proc/{srv.proc.pid}/fd"):
                try:
                    link = f"/proc/{srv.proc.pid}/fd/{fd}"
                    if os.readlink(link).endswith("(deleted)"):
                        spool = max(spool, os.stat(link).st_size)
                except OSError:
                    pass
        except OSError:
            pass
    cpu_during = cpu_seconds(srv.proc.pid) - cpu_start
    during = srv.hwm_mib()
    s.close()
    left = time.time()
    cpu0 = cpu_seconds(srv.proc.pid); time.sleep(10); cpu1 = cpu_seconds(srv.proc.pid)
    rss_after = srv.rss_mib()
    print(f"audio 1 MB: peak {during:.0f} MiB after {seconds} s ({cpu_during:.0f} CPU s; unnamed file "
          f"{spool/1e6:.0f} MB); during it: "
          + "; ".join(f"{p} {c} in {t} s" for p, (c, t, _) in lat.items())
          + f"; after the client left: {cpu1 - cpu0:.1f} CPU s in the next 10 s, resident {rss_after:.0f} MiB, "
          f"peak {srv.hwm_mib():.0f} MiB")
    srv.stop()

def case_deep(binary, levels):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    body = b'{"input":"Hi.","x":' + b"[" * levels + b"]" * levels + b"}"
    code, payload, t = request(srv.port, srv.token, "POST", "/v1/queue", body, timeout=300)
    print(f"deep JSON {levels:,} levels ({len(body)/1e6:.1f} MB): {code} {payload[:100]!r} in {t:.2f} s; "
          f"peak {srv.hwm_mib():.0f} MiB")
    srv.stop()

def case_profiles(binary):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    name = "n" * 1_000_000
    codes = []
    start = time.time()
    for i in range(20):
        body = json.dumps({"input": "Hi.", "voice": f"profile:{i}{name}"}).encode()
        c, p, t = request(srv.port, srv.token, "POST", "/v1/audio/speech", body, timeout=300)
        codes.append(c)
    took = time.time() - start
    path = os.path.join(srv.folder, "profiles.json")
    size = os.path.getsize(path) if os.path.exists(path) else 0
    c, p, t = request(srv.port, srv.token, "GET", "/v1/profiles")
    print(f"profiles 20 x 1 MB names: statuses {sorted(set(codes))}; {took:.1f} s; profiles.json {size/1e6:.2f} MB; "
          f"GET /v1/profiles {len(p)/1e6:.2f} MB; peak {srv.hwm_mib():.0f} MiB")
    srv.stop()

def case_voice(binary):
    srv = Server(binary); assert srv.wait_ready(), srv.stop()
    body = json.dumps({"input": "Hi.", "voice": "v" * 1_000_000}).encode()
    c, p, t = request(srv.port, srv.token, "POST", "/v1/queue", body)
    print(f"voice id 1 MB: {c}, reply {len(p):,} bytes ({p[:80]!r}...) in {t:.2f} s; peak {srv.hwm_mib():.0f} MiB")
    srv.stop()

def case_second(binary):
    first = Server(binary); assert first.wait_ready(), first.stop()
    d1 = open(first.discovery).read()
    second = Server(binary, home=first.home)
    time.sleep(0.2)
    try:
        rc = second.proc.wait(20)
    except subprocess.TimeoutExpired:
        rc = None
    d2 = open(first.discovery).read() if os.path.exists(first.discovery) else None
    took_over = d2 is not None and d2 != d1
    err2 = second.stop() if rc is None else (second.errfile.seek(0) or second.errfile.read())
    exists_after_second = os.path.exists(first.discovery)
    alive = first.proc.poll() is None
    print(f"second start: exit {rc}; discovery taken over: {took_over}; after the second stopped, discovery file "
          f"exists: {exists_after_second} (first still running: {alive}); second said: {err2.strip()[:200]!r}")
    first.stop()

def case_folder(binary, kind):
    tmp = tempfile.TemporaryDirectory(prefix="sgm-home-")
    home = tmp.name
    share = os.path.join(home, ".local/share"); os.makedirs(share)
    target = os.path.join(share, "Kestrune")
    if kind == "loose":
        os.makedirs(target); os.chmod(target, 0o777)
    else:
        other = os.path.join(home, "elsewhere"); os.makedirs(other); os.chmod(other, 0o777)
        os.symlink(other, target)
    srv = Server(binary, home=home)
    ok = srv.wait_ready(15)
    rc = srv.proc.poll()
    mode = oct(os.stat(target).st_mode & 0o777)
    err = srv.stop()
    print(f"data folder {kind}: served {ok}, exit {rc}, folder mode now {mode}; said {err.strip()[:160]!r}")

CASES = {
    "endless-line": lambda b: case_endless(b, "line"),
    "endless-header": lambda b: case_endless(b, "header"),
    "body-after-401": lambda b: case_endless(b, "body"),
    "slow8": lambda b: case_slow(b, 8),
    "idle200": lambda b: case_idle(b, 200),
    "audio": lambda b: case_audio(b),
    "deep": lambda b: case_deep(b, 30_000_000),
    "deep-small": lambda b: case_deep(b, 2_000_000),
    "profiles": case_profiles,
    "voice": case_voice,
    "second": case_second,
    "folder-loose": lambda b: case_folder(b, "loose"),
    "folder-symlink": lambda b: case_folder(b, "symlink"),
}

if __name__ == "__main__":
    binary = sys.argv[1]
    for name in sys.argv[2:] or list(CASES):
        t = time.time()
        CASES[name](binary)
        sys.stdout.flush()
