#!/usr/bin/env python3
"""HTTPS session benchmark: the real cwmpd against a small HTTPS ACS on
127.0.0.1, against curl making the same POST to the same server with the
same certificates.

    python3 bench/tls_bench.py --build build [--build build-mbedtls] [--build build-off]
                               [--rounds 10] [--no-instructions]

The ACS (this file, Python's ssl) times each connection from accept() to
the moment its InformResponse is written: TCP, the TLS handshake, the
Inform read, the answer. Nothing else of the session counts. Each build:
  full      sessions the ACS refuses to resume (each connection gets a
            fresh server context: no ticket key and no session cache in
            common with the last one);
  resumed   sessions on one server context: the agent offers the last
            session's TLS session and the ACS takes it;
  curl      `curl --cacert ca.pem --data-binary @inform.xml` of the Inform
            the agent sent, one process per run (always a full handshake).
The sessions after the boot one are opened by connection requests (curl
--digest), so start-up is outside every figure. Ratios: full / curl (goal
1.2 or less) and resumed / full (goal 0.6 or less).

Instructions (valgrind --tool=callgrind, counters dumped between sessions):
one agent, a resumed session and a full one after the boot session, each
the whole process's instructions while it ran.

Memory and size: VmRSS when idle after the boot session, VmHWM after
--rounds sessions, and the size of the stripped cwmpd. A build without TLS
(CWMP_TLS=off) is measured over plain HTTP (no timing ratios).

Prints medians; asserts nothing about them. Exits 1 only when a session did
not go as expected (no InformResponse, a resumption not taken)."""

import argparse
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from bench_util import callgrind_total, free_port, trust_ca  # noqa: E402

