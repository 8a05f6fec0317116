#!/usr/bin/env python3
"""Measures how the host holds up against hostile clients on loopback.

Runs a built host (LUMIVANE_BIN, default build/release/src/startup/lumivane)
from a temporary folder with its own configuration and web user, then:

  memory   peak resident memory of the host while N clients at once send
           unauthenticated 60 MB POST bodies to the web interface;
  logins   wrong passwords sent for 10 s over one keep-alive connection
           (reconnecting when the host closes it): answers, and log bytes;
  idle     probes answered (of 30) by the HTTP, HTTPS and web servers while
           400 idle connections are held to each, reopened as they close;
  pairlog  log bytes per unauthenticated "/pair" request whose uniqueid is
           30,000 characters long, over 200 such requests.

Every connection goes to 127.0.0.1; the idle connections come from other
loopback addresses (127.0.0.2 and up), as another machine's would.

    scripts/webui-abuse-measure.py [memory] [logins] [idle] [pairlog]
"""
import base64
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.environ.get("LUMIVANE_BIN", os.path.join(REPOSITORY, "build/release/src/startup/lumivane"))
USER, PASSWORD = "admin", "measure-secret"
BODY_BYTES = 60_000_000


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def tls_connect(port, timeout=5.0):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return tls_context().wrap_socket(raw)


