"""The agent against ACSs shaped like real servers (GenieACS among them): the
401 kept open with a nonce bound to its connection, replies framed in every
way HTTP/1.1 allows, cookie spellings, Digest variants and the Host line.
Each class is one CTest entry."""

import base64
import re
import time
import unittest

from harness import ACS_PASSWORD, E2ECase
from acs import expect, parse_auth_params, reply, rpc

PATH = "/ACS/receiver"


def complete_session(*middle, **kw):
    """Inform, InformResponse, empty POST, the given steps, 204."""
    return dict(steps=[expect("Inform"), reply("InformResponse"), expect("empty"),
                       *middle, reply("204")], **kw)


def gpv(name="InternetGatewayDevice.DeviceInfo.Manufacturer", **kw):
    """A GetParameterValues request and the check of its response."""
    args = (f'<ParameterNames SOAP-ENC:arrayType="xsd:string[1]"><string>{name}</string>'
            "</ParameterNames>")
    return [rpc("GetParameterValues", args, **kw), expect("GetParameterValuesResponse")]


def informs(session):
    return [m for m in session.messages if m.method == "Inform"]


def auth_params(msg):
    value = msg.header("Authorization")
    return parse_auth_params(value.split(" ", 1)[1]) if value else {}


class WireChallenge(E2ECase):
    """A 401 is answered at once: on the same connection when the ACS keeps it
    open, on a new one when the ACS closes it; a refused answer is not
    answered again and again."""

    def test_keep_alive_401_answered_on_the_same_connection(self):
        self.start_acs({"auth": "digest", "challenge": "keep-alive",
                        "nonce_scope": "connection", "after": "default",
                        "sessions": [complete_session(rpc("GetRPCMethods"),
                                                      expect("GetRPCMethodsResponse"))]})
        agent = self.start_agent()
        s = self.script(timeout=40)[0]
        self.assertClean(s)
        self.assertIs(s, self.acs.sessions[0])   # the first connection did it all
        self.assertFalse(s.challenged)
        self.assertEqual(len(s.challenges), 1)
        self.assertEqual([m.method for m in s.messages],
                         ["Inform", "Inform", "empty", "GetRPCMethodsResponse"])
        self.assertIsNone(s.messages[0].header("Authorization"))
        self.assertEqual([m.auth for m in s.messages[1:]], [True, True, True])
        self.assertEqual([m.envelope.text("RetryCount") for m in informs(s)], ["0", "0"])
        self.assertIn("1 BOOT", s.messages[1].envelope.event_codes())
        self.assertEqual(s.closed_by, "agent")
        self.assertNoSecretsLogged()
        agent.wait_log("comm stop.")

    def test_closed_401_answered_on_a_new_connection_at_once(self):
        self.start_acs({"auth": "digest", "challenge": "close", "after": "default",
                        "sessions": [complete_session()]})
        self.start_agent()
        first, second = self.script(timeout=40)[:2]
        self.assertTrue(first.challenged)
        self.assertEqual(first.errors, [])
        self.assertClean(second)
        # No back-off: the new connection follows the 401 within about a second.
        gap = second.start - first.replies[-1]["time"]
        self.assertLess(gap, 1.5, gap)
        self.assertEqual(second.messages[0].envelope.text("RetryCount"), "0")
        self.assertTrue(all(m.auth for m in second.messages))
        self.assertNoSecretsLogged()

    def test_401_loop_ends_with_a_retry_after_back_off(self):
        # The agent's password is wrong: every answer is refused.
        self.start_acs({"auth": "digest", "challenge": "keep-alive",
                        "nonce_scope": "connection", "after": "default", "sessions": []})
        agent = self.start_agent(password="not-" + ACS_PASSWORD)
        s1, s2 = self.sessions(2, timeout=40)[:2]
        for s in (s1, s2):
            # At most the first answer and one answer to a fresh challenge.
            self.assertLessEqual(len(informs(s)), 2, s)
            self.assertLessEqual(len(s.challenges), 2, s)
            self.assertEqual(s.closed_by, "agent")
            self.assertTrue(s.challenged)
        gap = s2.start - s1.end
        self.assertGreaterEqual(gap, 4.5)
        self.assertEqual(s2.messages[0].envelope.text("RetryCount"), "1")
        self.assertIn("RETRY_CONNECT event existed", agent.log())
        self.assertNotIn("not-" + ACS_PASSWORD, agent.log() + agent.stdout())


