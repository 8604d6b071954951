#!/usr/bin/env python3
"""Benchmark of stdio MCP servers: kestrune-mcp against a floor program and
a server on the official TypeScript SDK.

Every figure is measured from outside, through the servers' standard input
and output, the same way for every server; rounds interleave the servers so
that a slow moment of the machine hits them alike. See README.md beside this
file for the commands and what each figure means.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import queue
import select
import shlex
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent

PROTOCOL_VERSION = "2025-06-18"
PING_COUNT = 100_000
BIG_LINE_BYTES = 5 * 1024 * 1024
READER_TEXT_CHARS = 500_000
TOKEN = "t"

# Every wait is bounded; these are generous for a shared two-core machine.
START_TIMEOUT = 30.0      # spawn to the initialize reply
REPLY_TIMEOUT = 30.0      # one ordinary request
PINGS_TIMEOUT = 300.0     # all 100,000 ping replies
BIG_LINE_TIMEOUT = 120.0  # the reply to the 5 MiB line
READER_TIMEOUT = 60.0     # one read_in_reader call (the tool's own limit is 30 s)
EXIT_TIMEOUT = 20.0       # end of input to process exit
WRITER_JOIN_TIMEOUT = 10.0

# Decimal megabytes, the unit the targets are stated in.
MB = 1_000_000


class BenchError(Exception):
    """A measurement that could not be completed (time-out, wrong reply, crash)."""


# --------------------------------------------------------------------------
# A server under test as a child process with pipes


class Child:
    """One server process. Small messages are written directly; large ones
    (and everything after the first large one, to keep the order) go through
    a writer thread, so that a full pipe never blocks the reading side.
    Replies are read on the caller's thread with a deadline on every wait."""

    # Below this size a write goes straight into the pipe (64 KiB), which the
    # driver never fills with small messages alone.
    DIRECT_WRITE_LIMIT = 16 * 1024

    def __init__(self, argv: list[str], env: dict[str, str], stderr_path: Path):
        in_r, in_w = os.pipe2(os.O_CLOEXEC)
        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
        actions = [
            (os.POSIX_SPAWN_DUP2, in_r, 0),
            (os.POSIX_SPAWN_DUP2, out_w, 1),
            (os.POSIX_SPAWN_DUP2, err, 2),
        ]
        self.stderr_path = stderr_path
        self.exit_status: int | None = None
        self.peak_kib: int | None = None  # highest VmHWM read so far
        try:
            # Python ignores SIGPIPE; the child gets the default back.
            self.started = time.perf_counter()
            self.pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions,
                                       setsigmask=(), setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
        except OSError as error:
            for fd in (in_r, in_w, out_r, out_w, err):
                os.close(fd)
            raise BenchError(f"cannot start {argv[0]}: {error.strerror}") from error
        for fd in (in_r, out_w, err):
            os.close(fd)
        self.pidfd = os.pidfd_open(self.pid)
        self.stdout = out_r
        self.buffer = bytearray()
        self._stdin: int | None = in_w
        self._outbox: queue.Queue[bytes | None] = queue.Queue()
        self.write_error: str | None = None
        self._writer: threading.Thread | None = None

    def _write_loop(self, fd: int) -> None:
        """Writes the queued data in order; owns `fd` and closes it at the end."""
        try:
            while True:
                data = self._outbox.get()
                if data is None:
                    break
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
        except OSError as error:
            self.write_error = error.strerror
        finally:
            os.close(fd)

    def send(self, data: bytes) -> None:
        if self._stdin is None:
            raise BenchError("standard input is closed already")
        if self._writer is None and len(data) < self.DIRECT_WRITE_LIMIT:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(self._stdin, view):]
            except OSError as error:
                self.write_error = error.strerror
            return
        if self._writer is None:
            self._writer = threading.Thread(target=self._write_loop, args=(self._stdin,), daemon=True)
            self._writer.start()
        self._outbox.put(data)

    def send_json(self, message: dict) -> None:
        self.send(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def close_input(self) -> None:
        """Ends the server's input once everything sent so far is written."""
        if self._stdin is None:
            return
        if self._writer is None:
            os.close(self._stdin)
        else:
            self._outbox.put(None)  # the writer thread closes it
        self._stdin = None

    def _fill(self, deadline: float, what: str) -> None:
        remaining = deadline - time.perf_counter()
        poller = select.poll()
        poller.register(self.stdout, select.POLLIN)
        if remaining <= 0 or not poller.poll(max(1, int(remaining * 1000))):
            cause = f" (writing to it failed: {self.write_error})" if self.write_error else ""
            raise BenchError(f"timed out waiting for {what}{cause}")
        data = os.read(self.stdout, 1 << 20)
        if not data:
            raise BenchError(f"standard output ended while waiting for {what}{self._stderr_hint()}")
        self.buffer += data

    def read_line(self, deadline: float, what: str) -> bytes:
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line = bytes(self.buffer[:end])
                del self.buffer[:end + 1]
                return line
            self._fill(deadline, what)

    def read_reply(self, request_id, deadline: float, what: str) -> dict:
        """The reply to `request_id`; other lines (notifications) are skipped."""
        while True:
            line = self.read_line(deadline, what)
            try:
                message = json.loads(line)
            except ValueError as error:
                raise BenchError(f"unparsable line while waiting for {what}: {line[:200]!r}") from error
            if isinstance(message, dict) and message.get("id") == request_id and "method" not in message:
                if "result" not in message:
                    raise BenchError(f"error reply to {what}: {json.dumps(message)[:300]}")
                return message

    def read_lines(self, count: int, deadline: float, what: str) -> bytes:
        """Reads until `count` whole lines are in the buffer; returns them."""
        seen = self.buffer.count(b"\n")
        while seen < count:
            before = len(self.buffer)
            self._fill(deadline, what)
            seen += self.buffer.count(b"\n", before)
        cut = 0
        for _ in range(count):
            cut = self.buffer.index(b"\n", cut) + 1
        lines = bytes(self.buffer[:cut])
        del self.buffer[:cut]
        return lines

    def cpu_ticks(self) -> int:
        """utime + stime of the running process, in clock ticks."""
        with open(f"/proc/{self.pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def read_peak(self) -> None:
        """Reads VmHWM, the high-water mark of the resident set since exec.
        (wait4's ru_maxrss cannot serve here: for a child spawned from this
        process it also counts this process's own memory at the spawn.)"""
        try:
            with open(f"/proc/{self.pid}/status", "rb") as status:
                for line in status:
                    if line.startswith(b"VmHWM:"):
                        kib = int(line.split()[1])
                        self.peak_kib = max(self.peak_kib or 0, kib)
                        return
        except (OSError, ValueError):
            pass  # gone already, or a zombie without memory

    def wait(self, deadline: float, sample_peak: bool = False) -> None:
        """Reaps the process and records its exit status. With `sample_peak`,
        VmHWM is read every millisecond until the exit, so that the last
        reading falls within a millisecond of the end."""
        poller = select.poll()
        poller.register(self.pidfd, select.POLLIN)
        while True:
            if sample_peak:
                self.read_peak()
            remaining = deadline - time.perf_counter()
            if remaining <= 0:
                raise BenchError("the process did not exit in time after end of input")
            if poller.poll(1 if sample_peak else max(1, int(remaining * 1000))):
                break
        _, status = os.waitpid(self.pid, 0)
        self.exit_status = os.waitstatus_to_exitcode(status)

    def finish(self, what: str = "end of input") -> None:
        """Closes standard input and waits for an orderly exit with status 0,
        following VmHWM up to the exit."""
        self.read_peak()
        self.close_input()
        self.wait(time.perf_counter() + EXIT_TIMEOUT, sample_peak=True)
        if self.exit_status != 0:
            raise BenchError(f"exit status {self.exit_status} after {what}{self._stderr_hint()}")

    def dispose(self) -> None:
        """Kills the process if it still runs (by its pidfd, so never a reused
        id), reaps it and releases every descriptor."""
        if self.exit_status is None:
            try:
                signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.wait(time.perf_counter() + EXIT_TIMEOUT)
            except BenchError:
                pass
        self.close_input()
        if self._writer is not None:
            self._writer.join(WRITER_JOIN_TIMEOUT)
        os.close(self.stdout)
        os.close(self.pidfd)

    def _stderr_hint(self) -> str:
        try:
            text = self.stderr_path.read_text(errors="replace").strip()
        except OSError:
            return ""
        return f" (stderr: {text[-300:]!r})" if text else ""


def peak_mb(child: Child) -> float:
    if child.peak_kib is None:
        raise BenchError("VmHWM could not be read before the process ended")
    return child.peak_kib * 1024 / MB


def initialize(child: Child, deadline: float) -> dict:
    child.send_json({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": PROTOCOL_VERSION, "capabilities": {},
                                "clientInfo": {"name": "kestrune-bench", "version": "1.0"}}})
    return child.read_reply(1, deadline, "the initialize reply")


def open_session(server: "Server", env: dict[str, str], scratch: Path) -> Child:
    """Starts the server and completes the handshake."""
    child = Child(server.argv, env, scratch / f"{server.key}.stderr")
    try:
        initialize(child, time.perf_counter() + START_TIMEOUT)
        child.send_json({"jsonrpc": "2.0", "method": "notifications/initialized"})
    except BaseException:
        child.dispose()
        raise
    return child


# --------------------------------------------------------------------------
# Fake Local speech server


class FakeSpeechServer:
    """A tiny HTTP/1.1 server on 127.0.0.1 that stands in for the app's Local
    speech server: it answers POST /v1/read with 200 {} and records, per
    request, the time from having the whole request to having sent the reply
    (its own handling time, which the benchmark subtracts)."""

    def __init__(self, data_home: Path):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(16)
        self._socket.settimeout(0.2)
        self.port = self._socket.getsockname()[1]
        self.records: queue.Queue[dict] = queue.Queue()
        self._stop = threading.Event()
        discovery = data_home / "Kestrune" / "speech-server.json"
        discovery.parent.mkdir(parents=True, exist_ok=True)
        discovery.write_text(json.dumps({"port": self.port, "token": TOKEN}))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5.0)
        self._socket.close()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                connection, _ = self._socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with connection:
                try:
                    self._handle(connection)
                except (OSError, ValueError) as error:
                    self.records.put({"error": f"{type(error).__name__}: {error}"})

    def _handle(self, connection: socket.socket) -> None:
        connection.settimeout(READER_TIMEOUT)
        data = bytearray()
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                raise ValueError("connection closed before the end of the request head")
            data += chunk
            if len(data) > 1 << 20:
                raise ValueError("request head too long")
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        request_line, *header_lines = head.decode("latin-1").split("\r\n")
        method, path, _version = request_line.split(" ", 2)
        headers = {}
        for header in header_lines:
            name, _, value = header.partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("expect", "").lower() == "100-continue":
            connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in headers.get("transfer-encoding", "").lower():
            raise ValueError("chunked request bodies are not supported by the fake server")
        length = int(headers.get("content-length", "0"))
        body = bytearray(body)
        while len(body) < length:
            chunk = connection.recv(1 << 20)
            if not chunk:
                raise ValueError("connection closed inside the request body")
            body += chunk
        complete = time.perf_counter()
        if headers.get("authorization") != f"Bearer {TOKEN}":
            status, reason = 401, "Unauthorized"
        elif (method, path) != ("POST", "/v1/read"):
            status, reason = 404, "Not Found"
        else:
            status, reason = 200, "OK"
        reply = b"{}" if status == 200 else b'{"error":"fake server"}'
        connection.sendall(
            f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(reply)}\r\nConnection: close\r\n\r\n".encode() + reply)
        sent = time.perf_counter()
        self.records.put({"method": method, "path": path, "status": status, "headers": headers,
                          "body": bytes(body), "complete": complete, "sent": sent})