def free_base_port():
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            base = probe.getsockname()[1]
        if 1024 + 5 < base < 65000 and all(port_free(base + offset) for offset in (-5, 0, 1, 21)):
            return base


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Host:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumivane-measure-")
        self.base = free_base_port()
        config = os.path.join(self.root, "config")
        os.mkdir(config)
        shutil.copy(PROGRAM, os.path.join(self.root, "lumivane"))
        os.symlink(os.path.join(REPOSITORY, "assets"), os.path.join(self.root, "assets"))
        with open(os.path.join(config, "lumivane.conf"), "w") as conf:
            conf.write(f"port = {self.base}\nlumivane_name = Measure host\n")
        self.log_path = os.path.join(config, "lumivane.log")
        subprocess.run([os.path.join(self.root, "lumivane"), "--creds", USER, PASSWORD], cwd=self.root, check=True, capture_output=True, timeout=120)
        self.output = open(os.path.join(self.root, "output.txt"), "w")
        self.process = subprocess.Popen([os.path.join(self.root, "lumivane")], cwd=self.root, stdout=self.output, stderr=self.output)
        deadline = time.monotonic() + 120
        while not self.answers():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the host did not start; see " + self.output.name)
            time.sleep(0.2)

    @property
    def web_port(self):
        return self.base + 1

    def answers(self):
        try:
            return request(self.web_port, "GET /api/configLocale HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def log_bytes(self):
        return os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.close()
        shutil.rmtree(self.root, ignore_errors=True)


def request(port, text, timeout=5.0, use_tls=True):
    connect = tls_connect if use_tls else lambda port, timeout: socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with connect(port, timeout) as connection:
        connection.sendall(text.encode())
        received = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return received
            received += chunk


def unauthenticated_upload(port):
    try:
        with tls_connect(port, timeout=30) as connection:
            connection.sendall(f"POST /api/config HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: {BODY_BYTES}\r\n\r\n".encode())
            chunk = b"x" * (1 << 20)
            for _ in range(BODY_BYTES // len(chunk)):
                connection.sendall(chunk)
            connection.recv(4096)
    except OSError:
        pass  # the host refused and closed: what is measured is its memory meanwhile


def measure_memory(host, clients):
    before = host.rss_kib()
    peak = before
    threads = [threading.Thread(target=unauthenticated_upload, args=(host.web_port,)) for _ in range(clients)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, host.rss_kib())
        time.sleep(0.02)
    print(f"memory: {clients} unauthenticated 60 MB POSTs at once: resident {before // 1024} MB before, peak {peak // 1024} MB")


def measure_logins(host, seconds=10.0):
    header = "Authorization: Basic " + base64.b64encode(f"{USER}:wrong".encode()).decode()
    wire = f"GET /api/apps HTTP/1.1\r\nHost: h\r\n{header}\r\n\r\n".encode()
    log_before = host.log_bytes()
    answered = connections = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with tls_connect(host.web_port) as connection:
                connections += 1
                while time.monotonic() < deadline:
                    connection.sendall(wire)
                    reply = connection.recv(65536)
                    if not reply:
                        break
                    answered += reply.count(b"HTTP/1.1 401")
        except OSError:
            pass
    time.sleep(1)  # the log is written by a background thread
    print(f"logins: {answered} wrong passwords answered 401 in {seconds:.0f} s over {connections} connection(s); log grew {host.log_bytes() - log_before} bytes")
    probe = request(host.web_port, f"GET /api/apps HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: Basic {base64.b64encode(f'{USER}:{PASSWORD}'.encode()).decode()}\r\n\r\n")
    print(f"logins: right password from the same address right after: {probe.split(b' ', 2)[1].decode() if probe else 'no answer'}")


def measure_pairing_log(host, requests=200):
    wire = f"GET /pair?uniqueid={'a' * 30000}&phrase=getservercert HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
    log_before = host.log_bytes()
    statuses = {}
    for _ in range(requests):
        reply = request(host.base, wire, use_tls=False)
        status = reply.split(b" ", 2)[1].decode() if reply else "no answer"
        statuses[status] = statuses.get(status, 0) + 1
    time.sleep(1)  # the log is written by a background thread
    grown = host.log_bytes() - log_before
    print(f"pairlog: {requests} unauthenticated /pair requests with a 30,000-character uniqueid (answers {statuses}): log grew {grown} bytes, {grown / requests:.1f} bytes per request")


def hold_idle(port, source, stop, held):
    sockets = []
    while not stop.is_set():
        while len(sockets) < 400 and not stop.is_set():
            try:
                connection = socket.socket()
                connection.bind((source, 0))
                connection.setblocking(False)
                connection.connect_ex(("127.0.0.1", port))
                sockets.append(connection)
            except OSError:
                break
        time.sleep(0.05)
        still_open = []
        for connection in sockets:
            try:
                if connection.recv(1) == b"":
                    connection.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                connection.close()
                continue
            still_open.append(connection)
        sockets = still_open
        held[port] = len(sockets)
    for connection in sockets:
        connection.close()


def probe_once(port, use_tls):
    """True when the server answers within 2 s: an HTTP reply, or on TLS any
    handshake reply (the GameStream HTTPS server refuses a client without a
    certificate, which is an answer too)."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return False
    try:
        connection = tls_context().wrap_socket(raw) if use_tls else raw
        with connection:
            connection.sendall(b"GET /serverinfo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            return connection.recv(64).startswith(b"HTTP/1.1")
    except ssl.SSLError:
        return True
    except OSError:
        return False
    finally:
        raw.close()


def measure_idle(host):
    servers = [("HTTP", host.base, False), ("HTTPS", host.base - 5, True), ("web", host.web_port, True)]
    stop = threading.Event()
    held = {}
    holders = [threading.Thread(target=hold_idle, args=(port, "127.0.0.2", stop, held)) for _, port, _ in servers]
    for holder in holders:
        holder.start()
    time.sleep(3)
    try:
        for name, port, use_tls in servers:
            answered = sum(probe_once(port, use_tls) for _ in range(30))
            print(f"idle: {name} server answered {answered} of 30 probes while {held.get(port, 0)} idle connections were held from 127.0.0.2")
    finally:
        stop.set()
        for holder in holders:
            holder.join()


def main():
    wanted = set(sys.argv[1:]) or {"memory", "logins", "idle", "pairlog"}
    host = Host()
    try:
        if "memory" in wanted:
            for clients in (8, 16):
                measure_memory(host, clients)
        if "logins" in wanted:
            measure_logins(host)
        if "idle" in wanted:
            measure_idle(host)
        if "pairlog" in wanted:
            measure_pairing_log(host)
    finally:
        host.stop()


if __name__ == "__main__":
    main()
