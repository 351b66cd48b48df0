"""How sessions end: the retry after every kind of failed first session, the
teardown after the ACS's final 204, an ACS that trickles its reply, secrets
in SetParameterValues, NUL bytes in a body, and hostile HTTP input. Each class
is one CTest entry.

Groups whose rows each need a fresh agent (the boot events must be the ones
retried) start one ACS and one cwmpd per row side by side and then check
them one by one, so that a group lasts one back-off rather than one per row."""

import re
import secrets
import statistics
import time
import unittest

from harness import ACS_PASSWORD, ACS_USER, Agent, E2ECase, acs
from acs import expect, plain_session, reply, rpc

# A short reply deadline, so that a stalled or trickling ACS is given up on
# within seconds instead of a minute.
REPLY_TIMEOUT_S = 3
SHORT_DEADLINE = {"CWMPD_REPLY_TIMEOUT": str(REPLY_TIMEOUT_S)}
IGD = "InternetGatewayDevice."
PASSPHRASE = IGD + "LANDevice.1.WLANConfiguration.1.KeyPassphrase"
# Not ManagementServer.Password: setting that would change the password of
# the session's own Digest answers.
CR_PASSWORD = IGD + "ManagementServer.ConnectionRequestPassword"

# The retry back-off is 5-10 s; the slack covers connecting and a loaded machine.
RETRY_GAP = (4.5, 12.0)

INFORM_RESPONSE = acs.envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                               "</cwmp:InformResponse>", "inform")


def http_200(body, extra_head=""):
    """A whole 200 reply with a correct Content-Length (body: str or bytes)."""
    if isinstance(body, str):
        body = body.encode()
    head = ("HTTP/1.1 200 OK\r\n" + extra_head
            + 'Content-Type: text/xml; charset="utf-8"\r\n'
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def chunked_200(chunks):
    """A 200 head announcing a chunked body, then the given raw text."""
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
            + chunks)


def raw(data, **kw):
    return reply("raw", data=data, **kw)


def informed(s):
    """The Inform envelope that opened a session."""
    return s.messages[0].envelope if s.messages else None


def agent_closed_at(s):
    """When the ACS saw the agent close the connection."""
    t = getattr(s, "agent_closed_at", None)
    if t is not None:
        return t
    closes = [t for t, text in s.events if text.startswith("connection closed by the agent")]
    return closes[-1] if closes else s.end


def teardown_time(s):
    """Seconds from the ACS's last reply written to the agent's close."""
    if not s.replies:
        return None
    return agent_closed_at(s) - s.replies[-1]["time"]


# Log lines written by the agent itself: the received and sent messages,
# which the agent logs whole, are left out (they hold the offending input).
LOG_LINE = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4},[^\[\n]*\[\d+\]\([^)\n]*\): (.*)$",
                      re.M)


def agent_lines(agent):
    return [m for m in LOG_LINE.findall(agent.log())
            if not m.startswith(("Recv Data", "POST ", "HTTP/"))]


class Rows:
    """One scripted ACS and one cwmpd per row, all started at once."""

    def __init__(self, case):
        self.case = case
        self.rows = []

    def add(self, name, sessions, env=None, **conf):
        server = acs.ScriptedACS({"sessions": sessions, "after": "default"},
                                 username=ACS_USER, password=ACS_PASSWORD,
                                 transcript=None, close_timeout=20)
        server.start()
        self.case.addCleanup(server.stop)
        agent = Agent(self.case, server.url, env=env, **conf).start()
        self.rows.append((name, server, agent))

    def each(self, timeout):
        """(name, wait, agent) per row: wait() returns the finished sessions
        once the row's script has run, and fails that row alone otherwise.
        The caller checks each row in its own subTest."""
        deadline = time.time() + timeout
        for name, server, agent in self.rows:
            def wait(server=server, agent=agent):
                try:
                    return server.wait_script(max(1.0, deadline - time.time()))
                except TimeoutError as e:
                    self.case.fail(f"{e}\n{acs.format_sessions(server.sessions)}\n"
                                   f"{agent.diagnostics()}")
            yield name, wait, agent


