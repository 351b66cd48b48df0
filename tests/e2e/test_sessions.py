"""End-to-end CWMP sessions: the real cwmpd, a temporary configuration
directory and the scripted ACS. Each class is one CTest entry."""

import base64
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import (ACS_PASSWORD, ACS_USER, Agent, E2ECase, acs, free_port,
                     header_lines_expected, require, transfer_record)
from acs import expect, reply, rpc

PATH = "/ACS/receiver"
TIME_RE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$"
FIXED_PARAMS = ["InternetGatewayDevice.DeviceInfo.SpecVersion",
                "InternetGatewayDevice.DeviceInfo.HardwareVersion",
                "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
                "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
                "InternetGatewayDevice.ManagementServer.ParameterKey"]
# What GetRPCMethods lists: every method an ACS may call on a device.
RPC_METHODS = ["GetRPCMethods", "SetParameterValues", "GetParameterValues",
               "GetParameterNames", "GetParameterAttributes", "SetParameterAttributes",
               "AddObject", "DeleteObject", "Reboot", "Download", "Upload", "FactoryReset",
               "ScheduleInform"]
ENV = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
       'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><SOAP-ENV:Header>'
       '<cwmp:ID SOAP-ENV:mustUnderstand="1">%s</cwmp:ID></SOAP-ENV:Header>'
       '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>')


def complete_session(*middle):
    """Inform, InformResponse, empty POST, the given steps, 204."""
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                      *middle, reply("204")]}


def cookie_lines(msg):
    return [l for l in msg.header_lines if l.lower().startswith("cookie")]


class BootSession(E2ECase):
    def test_boot_session_to_final_204_then_reboot(self):
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"),
            # Three TCP writes: the agent must join them into one reply.
            reply("InformResponse", split=3, split_delay=0.3),
            expect("empty"),
            # A slow ACS: the agent waits for the reply.
            # Another envelope prefix than SOAP-ENV is fine.
            rpc("GetRPCMethods", id="rpc-1", delay=2, prefix="soapenv"),
            expect("GetRPCMethodsResponse"),
            # So is a body without an XML declaration.
            reply("soap_raw", body=ENV % ("rpc-2", "<cwmp:X_Vendor_Test/>")),
            expect("Fault"),
            reply("204")]}], "after": "default"})
        agent = self.start_agent()
        s = self.script()[0]
        self.assertClean(s)
        inform, empty, methods, fault = s.messages

        # The exact header lines, and nothing else (no cookie, no credentials yet).
        host = f"127.0.0.1:{self.acs.port}"  # as written in the URL, with its port
        self.assertEqual([inform.request_line] + inform.header_lines,
                         header_lines_expected(PATH, host, len(inform.body)))
        self.assertEqual([empty.request_line] + empty.header_lines,
                         header_lines_expected(PATH, host, 0))
        self.assertEqual(empty.body, b"")

        env = inform.envelope
        self.assertEqual(len(inform.envelopes), 1)
        self.assertEqual(env.id, "inform")
        self.assertIn(b"<cwmp:Inform>", inform.body)
        self.assertEqual(env.events(), [("0 BOOTSTRAP", ""), ("1 BOOT", "")])
        self.assertEqual(env.array_type("Event"), "cwmp:EventStruct[2]")
        self.assertEqual((env.text("MaxEnvelopes"), env.text("RetryCount")), ("1", "0"))
        self.assertRegex(env.text("CurrentTime"), TIME_RE)
        for field in ("Manufacturer", "OUI", "ProductClass", "SerialNumber"):
            self.assertTrue(env.text(field), field)
        params = env.params()
        self.assertEqual([p[0] for p in params[:6]], FIXED_PARAMS)
        self.assertEqual(len(params), 7)
        self.assertTrue(params[6][0].startswith("InternetGatewayDevice."), params[6])
        self.assertEqual(env.array_type("ParameterList"), "cwmp:ParameterValueStruct[7]")
        for name, vtype, _ in params:
            self.assertIn(vtype, ("xsd:string", "xsd:int", "xsd:unsignedInt",
                                  "xsd:boolean", "xsd:dateTime"), name)

        m = methods.envelope
        self.assertEqual(m.id, "rpc-1")
        self.assertEqual([e.text for e in acs.find_all_local(m.method_elem, "string")],
                         RPC_METHODS)
        self.assertEqual(m.array_type("MethodList"), f"cwmp:string[{len(RPC_METHODS)}]")

        f = fault.envelope
        self.assertEqual(f.id, "rpc-2")
        self.assertEqual(f.fault(), (9000, "X_Vendor_Test Method not supported"))

        self.assertEqual(s.closed_by, "agent")
        agent.wait_log("Handler thread will closed")
        agent.wait_log("comm stop.")

        # A second start on the same device is a plain boot.
        agent.restart()
        second = self.sessions(2)[1]
        self.assertClean(second)
        self.assertEqual(second.messages[0].envelope.events(), [("1 BOOT", "")])


