"""Self-test of the scripted ACS: a tiny client that speaks like the agent
drives it, so the ACS's own checks (authentication, cookies, framing) are
known to work before they are used to judge cwmpd."""

import base64
import hashlib
import http.server
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "acs"))
import acs  # noqa: E402
from harness import TestCerts  # noqa: E402

INFORM = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
          'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
          'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
          'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
          'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
          'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><SOAP-ENV:Header>'
          '<cwmp:ID SOAP-ENV:mustUnderstand="1">inform</cwmp:ID></SOAP-ENV:Header>'
          '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
          '<cwmp:Inform><DeviceId><Manufacturer>M</Manufacturer></DeviceId>'
          '<Event xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:EventStruct[2]">'
          '<EventStruct><EventCode>0 BOOTSTRAP</EventCode><CommandKey></CommandKey></EventStruct>'
          '<EventStruct><EventCode>1 BOOT</EventCode><CommandKey></CommandKey></EventStruct>'
          '</Event><MaxEnvelopes>1</MaxEnvelopes><RetryCount>0</RetryCount>'
          '</cwmp:Inform></SOAP-ENV:Body></SOAP-ENV:Envelope>')

ENV_OPEN = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><SOAP-ENV:Header><cwmp:ID>%s</cwmp:ID>'
            '</SOAP-ENV:Header><SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>')


