"""Connection requests end to end: curl and wget as the ACS's clients, raw
sockets for what no client sends, and ACS writes to the management settings.
Each class is one CTest entry."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import Agent, E2ECase, free_port, require
from acs import expect, reply, rpc, spv_args

CR_USER = "acs"
CR_PASSWORD = "acs-e2e-pw"  # what harness.agent_conf_text writes; never in the log
IGD = "InternetGatewayDevice."
NONCE_RE = r"[A-Za-z0-9+/]{48}"
DATE_RE = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}"
REPLY_401 = re.compile(
    (r"HTTP/1\.1 401 Authorization Required\r\nDate: " + DATE_RE + r"\r\n"
     r"Server: Apache/2\.0\.40 \(Red Hat Linux\)\r\n"
     r"WWW-Authenticate: Digest realm=\"DigAuth\", nonce=\"(" + NONCE_RE + r")\", algorithm=MD5, "
     r"domain=\"/\", qop=\"auth\"(, stale=true)?\r\n"
     r"Vary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
     r"Content-Type: text/html; charset=ISO-8859-1\r\n\r\n").encode())
REPLY_200 = re.compile(
    (r"HTTP/1\.1 200 OK\r\nDate: " + DATE_RE + r"\r\nServer: Apache/2\.0\.40 \(Red Hat Linux\)\r\n"
     r"Content-Length: 21\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
     r"Connection Request OK").encode())


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_line(nonce, user=CR_USER, password=CR_PASSWORD, realm="DigAuth", qop="auth",
                algorithm="MD5", uri="/0", nc="00000001", cnonce="0a4f113b", response=None):
    ha1 = md5(f"{user}:{realm}:{password}")
    ha2 = md5(f"GET:{uri}")
    response = response or md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return (f'Authorization: Digest username="{user}", realm="{realm}", nonce="{nonce}", '
            f'uri="{uri}", algorithm={algorithm}, qop={qop}, nc={nc}, cnonce="{cnonce}", '
            f'response="{response}"')


def exchange(port, data, timeout=10):
    """Sends data on a new connection and returns everything the server
    writes until it closes (b"" when it closes without a reply)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(4096)
            except ConnectionResetError:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def get(port, *headers):
    head = "GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return exchange(port, head.encode())


def challenge(port):
    m = REPLY_401.fullmatch(get(port))
    assert m, "no exact 401 reply"
    return m.group(1).decode()


