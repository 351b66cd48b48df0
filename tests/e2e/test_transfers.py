"""End-to-end Download and Upload against Debian's Apache httpd (apache.py):
the plain, Basic and Digest areas, the storing CGI, and a few server shapes
Apache never produces from a raw socket server, and the same over https
(mod_ssl, certificates from tools/make-test-certs.sh). The simulated device
only journals a flash and a reboot; a test plays the reboot by restarting
cwmpd on the same configuration directory. Each class is one CTest entry."""

import atexit
import base64
import os
import re
import socket
import stat
import struct
import threading
import time
import zlib

import apache
from apache import Apache
from harness import Agent, E2ECase, TestCerts, binary_has, binaries, free_port, require
from acs import expect, reply, rpc, xml_escape

READ_TIMEOUT = 2  # CWMPD_TRANSFER_READ_TIMEOUT of every agent here
FLASH_SIZE = 8388608  # devsim's default
WRONG_BASIC = "wrong-Basic-pw-3"
WRONG_DIGEST = "wrong-Digest-pw-3"
SECRETS = [apache.BASIC_PASSWORD, apache.DIGEST_PASSWORD, WRONG_BASIC, WRONG_DIGEST]

FAULT_STRINGS = {9001: "Request denied", 9002: "Internal error", 9003: "Invalid arguments",
                 9004: "Resources exceeded", 9010: "Download failure", 9011: "Upload failure",
                 9012: "File Transfer server authentication failure"}


def download_args(key, url, file_type, size, user="", password="", delay=0):
    values = [("CommandKey", key), ("FileType", file_type), ("URL", url),
              ("Username", user), ("Password", password), ("FileSize", size),
              ("TargetFileName", ""), ("DelaySeconds", delay), ("SuccessURL", ""),
              ("FailureURL", "")]
    return "".join(f"<{n}>{xml_escape(str(v))}</{n}>" for n, v in values)


def upload_args(key, url, file_type, user="", password=""):
    values = [("CommandKey", key), ("FileType", file_type), ("URL", url),
              ("Username", user), ("Password", password), ("DelaySeconds", 0)]
    return "".join(f"<{n}>{xml_escape(str(v))}</{n}>" for n, v in values)


def image(n, seed):
    """n bytes that devsim accepts (not starting with "INVALID")."""
    out = bytearray()
    block = seed.encode()
    while len(out) < n:
        block = zlib.crc32(block).to_bytes(4, "little") + block[:60]
        out += block
    return bytes(out[:n])


_certs = None


def certs_dir():
    """tools/make-test-certs.sh's set, made once per process."""
    global _certs
    if _certs is None:
        _certs = TestCerts()
        atexit.register(_certs.cleanup)
    return _certs.dir


def first_session(*middle):
    """Inform, InformResponse, empty POST, the given steps, 204."""
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                      *middle, reply("204")]}


def report_session(*middle):
    """A session that opens with the TransferComplete of the last transfer."""
    return {"steps": [expect("Inform"), reply("InformResponse"),
                      expect("TransferComplete"), reply("TransferCompleteResponse"),
                      expect("empty"), *middle, reply("204")]}


