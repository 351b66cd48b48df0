"""End-to-end STUN client and UDP connection requests: coturn from Debian as
the STUN server, a scripted UDP peer only for what no packaged server does
(MESSAGE-INTEGRITY challenges, binding changes, silence), and UDP connection
requests signed here with Python's hmac (OpenSSL) rather than the agent's
code. Each class is one CTest entry."""

import hashlib
import hmac
import os
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Agent, E2ECase, free_port, require

CR_USER = "acs"            # the connection-request credentials of harness.agent_conf_text
CR_PASSWORD = "acs-e2e-pw"
STUN_USER = "stunuser"
STUN_PASSWORD = "Stun-Secret-pw12"  # 16 characters: MESSAGE-INTEGRITY is used
UDP_PARAM = "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress"


def stun_conf_text(server, port, user="", password="", keepalive=2, repeat=3, wait=1,
                   backoff=30, enable=1, local_port=0):
    lines = ["", 10, enable, server, port, user, password, 10, keepalive, 0, repeat, wait,
             backoff, local_port]
    return "".join(f"{v}\n" for v in lines)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def signed_request(ts, msg_id, user=CR_USER, cn="XTGRWIPC6D3IPXS3", key=CR_PASSWORD, sig=None):
    if sig is None:
        sig = hmac.new(key.encode(), f"{ts}{msg_id}{user}{cn}".encode(),
                       hashlib.sha1).hexdigest().upper()
    return (f"GET http://cpe?ts={ts}&id={msg_id}&un={user}&cn={cn}&sig={sig} HTTP/1.1\r\n"
            f"Host: cpe\r\n\r\n").encode()