class WireFraming(E2ECase):
    """Replies split anywhere, chunked, or delimited by the ACS's close."""

    def test_heads_split_at_every_offset(self):
        # The InformResponse's head arrives a byte at a time, GetRPCMethods as
        # a whole byte at a time; then two-piece cuts where a parser is most
        # easily caught: between CR and LF, inside the Content-Length digits,
        # between the two line ends of the blank line, right at and after the
        # head's end; the final 204 a byte at a time.
        cuts = [[4], [16], ["head-28"], ["head-27"], ["head-2"], ["head-1"], ["head"],
                ["head+1"], [16, "head-2", "head+1"]]
        middle = []
        for c in cuts:
            middle += gpv(split_at=c, split_delay=0.3)
        self.start_acs({"after": "default", "sessions": [{"steps": [
            expect("Inform"), reply("InformResponse", split_at="head", split_delay=0.02),
            expect("empty"),
            rpc("GetRPCMethods", split_at="every", split_delay=0.005),
            expect("GetRPCMethodsResponse"),
            *middle,
            reply("204", split_at="every", split_delay=0.02)]}]})
        agent = self.start_agent()
        s = self.script(timeout=50)[0]
        self.assertClean(s)
        self.assertEqual(len(s.messages), 3 + len(cuts))
        for m in s.messages[3:]:
            self.assertEqual(m.envelope.params()[0][0],
                             "InternetGatewayDevice.DeviceInfo.Manufacturer")
        self.assertEqual(s.closed_by, "agent")
        self.assertNotIn("RETRY_CONNECT event existed", agent.log())

    def test_chunked_replies(self):
        self.start_acs({"after": "default", "sessions": [{"steps": [
            expect("Inform"),
            reply("InformResponse", chunked=7, chunk_ext=';name="v"', trailer=["X-Sum: 0"]),
            expect("empty"),
            rpc("GetRPCMethods", chunked=[1, 300, 2], chunk_upper=True, split_at=["head+3"]),
            expect("GetRPCMethodsResponse"),
            *gpv(chunked=4096),
            # The end: a 200 whose chunked body is empty.
            reply("empty200", chunked=5)]}]})
        agent = self.start_agent()
        s = self.script(timeout=40)[0]
        self.assertClean(s)
        self.assertEqual([m.method for m in s.messages],
                         ["Inform", "empty", "GetRPCMethodsResponse",
                          "GetParameterValuesResponse"])
        self.assertEqual(s.closed_by, "agent")
        agent.wait_log("comm stop.")
        time.sleep(1)
        self.assertNotIn("RETRY_CONNECT event existed", agent.log())
        self.assertEqual(len(self.acs.sessions), 1)

    def test_close_delimited_reply(self):
        # No Content-Length: the InformResponse ends where the ACS closes, in
        # three writes. The agent takes it (the boot events are acknowledged)
        # although nothing more can be said on this connection.
        self.start_acs({"after": "default", "sessions": [{"steps": [
            expect("Inform"),
            reply("InformResponse", close_delimited=True, split=3, split_delay=0.3)]}]})
        self.start_agent(periodic_enable=1, interval=3)
        s1, s2 = self.sessions(2, timeout=40)[:2]
        self.assertEqual(s1.errors, [])
        self.assertEqual(s1.messages[0].method, "Inform")
        self.assertClean(s2)
        codes = s2.messages[0].envelope.event_codes()
        self.assertNotIn("1 BOOT", codes)
        self.assertNotIn("0 BOOTSTRAP", codes)


class WireCookies(E2ECase):
    """Each Set-Cookie spelling: the cookie must come back, exactly, on every
    later POST of the session (the ACS answers 403 otherwise)."""

    LONG = base64.b64encode(bytes(range(40, 188))).decode()  # 200 characters, "=="

    CASES = [
        ("attribute-less", ["Set-Cookie: session=$value"], None),
        ("long Base64 value", [f"Set-Cookie: session={LONG}"], None),
        ("HttpOnly and SameSite", [f"Set-Cookie: session={LONG}; Path=/; HttpOnly; SameSite=Lax"],
         None),
        ("odd case", ["Set-Cookie: session=$value; PATH=/ACS; httponly; SAMESITE=strict; SECURE"],
         None),
        ("trailing semicolon", ["Set-Cookie: session=$value;"], None),
        ("Max-Age and trailing semicolon",
         ["Set-Cookie: session=$value; Max-Age=3600; path=/;"], None),
        ("Expires with a comma",
         ["Set-Cookie: session=$value; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/"], None),
        ("two cookies", ["Set-Cookie: lb=node-3; Path=/", "set-cookie: session=$value; HttpOnly"],
         None),
        ("10 kB cookie beside a small one",
         ["Set-Cookie: big=" + "x" * 10240, "Set-Cookie: session=$value"],
         {"session": "$value"}),
    ]

    def test_cookie_spellings(self):
        sessions = []
        for _, lines, want in self.CASES:
            cookie = {"set": lines} if want is None else {"set": lines, "expect": want}
            sessions.append(complete_session(*gpv(), cookie=cookie))
        self.start_acs({"after": "default", "sessions": sessions})
        self.start_agent(periodic_enable=1, interval=2)
        done = self.script(timeout=30 + 5 * len(self.CASES))
        for (name, lines, _), s in zip(self.CASES, done):
            with self.subTest(name):
                self.assertClean(s)
                self.assertFalse(s.refused)
                self.assertEqual(len(s.messages), 3)
                for m in s.messages[1:]:
                    self.assertNotIn("x" * 100, " ".join(m.header_lines))


