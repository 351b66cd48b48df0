"""HTTPS to the ACS: sessions over TLS (Digest, cookies, keep-alive,
resumption, client certificates), servers the agent must refuse (and retry
after the back-off), a handshake that stalls, and openssl s_server as a peer
built by other hands. Each class is one CTest entry; the same entries run
against the build with Mbed TLS (TLS 1.2 only), where the outcome differs
only for a server that speaks TLS 1.3 alone."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import time
import unittest
import warnings

from harness import Agent, E2ECase, TestCerts, binary_has, free_port, require
from acs import expect, gpv_args, plain_session, reply, rpc

CERTS = None


def setUpModule():
    global CERTS
    CERTS = TestCerts()


def tearDownModule():
    if CERTS:
        CERTS.cleanup()


def tls_library():
    """"mbedtls" or "openssl": the library this cwmpd speaks TLS with (its
    name, as the agent reports it, is in the binary)."""
    return "mbedtls" if binary_has("Mbed TLS ") else "openssl"


# The agent's line for a handshake that went through.
TLS_DONE = re.compile(r"TLS with the ACS (\S+): (TLSv1\.[23]) (\S+), (full|resumed) handshake, "
                      r"certificate verified")


def failed_line(port):
    return f"TLS with the ACS 127.0.0.1 (127.0.0.1 port {port}) failed: "


def tls_files(ca="ca.pem", cert="", key=""):
    """Agent(tls=...): files of the set by name, other files by their whole
    path; "" leaves an entry unset."""
    def path(name):
        return name if not name or name.startswith("/") else CERTS.path(name)
    return {"ca": path(ca), "cert": path(cert), "key": path(key)}


class TlsCase(E2ECase):
    def setUp(self):
        super().setUp()
        require("TLS with the ACS", "HTTPS to the ACS")
        if binary_has("built without TLS (CWMP_TLS=off)"):
            self.skipTest("this cwmpd is built without TLS (CWMP_TLS=off)")

    def start_tls_acs(self, scenario, cert="server", **kw):
        return self.start_acs(scenario, tls_cert=CERTS.path(cert + ".pem"),
                              tls_key=CERTS.path(cert + ".key"), **kw)

    def assertNoKeyLogged(self, agent, *keys):
        """Neither a private key's PEM nor any line of its base64 text."""
        text = agent.log() + agent.stdout()
        self.assertNotIn("PRIVATE KEY", text)
        for name in keys:
            for line in CERTS.text(name).splitlines():
                if "-----" not in line and line.strip():
                    self.assertNotIn(line.strip(), text)


def handshakes(log):
    return [m.groups() for m in TLS_DONE.finditer(log)]