class CrCase(E2ECase):
    """An agent whose boot session is over, with its connection-request port."""

    def setUp(self):
        super().setUp()
        require("Init CRS successful", "the connection-request server")
        for tool in ("curl", "wget"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")

    def start(self, scenario=None, **conf):
        self.start_acs(scenario or {"sessions": [], "after": "default"})
        self.port = free_port()
        self.start_agent(cr_port=self.port, **conf)
        self.agent.wait_log("Connection request server listening", timeout=20)
        if scenario is None:
            self.sessions(1)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/0"

    def curl(self, user=CR_USER, password=CR_PASSWORD, *extra):
        res = subprocess.run(["curl", "-sS", "--max-time", "20", "--digest", "-u", f"{user}:{password}",
                              "-o", "-", "-w", "\n%{http_code}", *extra, self.url],
                             capture_output=True, text=True, timeout=30)
        body, _, code = res.stdout.rpartition("\n")
        return code, body

    def wget(self, user=CR_USER, password=CR_PASSWORD):
        res = subprocess.run(["wget", "-q", "-O", "-", "--tries=1", "--timeout=20",
                              f"--user={user}", f"--password={password}", self.url],
                             capture_output=True, text=True, timeout=30)
        return res.returncode, res.stdout

    def assertNoNewSession(self, count, wait=1.5):
        time.sleep(wait)
        self.assertEqual(len(self.acs.finished_sessions()), count, "a refused request opened a session")

    def assertPasswordNotLogged(self):
        self.assertNotIn(CR_PASSWORD, self.agent.log() + self.agent.stdout())


class ConnReqClients(CrCase):
    def test_curl_and_wget_open_a_session_within_a_second(self):
        self.start()
        journal = os.path.join(self.agent.env["DEVSIM_STATE_DIR"], "journal")
        with open(journal) as f:
            self.assertIn(f"command iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport {self.port}\n",
                          f.read())
        for n, client in enumerate((self.curl, self.wget), start=2):
            code, body = client()
            done = time.time()
            self.assertIn(code, ("200", 0), client.__name__)
            self.assertEqual(body, "Connection Request OK", client.__name__)
            s = self.sessions(n)[n - 1]
            self.assertClean(s)
            inform = s.messages[0]
            self.assertEqual(inform.envelope.event_codes(), ["6 CONNECTION REQUEST"], client.__name__)
            self.assertLess(inform.time - done, 1.0, f"{client.__name__}: Inform came late")
        self.agent.wait_log("Connection request from 127.0.0.1", count=2)
        self.assertPasswordNotLogged()

    def test_exact_replies_and_fresh_single_use_nonces(self):
        self.start()
        n1, n2 = challenge(self.port), challenge(self.port)
        self.assertNotEqual(n1, n2)
        # Both nonces are good once; the ACS answering the first is not
        # spoiled by the challenges that strangers get meanwhile.
        for _ in range(8):
            challenge(self.port)
        for nonce in (n1, n2):
            self.assertRegex(get(self.port, digest_line(nonce)), REPLY_200)
        # Two requests that both arrive before the session starts may share
        # it (one event, one Inform); one arriving during it gets its own.
        self.assertIn("6 CONNECTION REQUEST", self.sessions(2)[1].messages[0].envelope.event_codes())
        time.sleep(1.5)
        count = len(self.acs.finished_sessions())
        self.assertIn(count, (2, 3))
        # A replayed request: refused with a new challenge, no session. Its
        # answer was right, so the challenge says the nonce is stale: a
        # client that reused a nonce answers the new one by itself.
        replay = REPLY_401.fullmatch(get(self.port, digest_line(n1)))
        self.assertTrue(replay, "no exact 401 reply to a replay")
        self.assertNotEqual(replay.group(1).decode(), n1)
        self.assertEqual(replay.group(2), b", stale=true")
        self.assertNoNewSession(count)
        self.agent.wait_log("not authenticated (used nonce)")

    def test_wrong_answers_get_401_and_no_session(self):
        self.start()
        code, _ = self.curl(password="wrong")
        self.assertEqual(code, "401")
        code, _ = self.curl(user="nobody")
        self.assertEqual(code, "401")
        wrong = [dict(realm="other"), dict(qop="auth-int"), dict(algorithm="MD5-sess"),
                 dict(user="ACS"), dict(response="0" * 32), dict(password="x")]
        for kw in wrong:
            with self.subTest(**kw):
                nonce = challenge(self.port)
                m = REPLY_401.fullmatch(get(self.port, digest_line(nonce, **kw)))
                self.assertTrue(m, "no exact 401 reply")
                self.assertIsNone(m.group(2), "a wrong answer is not stale")
        # Nonces the server never made: of the old shape, and a real one with
        # one letter changed; right answers to them do not make them stale.
        real = challenge(self.port)
        forged = real[:10] + ("B" if real[10] == "A" else "A") + real[11:]
        for nonce in ("A" * 63, forged):
            m = REPLY_401.fullmatch(get(self.port, digest_line(nonce)))
            self.assertTrue(m, "no exact 401 reply")
            self.assertIsNone(m.group(2))
        self.assertNoNewSession(1)
        self.agent.wait_log("not authenticated (wrong answer)")
        self.agent.wait_log("not authenticated (unknown nonce)")
        self.assertPasswordNotLogged()


class ConnReqBadInput(CrCase):
    def test_refused_requests_get_no_reply_and_the_server_goes_on(self):
        self.start()
        cases = [  # (what, bytes sent, log line)
            ("POST", b"POST /0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "NOT GET request."),
            ("another path", b"GET /1 HTTP/1.1\r\n\r\n", "Request for /1 refused"),
            ("the root", b"GET / HTTP/1.1\r\n\r\n", "Request for / refused"),
            ("Basic", b"GET /0 HTTP/1.1\r\nAuthorization: Basic YWNzOmFjcy1lMmUtcHc=\r\n\r\n",
             "Not a digest authorization."),
            ("garbage", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + os.urandom(64) + b"\r\n\r\n",
             "Malformed request line"),
            ("5000-byte header", b"GET /0 HTTP/1.1\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n",
             "longer than 1023 bytes"),
            ("unterminated line", b"GET /0 HTTP/1.1", "No complete request"),
            ("nothing at all", b"", "No complete request"),
        ]
        for what, data, line in cases:
            with self.subTest(what):
                t0 = time.time()
                self.assertEqual(exchange(self.port, data), b"")
                self.assertLess(time.time() - t0, 5, "the server held the client too long")
                self.agent.wait_log(line, timeout=5)
        self.assertNoNewSession(1, wait=0)
        code, _ = self.curl()
        self.assertEqual(code, "200")
        self.assertEqual(self.sessions(2)[1].messages[0].envelope.event_codes(), ["6 CONNECTION REQUEST"])
        self.assertTrue(self.agent.alive())

    def test_trickling_client_is_bounded(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            t0 = time.time()
            got = b""
            try:
                for ch in b"GET /0 HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 200:
                    s.send(bytes([ch]))
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                got = s.recv(100)
            except (ConnectionResetError, socket.timeout):
                pass
            self.assertEqual(got, b"")
            self.assertLess(time.time() - t0, 6)
        self.agent.wait_log("No complete request")

    def test_flood_of_idle_connections_does_not_lock_out_the_acs(self):
        self.start()
        idle = []
        try:
            for _ in range(50):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                idle.append(s)
            time.sleep(0.2)
            t0 = time.time()
            code, body = self.curl()
            took = time.time() - t0
            self.assertEqual((code, body), ("200", "Connection Request OK"))
            self.assertLess(took, 10, "the valid request waited too long behind the flood")
            print(f"\ncurl behind 50 idle connections: {took:.2f} s")
        finally:
            for s in idle:
                s.close()
        s = self.sessions(2)[1]
        self.assertEqual(s.messages[0].envelope.event_codes(), ["6 CONNECTION REQUEST"])
        self.assertTrue(self.agent.alive())


class ConnReqUnderLoad(CrCase):
    """Strangers on the LAN working the port while the ACS asks."""

    def test_flood_of_challenges_does_not_spoil_the_acs_nonce(self):
        self.start()
        stop = threading.Event()
        challenged = [0] * 4

        def flood(i):
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                        s.sendall(b"GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        if s.recv(4096).startswith(b"HTTP/1.1 401"):
                            challenged[i] += 1
                except OSError:
                    pass

        threads = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(4)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.2)
            before = sum(challenged)
            codes = [self.curl()[0] for _ in range(10)]
            during = sum(challenged) - before
        finally:
            stop.set()
            for t in threads:
                t.join(5)
        print(f"\n{during} challenges to the flood during 10 curl requests")
        self.assertGreater(during, 40, "the flood did not run: nothing was tested")
        self.assertEqual(codes, ["200"] * 10)
        self.agent.wait_log("Connection request from 127.0.0.1", count=10)

    def test_trickling_clients_do_not_hold_the_server(self):
        self.start()
        stop = threading.Event()
        connects = [0]
        head = b"GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 5000

        def trickle():
            # 20 connections, one byte each every 200 ms; a dropped one is
            # opened again at once.
            socks = [None] * 20
            sent = [0] * 20
            while not stop.is_set():
                for i in range(20):
                    s = socks[i]
                    if s is not None:
                        try:
                            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                                raise ConnectionResetError
                        except BlockingIOError:
                            pass
                        except OSError:
                            s.close()
                            s = socks[i] = None
                    if s is None:
                        try:
                            s = socks[i] = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                            sent[i] = 0
                            connects[0] += 1
                        except OSError:
                            continue
                    try:
                        s.send(head[sent[i]:sent[i] + 1])
                        sent[i] += 1
                    except OSError:
                        s.close()
                        socks[i] = None
                stop.wait(0.2)
            for s in socks:
                if s is not None:
                    s.close()

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            time.sleep(0.6)
            # Before and after the first of them are dropped at their deadline.
            results = []
            t0 = time.time()
            while time.time() - t0 < 3.5:
                c0 = time.time()
                code, body = self.curl(CR_USER, CR_PASSWORD, "--max-time", "5")
                results.append((code, body, round(time.time() - c0, 2)))
                time.sleep(0.5)
        finally:
            stop.set()
            t.join(5)
        print(f"\ncurl beside 20 trickling clients ({connects[0]} connections): {results}")
        self.assertGreater(connects[0], 20, "no trickling client was dropped and came back")
        for code, body, took in results:
            self.assertEqual((code, body), ("200", "Connection Request OK"))
            self.assertLess(took, 2.0)
        self.agent.wait_log("No complete request from 127.0.0.1")


    def test_full_table_closes_the_busiest_address_first(self):
        self.start()
        # The ACS, from an address of its own, has connected but not yet sent
        # its request when a stranger opens far more connections than the
        # server holds.
        acs = socket.socket()
        try:
            acs.bind(("127.0.0.2", 0))
        except OSError:
            acs.close()
            self.skipTest("no second loopback address")
        idle = []
        with acs:
            acs.settimeout(5)
            acs.connect(("127.0.0.1", self.port))
            time.sleep(0.1)
            try:
                for _ in range(60):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", self.port))
                    idle.append(s)
                time.sleep(0.5)  # all taken, the table overflowed
                acs.sendall(b"GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                chunks = []
                while True:
                    b = acs.recv(4096)
                    if not b:
                        break
                    chunks.append(b)
            finally:
                for s in idle:
                    s.close()
        self.assertRegex(b"".join(chunks), REPLY_401)
        log = self.agent.log()
        self.assertIn("32 clients at once: closed 127.0.0.1:", log)
        self.assertNotIn("closed 127.0.0.2:", log)


class ConnReqDuringSession(CrCase):
    def test_request_during_a_session_opens_one_more(self):
        # The request arrives while the Inform waits for its response, and
        # while the ACS holds the session after it.
        for where, steps in [
                ("before InformResponse", [expect("Inform"), {"op": "sleep", "seconds": 3},
                                           reply("InformResponse"), expect("empty"), reply("204")]),
                ("after InformResponse", [expect("Inform"), reply("InformResponse"), expect("empty"),
                                          {"op": "sleep", "seconds": 3}, reply("204")])]:
            with self.subTest(where):
                self.start({"sessions": [{"steps": steps}], "after": "default"})
                deadline = time.time() + 20
                want = 1 if where.startswith("before") else 2
                while not (self.acs.sessions and len(self.acs.sessions[0].messages) >= want):
                    self.assertLess(time.time(), deadline, "boot session did not start")
                    time.sleep(0.05)
                code, _ = self.curl()
                self.assertEqual(code, "200")
                first, second = self.sessions(2)[:2]
                self.assertClean(first)
                self.assertNotIn("6 CONNECTION REQUEST", first.messages[0].envelope.event_codes())
                self.assertEqual(second.messages[0].envelope.event_codes(), ["6 CONNECTION REQUEST"])
                self.assertNoNewSession(2)
                self.agent.stop()
                self.acs.stop()


class ManagementSettings(E2ECase):
    """SetParameterValues of the periodic-inform settings reaches agent.conf
    and, through the control queue, the running timer."""

    def conf_lines(self):
        with open(os.path.join(self.agent.dir, "agent.conf")) as f:
            return f.read().split("\n")

    def test_acs_writes_reach_agent_conf_and_the_timer(self):
        require("Init CRS successful", "the connection-request server")
        sets = spv_args([(IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "3600"),
                         (IGD + "ManagementServer.PeriodicInformTime", "xsd:dateTime", "2030-01-01T00:00:00Z"),
                         (IGD + "ManagementServer.ConnectionRequestUsername", "xsd:string", "acs2")])
        gets = f"<ParameterNames><string>{IGD}ManagementServer.</string></ParameterNames>"
        # The boot session and one periodic session first, so that periodic
        # informs at the old interval are seen running; the change comes in
        # the session after.
        plain = {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), reply("204")]}
        self.start_acs({"sessions": [
            plain, dict(plain),
            {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                       rpc("SetParameterValues", sets), expect("SetParameterValuesResponse"),
                       rpc("GetParameterValues", gets), expect("GetParameterValuesResponse"),
                       reply("204")]}], "after": "default"})
        port = free_port()
        agent = Agent(self, self.acs.url, cr_port=port, periodic_enable=1, interval=2)
        self.agent = agent
        # A queue of this test's own, shared by the agent and the device library.
        mq_path = os.path.join(agent.tmp.name, "mq-key")
        agent.env["CWMPD_MQ_PATH"] = mq_path
        agent.start()
        done = self.script(timeout=60)
        for sess in done:
            self.assertClean(sess)
        first = done[2]
        self.assertIn("2 PERIODIC", first.messages[0].envelope.event_codes())
        set_resp, get_resp = first.messages[2], first.messages[3]
        self.assertEqual(set_resp.envelope.text("Status"), "0")
        lines = self.conf_lines()
        self.assertEqual((lines[4], lines[5], lines[8]), ("3600", "2030-01-01T00:00:00", "acs2"))
        values = {n: v for n, _, v in get_resp.envelope.params()}
        ms = IGD + "ManagementServer."
        self.assertEqual(values[ms + "PeriodicInformInterval"], "3600")
        self.assertEqual(values[ms + "PeriodicInformTime"], "2030-01-01T00:00:00")
        self.assertEqual(values[ms + "ConnectionRequestUsername"], "acs2")
        self.assertEqual(values[ms + "Username"], "cpe")
        self.assertRegex(values[ms + "ConnectionRequestURL"], rf"^http://[\d.]+:{port}/0$")
        addresses = [a for a in local_ipv4() if not a.startswith("127.")]
        if addresses:
            self.assertIn(values[ms + "ConnectionRequestURL"].split("/")[2].split(":")[0], addresses)
        with open(os.path.join(agent.env["DEVSIM_STATE_DIR"], "journal")) as f:
            journal = f.read()
        self.assertIn("queue command 5 3600", journal)
        self.assertIn("queue command 9 1893456000", journal)
        # The timer took the new interval (through the control queue) at
        # once: no periodic session at the old 2-second interval follows.
        agent.wait_log("text = 5 3600", timeout=10)
        time.sleep(1)  # a session already under way when the command came ends
        before = len([s for s in self.acs.finished_sessions()
                      if s.messages and "2 PERIODIC" in s.messages[0].envelope.event_codes()])
        self.assertGreaterEqual(before, 2, "no periodic inform at the old interval: nothing was tested")
        time.sleep(5)
        after = len([s for s in self.acs.finished_sessions()
                     if s.messages and "2 PERIODIC" in s.messages[0].envelope.event_codes()])
        self.assertEqual(before, after, "periodic informs went on at the old interval")


def local_ipv4():
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout
    except OSError:
        return []
    return [a for a in out.split() if "." in a]


if __name__ == "__main__":
    unittest.main()
