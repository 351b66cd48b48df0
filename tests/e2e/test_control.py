"""End-to-end control channel: commands sent with cwmpctl and with a raw
msgsnd (ctypes on libc) to a real cwmpd, each test on a queue of its own
(CWMPD_MQ_PATH in a temporary directory), removed when the test ends."""

import ctypes
import errno
import fcntl
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from harness import E2ECase, remove_mq, require
from acs import expect, find_all_local, reply, rpc, spv_args

IGD = "InternetGatewayDevice."
INTERVAL = IGD + "ManagementServer.PeriodicInformInterval"
UDP_ADDRESS = IGD + "ManagementServer.UDPConnectionRequestAddress"  # notification 2 in the sample
SSID = IGD + "LANDevice.1.WLANConfiguration.1.SSID"  # notification 1
SOFTWARE = IGD + "DeviceInfo.SoftwareVersion"
FORWARDING = IGD + "Layer3Forwarding.Forwarding."

IPC_NOWAIT = 0o4000
IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_STAT = 2

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]


class _Msg(ctypes.Structure):
    _fields_ = [("mtype", ctypes.c_long), ("mtext", ctypes.c_char * 1024)]


def queue_id(path):
    key = _libc.ftok(path.encode(), 255)
    if key == -1:
        return -1
    return _libc.msgget(key, 0)


def raw_send(path, data):
    """Sends exactly these bytes as one message (no terminator added)."""
    qid = queue_id(path)
    if qid < 0:
        raise OSError(ctypes.get_errno(), f"no queue for {path}")
    m = _Msg(1)
    ctypes.memmove(ctypes.addressof(m) + _Msg.mtext.offset, data, len(data))
    if _libc.msgsnd(qid, ctypes.byref(m), len(data), IPC_NOWAIT) != 0:
        raise OSError(ctypes.get_errno(), "msgsnd failed")


def queue_owner(path):
    """(queue id, owner uid, creator uid, mode) of the queue of path, or None.
    struct ipc_perm opens msqid_ds: key, uid, gid, cuid, cgid (4 bytes each),
    then the mode (its low 16 bits here)."""
    qid = queue_id(path)
    buf = ctypes.create_string_buffer(512)
    if qid < 0 or _libc.msgctl(qid, IPC_STAT, buf) != 0:
        return None
    _, uid, _, cuid, _, mode = struct.unpack_from("<iIIIIH", buf.raw)
    return qid, uid, cuid, mode & 0o777


STRANGER = 65534


def as_stranger(op, path):
    """Runs op ("create" mode 0666, "send" or "receive") on the queue of path
    in a child process as uid 65534: 0 or the errno of the failed call. The
    key is computed here: the child cannot see the key file in the test's
    private directory."""
    key = _libc.ftok(path.encode(), 255)
    pid = os.fork()
    if pid == 0:
        rc = 255  # not an errno
        try:
            os.setgroups([])
            os.setgid(STRANGER)
            os.setuid(STRANGER)
            if op == "create":
                rc = _libc.msgget(key, IPC_CREAT | IPC_EXCL | 0o666)
            else:
                rc = q = _libc.msgget(key, 0)
                m = _Msg(1, b"1")
                if q >= 0 and op == "send":
                    rc = _libc.msgsnd(q, ctypes.byref(m), 2, IPC_NOWAIT)
                elif q >= 0:
                    rc = _libc.msgrcv(q, ctypes.byref(m), 256, 0, IPC_NOWAIT)
            rc = ctypes.get_errno() if rc < 0 else 0
        finally:
            os._exit(rc)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code == 255:
        raise RuntimeError(f"the child as uid {STRANGER} failed before {op}")
    return code


def gpn_args(path):
    return f"<ParameterPath>{path}</ParameterPath><NextLevel>1</NextLevel>"


def spa_args(name, notification):
    return ('<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct[1]">'
            f"<SetParameterAttributesStruct><Name>{name}</Name><NotificationChange>1"
            f"</NotificationChange><Notification>{notification}</Notification>"
            "<AccessListChange>0</AccessListChange><AccessList></AccessList>"
            "</SetParameterAttributesStruct></ParameterList>")


def session(*middle):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), *middle,
                      reply("204")]}


def names_of(env):
    return [(e.text or "") for e in find_all_local(env.method_elem, "Name")]