class Ipv6(E2ECase):
    """Sessions to an ACS on the IPv6 loopback address, by a bracketed URL and
    by a host name that resolves to both families."""
    NAME = f"cwmpd-dual-{os.getpid()}.test"

    def one_session(self, host, url_host):
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"), reply("InformResponse"), expect("empty"), reply("204")]}],
            "after": "default"}, host=host)
        url = f"http://{url_host}:{self.acs.port}{PATH}"
        self.agent = Agent(self, url).start()
        s = self.script()[0]
        self.assertClean(s)
        self.assertEqual(s.closed_by, "agent")
        return s

    def test_bracketed_ipv6_url_and_a_connection_request_over_ipv6(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"), reply("InformResponse"), expect("empty"), reply("204")]} for _ in range(2)],
            "after": "default"}, host="::1")
        cr_port = free_port()
        self.agent = Agent(self, self.acs.url, cr_port=cr_port).start()
        first = self.sessions(1)[0]
        self.assertClean(first)
        inform = first.messages[0]
        self.assertEqual([inform.request_line] + inform.header_lines,
                         header_lines_expected(PATH, f"[::1]:{self.acs.port}", len(inform.body)))
        # The published connection-request address is of the ACS's family.
        cr_url = dict((n, v) for n, _, v in inform.envelope.params())[
            "InternetGatewayDevice.ManagementServer.ConnectionRequestURL"]
        self.assertRegex(cr_url, rf"^http://\[[0-9a-f:]+\]:{cr_port}/0$")
        # The connection-request server answers on IPv6 (curl to ::1).
        self.agent.wait_log("Connection request server listening", timeout=20)
        res = subprocess.run(["curl", "-sS", "-g", "--max-time", "20", "--digest", "-u", "acs:acs-e2e-pw",
                              "-o", "/dev/null", "-w", "%{http_code}", f"http://[::1]:{cr_port}/0"],
                             capture_output=True, text=True)
        self.assertEqual(res.stdout, "200", res.stderr)
        second = self.sessions(2)[1]
        self.assertClean(second)
        self.assertIn(("6 CONNECTION REQUEST", ""), second.messages[0].envelope.events())
        self.agent.wait_log("Connection request from ::1")

    def test_name_with_both_addresses_reaches_either_listener(self):
        """/etc/hosts gives the name ::1 and 127.0.0.1; an ACS listening on
        only one of them is reached either way (the other refuses)."""
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        if not os.access("/etc/hosts", os.W_OK):
            self.skipTest("/etc/hosts is not writable (not root)")
        with open("/etc/hosts") as f:
            before = f.read()
        self.addCleanup(restore_hosts, self.NAME)
        with open("/etc/hosts", "a") as f:
            f.write(("" if before.endswith("\n") or not before else "\n")
                    + f"::1 {self.NAME}\n127.0.0.1 {self.NAME}\n")
        for listen in ("::1", "127.0.0.1"):
            with self.subTest(listen=listen):
                s = self.one_session(listen, self.NAME)
                self.assertIn(f"Host:{self.NAME}:{self.acs.port}", s.messages[0].header_lines)
                self.agent.stop()
                self.acs.stop()