class TransferCase(E2ECase):
    # True: the file server listens for https too and the agent trusts the
    # test CA.
    TLS = False

    def setUp(self):
        super().setUp()
        require("Download successful", "the Download RPC")
        self.certs = certs_dir() if self.TLS else None
        self.fs = Apache(self, tls_dir=self.certs).start()

    def start_agent(self, url=None, **conf):
        env = dict(conf.pop("env", {}), CWMPD_TRANSFER_READ_TIMEOUT=str(READ_TIMEOUT))
        # The file server asks for no client certificate.
        tls = {"ca": os.path.join(self.certs, "ca.pem")} if self.TLS else None
        self.agent = Agent(self, url or self.acs.url, env=env, tls=tls, **conf)
        return self.agent.start()

    # -- the device's side
    def state_path(self, name):
        return os.path.join(self.agent.env["DEVSIM_STATE_DIR"], name)

    def journal(self):
        try:
            with open(self.state_path("journal")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_journal(self, line, timeout=30):
        deadline = time.time() + timeout
        while line not in self.journal():
            if time.time() > deadline:
                self.fail(f"journal has no {line!r}: {self.journal()[-15:]}\n"
                          f"{self.agent.diagnostics()}")
            time.sleep(0.2)

    def assertNothingFlashed(self):
        j = self.journal()
        self.assertEqual([l for l in j if l.startswith("flash ") or l == "reboot"], [],
                         f"journal: {j[-15:]}")

    def dl_conf(self):
        try:
            with open(os.path.join(self.agent.dir, "dl.conf"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def assertOutcomeRecorded(self, key, code):
        """dl.conf holds flag 1 and the outcome of the transfer."""
        data = self.dl_conf()
        self.assertEqual(len(data), 4 + 308, f"dl.conf: {data[:64]!r}")
        self.assertEqual(struct.unpack_from("<i", data, 0)[0], 1)
        self.assertEqual(data[4:4 + 33].split(b"\0")[0], key.encode())
        self.assertEqual(struct.unpack_from("<i", data, 4 + 36)[0], code)

    def assertNoTransferSecrets(self):
        """Neither the file server's passwords (plain or in a Basic token)
        nor the ACS's reach the log or the agent's output."""
        self.assertNoSecretsLogged()
        text = self.agent.log() + self.agent.stdout()
        tokens = [base64.b64encode(f"{apache.USER}:{pw}".encode()).decode()
                  for pw in (apache.BASIC_PASSWORD, WRONG_BASIC)]
        for secret in SECRETS + tokens:
            lines = [l[:300] for l in text.splitlines() if secret in l]
            self.assertEqual(lines, [], f"{secret!r} logged")

    # -- the ACS's side
    def assertPendingResponse(self, envelope, method):
        """Status 1 with StartTime and CompleteTime present and empty."""
        self.assertEqual(envelope.method, method)
        self.assertEqual(envelope.text("Status"), "1")
        self.assertEqual(envelope.text("StartTime"), "")
        self.assertEqual(envelope.text("CompleteTime"), "")

    def assertFault(self, message, code, what=""):
        self.assertEqual(message.method, "Fault", f"{what}: agent sent {message.summary()}")
        self.assertEqual(message.envelope.fault(), (code, FAULT_STRINGS[code]), what)

    def assertReport(self, session, key, code, boot):
        """The session's Inform carries the transfer event (and "1 BOOT"
        after a restart) and its second message is the TransferComplete."""
        self.assertClean(session)
        events = session.messages[0].envelope.events()
        self.assertIn(("7 TRANSFER COMPLETE", key), events)
        self.assertEqual(("1 BOOT", "") in events, boot, events)
        tc = session.messages[1].envelope
        self.assertEqual(tc.method, "TransferComplete")
        self.assertEqual(tc.text("CommandKey"), key)
        self.assertEqual(tc.text("FaultCode"), str(code))
        self.assertEqual(tc.text("FaultString"), FAULT_STRINGS.get(code, ""))
        self.assertTrue(tc.text("StartTime"), "StartTime is empty")
        self.assertTrue(tc.text("CompleteTime"), "CompleteTime is empty")

    def fs_requests(self, path, listener=None):
        # Apache writes a request's log line after it has answered it: the
        # agent may have acted on the answer, and the ACS seen the outcome,
        # before the line is there. Read once the log has stopped growing.
        seen, still_since = None, time.monotonic()
        deadline = still_since + 5
        while True:
            now = time.monotonic()
            entries = self.fs.requests()
            if entries != seen:
                seen, still_since = entries, now
            elif now - still_since >= 0.3 or now > deadline:
                break
            time.sleep(0.05)
        port = self.fs.listener_port(listener) if listener else None
        return [(r["method"], r["status"], r["scheme"]) for r in seen
                if r["path"] == path and port in (None, r["port"])]

    # -- whole transfers
    def run_download(self, area, file_type, data, delay, kind, flash_file,
                     key, at_once, extra=(), listener="http"):
        url = self.fs.put(area, f"{key}.img", data, listener)
        password = apache.PASSWORDS[area]
        user = apache.USER if password else ""
        pause = [] if at_once else [{"op": "sleep", "seconds": 1.5}]
        self.start_acs({"sessions": [
            first_session(rpc("Download", download_args(key, url, file_type, len(data),
                                                         user, password, delay)),
                          expect("DownloadResponse"), *pause, *extra),
            report_session()], "after": "default"})
        agent = self.start_agent()
        if not at_once:
            # The arguments wait in dl.conf (with the password: 0600) while
            # the ACS still holds the session.
            self.sessions_message(0, 3)
            state = self.dl_conf()
            self.assertEqual(len(state), 4 + 1656, "deferred download not in dl.conf")
            self.assertEqual(struct.unpack_from("<i", state, 0)[0], 0)
            self.assertEqual(state[4:4 + 33].split(b"\0")[0], key.encode())
            self.assertEqual(state[4 + 98:4 + 355].split(b"\0")[0], url.encode())
            self.assertEqual(struct.unpack_from("<i", state, 4 + 872)[0], len(data))
            mode = stat.S_IMODE(os.stat(os.path.join(agent.dir, "dl.conf")).st_mode)
            self.assertEqual(mode, 0o600)
            self.assertEqual(self.journal_flashes(), [], "fetched before the session ended")
        s1 = self.sessions(1)[0]
        self.assertClean(s1)
        self.assertPendingResponse(s1.messages[2].envelope, "DownloadResponse")

        self.wait_journal("reboot")
        j = self.journal()
        flash = f"flash {kind} {len(data)} bytes crc32 {zlib.crc32(data):08x}"
        self.assertIn(flash, j)
        self.assertLess(j.index(flash), j.index("reboot"))
        self.assertEqual(len(self.journal_flashes()), 1, j)
        with open(self.state_path(flash_file), "rb") as f:
            self.assertEqual(f.read(), data)
        stops = file_type == "1 Firmware Upgrade Image"
        self.assertEqual("stop applications" in j, stops, j)
        if stops:
            self.assertLess(j.index("stop applications"), j.index(flash))
        self.assertOutcomeRecorded(key, 0)

        agent.restart()  # the reboot
        self.assertReport(self.sessions(2)[1], key, 0, boot=True)
        self.assertEqual(len(self.dl_conf()), 0, "acknowledged outcome still in dl.conf")
        self.assertEqual(len(self.journal_flashes()), 1, "flashed again after the restart")
        self.assertEqual(self.journal().count("reboot"), 1)
        self.assertNoTransferSecrets()
        return s1

    def sessions_message(self, index, count, timeout=30):
        """Waits until session `index` (still open) has `count` messages."""
        deadline = time.time() + timeout
        while True:
            s = self.acs.sessions[index] if len(self.acs.sessions) > index else None
            if s is not None and len(s.messages) >= count:
                return s
            if time.time() > deadline:
                self.fail(f"session {index} has not {count} messages: {self.acs.sessions}\n"
                          f"{self.agent.diagnostics()}")
            time.sleep(0.05)

    def journal_flashes(self):
        return [l for l in self.journal() if l.startswith("flash ")]

    def run_at_once(self, cases):
        """All cases as at-once Downloads in one session (a failed one queues
        nothing, so the next is served); returns the session."""
        steps = []
        for i, (what, url, file_type, size, user, password, _) in enumerate(cases):
            steps += [rpc("Download", download_args(f"f{i}", url, file_type, size, user,
                                                    password)), expect("any")]
        self.start_acs({"sessions": [first_session(*steps)], "after": "default"})
        self.start_agent()
        s = self.script(timeout=120)[0]
        self.assertClean(s)
        for i, (what, *_, code) in enumerate(cases):
            with self.subTest(what):
                self.assertFault(s.messages[2 + i], code, what)
        time.sleep(1)  # the end of the session: nothing may follow
        self.assertNothingFlashed()
        self.assertEqual(len(self.dl_conf()), 0)
        self.assertNoTransferSecrets()
        return s


class DownloadThroughApache(TransferCase):
    """A whole download per area: fetched, flashed with the served bytes,
    outcome kept across the reboot and reported after it."""

    def test_deferred_firmware_from_the_digest_area(self):
        data = image(1 << 20, "firmware")
        self.run_download("digest", "1 Firmware Upgrade Image", data, 0, "firmware",
                          "flash-firmware.bin", "dl-digest-fw", at_once=False)
        # Over plain HTTP nothing before the challenge, then Digest on a new
        # connection.
        self.assertEqual(self.fs_requests("/digest/dl-digest-fw.img"),
                         [("GET", 401, ""), ("GET", 200, "Digest")])

    def test_at_once_configuration_from_the_basic_area(self):
        data = image(60, "config")
        s1 = self.run_download(
            "basic", "3 Vendor Configuration File", data, 9, "configuration",
            "flash-config.bin", "dl-basic-cfg", at_once=True,
            # One download per session: a second one is refused.
            extra=[rpc("Download", download_args("dl-second", self.fs.url("plain", "x"),
                                                 "3", 50)), expect("Fault")])
        self.assertFault(s1.messages[3], 9004, "second Download in the session")
        # Over plain HTTP the Basic credentials go only in answer to the
        # server's challenge, never before it.
        self.assertEqual(self.fs_requests("/basic/dl-basic-cfg.img"),
                         [("GET", 401, ""), ("GET", 200, "Basic")])

    def test_web_content_from_the_plain_area_deferred_by_its_delay(self):
        # 80 bytes would be fetched at once; DelaySeconds 10 defers it.
        data = image(80, "web")
        self.run_download("plain", "2", data, 10, "web", "flash-web.bin", "dl-plain-web",
                          at_once=False)
        self.assertEqual(self.fs_requests("/plain/dl-plain-web.img"), [("GET", 200, "")])


class RawFileServer:
    """Answers by path with shapes Apache cannot be made to send. Requests
    are recorded as (path, Authorization scheme)."""

    def __init__(self, test):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.stopping = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()
        test.addCleanup(self.stop)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.stopping.set()
        self.sock.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            lines = head.split(b"\r\n")
            path = lines[0].split(b" ")[1].decode() if len(lines[0].split(b" ")) > 1 else ""
            scheme = ""
            for line in lines[1:]:
                if line.lower().startswith(b"authorization:"):
                    scheme = line.split(b":", 1)[1].split()[0].decode()
            self.requests.append((path, scheme))
            try:
                self._answer(conn, path)
            except OSError:
                pass

    def _answer(self, conn, path):
        def head(status, length, extra=""):
            return (f"HTTP/1.1 {status}\r\nContent-Length: {length}\r\n{extra}"
                    "Connection: close\r\n\r\n").encode()
        if path == "/longer":
            conn.sendall(head("200 OK", 80) + image(80, "longer"))
        elif path == "/shorter":
            conn.sendall(head("200 OK", 90) + image(40, "shorter"))
        elif path == "/stall":
            conn.sendall(head("200 OK", 90) + image(10, "stall"))
            self.stopping.wait(8)
        elif path == "/no-challenge":
            conn.sendall(head("401 Unauthorized", 0))
        elif path == "/nonceless":
            conn.sendall(head("401 Unauthorized", 0,
                              'WWW-Authenticate: Digest realm="raw"\r\n'))
        else:
            conn.sendall(head("404 Not Found", 0))


class DownloadFaults(TransferCase):
    """Refused downloads: nothing flashed, the fault in the RPC's answer
    (at once) or in a TransferComplete of a new session (deferred)."""

    def test_refused_by_apache_or_before_fetching(self):
        fs = self.fs
        good = fs.put("plain", "cfg.img", image(50, "cfg"))
        fs.put("basic", "cfg.img", image(50, "cfg"))
        fs.put("digest", "cfg.img", image(50, "cfg"))
        invalid = fs.put("plain", "invalid.img", b"INVALID image for the device")
        host = f"127.0.0.1:{fs.port}"
        u = apache.USER
        cases = [
            # what, URL, FileType, FileSize, Username, Password, fault
            ("404", fs.url("plain", "missing.img"), "3", 50, "", "", 9010),
            ("Basic challenge after the Basic answer", fs.url("basic", "cfg.img"), "3", 50, u,
             WRONG_BASIC, 9012),
            ("401 to the Digest retry", fs.url("digest", "cfg.img"), "3", 50, u,
             WRONG_DIGEST, 9012),
            ("Basic area, no credentials", fs.url("basic", "cfg.img"), "3", 50, "", "", 9010),
            ("Digest area, user without password", fs.url("digest", "cfg.img"), "3", 50,
             u, "", 9010),
            # TLS is tried and cannot be had from a plain-http port (nor with
            # the sample's CA path, nor in a build without TLS): no server
            # reached, as for a refused port.
            ("https to the http port", f"https://{host}/plain/cfg.img", "3", 50, "", "", 9002),
            ("user-info in the URL", f"http://{u}:{apache.BASIC_PASSWORD}@{host}/basic/cfg.img",
             "3", 50, "", "", 9002),
            ("refused port", f"http://127.0.0.1:{free_port()}/cfg.img", "3", 50, "", "", 9002),
            ("unresolvable host", "http://no-such-host.cwmpd.invalid/cfg.img", "3", 50,
             "", "", 9002),
            ("FileSize 0", good, "3", 0, "", "", 9002),
            ("unknown FileType", fs.put("plain", "tone.img", image(50, "tone")), "4 Tone File",
             50, "", "", 9003),
            ("image refused by the device", invalid, "1", 50, "", "", 9010),
        ]
        self.run_at_once(cases)
        # No credentials before the challenge; one answer to it.
        self.assertEqual(self.fs_requests("/digest/cfg.img"),
                         [("GET", 401, ""), ("GET", 401, "Digest"), ("GET", 401, "")])
        self.assertEqual(self.fs_requests("/basic/cfg.img"),
                         [("GET", 401, ""), ("GET", 401, "Basic"), ("GET", 401, "")])
        # FileSize 0 is refused before any connection; the https attempt
        # never gets as far as a request.
        self.assertEqual(self.fs_requests("/plain/cfg.img"), [])
        self.assertIn("classify image 28 bytes index 0 -> 0", self.journal())
        self.assertRegex(self.agent.log(), rf"TLS with the file server 127\.0\.0\.1 .*port {fs.port}\b"
                                           r"[^\n]*(failed|impossible): \S")

    def test_server_shapes_apache_does_not_send(self):
        raw = RawFileServer(self)
        u = apache.USER
        cases = [
            ("body longer than FileSize", raw.url("/longer"), "3", 50, "", "", 9002),
            ("closed before Content-Length", raw.url("/shorter"), "3", 90, "", "", 9010),
            ("stalled body", raw.url("/stall"), "3", 90, "", "", 9010),
            ("401 without WWW-Authenticate", raw.url("/no-challenge"), "3", 50, u,
             apache.DIGEST_PASSWORD, 9002),
            ("Digest challenge without nonce", raw.url("/nonceless"), "3", 50, u,
             apache.DIGEST_PASSWORD, 9002),
        ]
        s = self.run_at_once(cases)
        # The stall ends by the read timeout, not by the server's close (8 s).
        stalled = s.messages[2 + 2].time - s.messages[2 + 1].time
        self.assertGreaterEqual(stalled, READ_TIMEOUT - 0.5)
        self.assertLess(stalled, READ_TIMEOUT + 4)
        # Each 401 ends the transfer: no request after it on that path.
        for path in ("/no-challenge", "/nonceless"):
            self.assertEqual([r for r in raw.requests if r[0] == path], [(path, "")])

    def test_deferred_failures_are_reported_in_a_new_session(self):
        good = self.fs.put("plain", "cfg.img", image(500, "cfg"))
        self.start_acs({"sessions": [
            first_session(rpc("Download", download_args(
                "dl-404", self.fs.url("plain", "missing.img"), "3", 500)),
                expect("DownloadResponse")),
            report_session(rpc("Download", download_args(
                "dl-too-large", good, "1 Firmware Upgrade Image", FLASH_SIZE + 257)),
                expect("DownloadResponse")),
            report_session()], "after": "default"})
        agent = self.start_agent()
        pid = agent.proc.pid
        s = self.script(timeout=60)
        self.assertPendingResponse(s[0].messages[2].envelope, "DownloadResponse")
        self.assertReport(s[1], "dl-404", 9010, boot=False)
        self.assertPendingResponse(s[1].messages[3].envelope, "DownloadResponse")
        self.assertReport(s[2], "dl-too-large", 9001, boot=False)
        self.assertEqual(agent.proc.pid, pid)
        self.assertTrue(agent.alive())
        self.assertNothingFlashed()
        self.assertNotIn("stop applications", self.journal())
        self.assertEqual(len(self.dl_conf()), 0)
        # The size is refused before the file server is asked.
        self.assertEqual(self.fs_requests("/plain/cfg.img"), [])
        self.assertEqual(self.fs_requests("/plain/missing.img"), [("GET", 404, "")])


class Uploads(TransferCase):
    """Uploads to the storing CGI of each area and refused ones, each
    reported by TransferComplete in the session that follows it."""

    def test_uploads_through_each_area_and_their_failures(self):
        fs = self.fs
        cfg, log = "1 Vendor Configuration File", "2 Vendor Log File"
        u = apache.USER
        cases = [
            # key, URL, FileType, Username, Password, fault
            ("ul-plain", fs.url("plain", "store.cgi"), cfg, "", "", 0),
            ("ul-basic", fs.url("basic", "store.cgi"), log, u, apache.BASIC_PASSWORD, 0),
            ("ul-digest", fs.url("digest", "store.cgi"), cfg, u, apache.DIGEST_PASSWORD, 0),
            ("ul-404", fs.url("plain", "missing.cgi"), cfg, "", "", 9011),
            ("ul-wrong", fs.url("digest", "store.cgi"), log, u, WRONG_DIGEST, 9012),
            ("ul-type", fs.url("plain", "store.cgi"), "3 Vendor Configuration File", "", "",
             9003),
        ]
        # Each session asks for the next upload; the one after reports it.
        sessions = []
        for i, (key, url, file_type, user, password, _) in enumerate(cases):
            ask = [rpc("Upload", upload_args(key, url, file_type, user, password)),
                   expect("UploadResponse")]
            sessions.append(first_session(*ask) if i == 0 else report_session(*ask))
        sessions.append(report_session())
        self.start_acs({"sessions": sessions, "after": "default"})
        agent = self.start_agent()
        pid = agent.proc.pid
        done = self.script(timeout=120)
        for i, (key, *_, code) in enumerate(cases):
            with self.subTest(key):
                asked, reported = done[i], done[i + 1]
                self.assertClean(asked)
                self.assertPendingResponse(asked.messages[-1].envelope, "UploadResponse")
                self.assertReport(reported, key, code, boot=False)
        self.assertEqual(agent.proc.pid, pid)

        stored = fs.uploads()
        self.assertEqual([(s["uri"], s["scheme"]) for s in stored],
                         [("/plain/store.cgi", ""), ("/basic/store.cgi", "Basic"),
                          ("/digest/store.cgi", "Digest")])
        prefixes = [b"# ZR-1000 configuration\n", b"# ZR-1000 system log\n",
                    b"# ZR-1000 configuration\n"]
        for s, prefix in zip(stored, prefixes):
            with self.subTest(s["uri"]):
                self.assertEqual(s["method"], "POST")
                self.assertTrue(s["body"].startswith(prefix), s["body"][:60])
                self.assertEqual(int(s["content_length"]), len(s["body"]))
                self.assertNotIn(b"\0", s["body"])
        # Over plain HTTP no credentials on the first request, the scheme the
        # server asks for on the second connection; the unknown FileType
        # never reaches the server. Apache may log the CGI's 200 after the
        # next upload's 401 (the agent closes once it has the head): the
        # entries are compared, not their order.
        self.assertCountEqual(self.fs_requests("/digest/store.cgi"),
                              [("POST", 401, ""), ("POST", 200, "Digest"),
                               ("POST", 401, ""), ("POST", 401, "Digest")])
        self.assertCountEqual(self.fs_requests("/basic/store.cgi"),
                              [("POST", 401, ""), ("POST", 200, "Basic")])
        self.assertEqual(self.fs_requests("/plain/store.cgi"), [("POST", 200, "")])
        self.assertEqual(self.fs_requests("/plain/missing.cgi"), [("POST", 404, "")])
        self.assertNoTransferSecrets()


class TlsTransfers(TransferCase):
    """Download and Upload over https (Apache's mod_ssl), the agent trusting
    the test CA: the same bytes and the same authentication as over http. A
    file server whose certificate the agent does not trust (self-signed) is
    a failed server authentication, 9012, and hears no HTTP at all: the
    credentials never reach it. An agent built without TLS runs only the
    test made for it."""

    TLS = True
    NOT_TRUSTED = "the certificate's issuer is not trusted"  # both libraries' words
    WITHOUT_TLS_TESTS = {"test_a_build_without_tls_refuses_https"}

    def setUp(self):
        binaries()
        without_tls = binary_has("built without TLS (CWMP_TLS=off)")
        if without_tls != (self._testMethodName in self.WITHOUT_TLS_TESTS):
            self.skipTest("for an agent built " + ("with" if without_tls else "without") + " TLS")
        super().setUp()

    def tls_lines(self, listener):
        """The agent's log lines about TLS with one of the file server's
        listeners."""
        port = self.fs.listener_port(listener)
        return re.findall(rf"TLS with the file server 127\.0\.0\.1 (?:\(127\.0\.0\.1 )?port {port}\b[^\n]*",
                          self.agent.log())

    def assertVerified(self, count):
        lines = self.tls_lines("https")
        self.assertEqual(len(lines), count, lines)
        for line in lines:
            self.assertRegex(line, r": TLSv1\.[23] \S+, certificate verified$")

    def test_deferred_firmware_over_https_from_the_digest_area(self):
        data = image(1 << 20, "tls-firmware")
        self.run_download("digest", "1 Firmware Upgrade Image", data, 0, "firmware",
                          "flash-firmware.bin", "dl-tls-digest", at_once=False, listener="https")
        expected = [("GET", 401, "Basic"), ("GET", 200, "Digest")]
        self.assertEqual(self.fs_requests("/digest/dl-tls-digest.img", "https"), expected)
        self.assertEqual(self.fs_requests("/digest/dl-tls-digest.img"), expected)
        self.assertVerified(2)  # one handshake per connection

    def test_at_once_configuration_over_https_from_the_plain_area(self):
        data = image(60, "tls-config")
        self.run_download("plain", "3 Vendor Configuration File", data, 0, "configuration",
                          "flash-config.bin", "dl-tls-plain", at_once=True, listener="https")
        self.assertEqual(self.fs_requests("/plain/dl-tls-plain.img", "https"), [("GET", 200, "")])
        self.assertVerified(1)

    def test_upload_over_https_then_an_untrusted_server_for_each_transfer(self):
        fs = self.fs
        u = apache.USER
        untrusted_img = fs.put("digest", "cfg.img", image(500, "cfg"), "untrusted")
        self.start_acs({"sessions": [
            first_session(rpc("Upload", upload_args(
                "ul-tls", fs.url("digest", "store.cgi", "https"), "1 Vendor Configuration File",
                u, apache.DIGEST_PASSWORD)), expect("UploadResponse")),
            report_session(rpc("Upload", upload_args(
                "ul-untrusted", fs.url("digest", "store.cgi", "untrusted"), "2 Vendor Log File",
                u, apache.DIGEST_PASSWORD)), expect("UploadResponse")),
            # 500 bytes: deferred, so its outcome comes by TransferComplete.
            report_session(rpc("Download", download_args(
                "dl-untrusted", untrusted_img, "3", 500, u, apache.DIGEST_PASSWORD)),
                expect("DownloadResponse")),
            report_session()], "after": "default"})
        agent = self.start_agent()
        pid = agent.proc.pid
        done = self.script(timeout=120)
        self.assertClean(done[0])
        self.assertPendingResponse(done[0].messages[-1].envelope, "UploadResponse")
        self.assertReport(done[1], "ul-tls", 0, boot=False)
        self.assertPendingResponse(done[1].messages[-1].envelope, "UploadResponse")
        self.assertReport(done[2], "ul-untrusted", 9012, boot=False)
        self.assertPendingResponse(done[2].messages[-1].envelope, "DownloadResponse")
        self.assertReport(done[3], "dl-untrusted", 9012, boot=False)
        self.assertEqual(agent.proc.pid, pid)

        stored = fs.uploads()
        self.assertEqual([(s["uri"], s["scheme"]) for s in stored], [("/digest/store.cgi", "Digest")])
        body = stored[0]["body"]
        self.assertTrue(body.startswith(b"# ZR-1000 configuration\n"), body[:60])
        self.assertEqual(int(stored[0]["content_length"]), len(body))
        self.assertNotIn(b"\0", body)
        # Apache may log the 401 after the next request's start: compare the entries.
        self.assertCountEqual(self.fs_requests("/digest/store.cgi", "https"),
                              [("POST", 401, "Basic"), ("POST", 200, "Digest")])
        self.assertVerified(2)

        refused = self.tls_lines("untrusted")
        self.assertEqual(len(refused), 2, refused)  # no retry after a refused certificate
        for line in refused:
            self.assertIn(f"failed: {self.NOT_TRUSTED}", line)
        self.assertEqual([r for r in fs.requests() if r["port"] == fs.untrusted_port], [])
        self.assertNothingFlashed()
        self.assertEqual(len(self.dl_conf()), 0)
        self.assertNoTransferSecrets()

    def test_refusals_while_the_acs_waits(self):
        fs = self.fs
        for area in ("plain", "basic"):
            fs.put(area, "cfg.img", image(50, "cfg"))
        u = apache.USER
        cases = [
            # what, URL, FileType, FileSize, Username, Password, fault
            ("untrusted certificate", fs.url("plain", "cfg.img", "untrusted"), "3", 50, "", "",
             9012),
            ("untrusted certificate, Basic credentials given", fs.url("basic", "cfg.img", "untrusted"),
             "3", 50, u, apache.BASIC_PASSWORD, 9012),
            # No handshake with an http server: can't connect.
            ("https to the http port", f"https://127.0.0.1:{fs.port}/plain/cfg.img", "3", 50,
             "", "", 9002),
            # Refused credentials over TLS are what they are over http.
            ("wrong Basic password over https", fs.url("basic", "cfg.img", "https"), "3", 50, u,
             WRONG_BASIC, 9012),
        ]
        self.run_at_once(cases)
        refused = self.tls_lines("untrusted")
        self.assertEqual(len(refused), 2, refused)
        for line in refused:
            self.assertIn(f"failed: {self.NOT_TRUSTED}", line)
        self.assertEqual([r for r in fs.requests() if r["port"] == fs.untrusted_port], [])
        no_handshake = self.tls_lines("http")
        self.assertEqual(len(no_handshake), 1, no_handshake)
        self.assertRegex(no_handshake[0], r"\) failed: \S")
        self.assertNotIn(self.NOT_TRUSTED, no_handshake[0])
        self.assertEqual(self.fs_requests("/basic/cfg.img", "https"), [("GET", 401, "Basic")])
        self.assertVerified(1)

    def test_a_build_without_tls_refuses_https(self):
        fs = self.fs
        fs.put("plain", "cfg.img", image(50, "cfg"))
        # Not even an untrusted server is an authentication failure here:
        # nothing is tried, as for a refused connection.
        self.run_at_once([
            ("https", fs.url("plain", "cfg.img", "https"), "3", 50, "", "", 9002),
            ("https, untrusted server", fs.url("plain", "cfg.img", "untrusted"), "3", 50, "", "",
             9002),
        ])
        for listener in ("https", "untrusted"):
            lines = self.tls_lines(listener)
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("impossible: this agent was built without TLS", lines[0])
        self.assertEqual(self.fs.requests(), [])
