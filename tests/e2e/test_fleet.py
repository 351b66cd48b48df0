"""cwmpd-fleet: many real agents at once against the scripted ACS; what the
tool leaves behind (processes, control queues, directories); its refusals.
CWMPD_FLEET names the built tool; the agents are the built cwmpd and
libdevsim.so, the models the checkout's examples/."""

import ctypes
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from harness import (ACS_PASSWORD, ACS_USER, SOURCE_DIR, Agent, TestCerts, acs, binaries, binary_has,
                     require_session_engine)

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]


def fleet_binary():
    path = os.environ.get("CWMPD_FLEET")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("CWMPD_FLEET (path of the built cwmpd-fleet) is not set")
    return path


def queue_exists(key):
    return _libc.msgget(key, 0) >= 0


def agents_of(fleetdir):
    """Pids of the processes whose command line names a directory of the
    fleet (its agents)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                if (fleetdir + "/").encode() in f.read():
                    pids.append(int(d))
        except OSError:
            pass
    return pids


class Fleet:
    """One cwmpd-fleet run in a temporary --dir."""

    def __init__(self, test, acs_url, count, *args, env=None, preexec_fn=None, password=ACS_PASSWORD):
        self.test = test
        cwmpd, devsim = binaries()
        self.base = tempfile.TemporaryDirectory(prefix="fleet-", dir="/tmp")
        test.addCleanup(self.base.cleanup)
        pw = os.path.join(self.base.name, "acs-pw")
        with open(pw, "w") as f:
            f.write(password + "\n")
        self.json_path = os.path.join(self.base.name, "summary.json")
        self.cmd = [fleet_binary(), "--acs", acs_url, "--count", str(count), "--user", ACS_USER,
                    "--password-file", pw, "--cwmpd", cwmpd, "--devlib", devsim,
                    "--models-dir", os.path.join(SOURCE_DIR, "examples"), "--dir", self.base.name,
                    "--json", self.json_path, *args]
        self.out = open(os.path.join(self.base.name, "stdout"), "w+")
        self.err = open(os.path.join(self.base.name, "stderr"), "w+")
        test.addCleanup(self.out.close)
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen(self.cmd, stdout=self.out, stderr=self.err, env=env,
                                     preexec_fn=preexec_fn)
        test.addCleanup(self.kill)
        self.keys = set()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def wait(self, timeout=30):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"cwmpd-fleet did not end within {timeout} s\n{self.diagnostics()}")
        self.test.assertNotRegex(self.stderr(), Agent.SANITIZER_REPORT)
        return status

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def diagnostics(self):
        return f"--- stdout\n{self.stdout()[-3000:]}\n--- stderr\n{self.stderr()[-3000:]}"

    def fleetdir(self, timeout=20):
        """FLEETDIR once gateways.tsv is there."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for name in os.listdir(self.base.name):
                d = os.path.join(self.base.name, name)
                if name.startswith("cwmpd-fleet-") and os.path.exists(os.path.join(d, "gateways.tsv")):
                    return d
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.test.fail(f"no FLEETDIR with gateways.tsv\n{self.diagnostics()}")

    def gateways(self):
        with open(os.path.join(self.fleetdir(), "gateways.tsv")) as f:
            lines = f.read().splitlines()
        self.test.assertEqual(lines[0], "index\tserial\tcr_url\tdir")
        return [dict(zip(("index", "serial", "cr_url", "dir"), l.split("\t"))) for l in lines[1:]]

    def remember_keys(self):
        """The control-queue keys of the agents: each gateway's last key
        file (mq-key, else mq-key.1, ...: one whose key another gateway had
        or a queue held already is passed over), distinct for every agent."""
        fleetdir = self.fleetdir()
        dirs = [d for d in os.listdir(fleetdir) if d.startswith("agent-")]
        for d in dirs:
            files = [f for f in os.listdir(os.path.join(fleetdir, d)) if re.fullmatch(r"mq-key(\.\d+)?", f)]
            last = max(files, key=lambda f: int(f.partition(".")[2] or 0))
            key = _libc.ftok(os.path.join(fleetdir, d, last).encode(), 255)
            self.test.assertNotEqual(key, -1, last)
            self.keys.add(key)
        self.test.assertEqual(len(self.keys), len(dirs), "two agents share a control-queue key")
        return self.keys

    def summary(self):
        with open(self.json_path) as f:
            return json.load(f)