def assert_retried(case, first, retry, agent):
    """The failed first session is followed 5-10 s later by a retry that
    carries the same boot events and RetryCount 1, and completes."""
    detail = f"\n{acs.format_sessions([first, retry])}\n{agent.diagnostics()}"
    case.assertEqual(first.errors, [], detail)
    case.assertEqual(informed(first).text("RetryCount"), "0", detail)
    case.assertEqual(retry.errors, [], detail)
    case.assertTrue(retry.completed, detail)
    inform = informed(retry)
    case.assertEqual(inform.text("RetryCount"), "1", detail)
    case.assertIn("1 BOOT", inform.event_codes(), detail)
    case.assertEqual(inform.event_codes(), informed(first).event_codes(), detail)
    gap = retry.start - agent_closed_at(first)
    case.assertTrue(RETRY_GAP[0] <= gap <= RETRY_GAP[1], f"retry {gap:.2f} s after the "
                    f"failed session{detail}")
    case.assertIn("RETRY_CONNECT event existed", agent.log())
    case.assertTrue(agent.alive())


class RetryAfterFailedInform(E2ECase):
    """Whatever ends a session before its InformResponse, a retry follows."""

    def test_each_failure_is_retried(self):
        half = INFORM_RESPONSE[:len(INFORM_RESPONSE) // 2]
        cases = [
            ("unparsable reply", [reply("soap_raw", body="<<<< this is >> not xml <")]),
            ("status 500", [reply("status", code=500)]),
            ("status 404", [reply("status", code=404)]),
            ("307 redirect", [reply("redirect", code=307)]),
            ("302", [reply("redirect", code=302)]),
            ("200 text/plain", [raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: 5\r\n\r\nhello")]),
            ("dropped before any reply", [{"op": "drop"}]),
            # Half a reply, then nothing: only the reply deadline ends it.
            ("stalled half-way", [reply("soap_raw", body=half,
                                        content_length=len(INFORM_RESPONSE)),
                                  {"op": "hang"}]),
        ]
        rows = Rows(self)
        for name, steps in cases:
            rows.add(name, [{"steps": [expect("Inform"), *steps]}, plain_session()],
                     env=SHORT_DEADLINE)
        for name, wait, agent in rows.each(timeout=60):
            with self.subTest(name):
                self.check_row(name, wait(), agent)

    def check_row(self, name, done, agent):
        first, retry = done[:2]
        assert_retried(self, first, retry, agent)
        if name == "stalled half-way":
            waited = agent_closed_at(first) - first.messages[0].time
            self.assertTrue(REPLY_TIMEOUT_S - 0.5 <= waited <= REPLY_TIMEOUT_S + 3,
                            f"gave up after {waited:.2f} s")
            self.assertTrue(any("within %d s" % REPLY_TIMEOUT_S in l
                                for l in agent_lines(agent)), agent.diagnostics())
        else:
            # Every other failure is seen at once: no waiting out a time-out.
            self.assertLess(agent_closed_at(first) - first.messages[0].time, 2.0,
                            acs.format_sessions(done))


    def test_failure_after_inform_response_is_not_retried(self):
        # Only a lost connection is retried once the InformResponse has come
        # (the ConnectionLost group); any other failure just ends the session.
        cases = [
            ("status 500", reply("status", code=500)),
            ("unparsable reply", reply("soap_raw", body="<<<< this is >> not xml <")),
            ("RPC without prefix", reply("soap_raw", body=acs.envelope(
                "<GetRPCMethods/>", "rpc-1").replace("<cwmp:", "<").replace("</cwmp:", "</"))),
        ]
        rows = Rows(self)
        for name, step in cases:
            rows.add(name, [{"steps": [expect("Inform"), reply("InformResponse"),
                                       expect("empty"), step]}, plain_session()],
                     periodic_enable=1, interval=3)
        for name, wait, agent in rows.each(timeout=40):
            with self.subTest(name):
                first, later = wait()[:2]
                detail = f"\n{acs.format_sessions([first, later])}\n{agent.diagnostics()}"
                self.assertEqual(first.errors, [], detail)
                self.assertEqual(first.closed_by, "agent", detail)
                self.assertEqual(later.errors, [], detail)
                self.assertEqual(informed(later).text("RetryCount"), "0", detail)
                self.assertEqual(informed(later).event_codes(), ["2 PERIODIC"], detail)
                self.assertNotIn("RETRY_CONNECT event existed", agent.log())


class Teardown(E2ECase):
    SESSIONS = 6

    def idle_sample(self, agent, k):
        """Descriptors and threads after session k's teardown, or None when
        the next session began before they could be counted."""
        agent.wait_log("comm stop.", count=k)
        time.sleep(0.4)
        sample = (agent.fd_count(), agent.thread_count())
        return sample if len(self.acs.sessions) == k else None

    def test_close_right_after_final_204(self):
        self.start_acs({"sessions": [], "after": "default"})
        agent = self.start_agent(periodic_enable=1, interval=3)
        self.sessions(1)
        first_idle = self.idle_sample(agent, 1)
        done = self.sessions(self.SESSIONS, timeout=60)[:self.SESSIONS]
        last_idle = None
        deadline = time.time() + 20
        while last_idle is None and time.time() < deadline:
            last_idle = self.idle_sample(agent, len(self.acs.finished_sessions()))
        times = []
        for s in done:
            self.assertClean(s)
            self.assertEqual(s.closed_by, "agent")
            self.assertEqual(s.replies[-1]["status"], 204)
            times.append(teardown_time(s))
        report = ", ".join(f"{t * 1000:.1f}" for t in times) + " ms"
        self.assertLess(statistics.median(times), 0.050, report)
        self.assertLess(max(times), 0.500, report)
        log = agent.log()
        self.assertGreaterEqual(log.count("Handler thread will closed"), self.SESSIONS)
        self.assertGreaterEqual(log.count("comm stop."), self.SESSIONS)
        self.assertNotIn("RETRY_CONNECT event existed", log)
        # Nothing is left behind by a session.
        self.assertIsNotNone(first_idle, "a session began right after the first one")
        self.assertEqual(last_idle, first_idle)


class TricklingAcs(E2ECase):
    def test_byte_a_second_reply_is_cut_off(self):
        data = http_200(INFORM_RESPONSE)
        # One byte a second, head included: it would take minutes to arrive.
        trickle = raw(data, split=len(data), split_delay=1.0)
        self.start_acs({"sessions": [{"steps": [expect("Inform"), trickle]}, plain_session()],
                        "after": "default"})
        agent = self.start_agent(env=SHORT_DEADLINE)
        first, retry = self.sessions(2, timeout=40)[:2]
        # The ACS notices the close only at its next one-byte write, up to
        # two seconds late: measure from the Inform.
        waited = agent_closed_at(first) - first.messages[0].time
        self.assertTrue(REPLY_TIMEOUT_S - 0.5 <= waited <= REPLY_TIMEOUT_S + 3.5,
                        f"gave up after {waited:.2f} s\n{acs.format_sessions([first, retry])}")
        self.assertTrue(any("within %d s" % REPLY_TIMEOUT_S in l for l in agent_lines(agent)),
                        agent.diagnostics())
        self.script()
        self.assertClean(retry)
        inform = informed(retry)
        self.assertEqual(inform.text("RetryCount"), "1")
        self.assertIn("1 BOOT", inform.event_codes())
        gap = retry.start - (first.messages[0].time + REPLY_TIMEOUT_S)
        self.assertTrue(RETRY_GAP[0] <= gap <= RETRY_GAP[1], gap)


def spv_body(struct, cwmp_id, key="secrets"):
    return acs.envelope(
        '<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType='
        f'"cwmp:ParameterValueStruct[1]"><ParameterValueStruct>{struct}'
        f"</ParameterValueStruct></ParameterList><ParameterKey>{key}</ParameterKey>"
        "</cwmp:SetParameterValues>", cwmp_id)


def split_before_value(body):
    """A whole 200 reply padded so that cutting it in two equal writes cuts
    right before <Value>: the name and the value arrive in separate reads."""
    tail = lead = 0
    for _ in range(4):  # the padding may change the Content-Length's digits
        padded = body.replace("\n", "\n" + " " * lead, 1) + " " * tail
        data = http_200(padded)
        cut = data.index(b"<Value")
        if cut * 2 == len(data):
            return data
        rest = len(data) - cut
        # White space after the declaration, or after the envelope.
        lead, tail = (lead + rest - cut, tail) if rest > cut else (lead, tail + cut - rest)
    raise AssertionError("padding missed the cut")


class Secrets(E2ECase):
    def test_no_spelling_of_a_secret_reaches_the_log(self):
        tag = secrets.token_hex(4)
        value = {i: f"Sx{i}-{tag}-kept-out" for i in range(1, 6)}
        name = f"<Name>{PASSPHRASE}</Name>"
        val = '<Value xsi:type="xsd:string">%s</Value>'
        ref_name = "<Name>%s</Name>" % CR_PASSWORD.replace("Password", "Pass&#119;ord")
        cases = [
            # (label, reply step, strict: the value must be taken; else a
            # CWMP fault for a spelling the agent does not read is fine too)
            ("split before <Value>", raw(split_before_value(
                spv_body(f"<Name>{CR_PASSWORD}</Name>" + val % value[1], "spv-1")),
                split=2, split_delay=0.5), True),
            ("Value before Name", rpc("SetParameterValues", id="spv-2", args=(
                '<ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[1]">'
                f"<ParameterValueStruct>{val % value[2]}{name}</ParameterValueStruct>"
                "</ParameterList><ParameterKey>secrets</ParameterKey>")), True),
            ("Name with a character reference", raw(http_200(
                spv_body(ref_name + val % value[3], "spv-3"))), True),
            ("Name in CDATA", raw(http_200(
                spv_body(f"<Name><![CDATA[{PASSPHRASE}]]></Name>" + val % value[4], "spv-4"))),
             False),
            ("Value in CDATA", raw(http_200(spv_body(
                name + '<Value xsi:type="xsd:string"><![CDATA[%s]]></Value>' % value[5],
                "spv-5"))), False),
        ]
        steps = [expect("Inform"), reply("InformResponse"), expect("empty")]
        for _, step, _ in cases:
            steps += [step, expect("any")]
        steps.append(reply("204"))
        # A Digest session that sets cookies: its responses and cookie values
        # must stay out of the log too (assertNoSecretsLogged).
        self.start_acs({"auth": "digest", "sessions": [{"steps": steps, "cookie": "set-cookie"}],
                        "after": "default"})
        agent = self.start_agent()
        challenged, s = self.script()[:2]
        self.assertTrue(challenged.challenged)
        self.assertClean(s)
        self.assertTrue(all(m.auth for m in s.messages))
        kinds = {label.split(" ")[0] for label, _ in self.session_secrets()}
        self.assertEqual(kinds, {"Digest", "cookie"})
        answers = s.messages[2:2 + len(cases)]
        self.assertEqual(len(answers), len(cases))
        for i, ((label, _, strict), m) in enumerate(zip(cases, answers), 1):
            with self.subTest(label):
                env = m.envelope
                self.assertIsNotNone(env, m.summary())
                self.assertEqual(env.id, f"spv-{i}")
                if strict or env.method != "Fault":
                    self.assertEqual(env.method, "SetParameterValuesResponse", m.summary())
                    self.assertEqual(env.text("Status"), "0")
                else:
                    self.assertIn(env.fault()[0], (9002, 9003, 9005, 9007), m.summary())
        agent.wait_log("Handler thread will closed")
        out = agent.log() + agent.stdout()
        self.assertIn("SetParameterValues", out)  # the messages were logged (debug)
        for i, v in value.items():
            with self.subTest(secret=i):
                self.assertNotIn(v, out)
                self.assertNotIn(f"Sx{i}-{tag}", out)
        self.assertNoSecretsLogged()


class NulInBody(E2ECase):
    """A NUL byte inside a reply body is counted like any other byte: the
    reply is complete at its Content-Length, never waited on."""

    def test_nul_in_inform_response(self):
        body = INFORM_RESPONSE.replace("<cwmp:InformResponse>",
                                       "<!-- a \0 byte --><cwmp:InformResponse>")
        self.start_acs({"sessions": [{"steps": [expect("Inform"), raw(http_200(body)),
                                                expect("empty", timeout=10), reply("204")]},
                                     plain_session()], "after": "default"})
        agent = self.start_agent()
        first = self.sessions(1, timeout=30)[0]
        sent = first.replies[0]["time"]
        if len(first.messages) > 1:
            # The envelope was read whole: the session went on at once.
            self.assertClean(first)
            self.assertLess(first.messages[1].time - sent, 2.0)
        else:
            # The envelope could not be read: the session ended at once, and
            # (the InformResponse never came) it is retried.
            self.assertEqual(first.closed_by, "agent", acs.format_sessions([first]))
            self.assertLess(agent_closed_at(first) - sent, 2.0)
            retry = self.script(timeout=30)[1]
            assert_retried(self, _without_early_close(first), retry, agent)

    def test_nul_in_rpc(self):
        gpv = ('<ParameterNames SOAP-ENC:arrayType="xsd:string[1]"><string>'
               f"{IGD}DeviceInfo.\0Manufacturer</string></ParameterNames>")
        body = acs.envelope(f"<cwmp:GetParameterValues>{gpv}</cwmp:GetParameterValues>",
                            "nul-1")
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"), reply("InformResponse"), expect("empty"),
            raw(http_200(body)), expect("any", timeout=10), reply("204")]}],
            "after": "default"})
        agent = self.start_agent(periodic_enable=1, interval=3)
        first = self.sessions(1, timeout=30)[0]
        sent = first.replies[1]["time"]
        if len(first.messages) > 2:
            # An RPC that cannot be read is answered with a fault, at once.
            self.assertClean(first)
            answer = first.messages[2].envelope
            self.assertEqual(answer.fault()[0], 9003, first.messages[2].summary())
            self.assertLess(first.messages[2].time - sent, 2.0)
        else:
            self.assertEqual(first.closed_by, "agent", acs.format_sessions([first]))
            self.assertLess(agent_closed_at(first) - sent, 2.0)
        # A later (periodic) session works; the InformResponse had come, so
        # the failure was no failed attempt to retry.
        later = self.sessions(2, timeout=30)[1]
        self.assertEqual(later.errors, [])
        self.assertEqual(informed(later).text("RetryCount"), "0")
        self.assertTrue(agent.alive())


