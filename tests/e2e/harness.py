"""End-to-end harness: a temporary configuration directory, the real cwmpd
started on it against the scripted ACS, and its log.

The binaries come from the environment (CWMPD, DEVSIM), set by CTest from the
build's target files; CWMP_SOURCE_DIR names the checkout (for tools/)."""

import base64
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CWMP_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "acs"))
import acs  # noqa: E402,F401  (re-exported for the tests)

ACS_USER = "cpe"
ACS_PASSWORD = "e2e-Secret-pw"  # checked against the log: must never appear there


def binaries():
    cwmpd = os.environ.get("CWMPD")
    devsim = os.environ.get("DEVSIM")
    if not cwmpd or not os.path.exists(cwmpd):
        raise unittest.SkipTest("CWMPD (path of the built cwmpd) is not set")
    if not devsim or not os.path.exists(devsim):
        raise unittest.SkipTest("DEVSIM (path of the built libdevsim.so) is not set")
    return cwmpd, devsim


_binary_cache = {}


def binary_has(text):
    """True when the built cwmpd holds the given message text: tells which
    parts of the agent exist in this build."""
    cwmpd, _ = binaries()
    if cwmpd not in _binary_cache:
        with open(cwmpd, "rb") as f:
            _binary_cache[cwmpd] = f.read()
    return text.encode() in _binary_cache[cwmpd]


def require(text, what):
    if not binary_has(text):
        raise unittest.SkipTest(f"{what} is not in this cwmpd build "
                                f"(its message {text!r} is missing)")


def require_session_engine():
    require("Send Indorm", "the session handler")
    require("dev_get_acs_ip_path() ok", "the ACS connection code")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def agent_conf_text(url, user=ACS_USER, password=ACS_PASSWORD, periodic_enable=0,
                    interval=300, periodic_time="0000-00-00T00:00:00", cr_port=None,
                    max_retry=3, reboot_key="", reboot_flag=0):
    cr_port = cr_port if cr_port is not None else free_port()
    values = [url, user, password, periodic_enable, interval, periodic_time, "",
              cr_port, "acs", "acs-e2e-pw", max_retry, reboot_key, reboot_flag]
    return "".join(f"{v}\n" for v in values)


def transfer_record(command_key, fault_code=0, fault_string="", start=1700000000,
                    complete=1700000042):
    """dl.conf holding a finished transfer still to be reported (flag 1)."""
    rec = (command_key.encode().ljust(33, b"\0") + b"\0" * 3
           + struct.pack("<i", fault_code) + fault_string.encode().ljust(260, b"\0")
           + struct.pack("<II", start, complete))
    assert len(rec) == 308
    return struct.pack("<i", 1) + rec


def remove_mq(path):
    """Removes the control queue whose key file is path, if there is one."""
    import ctypes
    if not path or not os.path.exists(path):
        return
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
    key = libc.ftok(path.encode(), 255)
    qid = libc.msgget(key, 0) if key != -1 else -1
    if qid >= 0:
        libc.msgctl(qid, 0, None)  # IPC_RMID