def has_ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def restore_hosts(name):
    """Removes the lines the test added for name, whatever else changed."""
    with open("/etc/hosts") as f:
        lines = f.readlines()
    with open("/etc/hosts", "w") as f:
        f.writelines(l for l in lines if not l.rstrip("\n").endswith(" " + name))


class Authentication(E2ECase):
    def auth_session(self, mode, **challenge):
        self.start_acs(dict({"auth": mode, "sessions": [complete_session(
            rpc("GetRPCMethods"), expect("GetRPCMethodsResponse"))]}, **challenge))
        agent = self.start_agent()
        first, second = self.script(timeout=60)
        self.assertTrue(first.challenged)
        self.assertEqual(first.errors, [])
        self.assertIsNone(first.messages[0].header("Authorization"))
        self.assertEqual(first.closed_by, "agent")
        self.assertClean(second)
        self.assertTrue(all(m.auth for m in second.messages))
        inform = second.messages[0].envelope
        # The ACS closed after its challenge: the agent answers at once on a
        # new connection; the challenge is no failed attempt.
        self.assertEqual(inform.text("RetryCount"), "0")
        self.assertIn("1 BOOT", inform.event_codes())
        self.assertLess(second.start - first.end, 1.5)
        self.assertNotIn("RETRY_CONNECT event existed", agent.log())
        self.assertIn("NEED AUTH", agent.log())
        self.assertNoSecretsLogged()
        host = f"127.0.0.1:{self.acs.port}"
        for m in second.messages:
            lines = [m.request_line] + m.header_lines
            self.assertEqual(lines[:-1], header_lines_expected(PATH, host, len(m.body)))
        return second

    def test_refused_credentials_are_retried_after_backoff(self):
        # A second 401 for the same Inform: the credentials are wrong, and
        # only then is the attempt a failure with the usual back-off.
        self.start_acs({"auth": "digest", "sessions": [], "after": "default"})
        agent = self.start_agent(password="not-the-acs-password")
        s = self.sessions(3, timeout=60)[:3]
        self.assertTrue(all(x.challenged for x in s), s)
        self.assertIsNone(s[0].messages[0].header("Authorization"))
        self.assertIsNotNone(s[1].messages[0].header("Authorization"))
        self.assertLess(s[1].start - s[0].end, 1.5)
        self.assertTrue(4.5 <= s[2].start - s[1].end <= 12, s[2].start - s[1].end)
        self.assertEqual([x.messages[0].envelope.text("RetryCount") for x in s], ["0", "0", "1"])
        agent.wait_log("RETRY_CONNECT event existed")
        self.assertNotIn("not-the-acs-password", agent.log() + agent.stdout())

    def test_digest_retry_session(self):
        s = self.auth_session("digest")
        ncs = []
        for m in s.messages:
            line = m.header_lines[-1]
            self.assertRegex(line, r'^Authorization: Digest username="cpe", realm="[^"]+", '
                             r'qop="auth", algorithm="MD5", uri="/ACS/receiver", '
                             r'nonce="[0-9a-f]{32}", nc=[0-9a-f]{8}, cnonce="[0-9a-f]{32}", '
                             r'response="[0-9a-f]{32}"$')
            ncs.append(re.search(r"nc=([0-9a-f]{8})", line).group(1))
        self.assertEqual(ncs, ["%08x" % i for i in range(1, len(ncs) + 1)])

    def test_digest_challenge_with_qop_list_and_opaque(self):
        # As other servers send it: several qop options, an opaque value and
        # an unquoted algorithm. The agent picks "auth" and still authenticates.
        s = self.auth_session("digest", digest_qop="auth,auth-int",
                              digest_extra=', opaque="a1b2c3", algorithm=MD5')
        for m in s.messages:
            self.assertIn('qop="auth", algorithm="MD5"', m.header_lines[-1])

    def test_basic_challenge_after_digest_is_refused(self):
        """An ACS answered with Digest that asks for Basic in a later
        session, over plain HTTP, gets no credentials: the downgrade is
        logged and the session fails, to be retried after the back-off."""
        self.start_acs({"auth": "digest", "sessions": [
            complete_session(), dict(complete_session(), auth="basic")], "after": "default"})
        agent = self.start_agent(periodic_enable=1, interval=3)
        agent.wait_log("over plain HTTP refused: it was answered with Digest before (downgrade)",
                       timeout=30)
        time.sleep(2)  # an answer would come at once, a retry only after 5 s
        s = self.acs.sessions
        self.assertEqual(len(s), 3, s)
        self.assertTrue(s[0].challenged)
        self.assertTrue(all(m.auth for m in s[1].messages))
        downgrade = s[2]
        self.assertEqual(downgrade.script_index, 1)
        self.assertEqual([c["open"] for c in downgrade.challenges], [False])
        # Its Inform still carried the Digest answer of the last challenge;
        # nothing after the Basic challenge, and never a Basic line.
        self.assertEqual(len(downgrade.messages), 1)
        self.assertEqual(downgrade.closed_by, "agent")
        lines = [m.header("Authorization") or "" for x in s for m in x.messages]
        self.assertEqual([l for l in lines if not l.startswith("Digest ")], [""])  # the first Inform
        self.assertNoSecretsLogged()

    def test_basic_retry_session(self):
        s = self.auth_session("basic")
        cred = base64.b64encode(f"{ACS_USER}:{ACS_PASSWORD}".encode()).decode()
        for m in s.messages:
            self.assertEqual(m.header_lines[-1], f"Authorization: Basic {cred}")