USER, PASSWORD = "cpe", "bench-pw"
CR_USER, CR_PASSWORD = "acs", "bench-cr-pw"
INFORM_RESPONSE = (
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
    'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">'
    'inform</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>'
    '</cwmp:InformResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()


class Failed(Exception):
    pass


class BenchAcs:
    """One connection at a time: Inform -> InformResponse (timed), then for
    the agent its empty POST -> 204 and the close. tls: None for plain HTTP."""

    def __init__(self, certs, tls=True):
        self.certs = certs
        self.tls = tls
        self.resume = True
        self.records = []  # (seconds accept -> InformResponse written, reused, inform body)
        self.lock = threading.Condition()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.shared = self.context()
        self.next = self.context()
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/acs"

    def context(self):
        if not self.tls:
            return None
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.certs, "server.pem"), os.path.join(self.certs, "server.key"))
        return ctx

    def loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t0 = time.perf_counter()
            try:
                self.serve(conn, t0)
            except (OSError, ValueError) as e:
                with self.lock:
                    self.records.append((None, False, str(e).encode()))
                    self.lock.notify_all()
            finally:
                conn.close()

    def serve(self, conn, t0):
        conn.settimeout(60)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reused = False
        if self.tls:
            ctx = self.shared if self.resume else self.next
            conn = ctx.wrap_socket(conn, server_side=True)
            reused = conn.session_reused
        buf = b""
        head, body, buf = read_request(conn, buf)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: "
                     + str(len(INFORM_RESPONSE)).encode() + b"\r\n\r\n" + INFORM_RESPONSE)
        took = time.perf_counter() - t0
        if self.tls and not self.resume:
            self.next = self.context()  # for the next connection, outside this one's time
        with self.lock:
            self.records.append((took, reused, body))
            self.lock.notify_all()
        if b"curl" in head:
            return
        try:
            _, _, buf = read_request(conn, buf)  # the empty POST
            conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
            while conn.recv(4096):
                pass
        except (OSError, ValueError):
            pass

    def wait(self, n, timeout=60):
        deadline = time.time() + timeout
        with self.lock:
            while len(self.records) < n:
                if time.time() > deadline:
                    raise Failed(f"ACS: {len(self.records)} connections, wanted {n}")
                self.lock.wait(0.2)
            return self.records[n - 1]

    def stop(self):
        self.stopping = True
        self.sock.close()


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            raise ValueError("closed before a request")
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            raise ValueError("closed inside a body")
        rest += data
    return head, rest[:length], rest[length:]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def private_kb(pid):
    """Private_Clean + Private_Dirty: what the process alone holds (the TLS
    library's shared pages are counted in VmRSS but shared)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    return sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", text, re.M))


class Agent:
    def __init__(self, build, tmp, url, certs, valgrind_out=None):
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf,
                        os.path.join(build, "devsim", "libdevsim.so")], check=True, capture_output=True)
        trust_ca(conf, os.path.join(certs, "ca.pem"))
        self.cr_port = free_port()
        values = [url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", self.cr_port, CR_USER, CR_PASSWORD,
                  3, "", 0]
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write("".join(f"{v}\n" for v in values))
        os.chmod(os.path.join(conf, "agent.conf"), 0o600)
        env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"),
                   CWMPD_MQ_PATH=os.path.join(tmp, "mq"))
        os.makedirs(env["DEVSIM_STATE_DIR"])
        os.makedirs(env["TORVO_DIR"])
        cmd = [os.path.join(build, "cwmpd"), "-F", conf + "/", "-P", conf + "/", "-M", "1", "-S", "4096", "-L", "1"]
        if valgrind_out:
            cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={valgrind_out}", *cmd]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def connection_request(self):
        res = subprocess.run(["curl", "-sS", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", "-o", "/dev/null",
                              "-w", "%{http_code}", f"http://127.0.0.1:{self.cr_port}/0"],
                             capture_output=True, text=True, timeout=120)
        if res.stdout != "200":
            raise Failed(f"connection request answered {res.stdout!r} {res.stderr}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(300)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def settle_after(acs, n, settle=0.5):
    rec = acs.wait(n)
    if rec[0] is None:
        raise Failed(f"session {n} failed at the ACS: {rec[2][:200]!r}")
    time.sleep(settle)  # the session's end (204, close) after the timed part
    return rec


def timing(build, certs, rounds):
    """Session times (full, resumed), the boot Inform, idle VmRSS, VmHWM."""
    out = {}
    with tempfile.TemporaryDirectory(prefix="cwmpd-tls-") as tmp:
        acs = BenchAcs(certs)
        agent = Agent(build, tmp, acs.url, certs)
        try:
            _, _, inform = settle_after(acs, 1, 1.0)
            out["idle_rss"] = status_kb(agent.proc.pid, "VmRSS")
            out["idle_private"] = private_kb(agent.proc.pid)
            n = 1
            for mode in ("full", "resumed"):
                acs.resume = mode == "resumed"
                times = []
                for i in range(rounds + (1 if mode == "resumed" else 0)):
                    agent.connection_request()
                    n += 1
                    took, reused, _ = settle_after(acs, n)
                    if mode == "resumed" and i == 0:
                        continue  # the first on the shared context has nothing to resume
                    if reused != (mode == "resumed"):
                        raise Failed(f"{mode} session {n}: the server saw reused={reused}")
                    times.append(took)
                out[mode] = statistics.median(times)
            out["hwm"] = status_kb(agent.proc.pid, "VmHWM")
        finally:
            agent.stop()
            acs.stop()
    return out, inform


def plain_memory(build, certs, rounds):
    with tempfile.TemporaryDirectory(prefix="cwmpd-tls-") as tmp:
        acs = BenchAcs(certs, tls=False)
        agent = Agent(build, tmp, acs.url, certs)
        try:
            settle_after(acs, 1, 1.0)
            idle = status_kb(agent.proc.pid, "VmRSS")
            private = private_kb(agent.proc.pid)
            for n in range(2, rounds + 2):
                agent.connection_request()
                settle_after(acs, n)
            return {"idle_rss": idle, "idle_private": private, "hwm": status_kb(agent.proc.pid, "VmHWM")}
        finally:
            agent.stop()
            acs.stop()


def curl_times(certs, inform, rounds):
    acs = BenchAcs(certs)
    acs.resume = False
    times = []
    with tempfile.NamedTemporaryFile(suffix=".xml") as body:
        body.write(inform)
        body.flush()
        try:
            for n in range(1, rounds + 1):
                subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", os.path.join(certs, "ca.pem"),
                                "-H", "Content-Type: text/xml; charset=utf-8", "-H", "SOAPAction:",
                                "--data-binary", f"@{body.name}", acs.url], check=True, capture_output=True,
                               timeout=60)
                took, _, _ = acs.wait(n)
                if took is None:
                    raise Failed("curl's exchange failed at the ACS")
                times.append(took)
        finally:
            acs.stop()
    return statistics.median(times)



def instructions(build, certs):
    """Instructions of a resumed and of a full session (whole process)."""
    with tempfile.TemporaryDirectory(prefix="cwmpd-tls-") as tmp:
        acs = BenchAcs(certs)
        out = os.path.join(tmp, "callgrind.out")
        agent = Agent(build, tmp, acs.url, certs, valgrind_out=out)

        def dump():
            subprocess.run(["callgrind_control", "--dump", str(agent.proc.pid)], check=True, capture_output=True,
                           timeout=120)
        try:
            settle_after(acs, 1, 3.0)
            dump()  # .1: start-up and the boot session (full)
            agent.connection_request()
            settle_after(acs, 2, 3.0)
            dump()  # .2: a resumed session
            acs.resume = False
            agent.connection_request()
            settle_after(acs, 3, 3.0)
            dump()  # .3: a full one
        finally:
            agent.stop()
            acs.stop()
        if not acs.records[1][1]:
            raise Failed("the measured resumed session was not resumed")
        return callgrind_total(f"{out}.2"), callgrind_total(f"{out}.3")


def stripped_size(build):
    with tempfile.TemporaryDirectory() as tmp:
        dst = os.path.join(tmp, "cwmpd")
        subprocess.run(["strip", "-o", dst, os.path.join(build, "cwmpd")], check=True)
        return os.path.getsize(dst)


def tls_library(build):
    with open(os.path.join(build, "cwmpd"), "rb") as f:
        data = f.read()
    if b"mbedtls_ssl_handshake" in data:
        return "Mbed TLS"
    if b"SSL_connect" in data:
        return "OpenSSL"
    return "none"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True, help="a build directory (repeatable)")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--no-instructions", action="store_true", help="skip the callgrind runs")
    args = ap.parse_args()
    for tool in ("curl", "openssl", "strip") + (() if args.no_instructions else ("valgrind",)):
        if not shutil.which(tool):
            print(f"{tool} is not installed", file=sys.stderr)
            return 2
    with tempfile.TemporaryDirectory(prefix="cwmpd-tls-certs-") as certs:
        subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs.sh"), certs], check=True)
        try:
            for build in args.build:
                build = os.path.abspath(build)
                lib = tls_library(build)
                print(f"== {build}: TLS library {lib}, stripped cwmpd {stripped_size(build) / 1024:.0f} KiB")
                if lib == "none":
                    mem = plain_memory(build, certs, args.rounds)
                    print(f"   plain HTTP: idle VmRSS {mem['idle_rss']} kB (private {mem['idle_private']} kB), "
                          f"VmHWM after {args.rounds + 1} sessions {mem['hwm']} kB")
                    continue
                t, inform = timing(build, certs, args.rounds)
                curl = curl_times(certs, inform, args.rounds)
                print(f"   accept -> InformResponse, median of {args.rounds}: full {t['full'] * 1000:.2f} ms, "
                      f"resumed {t['resumed'] * 1000:.2f} ms, curl {curl * 1000:.2f} ms")
                print(f"   full / curl {t['full'] / curl:.2f} (goal <= 1.2), resumed / full "
                      f"{t['resumed'] / t['full']:.2f} (goal <= 0.6)")
                print(f"   idle VmRSS {t['idle_rss']} kB (private {t['idle_private']} kB), VmHWM after {2 * args.rounds + 2} sessions {t['hwm']} kB")
                if not args.no_instructions:
                    resumed, full = instructions(build, certs)
                    print(f"   instructions per session (whole process): full {full / 1e6:.2f} M, "
                          f"resumed {resumed / 1e6:.2f} M")
        except (Failed, ValueError) as e:
            print(f"FAILED: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