def _die_with_parent():
    """cwmpd never exits by itself: have the kernel kill it if the test
    process dies first (a CTest time-out, for instance)."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Agent:
    """One cwmpd process on its own temporary configuration directory."""

    def __init__(self, test, url, dl_conf=None, env=None, tls=None, model="tr098", **conf):
        self.cwmpd, self.devsim = binaries()
        self.test = test
        self.tmp = tempfile.TemporaryDirectory(prefix="cwmpd-e2e-")
        test.addCleanup(self.tmp.cleanup)
        self.dir = os.path.join(self.tmp.name, "conf")
        script = os.path.join(SOURCE_DIR, "tools", "make-confdir.sh")
        if not os.path.exists(script):
            raise unittest.SkipTest("tools/make-confdir.sh (sample configuration "
                                    "directory from examples/) does not exist yet")
        # model: the sample model (tr098, or tr181 for the Device root).
        res = subprocess.run([script, self.dir, self.devsim, model], capture_output=True, text=True)
        if res.returncode != 0 or not os.path.exists(os.path.join(self.dir, "param.xml")):
            test.fail(f"make-confdir.sh failed ({res.returncode}): {res.stdout}{res.stderr}")
        self.env = dict(os.environ,
                        DEVSIM_STATE_DIR=os.path.join(self.tmp.name, "devsim"),
                        TORVO_DIR=os.path.join(self.tmp.name, "torvo"))
        # Extra environment of the agent (e.g. CWMPD_REPLY_TIMEOUT).
        self.env.update(env or {})
        # A control queue of its own, removed after the agent has stopped
        # (queues outlive processes); not the system-wide default.
        self.env.setdefault("CWMPD_MQ_PATH", os.path.join(self.tmp.name, "mq-key"))
        test.addCleanup(lambda: remove_mq(self.env.get("CWMPD_MQ_PATH")))
        os.makedirs(self.env["DEVSIM_STATE_DIR"], exist_ok=True)
        os.makedirs(self.env["TORVO_DIR"], exist_ok=True)
        self.write_conf(url, **conf)
        if tls is not None:
            self.set_certificates(**tls)
        if dl_conf is not None:
            with open(os.path.join(self.dir, "dl.conf"), "wb") as f:
                f.write(dl_conf)
        self.proc = None
        test.addCleanup(self.stop)

    def write_conf(self, url, **conf):
        path = os.path.join(self.dir, "agent.conf")
        with open(path, "w") as f:
            f.write(agent_conf_text(url, **conf))
        os.chmod(path, 0o600)

    # param.xml's certificate entries and the agent's keys for them.
    CERT_ENTRIES = (("ca_cert", "ca"), ("cl_cert", "cert"), ("cl_key", "key"))

    def set_certificates(self, ca="", cert="", key=""):
        """Points param.xml's ca_cert, cl_cert and cl_key at these files (""
        leaves one unset; ca "" means the system's store). The sample's
        /etc/cwmpd paths exist on no test machine, so an https test names
        its CA and gets no client certificate unless it gives one."""
        path = os.path.join(self.dir, "param.xml")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        given = {"ca": ca, "cert": cert, "key": key}
        for entry, arg in self.CERT_ENTRIES:
            value = given[arg]
            # The agent refuses a longer path at start-up.
            if len(value) > 255:
                self.test.fail(f"{entry} path {value!r} is longer than 255 characters")
            text, n = re.subn(rf'<{entry} name="[^"]*"/>', f'<{entry} name="{value}"/>', text)
            if n != 1:
                self.test.fail(f"param.xml has {n} {entry} entries, expected one")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    @property
    def log_path(self):
        return os.path.join(self.dir, "cpe.log")

    def start(self):
        self.out = open(os.path.join(self.tmp.name, "stdout.txt"), "wb")
        self.proc = subprocess.Popen(
            [self.cwmpd, "-F", self.dir + "/", "-P", self.dir + "/", "-M", "1",
             "-S", "100000", "-L", "4"],
            stdout=self.out, stderr=subprocess.STDOUT, env=self.env,
            preexec_fn=_die_with_parent)
        return self

    SANITIZER_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|"
                                  r"WARNING: ThreadSanitizer")

    def stop(self):
        """cwmpd never ends by itself: kill it (by its own pid). A sanitizer
        build's report in its output fails the test."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        if self.proc and not self.out.closed:
            self.out.close()
            out = self.stdout()
            m = self.SANITIZER_REPORT.search(out)
            if m:
                raise AssertionError("sanitizer report from cwmpd:\n"
                                     + out[max(0, m.start() - 200):m.start() + 4000])

    def restart(self):
        self.stop()
        return self.start()

    def log(self):
        text = ""
        for name in ("cpe.log.bak", "cpe.log"):
            try:
                with open(os.path.join(self.dir, name), encoding="utf-8",
                          errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def stdout(self):
        with open(os.path.join(self.tmp.name, "stdout.txt"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_log(self, text, timeout=20, count=1):
        """Waits until the log holds text (a plain string) count times."""
        deadline = time.time() + timeout
        while True:
            n = self.log().count(text)
            if n >= count:
                return n
            if not self.alive():
                self.test.fail(f"cwmpd ended (status {self.proc.returncode}) while waiting "
                               f"for {text!r}\n{self.diagnostics()}")
            if time.time() > deadline:
                self.test.fail(f"log line {text!r} seen {n} times, wanted {count}, "
                               f"within {timeout} s\n{self.diagnostics()}")
            time.sleep(0.2)

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def thread_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def pool_counts(self):
        """Free buffers found at the start of each connection (the empty
        queue's count logged right after the queues are reset)."""
        counts = []
        for chunk in self.log().split("buf_queue_reset() ok.")[1:]:
            m = re.search(r"node count : (\d+)", chunk)
            if m:
                counts.append(int(m.group(1)))
        return counts

    def diagnostics(self):
        log = self.log()
        return (f"--- stdout (tail)\n{self.stdout()[-3000:]}\n--- cpe.log (tail)\n"
                f"{log[-6000:]}")


class TestCerts:
    """The throw-away certificate set of tools/make-test-certs.sh (ca,
    server, wildcard, expired, future, other, self, client, other-ca), made
    in a temporary directory; path("server.pem") names one of its files.
    Made once per test module (setUpModule) and removed after it."""

    def __init__(self):
        script = os.path.join(SOURCE_DIR, "tools", "make-test-certs.sh")
        self.dir = tempfile.mkdtemp(prefix="cwmpd-tls-")
        try:
            res = subprocess.run(["sh", script, self.dir], capture_output=True, text=True,
                                 timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.cleanup()
            raise unittest.SkipTest(f"make-test-certs.sh could not run: {e}")
        if res.returncode != 0 or not os.path.exists(self.path("client.key")):
            self.cleanup()
            raise unittest.SkipTest("make-test-certs.sh failed (is openssl installed?): "
                                    f"{res.stdout}{res.stderr}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name), encoding="ascii") as f:
            return f.read()

    def cleanup(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


class E2ECase(unittest.TestCase):
    """Starts a scripted ACS and a cwmpd pointed at it."""

    def setUp(self):
        binaries()
        require_session_engine()

    def start_acs(self, scenario, port=0, host="127.0.0.1", **tls):
        """tls: ScriptedACS's tls_* options (an HTTPS ACS)."""
        server = acs.ScriptedACS(scenario, host=host, port=port, username=ACS_USER, password=ACS_PASSWORD,
                                 transcript=None, close_timeout=20, **tls)
        server.start()
        self.addCleanup(server.stop)
        self.acs = server
        return server

    def start_agent(self, url=None, **conf):
        agent = Agent(self, url or self.acs.url, **conf)
        self.agent = agent
        return agent.start()

    def sessions(self, n, timeout=40):
        try:
            return self.acs.wait_sessions(n, timeout)
        except TimeoutError as e:
            self.fail(f"{e}\n{self.agent.diagnostics()}")

    def script(self, timeout=40):
        try:
            return self.acs.wait_script(timeout)
        except TimeoutError as e:
            self.fail(f"{e}\n{self.agent.diagnostics()}")

    def assertClean(self, session):
        self.assertEqual(session.errors, [], f"ACS found problems in session "
                         f"{session.number}\n{self.agent.diagnostics()}")

    def assertNoSecretsLogged(self):
        """Neither the ACS's password, plain or Base64, nor what the ACS saw
        of the session's secrets: the Digest responses and client nonces the
        agent sent (with the nonce and nc beside them they let the password
        be guessed offline), nor the cookie values the ACS set."""
        log = self.agent.log() + self.agent.stdout()
        self.assertNotIn(ACS_PASSWORD, log)
        self.assertNotIn(base64.b64encode(f"{ACS_USER}:{ACS_PASSWORD}".encode()).decode(), log)
        for label, secret in self.session_secrets():
            at = log.find(secret)
            if at >= 0:
                self.fail(f"{label} {secret!r} logged: ...{log[max(0, at - 300):at + 100]}...")

    def session_secrets(self):
        """(label, value) of each secret the scripted ACS saw go by."""
        server = getattr(self, "acs", None)
        out = []
        for rec in (server.sessions if server else []):
            for m in rec.messages:
                value = m.header("Authorization")
                if value and value.split(" ", 1)[0].lower() == "digest":
                    p = acs.parse_auth_params(value.partition(" ")[2])
                    out += [(f"Digest {k}", p[k]) for k in ("response", "cnonce") if p.get(k)]
            for line in rec.cookies_set:
                for part in re.split(r"[;,]", line.partition(":")[2]):
                    name, eq, val = part.strip().partition("=")
                    # Short values ("7", "1") would match any log; the
                    # ACS's session values are random and long.
                    if eq and len(val.strip('"')) >= 8 and name.lower() not in ("path", "domain", "expires"):
                        out.append((f"cookie {name}", val.strip('"')))
        return out


def header_lines_expected(path, host, length):
    return [f"POST {path} HTTP/1.1", f"Host:{host}", "User-Agent:TR069_AGENT/1.0",
            f"Content-Length:{length}", "Connection:keep-alive",
            "Content-Type:text/xml; charset=utf-8", "SOAPAction:"]