# Each fleet takes its connection-request ports from a range of its own,
# below the kernel's ephemeral ports (32768 and up), where the ports of the
# other tests' servers come from.
class FleetCase(unittest.TestCase):
    def setUp(self):
        binaries()
        fleet_binary()
        require_session_engine()

    def start_acs(self):
        # The fleet mode: every connection a plain session, sessions of
        # different gateways side by side, each with its serial number and
        # event codes.
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, many=True, username=ACS_USER,
                                 password=ACS_PASSWORD, transcript=None, close_timeout=20)
        server.start()
        self.addCleanup(server.stop)
        return server

    def wait_boots(self, server, fleet, n, timeout):
        try:
            return server.wait_for(lambda done: len({s.serial for s in done
                                                     if "1 BOOT" in (s.event_codes or [])}) >= n, timeout)
        except TimeoutError as e:
            self.fail(f"{str(e)[:2000]}\n{fleet.diagnostics()}")

    def assert_nothing_left(self, fleet, fleetdir, keys):
        self.assertEqual(agents_of(fleetdir), [], "agents of the fleet still run")
        self.assertEqual([k for k in keys if queue_exists(k)], [], "control queues left behind")


class FleetRun(FleetCase):
    def test_boot_storm_connection_request_and_ctrl_c(self):
        server = self.start_acs()
        cr_dir = tempfile.TemporaryDirectory(prefix="fleet-cr-")
        self.addCleanup(cr_dir.cleanup)
        cr_pw = os.path.join(cr_dir.name, "cr")
        with open(cr_pw, "w") as f:
            f.write("Cr-Secret-42\n")
        fleet = Fleet(self, server.url, 20, "--rate", "0", "--cr-ports", "31000-31199",
                      "--cr-password-file", cr_pw, "--serial-prefix", "E2E", "--progress", "0.5")
        gateways = fleet.gateways()
        fleetdir = fleet.fleetdir()
        self.assertEqual([g["index"] for g in gateways], [str(i) for i in range(1, 21)])
        self.assertEqual([g["serial"] for g in gateways], [f"E2E{i:06d}" for i in range(1, 21)])
        self.assertEqual(len({g["cr_url"] for g in gateways}), 20)
        for g in gateways:
            self.assertRegex(g["cr_url"], r"^http://127\.0\.0\.1:31\d\d\d/0$")
            self.assertTrue(os.path.isfile(os.path.join(g["dir"], "conf", "param.xml")))
            self.assertEqual(os.stat(os.path.join(g["dir"], "conf", "agent.conf")).st_mode & 0o777, 0o600)
        done = self.wait_boots(server, fleet, 20, 40)
        boots = [s for s in done if "1 BOOT" in s.event_codes]
        self.assertEqual(sorted(s.serial for s in boots), sorted(g["serial"] for g in gateways))
        # Every gateway tells the ACS the URL the fleet gave it, and no two
        # share a MAC address.
        self.assertEqual({s.serial: s.cr_url for s in boots}, {g["serial"]: g["cr_url"] for g in gateways})
        self.assertEqual([(s.serial, s.errors) for s in done if s.errors], [])
        macs = []
        for g in gateways:
            with open(os.path.join(g["dir"], "devsim", "state")) as f:
                macs += re.findall(r"MACAddress=(\S+)", f.read())
        self.assertEqual(len(macs), len(set(macs)))
        self.assertTrue(all(m.startswith("02:") for m in macs), macs)
        keys = fleet.remember_keys()
        self.assertEqual(len(agents_of(fleetdir)), 20)

        # A connection request to gateway 7 opens a session of that gateway only.
        time.sleep(1.5)  # sessions after the boot ones would show here
        before = len(server.finished_sessions())
        g7 = gateways[6]
        res = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                              "-u", f"fleet:Cr-Secret-42", "--max-time", "10", g7["cr_url"]],
                             capture_output=True, text=True, timeout=20)
        self.assertIn(res.stdout, ("200", "204"), res.stderr)
        try:
            done = server.wait_sessions(before + 1, 20)
        except TimeoutError as e:
            self.fail(f"{str(e)[:2000]}\n{fleet.diagnostics()}")
        time.sleep(1.5)
        later = server.finished_sessions()[before:]
        self.assertEqual([(s.serial, s.event_codes) for s in later],
                         [(g7["serial"], ["6 CONNECTION REQUEST"])])

        # A gateway whose devsim journals a reboot is stopped and started
        # again on its directories: a new boot session of that gateway.
        g3 = gateways[2]
        with open(os.path.join(g3["dir"], "devsim", "journal"), "a") as f:
            f.write("reboot\n")
        try:
            server.wait_for(lambda done: [s for s in done[before + 1:] if s.serial == g3["serial"]
                                          and "1 BOOT" in s.event_codes], 20)
        except TimeoutError as e:
            self.fail(f"{str(e)[:2000]}\n{fleet.diagnostics()}")
        self.assertEqual(len(agents_of(fleetdir)), 20)

        # Ctrl-C: every agent stopped, every queue and the directory removed.
        time.sleep(1.0)  # at least two progress lines
        fleet.proc.send_signal(signal.SIGINT)
        t = time.time()
        self.assertEqual(fleet.wait(15), 0, fleet.diagnostics())
        self.assertLess(time.time() - t, 8)
        self.assert_nothing_left(fleet, fleetdir, keys)
        self.assertFalse(os.path.exists(fleetdir))
        summary = fleet.summary()
        self.assertEqual(summary["boot"]["completed"], 20)
        self.assertEqual(summary["agents"], {"started": 20, "up": 20, "exited": 0, "reboots": 1})
        self.assertEqual(summary["sessions"]["ok"], 22)
        self.assertEqual({g["serial"]: g["sessions_ok"] for g in summary["gateways"]},
                         {g["serial"]: 2 if g is g7 or g is g3 else 1 for g in gateways})
        self.assertRegex(fleet.stderr(), r"(?m)^up 20/20 \| sessions 2[0-2] ok, 0 failed \| [\d.]+/s \| "
                                         r"p50 \d+ ms, p95 \d+ ms \| private [1-9]\d* MB \| reboots [01] \| booted 20$")
        out = fleet.stdout() + fleet.stderr() + open(fleet.json_path).read()
        for secret in (ACS_PASSWORD, "Cr-Secret-42"):
            self.assertNotIn(secret, out)

    def test_agent_that_dies_and_a_double_ctrl_c(self):
        server = self.start_acs()
        fleet = Fleet(self, server.url, 4, "--rate", "0", "--cr-ports", "31200-31399", "--progress", "0")
        fleetdir = fleet.fleetdir()
        gateways = fleet.gateways()
        self.wait_boots(server, fleet, 4, 30)
        keys = fleet.remember_keys()
        # An agent that ends by itself is reported and not started again.
        victim = next(p for p in agents_of(fleetdir)
                      if f"{gateways[1]['dir']}/conf/".encode() in open(f"/proc/{p}/cmdline", "rb").read())
        os.kill(victim, signal.SIGKILL)
        deadline = time.time() + 10
        while "was killed by signal 9" not in fleet.stderr() and time.time() < deadline:
            time.sleep(0.1)
        self.assertIn(f"gateway 2 ({gateways[1]['serial']}) was killed by signal 9; the end of its log:",
                      fleet.stderr())
        self.assertIn("Session ended: ok after", fleet.stderr())
        time.sleep(1.0)
        self.assertEqual(len(agents_of(fleetdir)), 3)
        # A second Ctrl-C during the teardown leaves nothing either.
        fleet.proc.send_signal(signal.SIGINT)
        time.sleep(0.02)
        fleet.proc.send_signal(signal.SIGINT)
        self.assertEqual(fleet.wait(15), 0, fleet.diagnostics())
        self.assert_nothing_left(fleet, fleetdir, keys)
        self.assertFalse(os.path.exists(fleetdir))
        self.assertEqual(fleet.summary()["agents"], {"started": 4, "up": 3, "exited": 1, "reboots": 0})

    def test_until_booted_not_reached(self):
        # One agent a second, stopped after 1.5 s: not every gateway booted.
        server = self.start_acs()
        fleet = Fleet(self, server.url, 5, "--rate", "1", "--until-booted", "--duration", "1.5",
                      "--cr-ports", "31400-31599", "--progress", "0")
        fleetdir = fleet.fleetdir()
        self.assertEqual(fleet.wait(20), 1, fleet.diagnostics())
        self.assertRegex(fleet.stderr(), r"--duration ended with [0-4] of 5 gateways booted")
        summary = fleet.summary()
        self.assertLess(summary["agents"]["started"], 5)
        self.assertIsNone(summary["boot"]["all_booted_s"])
        self.assertEqual(agents_of(fleetdir), [])

    def test_until_booted_with_keep(self):
        server = self.start_acs()
        fleet = Fleet(self, server.url, 3, "--rate", "10", "--until-booted", "--keep", "--model", "tr181",
                      "--cr-ports", "31600-31799", "--progress", "0")
        fleetdir = fleet.fleetdir()
        keys = fleet.remember_keys()
        self.assertEqual(fleet.wait(30), 0, fleet.diagnostics())
        self.assertIn(f"kept {fleetdir}", fleet.stderr())
        self.assertTrue(os.path.isfile(os.path.join(fleetdir, "gateways.tsv")))
        # The generated connection-request password is the agents' one, and
        # never shown.
        with open(os.path.join(fleetdir, "cr-password")) as f:
            cr = f.read().strip()
        self.assertEqual(len(cr), 24)
        self.assertEqual(os.stat(os.path.join(fleetdir, "cr-password")).st_mode & 0o777, 0o600)
        self.assertNotIn(cr, fleet.stdout() + fleet.stderr())
        self.assert_nothing_left(fleet, fleetdir, keys)
        # The agents' own output (a sanitizer build's reports at their exit).
        for name in sorted(os.listdir(fleetdir)):
            if name.startswith("agent-"):
                with open(os.path.join(fleetdir, name, "conf", "stdout.txt"), errors="replace") as f:
                    self.assertNotRegex(f.read(), Agent.SANITIZER_REPORT, name)
        boots = [s for s in server.finished_sessions() if "1 BOOT" in s.event_codes]
        self.assertEqual(sorted(s.serial for s in boots), ["FLEET000001", "FLEET000002", "FLEET000003"])
        self.assertEqual(fleet.summary()["boot"]["completed"], 3)