class Cookies(E2ECase):
    def test_cookie_forms(self):
        # Short periodic interval: each scripted session is one periodic session.
        self.start_acs({"sessions": [
            dict(complete_session(rpc("GetRPCMethods"), expect("GetRPCMethodsResponse")),
                 cookie="set-cookie"),
            # Ended by a 200 with an empty body instead of a 204.
            {"cookie": "set-cookie2",
             "steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                       reply("empty200")]},
            # A bare "session=<hex>" without attributes, as many ACSs send it,
            # is kept and returned like any other cookie. HoldRequests with
            # nothing queued changes nothing.
            {"cookie": "plain",
             "steps": [expect("Inform"), reply("InformResponse", hold_requests=1),
                       expect("empty"), reply("204")]}], "after": "default"})
        self.start_agent(periodic_enable=1, interval=3)
        s1, s2, s3 = self.script(timeout=60)[:3]
        for s in (s1, s2, s3):
            self.assertClean(s)
            # The cookie store starts empty in every session.
            self.assertEqual(cookie_lines(s.messages[0]), [])
        value = [re.search(r"session=([0-9a-f]+)", s.cookies_set[0]).group(1)
                 for s in (s1, s2, s3)]
        for m in s1.messages[1:]:
            self.assertEqual(cookie_lines(m), ['Cookie2: $Version="1"',
                                               f"Cookie: session={value[0]};acsid=7"])
        self.assertEqual(cookie_lines(s2.messages[1]),
                         [f'Cookie: $Version="1";session={value[1]};$Path={PATH}'])
        self.assertEqual(cookie_lines(s3.messages[1]),
                         ['Cookie2: $Version="1"', f"Cookie: session={value[2]}"])


class TransferCompleteRequests(E2ECase):
    def setUp(self):
        super().setUp()
        require("is 1 (TransferComplete)", "reading a pending TransferComplete from dl.conf "
                "at start-up (init_download_phase2)")

    def start_with_transfer(self, scenario, **conf):
        self.start_acs(scenario)
        return self.start_agent(dl_conf=transfer_record("dl-key-1"), **conf)

    def check_tc(self, env):
        self.assertEqual(env.id, "transfercomplete")
        self.assertEqual(env.text("CommandKey"), "dl-key-1")
        self.assertEqual(env.text("FaultCode"), "0")
        self.assertEqual(env.text("StartTime"), "2023-11-14T22:13:20")
        self.assertEqual(env.text("CompleteTime"), "2023-11-14T22:14:02")

    def test_max_envelopes_2_with_held_transfer_complete(self):
        agent = self.start_with_transfer({"sessions": [{"steps": [
            expect("Inform"), reply("InformResponse", max_envelopes=2, hold_requests=1),
            expect("empty"),  # HoldRequests 1: the TransferComplete waits
            rpc("GetRPCMethods", id="g1"),
            expect(methods=["GetRPCMethodsResponse", "TransferComplete"]),
            reply("TransferCompleteResponse"),
            expect("empty"), reply("204")]}], "after": "default"})
        s = self.script()[0]
        self.assertClean(s)
        self.assertIn(("7 TRANSFER COMPLETE", "dl-key-1"), s.messages[0].envelope.events())
        both = s.messages[2]
        self.assertEqual(both.envelopes[0].id, "g1")
        self.check_tc(both.envelopes[1])
        self.assertEqual(os.path.getsize(os.path.join(agent.dir, "dl.conf")), 0)

    def test_hold_until_next_session_then_max_envelopes_1(self):
        self.start_with_transfer({"sessions": [
            {"steps": [expect("Inform"), reply("InformResponse", hold_requests=1),
                       expect("empty"), reply("204")]},
            {"steps": [expect("Inform"), reply("InformResponse", hold_requests=1),
                       expect("empty"), rpc("GetRPCMethods"),
                       # Two HTTP messages, one right after the other.
                       expect("GetRPCMethodsResponse"), expect("TransferComplete"),
                       reply("TransferCompleteResponse"), expect("empty"), reply("204")]}],
            "after": "default"}, periodic_enable=1, interval=3)
        s1, s2 = self.script(timeout=60)[:2]
        self.assertClean(s1)
        self.assertClean(s2)
        self.check_tc(s2.messages[3].envelope)
        self.assertNotIn("7 TRANSFER COMPLETE", s2.messages[0].envelope.event_codes())

    def test_faults_for_transfer_complete(self):
        cases = {
            # 8005 retries: with a retry limit of 3 it goes out four times in all.
            "8005": [x for _ in range(4) for x in (expect("TransferComplete"),
                                                   reply("fault", code=8005))],
            # Any other fault drops the request at once.
            "9002": [expect("TransferComplete"), reply("fault", code=9002)],
        }
        for name, steps in cases.items():
            with self.subTest(name):
                self.start_with_transfer({"sessions": [{"steps": [
                    expect("Inform"), reply("InformResponse"), *steps,
                    expect("empty"), reply("204")]}], "after": "default"})
                s = self.script()[0]
                self.assertClean(s)
                for m in s.messages[1:-1]:
                    self.check_tc(m.envelope)
                self.agent.stop()


class InformFault(E2ECase):
    def test_8005_for_inform_until_limit(self):
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"), reply("fault", code=8005),
            expect("Inform"), reply("fault", code=8005),
            expect("Inform"), reply("fault", code=8005)]}], "after": "default"})
        agent = self.start_agent(max_retry=3, periodic_enable=1, interval=4)
        s1, s2 = self.sessions(2, timeout=40)[:2]
        self.assertClean(s1)
        self.assertEqual([m.envelope.text("RetryCount") for m in s1.messages], ["0", "1", "2"])
        for m in s1.messages:
            self.assertIn("1 BOOT", m.envelope.event_codes())
        self.assertEqual(s1.closed_by, "agent")
        self.assertIn("Retry times is full", agent.log())
        # The counter was reset and no retry was scheduled: the next (periodic)
        # session reports RetryCount 0 and still carries the unacknowledged boot.
        inform = s2.messages[0].envelope
        self.assertEqual(inform.text("RetryCount"), "0")
        self.assertIn("1 BOOT", inform.event_codes())
        self.assertNotIn("RETRY_CONNECT event existed", agent.log())