# ------------------------------------------------------------ STUN messages
def attrs_of(msg):
    """[(type, value)] of a STUN message."""
    out, pos = [], 20
    while pos + 4 <= len(msg):
        t, n = struct.unpack("!HH", msg[pos:pos + 4])
        out.append((t, msg[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return out


def stun_message(mtype, tid, attrs, key=None):
    body = b"".join(struct.pack("!HH", t, len(v)) + v for t, v in attrs)
    if key is None:
        return struct.pack("!HH", mtype, len(body)) + tid + body
    head = struct.pack("!HH", mtype, len(body) + 24) + tid + body
    mac = hmac.new(key.encode(), head, hashlib.sha1).digest()
    return head + struct.pack("!HH", 0x0008, 20) + mac


def address(ip, port):
    return struct.pack("!BBH", 0, 1, port) + socket.inet_aton(ip)


def error_code(cls, number, reason=b"Unauthorized"):
    reason = reason + b"\0" * (-len(reason) % 4)
    return struct.pack("!HBB", 0, cls, number) + reason


class StunPeer:
    """A UDP STUN server played by the test: records every request with its
    arrival time; the test answers them one by one."""

    def __init__(self, test):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        test.addCleanup(self.sock.close)

    def next_request(self, timeout=10):
        self.sock.settimeout(timeout)
        data, peer = self.sock.recvfrom(4096)
        return data, peer, time.monotonic()

    def answer(self, request, peer, mtype, attrs, key=None, tid=None):
        self.sock.sendto(stun_message(mtype, tid or request[4:20], attrs, key), peer)


class StunCase(E2ECase):
    def setUp(self):
        super().setUp()
        require("Init stun client successful", "the STUN client")
        self.start_acs({"sessions": [], "after": "default"})
        mq_dir = tempfile.mkdtemp(prefix="cwmpd-stun-mq-")
        self.addCleanup(shutil.rmtree, mq_dir, True)
        self.agent_env = {"CWMPD_MQ_PATH": os.path.join(mq_dir, "param.xml")}

    def start_stun_agent(self, conf_text):
        agent = Agent(self, self.acs.url, env=self.agent_env)
        self.agent = agent
        path = os.path.join(agent.dir, "stun.conf")
        with open(path, "w") as f:
            f.write(conf_text)
        os.chmod(path, 0o600)
        return agent.start()

    def stun_conf(self):
        with open(os.path.join(self.agent.dir, "stun.conf")) as f:
            return f.read().split("\n")

    @staticmethod
    def _inform_has(session, code):
        """True when the session began with an Inform carrying an event
        whose code contains the text."""
        return (bool(session.messages) and session.messages[0].method == "Inform"
                and any(code in c for c in session.messages[0].envelope.event_codes()))

    def wait_inform(self, code, timeout=30):
        """The first finished session whose Inform carries the event code."""
        try:
            done = self.acs.wait_for(lambda d: any(self._inform_has(s, code) for s in d), timeout)
        except TimeoutError as e:
            self.fail(f"no Inform with {code!r}: {e}\n{self.agent.diagnostics()}")
        return next(s for s in done if self._inform_has(s, code))

    def count_informs(self, code):
        return sum(1 for s in self.acs.finished_sessions() if self._inform_has(s, code))

    def assertNoStunSecretsLogged(self):
        self.assertNoSecretsLogged()
        log = self.agent.log() + self.agent.stdout()
        self.assertNotIn(CR_PASSWORD, log)
        self.assertNotIn(STUN_PASSWORD, log)


class StunCoturn(StunCase):
    """coturn in STUN-only mode: the binding is published, then UDP
    connection requests on the binding's socket."""

    def start_coturn(self):
        if not shutil.which("turnserver"):
            self.skipTest("coturn's turnserver is not installed")
        tmp = tempfile.mkdtemp(prefix="coturn-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port = free_udp_port()
        log = open(os.path.join(tmp, "turnserver.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            ["turnserver", "-c", "/dev/null", "--stun-only", "-L", "127.0.0.1", "-p", str(port),
             "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--log-file", "stdout", "--simple-log",
             "--db", os.path.join(tmp, "turndb"), "--pidfile", os.path.join(tmp, "turn.pid")],
            stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.kill()
            proc.wait(timeout=10)
        self.addCleanup(stop)
        # Ready once it answers a classic binding request.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.3)
        deadline = time.time() + 15
        while time.time() < deadline:
            probe.sendto(struct.pack("!HH", 1, 0) + os.urandom(16), ("127.0.0.1", port))
            try:
                probe.recvfrom(2048)
                break
            except socket.timeout:
                continue
        else:
            self.fail("turnserver did not answer within 15 s")
        probe.close()
        return port

    def test_binding_published_and_udp_connection_requests(self):
        port = self.start_coturn()
        agent = self.start_stun_agent(stun_conf_text("127.0.0.1", port, keepalive=2))
        agent.wait_log("handler stun response return 0!")
        conf = self.stun_conf()
        ip, _, udp_port = conf[0].partition(":")
        self.assertTrue(udp_port.isdigit(), conf[0])
        self.assertEqual(conf[9], "0", "no NAT between the agent and coturn")
        mode = stat.S_IMODE(os.stat(os.path.join(agent.dir, "stun.conf")).st_mode)
        self.assertEqual(mode, 0o600)
        # The published address is an active-notification parameter.
        inform = self.wait_inform("4 VALUE CHANGE")
        self.assertIn(UDP_PARAM, [p[0] for p in inform.messages[0].envelope.params()])
        # Keep-alive requests every 2 s keep getting answers.
        agent.wait_log("Time out need send request for keep alive.", timeout=10, count=2)

        target = (ip, int(udp_port))
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sent = time.time()
        sender.sendto(signed_request("1700000001", "1"), target)
        inform = self.wait_inform("6 CONNECTION REQUEST")
        self.assertLess(inform.messages[0].time - sent, 5)
        agent.wait_log("UDP CON REQ HMAC SHA1 authenticate success!")

        # Refusals, each with its log line; none opens a session.
        good = signed_request("1700000002", "2").decode()
        refused = [
            (signed_request("1700000001", "1"), "Timestamp is not greater than old Timestamp!"),
            (signed_request("1700000003", "1"), "Message ID is equal to the recently recevied Message ID!"),
            (signed_request("1700000004", "4", key="wrong"), "check HMAC-SHM1 fail!"),
            (signed_request("1700000005", "5", sig=""), "check HMAC-SHM1 fail!"),
            (good.replace(good[good.index("&sig=") + 5:good.index(" HTTP")],
                          good[good.index("&sig=") + 5:good.index(" HTTP")].lower()).encode(),
             "check HMAC-SHM1 fail!"),
            (good.encode()[:40], "Paser http fail!"),
            (good.replace("GET", "POST").encode(), "NOT GET request."),
            (b"GET /?ts=1 HTTP/1.1\r\n", "Paser path fail!"),
            (struct.pack("!HH", 0x0101, 0) + b"\x01" * 10, "Message too small for header"),
            (b"\x01\x01\x00\x08" + os.urandom(16) + b"\x00\x01\x00\x20\x00\x01", "Message length is invalied"),
            (b"G" + b"x" * 3000, "longer than 2048 bytes; dropped"),
        ]
        for data, line in refused:
            before = agent.log().count(line)
            sender.sendto(data, target)
            agent.wait_log(line, timeout=10, count=before + 1)
        # A STUN answer from anyone but the server is refused.
        sender.sendto(stun_message(0x0101, os.urandom(16), [(0x0001, address("203.0.113.9", 9))]), target)
        agent.wait_log("not from the STUN server; refused")
        time.sleep(1)
        self.assertEqual(self.count_informs("6 CONNECTION REQUEST"), 1)
        self.assertEqual(self.stun_conf()[0], conf[0])
        # The binding still works and a new request is accepted.
        sender.sendto(good.encode(), target)
        self.wait_until_informs("6 CONNECTION REQUEST", 2)
        self.assertTrue(agent.alive())
        self.assertNoStunSecretsLogged()

    def wait_until_informs(self, code, n, timeout=30):
        deadline = time.time() + timeout
        while self.count_informs(code) < n:
            if time.time() > deadline:
                self.fail(f"fewer than {n} Informs with {code!r}\n{self.agent.diagnostics()}")
            time.sleep(0.2)


class StunScriptedPeer(StunCase):
    """What coturn does not do: a 401 challenge, signed answers, a public
    address that changes, answers the agent must refuse."""

    def test_integrity_after_401_and_binding_changes(self):
        peer = StunPeer(self)
        agent = self.start_stun_agent(stun_conf_text("127.0.0.1", peer.port, STUN_USER, STUN_PASSWORD,
                                                     keepalive=30, wait=2))
        req, addr, _ = peer.next_request()
        types = [t for t, _ in attrs_of(req)]
        self.assertEqual(types, [0xC001, 0x0006])
        self.assertEqual(dict(attrs_of(req))[0xC001], b"dslforum.org/TR-111 ")
        self.assertEqual(dict(attrs_of(req))[0x0006], STUN_USER.encode())
        peer.answer(req, addr, 0x0111, [(0x0009, error_code(4, 1))])

        # From now on every request is signed with the password.
        req, addr, _ = peer.next_request()
        self.assertEqual([t for t, _ in attrs_of(req)], [0xC001, 0x0006, 0x0008])
        mac = hmac.new(STUN_PASSWORD.encode(), req[:-24], hashlib.sha1).digest()
        self.assertEqual(req[-20:], mac)
        # Unsigned, wrongly signed and stray answers are refused.
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000))])
        agent.wait_log("doesn't have msg integrity!")
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000))], key="wrong-pw")
        agent.wait_log("MessageIntegrity is bad. Sending !")
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000))], key=STUN_PASSWORD,
                    tid=os.urandom(16))
        agent.wait_log("id is fail!")
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000)),
                                        (0x0020, address("203.0.113.5", 40000))], key=STUN_PASSWORD)
        agent.wait_log("     Unknow attr!")
        # The good answer: behind a NAT.
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000)),
                                        (0x8022, b"test")], key=STUN_PASSWORD)
        agent.wait_log("handler stun response return 1, and need retransmit!")
        # The address changed: the next request goes at once with BINDING-CHANGE.
        req, addr, _ = peer.next_request(timeout=3)
        self.assertEqual([t for t, _ in attrs_of(req)], [0xC001, 0xC002, 0x0006, 0x0008])
        conf = self.stun_conf()
        self.assertEqual((conf[0], conf[9]), ("203.0.113.5:40000", "1"))
        # Both values changed; only the address has a notification set in
        # the sample model, so only it is reported.
        agent.wait_log("Nat detected value changed!")
        inform = self.wait_inform("4 VALUE CHANGE")
        values = {p[0]: p[2] for p in inform.messages[0].envelope.params()}
        self.assertEqual(values.get(UDP_PARAM), "203.0.113.5:40000")
        # Same address again: confirmed, keep-alive phase.
        peer.answer(req, addr, 0x0101, [(0x0001, address("203.0.113.5", 40000))], key=STUN_PASSWORD)
        agent.wait_log("handler stun response return 0!")
        self.assertNoStunSecretsLogged()

    def test_server_errors(self):
        peer = StunPeer(self)
        agent = self.start_stun_agent(stun_conf_text("127.0.0.1", peer.port, keepalive=30, wait=2,
                                                     repeat=2, backoff=1))
        # 420 asks for a new request at once; 400 is a refusal; a server that
        # keeps asking is treated as a silent one (StunError), never flooded.
        req, addr, _ = peer.next_request()
        peer.answer(req, addr, 0x0111, [(0x0009, error_code(4, 0, b"Bad Request"))])
        agent.wait_log("Handle stun message fail!")
        for _ in range(3):
            peer.answer(req, addr, 0x0111, [(0x0009, error_code(4, 20, b"Unknown"))])
            req, addr, _ = peer.next_request(timeout=4)
        agent.wait_log("asked 3 times in a row for a new request")
        self.wait_inform("StunError")
        self.assertTrue(agent.alive())