class FleetDownload(FleetCase):
    def test_firmware_to_the_whole_fleet(self):
        """The ACS sends every gateway the same firmware from one file
        server: each fetches and flashes it, reboots (the fleet starts its
        agent again) and reports the TransferComplete in its next boot
        session."""
        from test_transfer_report import FileServer
        files = FileServer(self)
        image = os.urandom(65536)
        files.files["/fw.bin"] = image
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, many=True, username=ACS_USER,
                                 password=ACS_PASSWORD, transcript=None, close_timeout=20,
                                 download={"url": files.url("/fw.bin"), "size": len(image)})
        server.start()
        self.addCleanup(server.stop)
        fleet = Fleet(self, server.url, 5, "--rate", "0", "--reboot-delay", "0.5",
                      "--cr-ports", "31800-31999", "--progress", "0")
        fleetdir = fleet.fleetdir()
        gateways = fleet.gateways()
        keys = fleet.remember_keys()
        try:
            devices = server.wait_devices(
                lambda d: len(d) == 5 and all(x.transfer_complete is not None for x in d.values()), 45)
        except TimeoutError as e:
            self.fail(f"{e}\n{server.devices()}\n{fleet.diagnostics()}")
        self.assertEqual(sorted(devices), sorted(g["serial"] for g in gateways))
        for serial, dev in devices.items():
            self.assertEqual(dev.download_answer, "DownloadResponse", serial)
            self.assertEqual((dev.transfer_complete["command_key"], dev.transfer_complete["fault_code"]),
                             (f"fleet-fw-{serial}", 0), serial)
        self.assertEqual([(s.serial, s.errors) for s in server.finished_sessions() if s.errors], [])
        crc = f"{zlib.crc32(image):08x}"
        for g in gateways:
            with open(os.path.join(g["dir"], "devsim", "journal")) as f:
                journal = f.read()
            self.assertIn(f"flash firmware {len(image)} bytes crc32 {crc}", journal, g["serial"])
        fleet.proc.send_signal(signal.SIGTERM)
        self.assertEqual(fleet.wait(15), 0, fleet.diagnostics())
        self.assert_nothing_left(fleet, fleetdir, keys)
        summary = fleet.summary()
        self.assertEqual(summary["agents"], {"started": 5, "up": 5, "exited": 0, "reboots": 5})
        # Each gateway: the boot session with the Download, and the one
        # after the reboot with the TransferComplete.
        self.assertEqual({g["serial"]: g["sessions_ok"] for g in summary["gateways"]},
                         {g["serial"]: 2 for g in gateways})