class Periodic(E2ECase):
    def test_periodic_informs(self):
        self.start_acs({"sessions": [], "after": "default"})
        agent = self.start_agent(periodic_enable=1, interval=2)
        done = self.acs.wait_for(
            lambda d: sum("2 PERIODIC" in s.messages[0].envelope.event_codes()
                          for s in d if s.messages and s.messages[0].envelope) >= 3, 60)
        for s in done:
            self.assertClean(s)
        self.assertIn("1 BOOT", done[0].messages[0].envelope.event_codes())
        self.assertIn("Periodic inform is enabled", agent.log())


class RetryBackoff(E2ECase):
    def test_backoff_and_limit(self):
        drop = {"steps": [expect("Inform"), {"op": "drop"}]}
        self.start_acs({"sessions": [drop, drop, drop], "after": "default"})
        agent = self.start_agent(max_retry=2)
        # Idle between sessions (waiting out the back-off): what the agent holds.
        agent.wait_log("comm stop.", count=1, timeout=20)
        time.sleep(0.5)
        idle = (agent.fd_count(), agent.thread_count())
        s = self.sessions(3, timeout=60)
        self.assertEqual([x.messages[0].envelope.text("RetryCount") for x in s], ["0", "1", "2"])
        gap1 = s[1].start - s[0].end
        gap2 = s[2].start - s[1].end
        # 5-10 s, then 10-20 s (the teardown itself takes no time to speak of).
        self.assertTrue(4.5 <= gap1 <= 11.5, gap1)
        self.assertTrue(9.5 <= gap2 <= 21.5, gap2)
        # After the third failure the retries are used up: no retry event.
        agent.wait_log("comm stop.", count=3, timeout=20)
        time.sleep(2)
        self.assertEqual(agent.log().count("RETRY_CONNECT event existed"), 2)
        self.assertEqual(len(self.acs.sessions), 3)
        # Failed sessions leave no descriptor or thread behind.
        self.assertEqual((agent.fd_count(), agent.thread_count()), idle)