class UdpReplay(StunCase):
    """Signed UDP connection requests that must open one session only: the
    signed text read with digits moved between timestamp and message ID,
    and a request sent again after a restart."""

    ACCEPTED = "process udp connection request success!"
    HANDLED = "process udp connection request "  # success! or fail!

    def bind(self, peer):
        """Confirms the agent's first binding request with its own address
        (no NAT); the agent then waits out the keep-alive period. Returns the
        address of its STUN socket."""
        before = self.agent.log().count("handler stun response return 0!")
        req, addr, _ = peer.next_request()
        peer.answer(req, addr, 0x0101, [(0x0001, address(*addr))])
        self.agent.wait_log("handler stun response return 0!", count=before + 1)
        return addr

    def send(self, data, target):
        """Sends one datagram and waits until the agent has judged it."""
        before = self.agent.log().count(self.HANDLED)
        self.sender.sendto(data, target)
        self.agent.wait_log(self.HANDLED, count=before + 1)

    def setUp(self):
        super().setUp()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sender.close)

    def test_digits_moved_between_timestamp_and_id(self):
        peer = StunPeer(self)
        agent = self.start_stun_agent(stun_conf_text("127.0.0.1", peer.port, keepalive=30))
        target = self.bind(peer)
        ts, msg_id = "1700000000", "12345"
        genuine = signed_request(ts, msg_id)
        sig = genuine.decode().split("&sig=")[1].split(" ")[0]
        self.send(genuine, target)
        self.assertEqual(agent.log().count(self.ACCEPTED), 1, agent.diagnostics())
        # The debug log shows the signed text: with the signature beside it,
        # the password could be guessed offline.
        self.assertNotIn(sig, agent.log())
        # The same signed text, so the same signature: ID digits moved to the
        # timestamp (longer, greater), timestamp digits moved to the ID.
        moved = [(ts + msg_id[:k], msg_id[k:]) for k in range(1, len(msg_id) + 1)]
        moved += [(ts[:-k], ts[-k:] + msg_id) for k in (1, 2, 3)]
        for t, i in moved:
            self.send(signed_request(t, i, sig=sig), target)
        log = agent.log()
        self.assertEqual(log.count(self.ACCEPTED), 1, [m for m in moved])
        self.assertEqual(log.count("UDP CON REQ timestamp has "), len(moved))
        self.wait_inform("6 CONNECTION REQUEST")
        self.assertEqual(self.count_informs("6 CONNECTION REQUEST"), 1)

    def test_request_refused_after_restart(self):
        peer = StunPeer(self)
        agent = self.start_stun_agent(stun_conf_text("127.0.0.1", peer.port, keepalive=30))
        target = self.bind(peer)
        first = signed_request("1700000000", "1")
        self.send(first, target)
        self.assertEqual(agent.log().count(self.ACCEPTED), 1, agent.diagnostics())

        agent.restart()
        target = self.bind(peer)
        before = agent.log().count("Timestamp is not greater than old Timestamp!")
        self.send(first, target)
        self.assertEqual(agent.log().count("Timestamp is not greater than old Timestamp!"), before + 1)
        self.send(signed_request("1700000001", "2"), target)
        self.assertEqual(agent.log().count(self.ACCEPTED), 2)
        path = os.path.join(agent.dir, "udp_cr.conf")
        with open(path) as f:
            self.assertEqual(f.read().split("\n")[:2], ["1700000001", "2"])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        # A state file that cannot be trusted lets no request through.
        with open(path, "w") as f:
            f.write("1700000001\n2\n")
        agent.restart()
        target = self.bind(peer)
        self.send(signed_request("1700000002", "3"), target)
        agent.wait_log("is malformed; UDP connection requests are refused")
        self.assertEqual(agent.log().count(self.ACCEPTED), 2)
        self.assertNoStunSecretsLogged()