class FleetConnectionRequests(FleetCase):
    def test_the_acs_reaches_every_gateway(self):
        """The ACS sends a connection request to every gateway once it has
        booted, to the URL each one reported, with the fleet's credentials:
        every gateway answers and opens one session for it."""
        cr_dir = tempfile.TemporaryDirectory(prefix="fleet-cr-")
        self.addCleanup(cr_dir.cleanup)
        cr_pw = os.path.join(cr_dir.name, "cr")
        with open(cr_pw, "w") as f:
            f.write("Every-Gw-7\n")
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, many=True, username=ACS_USER,
                                 password=ACS_PASSWORD, transcript=None, close_timeout=20,
                                 connection_requests={"user": "fleet", "password": "Every-Gw-7",
                                                      "after_boot": True})
        server.start()
        self.addCleanup(server.stop)
        fleet = Fleet(self, server.url, 10, "--rate", "0", "--cr-password-file", cr_pw,
                      "--cr-ports", "32000-32199", "--progress", "0")
        gateways = fleet.gateways()
        try:
            devices = server.wait_devices(
                lambda d: len(d) == 10 and all(x.cr_sessions >= 1 for x in d.values()), 40)
        except TimeoutError as e:
            self.fail(f"{e}\n{server.devices()}\n{fleet.diagnostics()}")
        time.sleep(1.0)  # a second session for one request would show here
        for g in gateways:
            dev = server.device(g["serial"])
            self.assertEqual(dev.cr_url, g["cr_url"])
            self.assertEqual((dev.cr["status"], dev.cr["error"]), (200, None), g["serial"])
            self.assertEqual(dev.cr_sessions, 1, g["serial"])
        self.assertEqual([(s.serial, s.errors) for s in server.finished_sessions() if s.errors], [])
        fleet.proc.send_signal(signal.SIGINT)
        self.assertEqual(fleet.wait(15), 0, fleet.diagnostics())
        self.assertEqual(fleet.summary()["sessions"]["ok"], 20)