class TlsSessions(TlsCase):
    def test_digest_cookies_and_keep_alive_on_one_tls_connection(self):
        # As GenieACS over HTTPS: the 401 keeps the connection open, its
        # nonce is good on that connection only, a session cookie.
        self.start_tls_acs({"auth": "digest", "challenge": "keep-alive",
                            "nonce_scope": "connection", "after": "default",
                            "sessions": [{"cookie": "set-cookie", "steps": [
                                expect("Inform"), reply("InformResponse"), expect("empty"),
                                rpc("GetRPCMethods"), expect("GetRPCMethodsResponse"),
                                reply("204")]}]})
        agent = self.start_agent(tls=tls_files())
        s = self.script()[0]
        self.assertClean(s)
        # One TCP connection carried the Inform, the 401, the answered Inform
        # and the rest of the session.
        self.assertIs(s, self.acs.sessions[0])
        self.assertEqual([m.method for m in s.messages],
                         ["Inform", "Inform", "empty", "GetRPCMethodsResponse"])
        self.assertEqual(len(s.challenges), 1)
        self.assertEqual([m.auth for m in s.messages], [False, True, True, True])
        self.assertEqual(len(s.cookies_set), 2)  # and brought back (else an error above)
        self.assertIn(s.tls_version, ("TLSv1.2", "TLSv1.3"))
        self.assertFalse(s.tls_resumed)
        self.assertEqual(s.closed_by, "agent")
        self.assertTrue(s.tls_close_notify, "the agent closed without close_notify")
        agent.wait_log("comm stop.")
        # (The cipher's name is the agent's library's spelling.)
        self.assertEqual([(h[0], h[1], h[3]) for h in handshakes(agent.log())],
                         [("127.0.0.1", s.tls_version, "full")])
        self.assertNoSecretsLogged()

    def test_framing_and_large_messages_over_tls(self):
        # Many TLS records per message and messages cut across them: a
        # chunked InformResponse in 7-byte chunks written a piece at a time,
        # a request of about 700 kB whose answer is about 1.3 MB, and a
        # last reply delimited by the ACS's close (with close_notify).
        names = ["InternetGatewayDevice.DeviceInfo.Manufacturer"] * 10000
        self.start_tls_acs({"after": "default", "sessions": [{"steps": [
            expect("Inform"), reply("InformResponse", chunked=7, split_at=["head+3"], split_delay=0.05),
            expect("empty"),
            rpc("GetParameterValues", gpv_args(names), chunked=[1, 16384]),
            expect("GetParameterValuesResponse"),
            reply("204", close_delimited=True)]}]})
        agent = self.start_agent(tls=tls_files())
        s = self.script(timeout=60)[0]
        self.assertClean(s)
        self.assertEqual([m.method for m in s.messages], ["Inform", "empty", "GetParameterValuesResponse"])
        got = s.messages[2].envelope.params()
        self.assertEqual(len(got), len(names))
        self.assertGreater(len(s.messages[2].body), 1_000_000)
        agent.wait_log("comm stop.")
        time.sleep(1)
        self.assertNotIn("RETRY_CONNECT event existed", agent.log())

    def test_the_next_session_resumes_the_tls_session(self):
        require("time wait %d seconds success!", "the ScheduleInform RPC")
        self.start_tls_acs({"after": "default", "sessions": [
            {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                       rpc("ScheduleInform", "<DelaySeconds>1</DelaySeconds>"
                                             "<CommandKey>tls-again</CommandKey>"),
                       expect("ScheduleInformResponse"), reply("204")]},
            plain_session()]})
        agent = self.start_agent(tls=tls_files())
        first, second = self.script()[:2]
        self.assertClean(first)
        self.assertClean(second)
        self.assertIn(("M ScheduleInform", "tls-again"), second.messages[0].envelope.events())
        self.assertEqual((first.tls_resumed, second.tls_resumed), (False, True))
        agent.wait_log("resumed handshake")
        self.assertEqual([h[3] for h in handshakes(agent.log())], ["full", "resumed"])

    def test_client_certificate_when_the_acs_demands_one(self):
        # The key as made (0600) and a copy anyone may read: both work; the
        # copy is warned about. Neither key reaches the log.
        loose = os.path.join(CERTS.dir, "loose.key")
        shutil.copyfile(CERTS.path("client.key"), loose)
        os.chmod(loose, 0o644)
        for key, warned in (("client.key", False), (loose, True)):
            with self.subTest(key=key):
                self.start_tls_acs({"sessions": [plain_session()], "after": "default"},
                                   tls_client_ca=CERTS.path("ca.pem"))
                agent = self.start_agent(tls=tls_files(cert="client.pem", key=key))
                try:
                    # Ends at the first refused handshake too.
                    s = self.acs.wait_for(lambda d: any(x.completed or x.tls_error for x in d),
                                          40)[0]
                except TimeoutError as e:
                    self.fail(f"{e}\n{agent.diagnostics()}")
                self.assertIsNone(s.tls_error, agent.diagnostics())
                self.assertClean(s)
                subject = dict(x[0] for x in s.tls_peer_cert["subject"])
                self.assertEqual(subject["commonName"], "cpe-client")
                agent.wait_log("comm stop.")
                log = agent.log()
                self.assertEqual("can be read by group or others" in log, warned, log[-3000:])
                if warned:
                    self.assertIn(f"The client key file {loose} can be read by group or "
                                  "others (mode 644)", log)
                self.assertNoKeyLogged(agent, "client.key")
                agent.stop()