class FakeAgent:
    """Speaks like cwmpd: one POST per message, its exact header lines."""

    def __init__(self, port, path="/ACS/receiver", tls=None, session=None):
        """tls: a client SSLContext (HTTPS; session: a TLS session to resume)."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls is not None:
            # Ragged ends raise SSLEOFError: the ACS's close_notify is checked.
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1", session=session,
                                        suppress_ragged_eofs=False)
        self.path = path
        self.buf = b""
        self.reads = 0

    def post(self, body="", extra_lines=()):
        lines = [f"POST {self.path} HTTP/1.1", "Host:127.0.0.1",
                 "User-Agent:TR069_AGENT/1.0", f"Content-Length:{len(body.encode())}",
                 "Connection:keep-alive", "Content-Type:text/xml; charset=utf-8",
                 "SOAPAction:"] + list(extra_lines)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n" + body).encode())

    def reply(self):
        """(status, header lines, body) of the next reply."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(rest) < length:
            self._more()
            rest = self.buf.partition(b"\r\n\r\n")[2]
        self.buf = rest[length:]
        return int(lines[0].split()[1]), lines[1:], rest[:length].decode()

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("ACS closed the connection")
        self.reads += 1
        self.buf += data

    def head(self):
        """Status and header lines of the next reply; its body stays in buf."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        return int(lines[0].split()[1]), lines[1:]

    def read_to_eof(self):
        while True:
            try:
                self._more()
            except ConnectionError:
                data, self.buf = self.buf, b""
                return data

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self, close_notify=False):
        if close_notify:
            self.sock = self.sock.unwrap()
        self.sock.close()


def dechunk(data):
    """Body and trailer lines of a chunked body, decoded by hand."""
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            trailer, _, rest = data.partition(b"\r\n\r\n")
            assert rest == b"", rest
            return body, trailer.decode().split("\r\n") if trailer else []
        body += data[:size]
        assert data[size:size + 2] == b"\r\n"
        data = data[size + 2:]


def digest_answer(challenge, password="cpe-demo-password", nc="00000001", qop="auth",
                  algorithm="MD5", sess=False, opaque=None, cnonce="0a4f113b0a4f113b",
                  uri="/ACS/receiver"):
    """An Authorization line computed by hand (apart from the ACS's digest
    code). qop None: the RFC 2069 form, without qop, nc and cnonce."""
    p = acs.parse_auth_params(challenge.split(" ", 1)[1])
    h = lambda b: hashlib.md5(b if isinstance(b, bytes) else b.encode()).hexdigest()
    ha1 = h(f"cpe:{p['realm']}:{password}")
    if sess:
        ha1 = h(hashlib.md5(f"cpe:{p['realm']}:{password}".encode()).digest()
                + f":{p['nonce']}:{cnonce}".encode())
    ha2 = h("POST:" + uri)
    line = f'Authorization: Digest username="cpe", realm="{p["realm"]}", '
    if qop is None:
        resp = h(f"{ha1}:{p['nonce']}:{ha2}")
        line += f'uri="{uri}", nonce="{p["nonce"]}"'
    else:
        resp = h(f"{ha1}:{p['nonce']}:{nc}:{cnonce}:{qop}:{ha2}")
        line += (f'qop="{qop}", uri="{uri}", nonce="{p["nonce"]}", nc={nc}, '
                 f'cnonce="{cnonce}"')
    if algorithm:
        line += f", algorithm={algorithm}"
    if opaque is not None:
        line += f', opaque="{opaque}"'
    return line + f', response="{resp}"'


def header(lines, name):
    for line in lines:
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


class AcsCase(unittest.TestCase):
    def start(self, scenario, **kw):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.transcript = os.path.join(self.tmp.name, "transcript.jsonl")
        server = acs.ScriptedACS(scenario, transcript=self.transcript, close_timeout=5, **kw)
        server.start()
        self.addCleanup(server.stop)
        return server

    def agent(self, server):
        a = FakeAgent(server.port)
        self.addCleanup(a.close)
        return a


class DigestCode(unittest.TestCase):
    def test_rfc2617_worked_example(self):
        # RFC 2617, section 3.5.
        got = acs.digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                  "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                  "00000001", "0a4f113b", "auth")
        self.assertEqual(got, "6629fae49393a05397450978507c4ef1")

    def test_auth_params_with_quoted_commas(self):
        p = acs.parse_auth_params('username="a,b", realm="r", nc=00000001, qop="auth"')
        self.assertEqual(p, {"username": "a,b", "realm": "r", "nc": "00000001", "qop": "auth"})


class SessionFlow(AcsCase):
    def test_boot_session_echoes_id_and_records_transcript(self):
        server = self.start({"sessions": [{"steps": [
            acs.expect("Inform"), acs.reply("InformResponse", max_envelopes=2, hold_requests=1),
            acs.expect("empty"), acs.rpc("GetRPCMethods", id="42"),
            acs.expect("GetRPCMethodsResponse"), acs.reply("204")]}]})
        a = self.agent(server)
        a.post(INFORM)
        status, lines, body = a.reply()
        self.assertEqual(status, 200)
        self.assertIn("text/xml", header(lines, "Content-Type"))
        env = acs.parse_envelopes(body)[0]
        self.assertEqual((env.method, env.id, env.hold_requests), ("InformResponse", "inform", "1"))
        self.assertEqual(env.text("MaxEnvelopes"), "2")
        a.post("")
        status, _, body = a.reply()
        env = acs.parse_envelopes(body)[0]
        self.assertEqual((env.method, env.id), ("GetRPCMethods", "42"))
        a.post(ENV_OPEN % ("42", "<cwmp:GetRPCMethodsResponse><MethodList>"
                                 "<string>GetRPCMethods</string></MethodList>"
                                 "</cwmp:GetRPCMethodsResponse>"))
        status, lines, body = a.reply()
        self.assertEqual((status, body), (204, ""))
        a.close()
        done = server.wait_sessions(1, 10)
        s = done[0]
        self.assertEqual(s.errors, [])
        self.assertTrue(s.completed)
        self.assertEqual(s.closed_by, "agent")
        self.assertEqual([m.method for m in s.messages], ["Inform", "empty", "GetRPCMethodsResponse"])
        self.assertEqual(s.messages[0].envelope.event_codes(), ["0 BOOTSTRAP", "1 BOOT"])
        self.assertIn("Content-Length:%d" % len(INFORM), s.messages[0].header_lines)
        with open(self.transcript) as f:
            entries = [json.loads(l) for l in f]
        dirs = [e["direction"] for e in entries]
        self.assertEqual(dirs.count("agent->acs"), 3)
        self.assertEqual(dirs.count("acs->agent"), 3)
        first = next(e for e in entries if e["direction"] == "agent->acs")
        self.assertEqual(first["method"], "Inform")
        self.assertEqual(first["request_line"], "POST /ACS/receiver HTTP/1.1")
        self.assertIn("<cwmp:Inform>", first["body"])

    def test_scenario_fault_is_reported(self):
        server = self.start({"sessions": [{"steps": [acs.expect("Inform"),
                                                     acs.reply("no-such-kind")]}]})
        a = self.agent(server)
        a.post(INFORM)
        self.assertTrue(a.closed_by_peer())
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(s.errors, ["scenario error: ValueError(\"unknown reply kind 'no-such-kind'\")"])

    def test_wrong_method_is_an_error(self):
        server = self.start({"sessions": [{"steps": [acs.expect("Inform"), acs.reply("204")]}]})
        a = self.agent(server)
        a.post("")
        self.assertTrue(a.closed_by_peer())
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(s.errors, ["expected Inform, agent sent empty"])

    def test_two_envelopes_and_pipelined_messages(self):
        server = self.start({"sessions": [{"steps": [
            acs.expect(methods=["GetRPCMethodsResponse", "TransferComplete"]),
            acs.expect("empty"), acs.reply("204")]}]})
        a = self.agent(server)
        two = ('<?xml version="1.0"?>' + ENV_OPEN % ("1", "<cwmp:GetRPCMethodsResponse/>")
               + ENV_OPEN % ("transfercomplete", "<cwmp:TransferComplete><CommandKey>k"
                             "</CommandKey></cwmp:TransferComplete>"))
        a.post(two)
        a.post("")  # right behind it, before any reply
        self.assertEqual(a.reply()[0], 204)
        a.close()
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(s.errors, [])
        self.assertEqual(s.messages[0].envelopes[1].text("CommandKey"), "k")

    def test_fault_reply_and_agent_fault_parsing(self):
        server = self.start({"sessions": [{"steps": [
            acs.expect("Inform"), acs.reply("fault", code=8005),
            acs.expect("Fault"), acs.reply("204")]}]})
        a = self.agent(server)
        a.post(INFORM)
        _, _, body = a.reply()
        env = acs.parse_envelopes(body)[0]
        self.assertEqual((env.method, env.id, env.fault()), ("Fault", "inform", (8005, "Retry request")))
        a.post(ENV_OPEN % ("x", "<SOAP-ENV:Fault><detail><cwmp:Fault><FaultCode>9000</FaultCode>"
                                "<FaultString>Foo Method not supported</FaultString>"
                                "</cwmp:Fault></detail></SOAP-ENV:Fault>"))
        a.reply()
        a.close()
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(s.messages[1].envelope.fault(), (9000, "Foo Method not supported"))

    def test_status_replies(self):
        cases = [(acs.reply("204"), "HTTP/1.1 204 No Content"),
                 (acs.reply("empty200"), "HTTP/1.1 200 OK"),
                 (acs.reply("redirect", code=307), "HTTP/1.1 307 Temporary Redirect"),
                 (acs.reply("redirect", code=302), "HTTP/1.1 302 Found"),
                 (acs.reply("status", code=500), "HTTP/1.1 500 Internal Server Error")]
        for step, status_line in cases:
            with self.subTest(status_line):
                server = self.start({"sessions": [{"steps": [acs.expect("Inform"), step]}]})
                a = self.agent(server)
                a.post(INFORM)
                while b"\r\n\r\n" not in a.buf:
                    a._more()
                text = a.buf.decode()
                self.assertTrue(text.startswith(status_line + "\r\n"), text)
                if step["kind"] == "redirect":
                    self.assertIn(f"Location: {server.url}\r\n", text)
                self.assertIn("Content-Length: 0\r\n\r\n", text)

    def test_split_slow_and_dropped(self):
        server = self.start({"sessions": [
            {"steps": [acs.expect("Inform"),
                       acs.reply("InformResponse", split=3, split_delay=0.3, delay=0.5),
                       acs.expect("empty"), acs.reply("204")]},
            {"steps": [acs.expect("Inform"), {"op": "drop"}]}]})
        a = self.agent(server)
        t0 = time.time()
        a.post(INFORM)
        status, _, body = a.reply()
        self.assertGreaterEqual(time.time() - t0, 1.0)  # 0.5 s delay + two 0.3 s gaps
        self.assertEqual(status, 200)
        self.assertGreaterEqual(a.reads, 3)
        self.assertEqual(acs.parse_envelopes(body)[0].method, "InformResponse")
        a.post("")
        a.reply()
        a.close()
        b = self.agent(server)
        b.post(INFORM)
        self.assertTrue(b.closed_by_peer())
        done = server.wait_sessions(2, 10)
        self.assertEqual(done[0].replies[0]["writes"], 3)
        self.assertEqual(done[1].closed_by, "acs")

    def test_overlapping_connection_is_reported(self):
        server = self.start({"sessions": [], "after": "default"})
        a = self.agent(server)
        a.post(INFORM)
        a.reply()
        b = self.agent(server)  # a second session while the first is open
        b.post(INFORM)
        b.reply()
        for x in (a, b):
            x.post("")
            x.reply()
            x.close()
        first, second = server.wait_sessions(2, 10)
        self.assertEqual(first.errors, [])
        self.assertEqual(second.errors, ["connection opened while session(s) [1] were still open"])

    def test_hang_and_message_after_the_end(self):
        server = self.start({"sessions": [
            {"steps": [acs.expect("Inform"), {"op": "hang"}]},
            {"steps": [acs.expect("Inform"), acs.reply("204")]}]})
        a = self.agent(server)
        a.post(INFORM)
        a.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):  # no answer ever comes
            a.sock.recv(1)
        a.close()
        b = self.agent(server)
        b.post(INFORM)
        self.assertEqual(b.reply()[0], 204)
        b.post("")  # the session is over: the ACS reports this message
        b.close()
        hung, ended = server.wait_sessions(2, 10)
        self.assertEqual((hung.closed_by, hung.errors), ("agent", []))
        self.assertEqual(ended.errors, ["agent sent empty after the session was over"])

    def test_truncated_soap_body(self):
        server = self.start({"sessions": [{"steps": [
            acs.expect("Inform"),
            acs.reply("soap_raw", body="<SOAP-ENV:Envelope>", content_length=500),
            {"op": "drop"}]}]})
        a = self.agent(server)
        a.post(INFORM)
        while b"\r\n\r\n" not in a.buf:
            a._more()
        self.assertIn(b"Content-Length: 500\r\n", a.buf)
        self.assertTrue(a.closed_by_peer())

    def test_after_script_modes(self):
        server = self.start({"sessions": [], "after": "default"})
        a = self.agent(server)
        a.post(INFORM)
        self.assertEqual(acs.parse_envelopes(a.reply()[2])[0].method, "InformResponse")
        a.post("")
        self.assertEqual(a.reply()[0], 204)
        a.close()
        server = self.start({"sessions": [], "after": "refuse"})
        b = self.agent(server)
        self.assertTrue(b.closed_by_peer())


class Authentication(AcsCase):
    def digest_line(self, challenge, password, nc="00000001", uri="/ACS/receiver"):
        p = acs.parse_auth_params(challenge.split(" ", 1)[1])
        cnonce = "0123456789abcdef0123456789abcdef"
        # Computed here by hand, apart from the ACS's own digest code.
        h = lambda s: hashlib.md5(s.encode()).hexdigest()
        ha1 = h(f"cpe:{p['realm']}:{password}")
        resp = h(f"{ha1}:{p['nonce']}:{nc}:{cnonce}:auth:{h('POST:' + uri)}")
        return (f'Authorization: Digest username="cpe", realm="{p["realm"]}", qop="auth", '
                f'algorithm="MD5", uri="{uri}", nonce="{p["nonce"]}", nc={nc}, '
                f'cnonce="{cnonce}", response="{resp}"')

    def test_digest_challenge_then_retry_session(self):
        server = self.start({"auth": "digest",
                             "sessions": [acs.plain_session(), acs.plain_session()]},
                            password="s3cret")
        a = self.agent(server)
        a.post(INFORM)
        status, lines, _ = a.reply()
        self.assertEqual(status, 401)
        challenge = header(lines, "WWW-Authenticate")
        self.assertRegex(challenge, r'^Digest realm="[^",]+", nonce="[0-9a-f]{32}", '
                                    r'qop="auth", algorithm="MD5"$')
        a.close()
        # The retry session: nc counts within the session.
        b = self.agent(server)
        b.post(INFORM, [self.digest_line(challenge, "s3cret")])
        self.assertEqual(b.reply()[0], 200)
        b.post("", [self.digest_line(challenge, "s3cret", nc="00000002")])
        self.assertEqual(b.reply()[0], 204)
        b.close()
        done = server.wait_sessions(2, 10)
        self.assertTrue(done[0].challenged)
        self.assertEqual(done[0].errors, [])
        self.assertEqual(done[1].errors, [])
        self.assertEqual(done[1].script_index, 0)  # the challenged script ran again
        self.assertEqual([m.auth for m in done[1].messages], [True, True])

    def test_bad_digest_answers_are_refused(self):
        cases = {"wrong password": dict(password="nope"),
                 "wrong uri": dict(uri="/other")}
        for name, kw in cases.items():
            with self.subTest(name):
                server = self.start({"auth": "digest", "sessions": [acs.plain_session()]},
                                    password="s3cret")
                a = self.agent(server)
                a.post(INFORM)
                challenge = header(a.reply()[1], "WWW-Authenticate")
                a.close()
                b = self.agent(server)
                b.post(INFORM, [self.digest_line(challenge, kw.get("password", "s3cret"),
                                                 uri=kw.get("uri", "/ACS/receiver"))])
                self.assertEqual(b.reply()[0], 401)
                b.close()
                done = server.wait_sessions(2, 10)
                self.assertEqual(len(done[1].errors), 1, done[1].errors)
                self.assertIn("bad credentials", done[1].errors[0])

    def test_challenge_variants(self):
        cases = [({"digest_qop": "auth,auth-int", "digest_extra": ', opaque="5ccc", algorithm=MD5'},
                  r'^Digest realm="[^"]+", nonce="[0-9a-f]{32}", qop="auth,auth-int", '
                  r'opaque="5ccc", algorithm=MD5$'),
                 ({"digest_qop": ""}, r'^Digest realm="[^"]+", nonce="[0-9a-f]{32}", algorithm="MD5"$')]
        for extra, pattern in cases:
            with self.subTest(extra):
                server = self.start(dict({"auth": "digest", "sessions": [acs.plain_session()]},
                                         **extra))
                a = self.agent(server)
                a.post(INFORM)
                challenge = header(a.reply()[1], "WWW-Authenticate")
                self.assertRegex(challenge, pattern)
                a.close()
                p = acs.parse_auth_params(challenge.split(" ", 1)[1])
                h = lambda t: hashlib.md5(t.encode()).hexdigest()
                ha1 = h(f"cpe:{p['realm']}:cpe-demo-password")
                if extra["digest_qop"]:
                    line = self.digest_line(challenge, "cpe-demo-password")
                else:  # RFC 2069 form: no qop, nc or cnonce
                    resp = h(f"{ha1}:{p['nonce']}:{h('POST:/ACS/receiver')}")
                    line = (f'Authorization: Digest username="cpe", realm="{p["realm"]}", '
                            f'uri="/ACS/receiver", nonce="{p["nonce"]}", response="{resp}"')
                b = self.agent(server)
                b.post(INFORM, [line])
                self.assertEqual(b.reply()[0], 200)

    def test_unissued_nonce_is_refused(self):
        server = self.start({"auth": "digest", "sessions": [acs.plain_session()]})
        a = self.agent(server)
        fake = 'Digest realm="%s", nonce="%s"' % (acs.REALM, "f" * 32)
        a.post(INFORM, [self.digest_line(fake, "cpe-demo-password")])
        self.assertEqual(a.reply()[0], 401)
        a.close()
        self.assertIn("never issued", server.wait_sessions(1, 10)[0].errors[0])

    def test_basic(self):
        good = base64.b64encode(b"cpe:cpe-demo-password").decode()
        bad = base64.b64encode(b"cpe:guess").decode()
        for cred, status in ((good, 200), (bad, 401)):
            with self.subTest(status=status):
                server = self.start({"auth": "basic", "sessions": [acs.plain_session()]})
                a = self.agent(server)
                a.post(INFORM)
                st, lines, _ = a.reply()
                self.assertEqual((st, header(lines, "WWW-Authenticate")),
                                 (401, f'Basic realm="{acs.REALM}"'))
                a.close()
                b = self.agent(server)
                b.post(INFORM, [f"Authorization: Basic {cred}"])
                self.assertEqual(b.reply()[0], status)


class Cookies(AcsCase):
    def run_cookie_session(self, mode, give_back):
        server = self.start({"sessions": [dict(acs.plain_session(), cookie=mode)]})
        a = self.agent(server)
        a.post(INFORM)
        _, lines, _ = a.reply()
        set_lines = [l for l in lines if l.lower().startswith("set-cookie")]
        a.post("", give_back(set_lines))
        status = a.reply()[0]
        a.close()
        return set_lines, status, server.wait_sessions(1, 10)[0]

    @staticmethod
    def agent_style(set_lines):
        """Cookie lines as cwmpd builds them from what it was given."""
        pairs = [l.split(":", 1)[1].strip().split(";")[0] for l in set_lines]
        if set_lines[0].lower().startswith("set-cookie2"):
            return ['Cookie: $Version="1";' + ";".join(pairs) + ";$Path=/ACS/receiver"]
        return ['Cookie2: $Version="1"', "Cookie: " + ";".join(pairs)]

    def test_cookie_forms_returned(self):
        for mode, count in (("set-cookie", 2), ("set-cookie2", 1), ("plain", 1)):
            with self.subTest(mode):
                set_lines, status, s = self.run_cookie_session(mode, self.agent_style)
                self.assertEqual(len(set_lines), count)
                self.assertEqual((status, s.errors), (204, []))
        set_lines, _, _ = self.run_cookie_session("plain", self.agent_style)
        self.assertRegex(set_lines[0], r"^Set-Cookie: session=[0-9a-f]{16}$")

    def test_given_cookie_lines(self):
        long_value = base64.b64encode(bytes(range(148))).decode()  # 200 characters, "=="
        self.assertTrue(len(long_value) == 200 and long_value.endswith("=="))
        spec = {"set": [f"Set-Cookie: session={long_value}; path=/; HTTPONLY; samesite=Lax;",
                        "set-cookie: k=$value"]}
        good = lambda l: [f"Cookie: session={long_value}; k=" + l[1].split("=", 1)[1]]
        cases = [("returned", good, 204),
                 ("padding dropped", lambda l: [f"Cookie: session={long_value[:-2]}"], 403),
                 ("sent twice, once wrong",
                  lambda l: good(l) + [f"Cookie: session={long_value[:-1]}"], 403)]
        for name, give_back, status in cases:
            with self.subTest(name):
                set_lines, got, s = self.run_cookie_session(spec, give_back)
                self.assertEqual(set_lines[0], spec["set"][0])
                self.assertRegex(set_lines[1], r"^set-cookie: k=[0-9a-f]{16}$")
                self.assertEqual(got, status)
                self.assertEqual(s.refused, status == 403)

    def test_missing_or_wrong_cookie_refused(self):
        for name, give_back in (("none", lambda l: []),
                                ("wrong value", lambda l: ["Cookie: session=0;acsid=7"])):
            with self.subTest(name):
                _, status, s = self.run_cookie_session("set-cookie", give_back)
                self.assertEqual(status, 403)
                self.assertTrue(s.refused)
                self.assertIn("cookie not returned", s.errors[0])


class GenieAcsChallenge(AcsCase):
    """The keep-alive 401 and connection-bound nonces of GenieACS."""

    SCENARIO = {"auth": "digest", "challenge": "keep-alive", "nonce_scope": "connection",
                "sessions": [acs.plain_session()]}

    def test_challenge_answered_on_the_same_connection(self):
        server = self.start(dict(self.SCENARIO))
        a = self.agent(server)
        a.post(INFORM)
        status, lines, _ = a.reply()
        self.assertEqual(status, 401)
        self.assertIsNone(header(lines, "Connection"))
        a.post(INFORM, [digest_answer(header(lines, "WWW-Authenticate"))])
        self.assertEqual(a.reply()[0], 200)
        a.post("", [digest_answer(header(lines, "WWW-Authenticate"), nc="00000002")])
        self.assertEqual(a.reply()[0], 204)
        a.close()
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(s.errors, [])
        self.assertTrue(s.completed)
        self.assertFalse(s.challenged)
        self.assertEqual([c["reason"] for c in s.challenges], ["no Authorization line"])
        self.assertEqual([m.auth for m in s.messages], [False, True, True])
        self.assertTrue(server.script_done())

    def test_nonce_of_another_connection(self):
        # Connection scope: refused with a fresh challenge (no fault of the
        # agent's); the answer to that one is taken. Server scope: taken at once.
        for scope, statuses in (("connection", [401, 200]), ("server", [200])):
            with self.subTest(scope):
                server = self.start(dict(self.SCENARIO, nonce_scope=scope))
                a = self.agent(server)
                a.post(INFORM)
                first = header(a.reply()[1], "WWW-Authenticate")
                a.close()
                b = self.agent(server)
                b.post(INFORM, [digest_answer(first)])
                status, lines, _ = b.reply()
                got, used = [status], first
                if status == 401:
                    used = header(lines, "WWW-Authenticate")
                    self.assertNotEqual(acs.parse_auth_params(used.split(" ", 1)[1])["nonce"],
                                        acs.parse_auth_params(first.split(" ", 1)[1])["nonce"])
                    b.post(INFORM, [digest_answer(used)])
                    got.append(b.reply()[0])
                self.assertEqual(got, statuses)
                b.post("", [digest_answer(used, nc="00000002")])
                self.assertEqual(b.reply()[0], 204)
                b.close()
                done = server.wait_sessions(2, 10)
                self.assertTrue(done[0].challenged)  # closed after the 401: run again
                self.assertEqual(done[1].errors, [])
                if scope == "connection":
                    self.assertIn("issued on connection 1", done[1].challenges[0]["reason"])

    def test_close_mode_and_401_loop(self):
        server = self.start(dict(self.SCENARIO, challenge="close"))
        a = self.agent(server)
        a.post(INFORM)
        status, lines, _ = a.reply()
        self.assertEqual((status, header(lines, "Connection")), (401, "close"))
        self.assertTrue(a.closed_by_peer())
        # Keep-alive, every answer wrong: a fifth 401 is not sent, the loop
        # is reported.
        server = self.start(dict(self.SCENARIO))
        b = self.agent(server)
        b.post(INFORM)
        statuses = []
        for _ in range(6):
            try:
                status, lines, _ = b.reply()
            except ConnectionError:
                break
            statuses.append(status)
            b.post(INFORM, [digest_answer(header(lines, "WWW-Authenticate"), password="x")])
        self.assertEqual(statuses, [401] * 4)
        s = server.wait_sessions(1, 10)[0]
        self.assertEqual(len(s.challenges), 4)
        self.assertIn("in a loop", s.errors[-1])


class DigestChecks(AcsCase):
    def answer_status(self, extra, **answer):
        """(challenge, status of an Inform answering it, session errors)."""
        server = self.start(dict({"auth": "digest", "challenge": "keep-alive",
                                  "sessions": [acs.plain_session()]}, **extra))
        a = self.agent(server)
        a.post(INFORM)
        challenge = header(a.reply()[1], "WWW-Authenticate")
        a.post(INFORM, [digest_answer(challenge, **answer)])
        status = a.reply()[0]
        a.close()
        return challenge, status, server.wait_sessions(1, 10)[0].errors

    def test_answers(self):
        sess = {"digest_algorithm": "MD5-sess"}
        cases = [
            ("MD5-sess", sess, dict(algorithm="MD5-sess", sess=True), 200, None),
            ("MD5-sess answered as MD5", sess, dict(algorithm="MD5-sess"), 401, "wrong Digest"),
            ("MD5-sess, answer names MD5", sess, dict(algorithm="MD5", sess=True), 401,
             "algorithm 'MD5'"),
            ("no qop: RFC 2069 answer", {"digest_qop": ""}, dict(qop=None), 200, None),
            ("no qop: answer with nc and cnonce", {"digest_qop": ""}, {}, 401,
             "without qop"),
            ("opaque echoed", {"digest_opaque": "5ccc069c"}, dict(opaque="5ccc069c"), 200, None),
            ("opaque missing", {"digest_opaque": "5ccc069c"}, {}, 401, "opaque None"),
            ("lower-case scheme, auth-int offered",
             {"digest_scheme": "digest", "digest_qop": "auth,auth-int"}, {}, 200, None),
        ]
        for name, extra, answer, want, error in cases:
            with self.subTest(name):
                challenge, status, errors = self.answer_status(extra, **answer)
                self.assertEqual(status, want)
                if error is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(error, errors[0])
        self.assertTrue(challenge.startswith('digest realm='), challenge)

    def test_challenge_text(self):
        challenge, _, _ = self.answer_status({"digest_algorithm": "MD5-sess",
                                              "digest_opaque": "op"})
        self.assertRegex(challenge, r'^Digest realm="[^"]+", nonce="[0-9a-f]{32}", '
                                    r'qop="auth", opaque="op", algorithm=MD5-sess$')

    def test_nc_must_grow_for_a_nonce_across_connections(self):
        server = self.start({"auth": "digest", "sessions": [acs.plain_session()] * 3})
        a = self.agent(server)
        a.post(INFORM)
        challenge = header(a.reply()[1], "WWW-Authenticate")
        a.close()
        statuses = []
        for nc in ("00000001", "00000002", "00000002"):
            b = self.agent(server)
            b.post(INFORM, [digest_answer(challenge, nc=nc, cnonce="c" + nc)])
            statuses.append(b.reply()[0])
            b.close()
        self.assertEqual(statuses, [200, 200, 401])
        last = server.wait_sessions(4, 10)[3]
        self.assertIn("nc 00000002 does not grow", last.errors[0])


class ReplyShapes(AcsCase):
    def one_reply(self, step):
        """A session whose reply to the Inform is step, and its client."""
        server = self.start({"sessions": [{"steps": [acs.expect("Inform"), step]}]})
        a = self.agent(server)
        a.post(INFORM)
        return server, a

    def test_chunked(self):
        server, a = self.one_reply(acs.reply("InformResponse", chunked=[5, 17],
                                             chunk_ext=";x=1", chunk_upper=True,
                                             trailer=["X-Trailer: t"]))
        status, lines = a.head()
        self.assertEqual(header(lines, "Transfer-Encoding"), "chunked")
        self.assertIsNone(header(lines, "Content-Length"))
        while not a.buf.endswith(b"0;x=1\r\nX-Trailer: t\r\n\r\n"):
            a._more()
        self.assertTrue(a.buf.startswith(b"5;x=1\r\n"))
        self.assertIn(b"\r\n11;x=1\r\n", a.buf)  # 17 in upper-case hexadecimal
        body, trailer = dechunk(a.buf)
        self.assertEqual(trailer, ["X-Trailer: t"])
        self.assertEqual(acs.parse_envelopes(body)[0].text("MaxEnvelopes"), "1")

    def test_close_delimited_and_connection_close(self):
        for key in ("close_delimited", "connection_close"):
            with self.subTest(key):
                server, a = self.one_reply(acs.reply("InformResponse", **{key: True}))
                status, lines = a.head()
                body = a.read_to_eof()  # the ACS closes after the body
                self.assertEqual(acs.parse_envelopes(body)[0].method, "InformResponse")
                self.assertEqual(header(lines, "Content-Length"),
                                 None if key == "close_delimited" else str(len(body)))
                self.assertEqual(header(lines, "Connection"),
                                 "close" if key == "connection_close" else "keep-alive")
                time.sleep(0.3)
                a.close()
                s = server.wait_sessions(1, 10)[0]
                self.assertEqual((s.errors, s.completed, s.closed_by), ([], True, "acs"))
                self.assertGreaterEqual(s.teardown(), 0.25)

    def test_split_at_offsets(self):
        _, n = self.one_reply(acs.reply("204"))
        whole = n.buf
        while b"\r\n\r\n" not in whole:
            whole += n.sock.recv(1000)
        for split_at, writes in (([3, 10, 10, "head-2", 500], 4), ("every", len(whole)),
                                 ("head", len(whole))):
            with self.subTest(split_at):
                server, a = self.one_reply(acs.reply("204", split_at=split_at,
                                                     split_delay=0.005))
                while len(a.buf) < len(whole):
                    a._more()
                self.assertEqual(a.buf, whole)
                a.close()
                self.assertEqual(server.wait_sessions(1, 10)[0].replies[0]["writes"], writes)

    def test_teardown_time(self):
        server = self.start({"sessions": [acs.plain_session()]})
        a = self.agent(server)
        a.post(INFORM)
        a.reply()
        a.post("")
        a.reply()
        time.sleep(0.4)
        a.close()
        s = server.wait_sessions(1, 10)[0]
        self.assertTrue(0.35 <= s.teardown() < 1.5, s.teardown())
        self.assertLess(s.messages[0].time, s.messages[1].time)
        self.assertGreaterEqual(s.agent_closed_at, s.messages[1].time + 0.35)


class Tls(AcsCase):
    """HTTPS: the handshake per connection, records of what it was, the
    script untouched by connections that never got through it."""

    @classmethod
    def setUpClass(cls):
        cls.certs = TestCerts()

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def start_tls(self, scenario, **kw):
        c = self.certs
        return self.start(scenario, tls_cert=c.path("server.pem"), tls_key=c.path("server.key"),
                          **kw)

    def client(self, cert=None):
        ctx = ssl.create_default_context(cafile=self.certs.path("ca.pem"))
        if cert:
            ctx.load_cert_chain(self.certs.path(cert + ".pem"), self.certs.path(cert + ".key"))
        return ctx

    def run_plain_session(self, a):
        a.post(INFORM)
        self.assertEqual(a.reply()[0], 200)
        a.post("")
        self.assertEqual(a.reply()[0], 204)

    def test_sessions_resumption_and_the_agents_close_notify(self):
        server = self.start_tls({"sessions": [acs.plain_session(), acs.plain_session()]})
        self.assertTrue(server.url.startswith("https://127.0.0.1:"), server.url)
        ctx = self.client()
        a = FakeAgent(server.port, tls=ctx)
        self.run_plain_session(a)
        ticket = a.sock.session
        a.close(close_notify=True)
        b = FakeAgent(server.port, tls=ctx, session=ticket)
        self.run_plain_session(b)
        b.close()  # without close_notify
        first, second = server.wait_sessions(2, 10)
        for s in (first, second):
            self.assertEqual((s.errors, s.completed, s.tls_error), ([], True, None))
            self.assertEqual(s.tls_version, "TLSv1.3")
        self.assertEqual((first.tls_resumed, second.tls_resumed), (False, True))
        self.assertEqual((first.tls_close_notify, second.tls_close_notify), (True, False))
        self.assertIsNone(first.tls_peer_cert)  # none was asked for
        self.assertIn("resumed handshake", acs.format_sessions([second]))

    def test_failed_handshakes_leave_the_script_where_it_was(self):
        server = self.start_tls({"sessions": [acs.plain_session()]}, tls_handshake_timeout=0.5)
        # An agent that does not trust the ACS's CA, one that closes before
        # a byte, one that never says anything.
        with self.assertRaises(ssl.SSLCertVerificationError):
            FakeAgent(server.port, tls=ssl.create_default_context(
                cafile=self.certs.path("other-ca.pem")))
        socket.create_connection(("127.0.0.1", server.port)).close()
        idle = socket.create_connection(("127.0.0.1", server.port))
        self.addCleanup(idle.close)
        failed = server.wait_sessions(3, 10)
        a = FakeAgent(server.port, tls=self.client())
        self.run_plain_session(a)
        a.close(close_notify=True)
        server.wait_script(10)
        self.assertEqual([s.script_index for s in server.sessions], [None, None, None, 0])
        for s in failed:
            self.assertIsNotNone(s.tls_error)
            self.assertEqual(s.messages, [])
        self.assertIn("unknown ca", failed[0].tls_error)
        self.assertIn("no handshake within 0.5 s", failed[2].tls_error)
        self.assertEqual(server.sessions[3].errors, [])
        self.assertIn("no session: the TLS handshake failed", acs.format_sessions(failed))

    def test_the_acs_ends_its_side_with_close_notify(self):
        for step in (acs.reply("InformResponse", connection_close=True),
                     acs.reply("InformResponse", close_delimited=True), {"op": "drop"}):
            with self.subTest(step):
                server = self.start_tls({"sessions": [{"steps": [acs.expect("Inform"), step]}]})
                a = FakeAgent(server.port, tls=self.client())
                a.post(INFORM)
                # SSLEOFError here if the TCP end came without close_notify.
                data = a.read_to_eof()
                self.assertEqual(b"HTTP/1.1 200" in data, step.get("op") == "reply")
                a.close(close_notify=True)
                s = server.wait_sessions(1, 10)[0]
                self.assertEqual((s.errors, s.closed_by), ([], "acs"))

    def test_client_certificate_and_versions(self):
        server = self.start_tls({"sessions": [acs.plain_session()]},
                                tls_client_ca=self.certs.path("ca.pem"), tls_versions="1.2")
        with self.assertRaises(ssl.SSLError):
            FakeAgent(server.port, tls=self.client())  # no certificate
        a = FakeAgent(server.port, tls=self.client("client"))
        self.run_plain_session(a)
        a.close(close_notify=True)
        refused, done = server.wait_sessions(2, 10)
        self.assertIsNotNone(refused.tls_error)
        self.assertIsNone(refused.tls_peer_cert)
        self.assertEqual((done.errors, done.script_index, done.tls_version), ([], 0, "TLSv1.2"))
        subject = dict(x[0] for x in done.tls_peer_cert["subject"])
        self.assertEqual(subject["commonName"], "cpe-client")



def fleet_inform(serial, events=("1 BOOT",), cr_url="http://127.0.0.1:7547/0"):
    """An Inform naming its device, as each gateway of a fleet sends it."""
    ev = "".join(f"<EventStruct><EventCode>{e}</EventCode><CommandKey></CommandKey></EventStruct>"
                 for e in events)
    return ENV_OPEN % ("inform", "<cwmp:Inform><DeviceId><Manufacturer>M</Manufacturer>"
                       f"<SerialNumber>{serial}</SerialNumber></DeviceId><Event>{ev}</Event>"
                       "<MaxEnvelopes>1</MaxEnvelopes><RetryCount>0</RetryCount><ParameterList>"
                       "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer."
                       f"ConnectionRequestURL</Name><Value>{cr_url}</Value>"
                       "</ParameterValueStruct></ParameterList></cwmp:Inform>")


class Fleet(AcsCase):
    """Many agents at once: sessions of different devices overlap freely,
    every session is indexed by the serial number of its Inform, and the
    fleet's plans (a Download, connection requests) reach every device."""

    def plain(self, a, serial, events=("1 BOOT",), cr_url="http://127.0.0.1:7547/0"):
        a.post(fleet_inform(serial, events, cr_url))
        self.assertEqual(acs.parse_envelopes(a.reply()[2])[0].method, "InformResponse")
        a.post("")
        self.assertEqual(a.reply()[0], 204)
        a.close()

    def test_overlap_across_devices_but_not_within_one(self):
        server = self.start({"sessions": [], "after": "default"}, many=True)
        a, b = self.agent(server), self.agent(server)
        a.post(fleet_inform("GW1"))
        a.reply()
        b.post(fleet_inform("GW2", ("2 PERIODIC",), "http://10.0.0.2:30005/0"))
        b.reply()                       # both open at once
        c = self.agent(server)          # GW1 again while its session is open
        c.post(fleet_inform("GW1"))
        c.reply()
        for x in (a, b, c):
            x.post("")
            self.assertEqual(x.reply()[0], 204)
            x.close()
        first, second, third = sorted(server.wait_sessions(3, 10), key=lambda r: r.number)
        self.assertEqual((first.errors, second.errors), ([], []))
        self.assertEqual(len(third.errors), 1)
        self.assertIn("second session of GW1 while its session 1 was still open", third.errors[0])
        self.assertEqual((second.serial, second.event_codes, second.cr_url),
                         ("GW2", ["2 PERIODIC"], "http://10.0.0.2:30005/0"))
        self.assertTrue(first.ok and second.ok and not third.ok)
        self.assertEqual({k: [r.number for r in v] for k, v in server.devices().items()},
                         {"GW1": [1, 3], "GW2": [2]})
        # One after the other, the same device is no error.
        d = self.agent(server)
        self.plain(d, "GW2", ("6 CONNECTION REQUEST",))
        last = server.wait_sessions(4, 10)[-1]
        self.assertEqual(last.errors, [])
        self.assertEqual(server.device("GW2").cr_sessions, 1)
        st = server.stats()
        self.assertEqual((st["sessions"]["total"], st["sessions"]["ok"], st["sessions"]["failed"],
                          st["sessions"]["boot"], st["devices"]), (4, 3, 1, 1, 2))
        self.assertEqual(st["per_device"]["GW1"]["sessions"], 2)

    def test_download_to_two_devices(self):
        server = self.start({"sessions": [], "after": "default"}, many=True,
                            download={"url": "http://127.0.0.1:9/fw.bin", "size": 4096})
        for serial in ("GW1", "GW2"):
            a = self.agent(server)
            a.post(fleet_inform(serial, ("0 BOOTSTRAP", "1 BOOT")))
            a.reply()
            a.post("")
            env = acs.parse_envelopes(a.reply()[2])[0]
            self.assertEqual(env.method, "Download")
            self.assertEqual([env.text(k) for k in ("CommandKey", "FileType", "URL", "FileSize")],
                             [f"fleet-fw-{serial}", "1 Firmware Upgrade Image",
                              "http://127.0.0.1:9/fw.bin", "4096"])
            a.post(ENV_OPEN % (env.id, "<cwmp:DownloadResponse><Status>1</Status>"
                                       "</cwmp:DownloadResponse>"))
            self.assertEqual(a.reply()[0], 204)
            a.close()
        server.wait_sessions(2, 10)
        # After the reboot: GW1 reports as it should; GW2's boot Inform
        # lacks the Download's events, and its transfer failed.
        reports = {"GW1": (("1 BOOT", "M Download", "7 TRANSFER COMPLETE"), 0),
                   "GW2": (("1 BOOT",), 9010)}
        for serial, (events, fault) in reports.items():
            a = self.agent(server)
            a.post(fleet_inform(serial, events))
            a.reply()
            a.post(ENV_OPEN % ("tc", f"<cwmp:TransferComplete><CommandKey>fleet-fw-{serial}"
                               f"</CommandKey><FaultStruct><FaultCode>{fault}</FaultCode>"
                               "<FaultString></FaultString></FaultStruct>"
                               "</cwmp:TransferComplete>"))
            self.assertEqual(acs.parse_envelopes(a.reply()[2])[0].method,
                             "TransferCompleteResponse")
            a.post("")
            self.assertEqual(a.reply()[0], 204)  # no second Download
            a.close()
        done = server.wait_sessions(4, 10)
        self.assertEqual([r.errors for r in done[:3]], [[], [], []])
        self.assertEqual([r.download_sent for r in done], [True, True, False, False])
        self.assertEqual(len(done[3].errors), 1)
        self.assertIn("without M Download, 7 TRANSFER COMPLETE", done[3].errors[0])
        for serial, fault in (("GW1", 0), ("GW2", 9010)):
            dev = server.device(serial)
            self.assertEqual((dev.download_key, dev.download_answer), (f"fleet-fw-{serial}",
                                                                      "DownloadResponse"))
            self.assertEqual((dev.transfer_complete["command_key"],
                              dev.transfer_complete["fault_code"]), (f"fleet-fw-{serial}", fault))

    def test_connection_request_with_digest_after_boot(self):
        seen = []

        class Gateway(http.server.BaseHTTPRequestHandler):
            """A gateway's connection-request server: Digest, checked by hand."""
            nonce = "4e6f6e6365"

            def do_GET(self):
                line = self.headers.get("Authorization", "")
                p = acs.parse_auth_params(line.partition(" ")[2])
                h = lambda t: hashlib.md5(t.encode()).hexdigest()
                ha1 = h(f"fleet:gw:cr-secret")
                want = h(f"{ha1}:{self.nonce}:{p.get('nc')}:{p.get('cnonce')}:auth:"
                         f"{h('GET:' + self.path)}")
                good = (line.startswith("Digest ") and p.get("username") == "fleet"
                        and p.get("uri") == self.path and p.get("response") == want)
                seen.append((self.path, good))
                self.send_response(200 if good else 401)
                if not good:
                    self.send_header("WWW-Authenticate",
                                     f'Digest realm="gw", nonce="{self.nonce}", qop="auth"')
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        gw = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
        threading.Thread(target=gw.serve_forever, daemon=True).start()
        self.addCleanup(gw.server_close)
        self.addCleanup(gw.shutdown)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))   # a port nobody listens on
        self.addCleanup(closed.close)
        server = self.start({"sessions": [], "after": "default"}, many=True,
                            connection_requests={"user": "fleet", "password": "cr-secret",
                                                 "after_boot": True})
        url = f"http://127.0.0.1:{gw.server_address[1]}/0"
        self.plain(self.agent(server), "GW1", ("2 PERIODIC",), url)  # no boot: no request
        self.plain(self.agent(server), "GW1", ("1 BOOT",), url)
        self.plain(self.agent(server), "GW2", ("1 BOOT",),
                   f"http://127.0.0.1:{closed.getsockname()[1]}/0")
        devs = server.wait_devices(lambda d: all(x.cr and (x.cr["status"] or x.cr["error"])
                                                 for x in d.values()) and len(d) == 2, 15)
        self.assertEqual(seen, [("/0", False), ("/0", True)])
        self.assertEqual((devs["GW1"].cr["status"], devs["GW1"].cr["challenged"]), (200, True))
        self.assertIsNone(devs["GW2"].cr["status"])
        self.assertIn("ConnectionRefused", devs["GW2"].cr["error"])
        # Asked by hand: one more request, to that device only.
        self.assertEqual(server.connection_request("GW1").result(10)["status"], 200)
        self.assertEqual(len(seen), 4)

    def test_forgotten_nonce_gets_a_new_challenge(self):
        # The nonce table is bounded: the oldest nonce is forgotten, and an
        # answer to it is challenged again, no fault of the agent's, while a
        # nonce the ACS never issued still is.
        cap, acs.NONCE_CAP = acs.NONCE_CAP, 2
        self.addCleanup(setattr, acs, "NONCE_CAP", cap)
        server = self.start({"auth": "digest", "challenge": "keep-alive", "sessions": [],
                             "after": "default"}, many=True)
        challenges = []
        for _ in range(3):
            a = self.agent(server)
            a.post(fleet_inform("GW1"))
            challenges.append(header(a.reply()[1], "WWW-Authenticate"))
            a.close()
        self.assertEqual(len(server._nonces), 2)
        a = self.agent(server)
        a.post(fleet_inform("GW1"), [digest_answer(challenges[0])])
        status, lines, _ = a.reply()
        self.assertEqual(status, 401)
        a.post(fleet_inform("GW1"), [digest_answer(header(lines, "WWW-Authenticate"))])
        self.assertEqual(a.reply()[0], 200)
        a.close()
        rec = server.wait_sessions(4, 10)[-1]
        self.assertEqual(rec.errors, [])
        self.assertEqual(rec.challenges[0]["reason"], "nonce no longer remembered by the ACS")