class FleetTls(FleetCase):
    def test_https_acs_with_the_fleets_ca(self):
        """An https ACS: every gateway trusts the CA given by --ca-file and
        boots over TLS."""
        if binary_has("built without TLS (CWMP_TLS=off)"):
            self.skipTest("this cwmpd is built without TLS (CWMP_TLS=off)")
        certs = TestCerts()
        self.addCleanup(certs.cleanup)
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, many=True, username=ACS_USER,
                                 password=ACS_PASSWORD, transcript=None, close_timeout=20,
                                 tls_cert=certs.path("server.pem"), tls_key=certs.path("server.key"))
        server.start()
        self.addCleanup(server.stop)
        self.assertTrue(server.url.startswith("https://"))
        fleet = Fleet(self, server.url, 3, "--rate", "0", "--until-booted", "--duration", "40",
                      "--ca-file", certs.path("ca.pem"), "--cr-ports", "32200-32399", "--progress", "0")
        self.assertEqual(fleet.wait(45), 0, fleet.diagnostics())
        done = server.finished_sessions()
        boots = {s.serial for s in done if "1 BOOT" in s.event_codes}
        self.assertEqual(boots, {"FLEET000001", "FLEET000002", "FLEET000003"})
        self.assertTrue(all(s.tls_version for s in done if s.serial), [s.tls_error for s in done])
        self.assertEqual(fleet.summary()["boot"]["completed"], 3)