class TlsRefusals(TlsCase):
    """No session with a server the agent cannot trust: the handshake fails
    (the ACS never reads a request), the log says why, and the session is
    retried after the back-off. The cases run side by side, an ACS and an
    agent each, to wait out one back-off for all."""

    # name, ACS certificate, the ACS demands a client certificate, agent's
    # ca_cert, the reason in the agent's log (a regular expression).
    CASES = [
        ("self-signed server", "self", False, "ca.pem", r"the certificate's issuer is not trusted"),
        ("agent trusts another CA", "server", False, "other-ca.pem",
         r"the certificate's issuer is not trusted"),
        ("expired", "expired", False, "ca.pem", r"the certificate has expired"),
        ("not yet valid", "future", False, "ca.pem", r"the certificate is not yet valid"),
        ("wrong name", "other", False, "ca.pem",
         r"the certificate does not name 127\.0\.0\.1 \(it names DNS:other\.example\.test\)"),
        ("ca_cert file missing", "server", False, "/nonexistent/ca.pem",
         r"the CA certificate file /nonexistent/ca\.pem cannot be read: No such file"),
        # With TLS 1.3 the client's handshake is over before the server
        # looks at its (missing) certificate: the refusal may only show at
        # the first write or read.
        ("client certificate demanded, none set", "server", True, "ca.pem", None),
    ]

    def test_untrusted_servers_are_refused_and_retried(self):
        runs = []
        for name, cert, demand, ca, reason in self.CASES:
            server = self.start_tls_acs({"sessions": [plain_session()], "after": "default"},
                                        cert=cert,
                                        **({"tls_client_ca": CERTS.path("ca.pem")} if demand else {}))
            agent = Agent(self, server.url, tls=tls_files(ca=ca)).start()
            runs.append((name, server, agent, reason))
        # One deadline for all; a session that got through ends the wait.
        deadline = time.time() + 40
        for name, server, agent, reason in runs:
            with self.subTest(name):
                self.agent = agent
                try:
                    done = server.wait_for(lambda d: len(d) >= 2 or any(s.messages for s in d),
                                           max(1.0, deadline - time.time()))
                except TimeoutError as e:
                    self.fail(f"{e}\n{agent.diagnostics()}")
                log = agent.log()
                self.assertEqual([[m.method for m in s.messages] for s in done], [[]] * len(done),
                                 f"a request got through\n{log[-3000:]}")
                first, retry = done[:2]
                for s in (first, retry):
                    self.assertIsNotNone(s.tls_error)
                self.assertFalse(server.script_done())
                self.assertGreaterEqual(retry.start - first.end, 4.5)
                # Wherever the refusal shows, its reason points at the
                # missing client certificate.
                pattern = re.escape(failed_line(server.port)) + (
                    reason or ".*client certificate|TLS (write to|read from) the ACS failed: .*client certificate")
                self.assertTrue(re.search(pattern, log), f"no {pattern!r} in the log:\n"
                                f"{log[-4000:]}")
                self.assertNoSecretsLogged()

    def test_stalled_handshake_is_cut_at_the_reply_deadline(self):
        # A server that takes the connection and never answers the
        # ClientHello; the handshake's deadline is the reply deadline.
        lsock = socket.socket()
        self.addCleanup(lsock.close)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(2)
        lsock.settimeout(30)
        port = lsock.getsockname()[1]
        agent = self.start_agent(url=f"https://127.0.0.1:{port}/ACS/receiver",
                                 tls=tls_files(), env={"CWMPD_REPLY_TIMEOUT": "3"})
        ends = []
        for _ in range(2):
            try:
                conn, _ = lsock.accept()
            except socket.timeout:
                self.fail(f"no connection from the agent\n{agent.diagnostics()}")
            start = time.time()
            got = b""
            conn.settimeout(20)
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                got += data
            ends.append((start, time.time()))
            conn.close()
            self.assertEqual(got[:1], b"\x16")  # a TLS handshake record: the ClientHello
        (start1, end1), (start2, _) = ends
        self.assertTrue(2.5 <= end1 - start1 <= 5.5, end1 - start1)
        self.assertGreaterEqual(start2 - end1, 4.5)  # the back-off
        self.assertIn(failed_line(port) + "the TLS handshake did not finish within the deadline",
                      agent.log())