class WireDigest(E2ECase):
    def digest_session(self, **challenge):
        self.start_acs(dict({"auth": "digest", "challenge": "keep-alive",
                             "nonce_scope": "connection", "after": "default",
                             "sessions": [complete_session(*gpv())]}, **challenge))
        self.start_agent()
        s = self.script(timeout=40)[0]
        self.assertClean(s)
        self.assertEqual([m.auth for m in s.messages], [False, True, True, True])
        self.assertNoSecretsLogged()
        return s

    def test_challenge_variants(self):
        cases = {
            "MD5-sess": dict(digest_algorithm="MD5-sess"),
            # RFC 2069 form: the answer carries no qop, nc or cnonce.
            "no qop": dict(digest_qop=""),
            "opaque echoed": dict(digest_opaque="5ccc069c403ebaf9f0171e9517f40e41"),
            "GenieACS-like: qop list, lower-case scheme":
                dict(digest_qop="auth,auth-int", digest_scheme="digest", digest_extra=""),
        }
        for name, challenge in cases.items():
            with self.subTest(name):
                s = self.digest_session(**challenge)
                p = auth_params(s.messages[1])
                if "digest_algorithm" in challenge:
                    self.assertEqual(p.get("algorithm", "").lower(), "md5-sess")
                if challenge.get("digest_qop") == "":
                    self.assertEqual([k for k in ("qop", "nc", "cnonce") if k in p], [])
                self.agent.stop()

    def test_two_sessions_never_send_the_same_authorization(self):
        # One nonce for both sessions (server scope): nc goes on counting
        # within the nonce (the ACS refuses a count that does not grow) and the
        # client nonce changes from session to session.
        self.start_acs({"auth": "digest", "challenge": "keep-alive", "after": "default",
                        "sessions": []})
        self.start_agent(periodic_enable=1, interval=3)
        try:
            done = self.acs.wait_for(
                lambda d: sum(any(m.auth for m in s.messages) for s in d) >= 2, 40)
        except TimeoutError as e:
            self.fail(f"{e}\n{self.agent.diagnostics()}")
        s1, s2 = [s for s in done if any(m.auth for m in s.messages)][:2]
        for s in done:
            self.assertEqual(s.errors, [], s)
        answered = [m for s in (s1, s2) for m in s.messages if m.auth]
        lines = [m.header("Authorization") for m in answered]
        self.assertEqual(len(set(lines)), len(lines), lines)
        p1, p2 = auth_params(answered[0]), auth_params(answered[-1])
        self.assertNotEqual(p1.get("cnonce"), p2.get("cnonce"))
        for s in (s1, s2):
            ps = [auth_params(m) for m in s.messages if m.auth]
            for a, b in zip(ps, ps[1:]):
                if a["nonce"] == b["nonce"]:
                    self.assertEqual(int(b["nc"], 16), int(a["nc"], 16) + 1, ps)


class WireHost(E2ECase):
    def test_host_line_names_the_host_as_written(self):
        self.start_acs({"after": "default", "sessions": []})
        port = self.acs.port
        for url, host in ((f"http://localhost:{port}{PATH}", f"localhost:{port}"),
                          (f"http://127.0.0.1:{port}{PATH}", f"127.0.0.1:{port}")):
            with self.subTest(url):
                before = len(self.acs.finished_sessions())
                self.start_agent(url=url)
                s = self.sessions(before + 1, timeout=30)[before]
                self.assertClean(s)
                for m in s.messages:
                    hosts = [l for l in m.header_lines if re.match(r"(?i)host\s*:", l)]
                    self.assertEqual(hosts, [f"Host:{host}"])
                self.agent.stop()


if __name__ == "__main__":
    unittest.main()