class ControlCase(E2ECase):
    def setUp(self):
        super().setUp()
        require("Thread p_CLI is running.", "the control channel")
        self.cwmpctl = os.environ.get("CWMPCTL")
        if not self.cwmpctl or not os.path.exists(self.cwmpctl):
            raise unittest.SkipTest("CWMPCTL (path of the built cwmpctl) is not set")
        qdir = tempfile.TemporaryDirectory(prefix="cwmpd-mq-")
        self.addCleanup(qdir.cleanup)
        # Each agent removes the queue of its CWMPD_MQ_PATH when it is
        # cleaned up (harness), before this directory goes.
        self.queue = os.path.join(qdir.name, "param.xml")

    def start(self, scenario, **conf):
        self.start_acs(scenario)
        self.start_agent(env={"CWMPD_MQ_PATH": self.queue}, **conf)
        self.agent.wait_log(f"Control queue of {self.queue} open")

    def ctl(self, *args, queue=None, check=True):
        env = dict(os.environ, CWMPD_MQ_PATH=queue or self.queue)
        res = subprocess.run([self.cwmpctl, *args], capture_output=True, text=True, env=env,
                             timeout=10)
        if check and res.returncode != 0:
            self.fail(f"cwmpctl {' '.join(args)}: status {res.returncode}: {res.stderr}")
        return res

    def inform(self, n):
        """The Inform of session n (1-based), once that session has ended."""
        s = self.sessions(n)[n - 1]
        self.assertClean(s)
        return s.messages[0].envelope


class PeriodicChange(ControlCase):
    """A changed PeriodicInformInterval takes effect at once: the next
    periodic Inform is due on the new grid, not after the old wait."""

    def periodic_informs(self, sessions):
        return [s for s in sessions
                if s.messages and s.messages[0].envelope
                and "2 PERIODIC" in s.messages[0].envelope.event_codes()]

    def wait_periodic(self, since, within):
        try:
            self.acs.wait_for(lambda d: self.periodic_informs(d), within)
        except TimeoutError as e:
            self.fail(f"no periodic Inform within {within} s of the change: {e}\n{self.agent.diagnostics()}")
        first = self.periodic_informs(self.acs.finished_sessions())[0]
        self.assertLess(first.messages[0].time - since, within)

    def test_interval_set_by_the_acs(self):
        self.start({"sessions": [session(
            rpc("SetParameterValues", spv_args([(INTERVAL, "xsd:unsignedInt", "5")])),
            expect("SetParameterValuesResponse"))], "after": "default"},
            periodic_enable=1, interval=86400)
        first = self.inform(1)
        self.assertNotIn("2 PERIODIC", first.event_codes())
        changed = self.acs.finished_sessions()[0].messages[-1].time
        self.wait_periodic(changed, 5 + 3)

    def test_interval_set_by_cwmpctl(self):
        self.start({"sessions": [], "after": "default"}, periodic_enable=1, interval=86400)
        self.inform(1)
        t0 = time.time()
        self.ctl("periodic-interval", "5")
        self.wait_periodic(t0, 5 + 3)


class ControlCommands(ControlCase):
    def test_value_change_of_an_active_parameter_opens_a_session_at_once(self):
        self.start({"sessions": [], "after": "default"})
        self.inform(1)
        # Passive: waits for the next Inform; no session of its own.
        self.ctl("value-change", SSID)
        time.sleep(1.5)
        self.assertEqual(len(self.acs.finished_sessions()), 1)
        t0 = time.time()
        self.ctl("value-change", SOFTWARE, UDP_ADDRESS)
        env = self.inform(2)
        self.assertLess(time.time() - t0, 10)
        self.assertIn("4 VALUE CHANGE", env.event_codes())
        names = [n for n, _, _ in env.params()]
        self.assertIn(UDP_ADDRESS, names)
        self.assertIn(SSID, names)
        self.assertEqual(names.count(SOFTWARE), 1)  # a fixed Inform parameter is not repeated
        # Acknowledged: the next session reports neither again.
        self.ctl("bootstrap")
        env = self.inform(3)
        self.assertEqual(env.event_codes(), ["0 BOOTSTRAP"])
        self.assertNotIn(SSID, [n for n, _, _ in env.params()])
        self.assertNoSecretsLogged()

    def test_periodic_interval_is_reported_by_its_notification(self):
        self.start({"sessions": [session(rpc("SetParameterAttributes", spa_args(INTERVAL, 2)),
                                         expect("SetParameterAttributesResponse"))],
                    "after": "default"})
        self.inform(1)
        self.ctl("periodic-interval", "300")
        env = self.inform(2)
        self.assertIn("4 VALUE CHANGE", env.event_codes())
        self.assertIn(INTERVAL, [n for n, _, _ in env.params()])
        self.agent.wait_log("Invoke process_mq() success")

    def test_added_and_deleted_instances_show_in_get_parameter_names(self):
        ask = [rpc("GetParameterNames", gpn_args(FORWARDING)), expect("GetParameterNamesResponse")]
        self.start({"sessions": [session(), session(*ask), session(*ask)], "after": "default"})
        self.inform(1)
        self.ctl("add-instance", FORWARDING, "7", FORWARDING, "12")
        self.ctl("bootstrap")
        self.inform(2)
        names = names_of(self.acs.finished_sessions()[1].messages[2].envelope)
        self.assertIn(FORWARDING + "7.", names)
        self.assertIn(FORWARDING + "12.", names)
        self.ctl("delete-instance", FORWARDING + "7.")
        self.ctl("bootstrap")
        self.inform(3)
        names = names_of(self.acs.finished_sessions()[2].messages[2].envelope)
        self.assertNotIn(FORWARDING + "7.", names)
        self.assertIn(FORWARDING + "12.", names)