def _without_early_close(s):
    """The record of a session that the agent rightly ended before its script
    did: the ACS's complaint about the early close is expected here."""
    s.errors = [e for e in s.errors if not e.startswith("agent closed the connection early")]
    return s


class BadInput(E2ECase):
    """Hostile HTTP from the ACS: a clear log line, no crash, and the agent
    still completes a later plain session."""

    def test_bad_input(self):
        part = INFORM_RESPONSE
        chunks_40k = "".join(f"400\r\n{'<!--' + 'x' * 1017 + '-->'}\r\n" for _ in range(40))
        big_body = acs.envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                                "</cwmp:InformResponse><!--" + "y" * 40000 + "-->", "inform")
        big = http_200(big_body)
        unterminated = ('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="cwmpd-acs, '
                        'nonce="0123abcd, qop="auth\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        long_nonce = ('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="cwmpd-acs", '
                      f'nonce="{"n" * 4096}", qop="auth"\r\nContent-Length: 0\r\n'
                      "Connection: close\r\n\r\n")
        cookie = "big=" + "c" * 10240
        cases = [
            # (name, steps of the first session, log line pattern, retried)
            ("chunk size not hex", [raw(chunked_200(f"zz\r\n{part}\r\n0\r\n\r\n"))],
             r"(?i)chunk", True),
            ("negative chunk size", [raw(chunked_200(f"-10\r\n{part}\r\n0\r\n\r\n"))],
             r"(?i)chunk", True),
            ("chunk larger than the limit", [raw(chunked_200(f"9000\r\n{part}"))],
             r"(?i)chunk|larger|35839", True),
            ("chunk size overflowing", [raw(chunked_200(f"fffffffffffffffff1\r\n{part}"))],
             r"(?i)chunk|larger|35839", True),
            ("chunked body that never ends", [raw(chunked_200(chunks_40k)), {"op": "hang"}],
             r"(?i)chunk|larger|within %d s" % REPLY_TIMEOUT_S, True),
            ("unterminated quote in a challenge", [raw(unterminated), {"op": "drop"}],
             r"(?i)challenge|quote|digest|auth", None),
            ("4 kB nonce", [raw(long_nonce), {"op": "drop"}], r"(?i)nonce", None),
            ("reply larger than 35839 bytes", [raw(big)], r"35839", True),
        ]
        # Rows about the message ceiling run with it at its smallest, one
        # buffer of 35839 bytes, so that their replies stay small.
        at_ceiling = {"chunk larger than the limit", "chunk size overflowing",
                      "reply larger than 35839 bytes"}
        rows = Rows(self)
        for name, steps, _, _ in cases:
            env = dict(SHORT_DEADLINE)
            if name in at_ceiling:
                env["CWMPD_MAX_MESSAGE"] = "35839"
            rows.add(name, [{"steps": [expect("Inform"), *steps]}, plain_session()], env=env)
        # A 10 kB cookie is skipped and the session goes on; a later
        # (periodic) session works too.
        rows.add("10 kB cookie", [
            {"steps": [expect("Inform"), raw(http_200(INFORM_RESPONSE,
                                                      f"Set-Cookie: {cookie}; Path=/\r\n")),
                       expect("empty"), reply("204")]}, plain_session()],
            env=SHORT_DEADLINE, periodic_enable=1, interval=3)
        checks = {name: (pattern, retried) for name, _, pattern, retried in cases}
        checks["10 kB cookie"] = (r"(?i)cookie", False)
        for name, wait, agent in rows.each(timeout=80):
            with self.subTest(name):
                self.check_row(name, wait(), agent, *checks[name])

    def check_row(self, name, done, agent, pattern, retried):
        first, later = done[:2]
        detail = f"\n{acs.format_sessions(done)}\n{agent.diagnostics()}"
        lines = agent_lines(agent)
        self.assertTrue(any(re.search(pattern, l) for l in lines),
                        f"no log line matching {pattern!r}{detail}")
        self.assertTrue(agent.alive(), detail)
        self.assertEqual(later.errors, [], detail)
        self.assertTrue(later.completed, detail)
        if retried:
            assert_retried(self, first, later, agent)
        if name == "10 kB cookie":
            self.assertEqual(first.errors, [], detail)
            self.assertFalse(any("big=" in l for m in first.messages for l in m.header_lines),
                             detail)
        if name == "reply larger than 35839 bytes":
            # The line names the limit and how much had come when it was passed.
            sizes = [int(n) for l in lines if "35839" in l for n in re.findall(r"\d+", l)]
            self.assertTrue(any(n > 35839 for n in sizes), detail)


if __name__ == "__main__":
    unittest.main()