class ConnectionLost(E2ECase):
    def test_drop_mid_session_then_retry(self):
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"), reply("InformResponse"), expect("empty"), {"op": "drop"}]}],
            "after": "default"})
        agent = self.start_agent()
        s1, s2 = self.sessions(2, timeout=40)[:2]
        self.assertClean(s1)
        self.assertClean(s2)
        inform = s2.messages[0].envelope
        self.assertEqual(inform.text("RetryCount"), "1")
        # "1 BOOT" was acknowledged; the retry is never reported as an event.
        self.assertEqual(inform.event_codes(), [])
        self.assertGreaterEqual(s2.start - s1.end, 4.5)
        self.assertIn("Need to retry", agent.log())


class BadRepliesToInform(E2ECase):
    """Each bad answer to the Inform ends its session at once, and a retry
    follows after the back-off with RetryCount 1; one agent goes through all
    of them, each failure followed by its retry. (Replies that fail by their
    status or content type are in test_session_endings, one agent each.)"""

    CASES = [
        ("no markup", reply("soap_raw", body="hello")),
        ("method without prefix",
         reply("soap_raw", body=ENV % ("inform", "<InformResponse><MaxEnvelopes>1"
                                                 "</MaxEnvelopes></InformResponse>"))),
        ("envelope without prefix",
         reply("soap_raw", body='<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/">'
                                '<Header><ID>inform</ID></Header><Body><InformResponse>'
                                '<MaxEnvelopes>1</MaxEnvelopes></InformResponse></Body>'
                                '</Envelope>')),
        ("wrong cwmp:ID", reply("InformResponse", id="not-inform")),
        ("301", reply("redirect", code=301)),
        ("401 Negotiate", reply("raw", data="HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: "
                                             "Negotiate\r\nContent-Length: 0\r\n\r\n")),
        # (With a length: a 200 without one would run until the ACS closes.)
        ("status line without reason", reply("raw", data="HTTP/1.1 200\r\n"
                                                          "Content-Length: 0\r\n\r\n")),
        # Beyond the message ceiling (4 MiB by default).
        ("oversized", reply("soap_raw", body=ENV % ("inform", "<cwmp:InformResponse>"
                                                    "<MaxEnvelopes>1</MaxEnvelopes>"
                                                    "</cwmp:InformResponse>"
                                                    + "<x>" + "y" * (4 << 20) + "</x>"))),
    ]

    def test_bad_replies(self):
        sessions = []
        for _, step in self.CASES:
            sessions += [{"steps": [expect("Inform"), step]}, complete_session()]
        self.start_acs({"sessions": sessions, "after": "default"})
        # Periodic informs open the session after each retry.
        agent = self.start_agent(periodic_enable=1, interval=3)
        n = len(self.CASES)
        done = self.script(timeout=30 + 16 * n)
        for i, (name, _) in enumerate(self.CASES):
            with self.subTest(name):
                s, retry = done[2 * i], done[2 * i + 1]
                self.assertEqual(s.errors, [])
                self.assertEqual([m.method for m in s.messages], ["Inform"])
                self.assertEqual(s.messages[0].envelope.text("RetryCount"), "0")
                self.assertEqual(s.closed_by, "agent")
                self.assertClean(retry)
                self.assertEqual(retry.messages[0].envelope.text("RetryCount"), "1",
                                 "no retry counted after: " + name)
                gap = retry.start - s.end
                self.assertTrue(4.5 <= gap <= 12, f"retry {gap:.2f} s after: {name}")
        self.assertEqual(agent.log().count("RETRY_CONNECT event existed"), n)
        # Every connection found all six buffers back in the pool.
        pool = agent.pool_counts()
        self.assertGreaterEqual(len(pool), 2 * n)
        self.assertEqual(set(pool), {6}, pool)
        self.assertTrue(agent.alive())