class ControlBadInput(ControlCase):
    def test_bad_messages_are_refused_with_a_log_line_and_the_agent_goes_on(self):
        self.start({"sessions": [], "after": "default"})
        self.inform(1)
        bad = [
            (b"\0", "empty command"),
            (b"", "empty message"),
            (b"\xff\xfe garbage \x01\0", "Receive wrong MQ string."),
            (b"10 1\0", "Receive wrong MQ string."),
            (b"5\0", "a number is missing"),
            (b"5 soon\0", "not plain decimal"),
            (b"3 4 1\0", "a number is missing"),
            (b"4 7", "without its terminating NUL"),
            (b"2 " + b"x" * 300 + b"\0", "longer than 256 bytes"),
            (b"2" + b" a" * 101 + b"\0", "more than 100 names"),
            (b"6 " + FORWARDING.encode() + b"\0", "an instance number is missing"),
            (b"2 " + IGD.encode() + b"NoSuch\0", "Not find " + IGD + "NoSuch."),
            (b"7 " + IGD.encode() + b"Layer3Forwarding.\0", "object is not a instance of multi object"),
        ]
        for data, line in bad:
            raw_send(self.queue, data)
            self.agent.wait_log(line, timeout=10)
        self.agent.wait_log("Invoke process_mq() failed", count=len(bad))
        raw_send(self.queue, b"2 a\nforged line\0")
        self.agent.wait_log("text = 2 a?forged line")
        self.assertNotIn("\nforged line", self.agent.log())  # no line of its own
        # Still reading, and nothing of the above opened a session.
        self.assertEqual(len(self.acs.finished_sessions()), 1)
        raw_send(self.queue, b"1\0" + b"\0" * 254)  # a sender that sends its whole buffer
        self.assertEqual(self.inform(2).event_codes(), ["0 BOOTSTRAP"])
        self.assertTrue(self.agent.alive())

    def test_cwmpctl_refuses_bad_arguments_and_missing_readers(self):
        self.assertEqual(self.ctl("--help").stdout.splitlines()[0],
                         "usage: cwmpctl [--queue PATH] COMMAND [ARGS...]")
        usage = [("frobnicate",), ("periodic-interval",), ("periodic-interval", "0"),
                 ("periodic-enable", "2"), ("max-retry", "-1"), ("add-instance", FORWARDING),
                 ("value-change",), ("log", "4", "1", "100"), ("value-change", "a b"),
                 ("value-change", *(["x" * 30] * 9))]
        for args in usage:
            res = self.ctl(*args, check=False)
            self.assertEqual(res.returncode, 2, f"{args}: {res.stderr}")
            self.assertTrue(res.stderr.startswith("cwmpctl: "), res.stderr)
        res = self.ctl("value-change", *(["x" * 30] * 9), check=False)
        self.assertIn("at most 255", res.stderr)
        # No agent has ever started on this path.
        res = self.ctl("bootstrap", check=False)
        self.assertEqual(res.returncode, 1)
        self.assertIn("no agent has created the control queue", res.stderr)
        self.assertFalse(os.path.exists(self.queue))  # cwmpctl creates nothing

        # An agent ran and ended: the queue exists, nobody reads it.
        self.start({"sessions": [], "after": "default"})
        self.agent.stop()
        res = self.ctl("bootstrap", check=False)
        self.assertEqual(res.returncode, 1)
        self.assertIn("no agent reads the control queue", res.stderr)