class CommandLine(unittest.TestCase):
    def test_cli_runs_a_scenario_and_prints_transcript(self):
        with tempfile.TemporaryDirectory() as tmp:
            scen = os.path.join(tmp, "s.json")
            with open(scen, "w") as f:
                json.dump({"sessions": [acs.plain_session()]}, f)
            proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "..", "..", "tools", "acs", "acs.py"),
                 "--port", "0", "--scenario", scen, "--timeout", "30",
                 "--transcript", os.path.join(tmp, "t.jsonl")],
                stdout=subprocess.PIPE, text=True)
            try:
                first = proc.stdout.readline()
                m = re.match(r"ACS listening on http://127\.0\.0\.1:(\d+)/ACS/receiver", first)
                self.assertTrue(m, first)
                a = FakeAgent(int(m.group(1)))
                a.post(INFORM)
                a.reply()
                a.post("")
                a.reply()
                a.close()
                out, _ = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 0, out)
            self.assertIn("agent -> ACS  POST Inform [events: 0 BOOTSTRAP, 1 BOOT; RetryCount 0]", out)
            self.assertIn("ACS -> agent  204 No Content", out)
            self.assertTrue(os.path.getsize(os.path.join(tmp, "t.jsonl")) > 0)

    def test_cli_https(self):
        certs = TestCerts()
        self.addCleanup(certs.cleanup)
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "..", "tools", "acs", "acs.py"),
             "--port", "0", "--scenario", "boot", "--timeout", "30",
             "--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key"),
             "--tls-client-ca", certs.path("ca.pem")],
            stdout=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            m = re.match(r"ACS listening on https://127\.0\.0\.1:(\d+)/ACS/receiver", first)
            self.assertTrue(m, first)
            ctx = ssl.create_default_context(cafile=certs.path("ca.pem"))
            ctx.load_cert_chain(certs.path("client.pem"), certs.path("client.key"))
            a = FakeAgent(int(m.group(1)), tls=ctx)
            a.post(INFORM)
            a.reply()
            a.post("")
            a.reply()
            a.close(close_notify=True)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, out)
        self.assertRegex(out, r"TLS: TLSv1\.3 \S+, full handshake, client certificate 'cpe-client'")
        self.assertIn("ACS -> agent  204 No Content", out)


    def test_cli_fleet_writes_stats_on_sigterm(self):
        with tempfile.TemporaryDirectory() as tmp:
            stats = os.path.join(tmp, "stats.json")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "..", "..", "tools", "acs", "acs.py"),
                 "--port", "0", "--scenario", "fleet", "--auth", "none", "--stats", stats],
                stdout=subprocess.PIPE, text=True)
            try:
                m = re.match(r"ACS listening on http://127\.0\.0\.1:(\d+)/", proc.stdout.readline())
                # A reachability probe: a connection without a request is no session.
                socket.create_connection(("127.0.0.1", int(m.group(1)))).close()
                for serial in ("GW1", "GW2"):
                    a = FakeAgent(int(m.group(1)))
                    a.post(fleet_inform(serial))
                    a.reply()
                    a.post("")
                    a.reply()
                    a.close()
                time.sleep(1.5)  # the sessions end; a timeline sample is taken
                proc.send_signal(signal.SIGTERM)
                out, _ = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 0, out)
            with open(stats) as f:
                st = json.load(f)
        self.assertEqual((st["sessions"]["total"], st["sessions"]["ok"], st["sessions"]["failed"],
                          st["sessions"]["no_request"], st["devices"]), (2, 2, 0, 1, 2))
        self.assertEqual(st["per_device"]["GW2"]["sessions"], 1)
        self.assertGreater(st["cpu_s"], 0)
        self.assertEqual(st["timeline"][-1]["total"], 2)
        self.assertIn("2 devices, 2 sessions (2 ok", out)


if __name__ == "__main__":
    unittest.main()