class BadRepliesWithRetry(E2ECase):
    def test_truncated_reply_then_close(self):
        body = acs.envelope("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                            "</cwmp:InformResponse>", "inform")
        self.start_acs({"sessions": [{"steps": [
            expect("Inform"),
            reply("soap_raw", body=body[:len(body) // 2], content_length=len(body)),
            {"op": "drop"}]}], "after": "default"})
        self.start_agent()
        s1, s2 = self.sessions(2, timeout=40)[:2]
        self.assertEqual(s2.messages[0].envelope.text("RetryCount"), "1")
        self.assertIn("1 BOOT", s2.messages[0].envelope.event_codes())
        self.assertClean(s2)

    def test_connection_refused_then_acs_appears(self):
        port = free_port()
        agent = self.start_agent_on(f"http://127.0.0.1:{port}{PATH}")
        agent.wait_log("Start session failed.")
        self.start_acs({"sessions": [], "after": "default"}, port=port)
        s = self.sessions(1, timeout=30)[0]
        self.assertClean(s)
        self.assertEqual(s.messages[0].envelope.text("RetryCount"), "1")

    def test_unresolvable_host_and_https(self):
        for name, url, line in (
                ("unresolvable", f"http://cwmpd-e2e-no-such-host.invalid:8080{PATH}",
                 "gethostname unsuccessfully."),
                ("https", f"https://127.0.0.1:{free_port()}{PATH}", "Start session failed.")):
            with self.subTest(name):
                agent = self.start_agent_on(url)
                # A resolver without a reachable name server may take its
                # time to give up on the name.
                agent.wait_log(line, timeout=60)
                agent.wait_log("RETRY_CONNECT event existed")
                self.assertTrue(agent.alive())
                agent.stop()

    def start_agent_on(self, url):
        self.agent = Agent(self, url)
        return self.agent.start()


class SilentAcs(E2ECase):
    def test_acs_never_answers(self):
        # The agent gives up on a silent ACS after its 60-second read time-out.
        self.start_acs({"sessions": [{"steps": [expect("Inform"), {"op": "hang"}]}],
                        "after": "default"})
        self.start_agent()
        s1, s2 = self.sessions(2, timeout=110)[:2]
        self.assertEqual(s1.closed_by, "agent")
        self.assertGreaterEqual(s1.end - s1.start, 55)
        self.assertEqual(s2.messages[0].envelope.text("RetryCount"), "1")
        self.assertClean(s2)


if __name__ == "__main__":
    unittest.main()