class StunSilence(StunCase):
    """A server that never answers: the repetitions, the StunError event and
    the back-off, doubling up to the keep-alive period and back to its first
    value after a confirmed binding; STUN disabled by default."""

    def test_repetitions_error_event_and_backoff(self):
        peer = StunPeer(self)
        self.start_stun_agent(stun_conf_text("127.0.0.1", peer.port, wait=1, repeat=1, backoff=1,
                                             keepalive=2))
        requests = [peer.next_request(timeout=10) for _ in range(6)]
        # The last one gets a confirmed binding at once.
        req, addr, answered = requests[-1]
        peer.answer(req, addr, 0x0101, [(0x0001, address(*addr))])
        # A request and one repetition 1 s apart, then after each StunError
        # one request: pauses of 1 s, 2 s, and 2 s (the keep-alive period)
        # from then on, each after the 1 s wait.
        times = [r[2] for r in requests]
        gaps = [round(b - a, 1) for a, b in zip(times, times[1:])]
        for i, want in enumerate([1, 1 + 1, 1 + 2, 1 + 2, 1 + 2]):
            self.assertAlmostEqual(gaps[i], want, delta=0.5, msg=gaps)

        # Silence again after the binding: the keep-alive request, its
        # repetition, and the first pause (1 s) again.
        times = [answered] + [peer.next_request(timeout=10)[2] for _ in range(3)]
        gaps = [round(b - a, 1) for a, b in zip(times, times[1:])]
        for i, want in enumerate([2, 1, 1 + 1]):
            self.assertAlmostEqual(gaps[i], want, delta=0.5, msg=gaps)
        inform = self.wait_inform("StunError")
        code = [c for c in inform.messages[0].envelope.event_codes() if c.endswith("StunError")][0]
        self.assertRegex(code, r"^X \S+ StunError$")

    def test_disabled_by_default(self):
        agent = Agent(self, self.acs.url, env=self.agent_env)
        self.agent = agent
        agent.start()
        agent.wait_log("STUN is disabled")
        with open(os.path.join(agent.dir, "stun.conf")) as f:
            self.assertEqual(f.read(), "\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n")
        mode = stat.S_IMODE(os.stat(os.path.join(agent.dir, "stun.conf")).st_mode)
        self.assertEqual(mode, 0o600)


if __name__ == "__main__":
    unittest.main()