# --------------------------------------------------------------------------
# Servers and figures


@dataclass
class Server:
    key: str          # "kestrune", "floor" or "sdk"
    label: str
    argv: list[str]
    has_reader: bool | None = None  # learned from its tools/list
    samples: dict[str, list[float]] = field(default_factory=dict)
    errors: dict[str, list[str]] = field(default_factory=dict)

    def add(self, figure: str, value: float) -> None:
        self.samples.setdefault(figure, []).append(value)

    def fail(self, figure: str, message: str) -> None:
        self.errors.setdefault(figure, []).append(message)


def measure_cold_start(server: Server, env, scratch) -> dict[str, float]:
    """Spawn to the complete initialize reply."""
    child = Child(server.argv, env, scratch / f"{server.key}.stderr")
    try:
        initialize(child, child.started + START_TIMEOUT)
        elapsed = time.perf_counter() - child.started
        child.finish()
    finally:
        child.dispose()
    return {"cold_ms": elapsed * 1000}


# Start-up takes a few milliseconds, so one disturbance of a shared machine
# weighs heavily: each round takes this many cold starts per server.
COLD_STARTS_PER_ROUND = 5


def measure_session(server: Server, env, scratch) -> dict[str, float]:
    """initialize, notifications/initialized, tools/list, end of input, exit;
    the peak resident memory of the whole life of the process."""
    child = open_session(server, env, scratch)
    try:
        child.send_json({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        reply = child.read_reply(2, time.perf_counter() + REPLY_TIMEOUT, "the tools/list reply")
        child.finish()
        elapsed = time.perf_counter() - child.started
    finally:
        child.dispose()
    tools = reply["result"].get("tools") if isinstance(reply["result"], dict) else None
    names = {tool.get("name") for tool in tools if isinstance(tool, dict)} if isinstance(tools, list) else set()
    server.has_reader = "read_in_reader" in names
    return {"session_ms": elapsed * 1000, "session_peak_mb": peak_mb(child)}


def measure_pings(server: Server, env, scratch) -> dict[str, float]:
    """100,000 pings written on the writer thread while this thread reads the
    replies; timed from the first byte written to the last reply read."""
    first_id = 1000
    payload = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
                       for i in range(first_id, first_id + PING_COUNT))
    child = open_session(server, env, scratch)
    try:
        start = time.perf_counter()
        child.send(payload)
        lines = child.read_lines(PING_COUNT, start + PINGS_TIMEOUT, "the ping replies")
        elapsed = time.perf_counter() - start
        child.finish()
    finally:
        child.dispose()
    ids = set()
    for line in lines.splitlines():
        message = json.loads(line)
        if message.get("result") != {}:
            raise BenchError(f"a ping was not answered with an empty result: {line[:200]!r}")
        ids.add(message.get("id"))
    if ids != set(range(first_id, first_id + PING_COUNT)):
        raise BenchError(f"ping replies do not match the requests ({len(ids)} distinct ids)")
    return {"pings_ms": elapsed * 1000}


def measure_big_line(server: Server, env, scratch) -> dict[str, float]:
    """One ping whose params carry a 5 MiB string: time to its reply, and the
    peak resident memory of that session."""
    pad_length = BIG_LINE_BYTES
    prefix = b'{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":"'
    suffix = b'"}}\n'
    sentence = b"The quick brown fox jumps over the lazy dog; "
    pad = (sentence * (pad_length // len(sentence) + 1))[:pad_length]
    line = prefix + pad + suffix
    child = open_session(server, env, scratch)
    try:
        start = time.perf_counter()
        child.send(line)
        child.read_reply(2, start + BIG_LINE_TIMEOUT, "the reply to the 5 MiB line")
        elapsed = time.perf_counter() - start
        child.finish()
    finally:
        child.dispose()
    return {"big_ms": elapsed * 1000, "big_peak_mb": peak_mb(child)}


def reader_text() -> str:
    """Exactly READER_TEXT_CHARS user-perceived characters of prose with some
    non-ASCII letters. Every code point is a character of its own (no
    combining marks, joiners or carriage returns), so the code-point count is
    the character count the server sees."""
    sentence = ("Café owners in Zürich read the naïve reviews — slowly, word by word, "
                "and the Reader follows along. ")
    paragraph = sentence * 5 + "\n"
    text = (paragraph * (READER_TEXT_CHARS // len(paragraph) + 1))[:READER_TEXT_CHARS - 1] + "."
    assert len(text) == READER_TEXT_CHARS
    assert all(unicodedata.category(c) not in ("Mn", "Mc", "Me", "Cf") and c != "\r" for c in set(text))
    return text


def measure_reader(server: Server, env, scratch, fake: FakeSpeechServer, text: str) -> dict[str, float]:
    """Two read_in_reader calls with the 500,000-character text in one session:
    the first (which pays for whatever a helper does only once) and a second. For each, the
    round trip seen by the client and the part of it beyond the fake server's
    own handling time."""
    figures = {}
    child = open_session(server, env, scratch)
    try:
        for request_id, name in ((2, "first"), (3, "second")):
            while not fake.records.empty():
                fake.records.get_nowait()
            line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                               "params": {"name": "read_in_reader", "arguments": {"text": text}}},
                              ensure_ascii=False, separators=(",", ":")).encode() + b"\n"
            start = time.perf_counter()
            child.send(line)
            reply = child.read_reply(request_id, start + READER_TIMEOUT, "the read_in_reader reply")
            elapsed = time.perf_counter() - start
            result = reply["result"]
            if result.get("isError") is not False:
                raise BenchError(f"read_in_reader failed: {json.dumps(result)[:300]}")
            try:
                record = fake.records.get(timeout=1.0)
            except queue.Empty as error:
                raise BenchError("the fake speech server saw no request") from error
            if "error" in record:
                raise BenchError(f"fake speech server: {record['error']}")
            if record["path"] != "/v1/read" or record["status"] != 200:
                raise BenchError(f"unexpected request {record['method']} {record['path']} ({record['status']})")
            if json.loads(record["body"]).get("input") != text:
                raise BenchError("the text that reached the speech server differs from the text sent")
            if not fake.records.empty():
                raise BenchError("more than one request reached the fake speech server for one call")
            server_ms = (record["sent"] - record["complete"]) * 1000
            figures[f"reader_{name}_rtt_ms"] = elapsed * 1000
            figures[f"reader_{name}_server_ms"] = server_ms
            figures[f"reader_{name}_beyond_ms"] = elapsed * 1000 - server_ms
        child.finish()
    finally:
        child.dispose()
    return figures


def measure_idle(servers: list[Server], env, scratch, seconds: float) -> None:
    """Starts every server, completes the handshake (and one ping, so that the
    initialized notification has been handled), then reads each one's CPU
    time before and after `seconds` with no input. All run side by side: CPU
    time is per process, so they do not disturb each other's figure."""
    children: dict[str, Child] = {}
    before: dict[str, int] = {}
    try:
        for server in servers:
            try:
                child = open_session(server, env, scratch)
                children[server.key] = child
                child.send_json({"jsonrpc": "2.0", "id": 2, "method": "ping"})
                child.read_reply(2, time.perf_counter() + REPLY_TIMEOUT, "the ping reply")
                before[server.key] = child.cpu_ticks()
            except Exception as error:  # reported, the others go on
                server.fail("idle_ticks", str(error))
        time.sleep(seconds)  # the measured interval itself, not a synchronisation
        for server in servers:
            child = children.get(server.key)
            if child is None or server.key not in before:
                continue
            try:
                ticks = child.cpu_ticks() - before[server.key]
                child.finish()
                server.add("idle_ticks", ticks)
            except Exception as error:  # reported, the others go on
                server.fail("idle_ticks", f"{error} (the process ended while idle?)")
    finally:
        for child in children.values():
            child.dispose()


# Each measurement and the figures it yields, in the order a round runs them.
MEASURES = [
    (measure_cold_start, ["cold_ms"]),
    (measure_session, ["session_ms", "session_peak_mb"]),
    (measure_pings, ["pings_ms"]),
    (measure_big_line, ["big_ms", "big_peak_mb"]),
    (measure_reader, [f"reader_{call}_{kind}_ms" for call in ("first", "second")
                      for kind in ("rtt", "server", "beyond")]),
]


# --------------------------------------------------------------------------
# Report


@dataclass
class Row:
    figure: str
    label: str
    unit: str
    digits: int
    target: str = ""
    # (kestrune median, floor median) -> pass?
    check: object = None


ROWS = [
    Row("cold_ms", "cold start: spawn to initialize reply", "ms", 2,
        "<= 2.5x floor", lambda k, f: k <= 2.5 * f),
    Row("session_peak_mb", "session: peak resident memory", "MB", 2,
        "<= 6 MB", lambda k, f: k <= 6.0),
    Row("session_ms", "session: spawn to exit", "ms", 2),
    Row("pings_ms", "100,000 pipelined pings", "ms", 1,
        "<= 1.5x floor", lambda k, f: k <= 1.5 * f),
    Row("big_ms", "5 MiB line: time to reply", "ms", 2,
        "<= 2x floor", lambda k, f: k <= 2.0 * f),
    Row("big_peak_mb", "5 MiB line: peak resident memory", "MB", 2,
        "<= 30 MB", lambda k, f: k <= 30.0),
    Row("idle_ticks", "idle 10 s: CPU ticks used", "ticks", 0,
        "0 ticks", lambda k, f: k == 0),
    Row("reader_first_beyond_ms", "read_in_reader 500k, 1st call: beyond server", "ms", 2,
        "<= 20 ms", lambda k, f: k <= 20.0),
    Row("reader_first_rtt_ms", "  round trip", "ms", 2),
    Row("reader_first_server_ms", "  fake server's own time", "ms", 3),
    Row("reader_second_beyond_ms", "read_in_reader 500k, 2nd call: beyond server", "ms", 2,
        "<= 20 ms", lambda k, f: k <= 20.0),
    Row("reader_second_rtt_ms", "  round trip", "ms", 2),
    Row("reader_second_server_ms", "  fake server's own time", "ms", 3),
]


def median_of(server: Server | None, figure: str) -> float | None:
    if server is None or server.errors.get(figure) or not server.samples.get(figure):
        return None
    return statistics.median(server.samples[figure])


def cell(server: Server | None, figure: str, digits: int) -> str:
    if server is None:
        return "-"
    if server.errors.get(figure):
        return "ERROR"
    value = median_of(server, figure)
    if value is None:
        return "skipped" if figure.startswith("reader_") and server.has_reader is False else "-"
    return f"{value:.{digits}f}"


def ratio(value: float | None, floor: float | None) -> str:
    if value is None or floor is None or floor == 0:
        return "-"
    return f"{value / floor:.2f}x"


def report(servers: dict[str, Server], rounds: int, idle_seconds: float, out) -> bool:
    """Prints the table and returns whether kestrune-mcp met every target."""
    kestrune, floor, sdk = servers.get("kestrune"), servers.get("floor"), servers.get("sdk")
    headers = ["figure", "unit", "kestrune-mcp", "/floor", "floor", "SDK server", "/floor", "target", "verdict"]
    table = []
    all_met = kestrune is not None
    for row in ROWS:
        label = row.label.replace("idle 10 s", f"idle {idle_seconds:g} s")
        k = median_of(kestrune, row.figure)
        f = median_of(floor, row.figure)
        s = median_of(sdk, row.figure)
        verdict = ""
        if row.check is not None:
            needs_floor = "floor" in row.target
            if kestrune is None:
                verdict = "not measured"
            elif kestrune.errors.get(row.figure):
                verdict = "FAIL (error)"
            elif k is None:
                verdict = "not measured"
            elif needs_floor and f is None:
                verdict = "no floor figure"
            else:
                verdict = "PASS" if row.check(k, f) else "FAIL"
            if verdict != "PASS":
                all_met = False
        table.append([label, row.unit, cell(kestrune, row.figure, row.digits), ratio(k, f),
                      cell(floor, row.figure, row.digits), cell(sdk, row.figure, row.digits),
                      ratio(s, f), row.target, verdict])
    widths = [max(len(str(line[i])) for line in table + [headers]) for i in range(len(headers))]
    right = {2, 3, 4, 5, 6}

    def emit(line):
        out.write("  ".join(str(v).rjust(widths[i]) if i in right else str(v).ljust(widths[i])
                            for i, v in enumerate(line)).rstrip() + "\n")

    emit(headers)
    emit(["-" * w for w in widths])
    for line in table:
        emit(line)
    out.write(f"\nMedians of {rounds} rounds ({COLD_STARTS_PER_ROUND} cold starts a round; idle check: one run)."
              " MB = 10^6 bytes; peak memory is the process's VmHWM, followed until it exits.\n"
              f"load at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}\n")
    for server in (kestrune, floor, sdk):
        if server is None:
            continue
        for figure, messages in server.errors.items():
            for message in sorted(set(messages)):
                out.write(f"error: {server.label}: {figure}: {message}\n")
    return all_met


# --------------------------------------------------------------------------
# Driver


def command(text: str) -> list[str]:
    argv = shlex.split(text)
    if not argv:
        raise SystemExit("empty server command")
    return argv


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kestrune", nargs="?", default=str(REPO_DIR / "build/release/kestrune-mcp"),
                        help="command that starts kestrune-mcp (default: build/release/kestrune-mcp in the repo)")
    parser.add_argument("--floor", default=str(BENCH_DIR / "build/floor"),
                        help="command that starts the floor program (default: bench/build/floor)")
    parser.add_argument("--sdk", default=f"node {BENCH_DIR / 'sdk-server/server.mjs'}",
                        help="command that starts the SDK server")
    parser.add_argument("--rounds", type=int, default=7, help="measured rounds (at least 5; default 7)")
    parser.add_argument("--warmup", type=int, default=1, help="unrecorded rounds first (default 1)")
    parser.add_argument("--idle-seconds", type=float, default=10.0, help="length of the idle check (default 10)")
    parser.add_argument("--only", default="kestrune,floor,sdk",
                        help="comma-separated subset of kestrune,floor,sdk to measure")
    parser.add_argument("--json", type=Path, help="also write every sample to this file")
    parser.add_argument("--smoke", action="store_true",
                        help="check that every measurement still works: 1 round, no warm-up, 1 s idle; "
                             "the exit status then ignores the targets")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.warmup, args.idle_seconds = 1, 0, 1.0

    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    wanted = [name.strip() for name in args.only.split(",") if name.strip()]
    known = {"kestrune": ("kestrune-mcp", args.kestrune), "floor": ("floor", args.floor),
             "sdk": ("SDK server", args.sdk)}
    for name in wanted:
        if name not in known:
            parser.error(f"unknown server '{name}' in --only")

    servers: dict[str, Server] = {}
    missing = []
    for name in ("kestrune", "floor", "sdk"):
        if name not in wanted:
            continue
        label, text = known[name]
        argv = command(text)
        if shutil.which(argv[0]) is None:
            missing.append(f"{label}: '{argv[0]}' is not an executable"
                           + (" (run bench/setup.sh)" if name != "kestrune" else
                              " (build it, or pass its command; --only floor,sdk measures the others)"))
            continue
        servers[name] = Server(name, label, argv)
    for line in missing:
        print(f"warning: not measured: {line}", file=sys.stderr)
    if not servers:
        return 2

    out = sys.stdout
    out.write(f"MCP server benchmark: {len(servers)} servers, {args.rounds} rounds"
              f" (+{args.warmup} warm-up), idle check {args.idle_seconds:g} s\n")
    out.write(f"machine: {os.cpu_count()} cores, {platform.platform()}, "
              f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}\n")
    for server in servers.values():
        out.write(f"  {server.label}: {shlex.join(server.argv)}\n")
    if args.smoke:
        out.write("smoke run: checks that every measurement completes; the figures are not a measurement\n")
    elif args.rounds < 5:
        out.write("warning: fewer than 5 rounds; the figures are not a valid measurement\n")
    out.flush()

    text = reader_text()
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as scratch_name:
        scratch = Path(scratch_name)
        home = scratch / "home"
        data_home = scratch / "data"
        home.mkdir()
        data_home.mkdir()
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data_home))
        fake = FakeSpeechServer(data_home)
        try:
            order = list(servers.values())
            for index in range(args.warmup + args.rounds):
                recorded = index >= args.warmup
                # Rotate the order each round so that no server always runs first.
                shift = index % len(order)
                rotation = order[shift:] + order[:shift]
                started = time.perf_counter()
                for measure, produces in MEASURES:
                    repeats = COLD_STARTS_PER_ROUND if measure is measure_cold_start else 1
                    for server in rotation * repeats:
                        if measure is measure_reader and not server.has_reader:
                            continue
                        try:
                            if measure is measure_reader:
                                figures = measure_reader(server, env, scratch, fake, text)
                            else:
                                figures = measure(server, env, scratch)
                        except Exception as error:  # one failed measurement must not end the run
                            if recorded:
                                for figure in produces:
                                    server.fail(figure, f"{type(error).__name__}: {error}")
                            continue
                        if recorded:
                            for figure, value in figures.items():
                                server.add(figure, value)
                kind = "round" if recorded else "warm-up"
                number = index - args.warmup + 1 if recorded else index + 1
                print(f"{kind} {number} done in {time.perf_counter() - started:.1f} s", file=sys.stderr)
            measure_idle(order, env, scratch, args.idle_seconds)
        finally:
            fake.close()

    out.write("\n")
    met = report(servers, args.rounds, args.idle_seconds, out)
    if args.json:
        args.json.write_text(json.dumps({key: {"command": s.argv, "samples": s.samples, "errors": s.errors}
                                         for key, s in servers.items()}, indent=2))
    if "kestrune" not in servers:
        out.write("\nkestrune-mcp was not measured.\n")
        return 2
    if args.smoke:
        failed = any(server.errors for server in servers.values())
        out.write("smoke run: a measurement failed.\n" if failed else "smoke run: every measurement completed.\n")
        return 1 if failed or missing else 0
    out.write("\nkestrune-mcp meets every target.\n" if met else "\nkestrune-mcp misses a target (see verdicts).\n")
    return 0 if met and not missing and args.rounds >= 5 else 1


if __name__ == "__main__":
    sys.exit(main())