class ControlReaders(ControlCase):
    def test_a_second_agent_waits_for_the_queue_and_takes_it_over(self):
        self.start({"sessions": [], "after": "default"})
        first = self.agent
        self.inform(1)
        second = self.start_agent(env={"CWMPD_MQ_PATH": self.queue})
        second.wait_log("Another agent reads the control queue", count=2, timeout=15)
        self.assertNotIn("Control queue of", second.log())
        self.sessions(2)  # the second agent's boot session

        # Commands reach the first agent only.
        self.ctl("max-retry", "5")
        first.wait_log("Invoke process_mq() success")
        self.assertNotIn("text = 4 5", second.log())

        first.stop()
        second.wait_log(f"Control queue of {self.queue} open", timeout=10)
        self.ctl("bootstrap")
        second.wait_log("call ACL_changed() success.")


class ControlQueueOwner(ControlCase):
    """A queue that another user made first on the agent's key would let them
    send every command as root, or read what root's tools send."""

    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: another user's queue is made by a process as uid 65534")
        super().setUp()
        # The key file, for ftok. Its key holds 16 bits of the inode only, so
        # a test running beside this one may own a queue on the same key: the
        # stranger's exclusive create would then fail. Another file (another
        # inode) is taken until its key is free.
        base = self.queue
        for n in range(20):
            self.queue = base if n == 0 else f"{base}.{n}"
            open(self.queue, "w").close()
            if queue_id(self.queue) < 0:
                break
        else:
            self.fail("no key file whose control queue key is free")
        self.addCleanup(remove_mq, self.queue)  # before the directory goes

    def strangers_queue(self):
        self.assertEqual(as_stranger("create", self.queue), 0)
        qid, uid, cuid, mode = queue_owner(self.queue)
        self.assertEqual((uid, cuid, mode), (STRANGER, STRANGER, 0o666))
        return qid

    def assert_taken_back(self, strangers):
        self.agent.wait_log(f"The control queue of {self.queue} belongs to uid {STRANGER} "
                            f"(creator uid {STRANGER}, mode 0666), not to this agent: removing it")
        qid, uid, cuid, mode = queue_owner(self.queue)
        self.assertNotEqual(qid, strangers)
        self.assertEqual((uid, cuid, mode), (0, 0, 0))
        self.assertEqual(as_stranger("send", self.queue), errno.EACCES)
        self.ctl("bootstrap")

    def test_a_queue_made_first_by_another_user_is_replaced_at_start(self):
        strangers = self.strangers_queue()
        self.start({"sessions": [], "after": "default"})
        self.assert_taken_back(strangers)
        self.inform(1)
        self.assertEqual(self.inform(2).event_codes(), ["0 BOOTSTRAP"])

    def test_a_queue_made_by_another_user_after_a_removal_is_replaced(self):
        self.start({"sessions": [], "after": "default"})
        self.inform(1)
        # Stopped, the agent cannot re-create the removed queue before the
        # other user does; it sees the removal when it runs again.
        pid = self.agent.proc.pid
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(lambda: self.agent.alive() and os.kill(pid, signal.SIGCONT))
        deadline = time.time() + 5
        while open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
            self.assertLess(time.time(), deadline, "the agent did not stop")
            time.sleep(0.01)
        remove_mq(self.queue)
        strangers = self.strangers_queue()
        os.kill(pid, signal.SIGCONT)
        self.agent.wait_log("The control queue was removed; creating it again")
        self.assert_taken_back(strangers)
        self.assertEqual(self.inform(2).event_codes(), ["0 BOOTSTRAP"])

    def test_cwmpctl_refuses_another_users_queue(self):
        self.strangers_queue()
        # As if an agent read it: cwmpctl asks the reader lock first.
        lock = open(self.queue + ".lock", "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        res = self.ctl("periodic-interval", "1", check=False)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, f"cwmpctl: refusing to send to the control queue of {self.queue}: it is "
                         f"another user's (owner uid {STRANGER}, creator uid {STRANGER}, mode 0666), not "
                         "the agent's\n")
        self.assertEqual(as_stranger("receive", self.queue), errno.ENOMSG)  # nothing reached it


if __name__ == "__main__":
    unittest.main()