@unittest.skipIf(os.environ.get("CWMP_SANITIZE"), "a fleet of 200 is too slow under the sanitizers")
class FleetLarge(FleetCase):
    def test_fleet_of_200_boots(self):
        server = self.start_acs()
        fleet = Fleet(self, server.url, 200, "--rate", "0", "--until-booted", "--duration", "50",
                      "--cr-ports", "30000-30999", "--progress", "5")
        fleetdir = fleet.fleetdir()
        keys = fleet.remember_keys()
        t = time.time()
        self.assertEqual(fleet.wait(60), 0, fleet.diagnostics())
        took = time.time() - t
        summary = fleet.summary()
        self.assertEqual(summary["boot"]["completed"], 200)
        self.assertEqual(len({s.serial for s in server.finished_sessions()
                              if "1 BOOT" in s.event_codes}), 200)
        self.assert_nothing_left(fleet, fleetdir, keys)
        sys.stderr.write(f"\nfleet of 200: all booted in {summary['boot']['all_booted_s']} s "
                         f"(run {took:.1f} s), agents' CPU {summary['cpu']['agents_s']} s\n")


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class FleetRefusals(FleetCase):
    def test_refused_up_front(self):
        server = self.start_acs()
        blocker = tempfile.NamedTemporaryFile(prefix="fleet-file-")
        self.addCleanup(blocker.close)
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        busy_port = busy.getsockname()[1]
        long_dir = tempfile.mkdtemp(prefix="fleet-" + "d" * 24, dir="/tmp")
        self.addCleanup(os.rmdir, long_dir)
        cases = [
            ("unreachable ACS", [f"http://127.0.0.1:{_closed_port()}/acs", "3"], {},
             r"ACS at 127\.0\.0\.1:\d+ cannot be reached"),
            ("malformed ACS URL", ["ftp://127.0.0.1/acs", "3"], {}, r"--acs .* is not an http"),
            ("port range too small", [server.url, "3", "--cr-ports", f"{busy_port}-{busy_port + 2}"], {},
             r"has [0-2] free ports, 3 gateways need one each"),
            ("unwritable dir", [server.url, "3", "--dir", os.path.join(blocker.name, "sub")], {},
             r"--dir .*: Not a directory"),
            ("dir too long for the library path", [server.url, "3", "--dir", long_dir], {},
             r"--dir .* is too long: .*/lib\.so, at most 49 characters"),
            ("fd hard limit", [server.url, "100"], {"nofile": 64}, r"raise ulimit -n or give a smaller --count"),
            ("count out of range", [server.url, "20001"], {}, r"--count 20001 is out of range"),
            ("log level too low", [server.url, "3", "--log-level", "2"], {}, r"below 3"),
        ]
        for what, (url, count, *extra), limits, message in cases:
            with self.subTest(what):
                pre = None
                if "nofile" in limits:
                    n = limits["nofile"]
                    pre = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))  # noqa: E731
                fleet = Fleet(self, url, count, "--rate", "0", *extra, preexec_fn=pre)
                self.assertEqual(fleet.wait(10), 1, fleet.diagnostics())
                err = fleet.stderr()
                self.assertRegex(err, message)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                for d in (fleet.base.name, long_dir):
                    self.assertEqual([n for n in os.listdir(d) if n.startswith("cwmpd-fleet-")], [])
        self.assertEqual(server.finished_sessions(), [])