class TlsPeers(TlsCase):
    """openssl s_server, a TLS server not written here, offering one protocol
    version. It speaks no HTTP: what counts is the handshake and the
    agent's first request arriving."""

    # version, s_server flags, accepted by the agent built with OpenSSL, with Mbed TLS
    CASES = [
        ("TLSv1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False, False),
        ("TLSv1.2", ["-tls1_2"], True, True),
        ("TLSv1.3", ["-tls1_3"], True, False),
    ]

    def s_server(self, flags):
        if not shutil.which("openssl"):
            self.skipTest("openssl (the command) is not installed")
        port = free_port()
        out = open(os.path.join(CERTS.dir, f"s_server-{port}.out"), "w+b")
        self.addCleanup(out.close)
        # Its standard input stays open: at its end s_server stops.
        proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}",
                                 "-cert", CERTS.path("server.pem"),
                                 "-key", CERTS.path("server.key")] + flags,
                                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)

        def stop():
            proc.kill()
            proc.wait()
            proc.stdin.close()
        self.addCleanup(stop)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    out.seek(0)
                    self.fail(f"s_server did not start: {out.read().decode(errors='replace')}")
                time.sleep(0.1)
        return port, out

    def offers(self, port, version):
        """Whether this machine's OpenSSL lets s_server speak the version at
        all (TLS 1.1 may be compiled out or forbidden by policy)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                ctx.minimum_version = ctx.maximum_version = getattr(
                    ssl.TLSVersion, version.replace(".", "_"))
                ctx.set_ciphers("DEFAULT@SECLEVEL=0")
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5)) as s:
                    return s.version() == version
            except (ssl.SSLError, OSError, ValueError):
                return False

    def test_servers_offering_one_version(self):
        library = tls_library()
        for version, flags, by_openssl, by_mbedtls in self.CASES:
            accepted = by_mbedtls if library == "mbedtls" else by_openssl
            with self.subTest(version, library=library):
                port, out = self.s_server(flags)
                if version == "TLSv1.1" and not self.offers(port, version):
                    self.skipTest("openssl s_server cannot offer TLS 1.1 on this machine")
                agent = Agent(self, f"https://127.0.0.1:{port}/ACS/receiver", tls=tls_files(),
                              env={"CWMPD_REPLY_TIMEOUT": "3"})
                agent.start()
                if accepted:
                    agent.wait_log("full handshake, certificate verified")
                    self.assertEqual(handshakes(agent.log())[0][:2], ("127.0.0.1", version))
                    # The Inform went out over it: s_server prints what it reads.
                    deadline = time.time() + 10
                    while b"POST /ACS/receiver HTTP/1.1" not in (out.seek(0) or out.read()):
                        if time.time() > deadline:
                            self.fail(f"s_server got no request\n{agent.diagnostics()}")
                        time.sleep(0.2)
                else:
                    agent.wait_log(failed_line(port) + "no shared protocol version")
                    self.assertNotIn("certificate verified", agent.log())
                agent.stop()


if __name__ == "__main__":
    unittest.main()
