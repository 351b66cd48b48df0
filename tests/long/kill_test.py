#!/usr/bin/env python3
"""Crash test of cwmpd's state files: SIGKILL at random moments, then check
that every file the agent keeps is whole and holds a version it may hold.

Not part of the CTest run (it takes long). Run it from a build tree:

    CWMPD=build/cwmpd DEVSIM=build/devsim/libdevsim.so \\
        python3 tests/long/kill_test.py --rounds 1000

(--seed makes a run repeatable, --root keeps the state directories in a
given place, --findings names where a failing round's files are copied.)

Each round starts cwmpd on the same configuration directory against the
scripted ACS (tools/acs), which answers the Inform and then drives a random
mix: SetParameterAttributes (attri.conf), SetParameterValues of
PeriodicInformInterval (agent.conf) and ParameterKey (the device library's
state file), Reboot / FactoryReset / ScheduleInform (agent.conf, fr.conf,
the task file) and a Download from a local file server (dl.conf, the task
file). At a random moment from the start (during start-up, the session or the
work queued after it) cwmpd is killed with SIGKILL. Then:

  * every file of the configuration directory is parsed strictly by the
    readers below (re-implementations of the formats, stricter than the
    agent's own, which take a short agent.conf or attri.conf as valid) and
    its content must be one the agent may legitimately hold at that moment:
    attri.conf the attribute set before the round or after one of this
    round's SetParameterAttributes, never older than the last one the ACS
    saw acknowledged; agent.conf line by line a value it held before or that
    the ACS sent; dl.conf empty or a whole record of a Download the ACS sent;
    the task file whole, known kinds only; fr.conf "0"/"1"; stun.conf and
    param.xml unchanged. Leftover temporaries (name.tmpXXXXXX) are noted.
  * the next start must complete its boot session against the ACS, and the
    temporaries noted must be gone by then (with one log line each).

Exit status 0 when every round passed; a failing round's directories are
copied to --findings/round-N with a note of what failed.
"""

import argparse
import http.server
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "acs"))
import acs  # noqa: E402
from acs import expect, reply, rpc, spv_args, xml_escape  # noqa: E402
import harness  # noqa: E402

IGD = "InternetGatewayDevice."
SPA_PARAMS = [IGD + "DeviceInfo.ProvisioningCode", IGD + "Time.NTPServer1",
              IGD + "Time.NTPServer2", IGD + "ManagementServer.PeriodicInformInterval"]
TMP_NAME = re.compile(r"^(.+)\.tmp[A-Za-z0-9]{6}$")
TASK_KINDS = {b"dev_diagnostic", b"trf_download", b"dev_reboot", b"trf_upload", b"factory_reset"}
ATTR_REC = 332
DL_DOWNLOAD = 1656
DL_TRANSFER = 308
TASK_REC = 268


class Bad(Exception):
    """A state file that is torn, lost or holds a content it may not hold."""
    kind = "torn or lost"


class Partial(Bad):
    """attri.conf holds part of one SetParameterAttributes: the file is whole
    but the RPC was not applied as one unit."""
    kind = "SetParameterAttributes applied in part"


def apply_changes(state, changes):
    st = dict(state)
    for n, v in changes:
        if v:
            st[n] = v
        else:
            st.pop(n, None)
    return st


# ---------------------------------------------------------------- readers

def cstr(b):
    """A NUL-terminated field: its text; a field with no NUL is torn."""
    i = b.find(b"\0")
    if i < 0:
        raise Bad("text field without its terminator")
    return b[:i].decode("latin-1")


def read_attri(data):
    """{name: notification} of the records, notification 0 left out."""
    if len(data) < 4:
        raise Bad(f"attri.conf of {len(data)} bytes: no count")
    count = struct.unpack_from("<i", data, 0)[0]
    if count < 0 or len(data) != 4 + count * ATTR_REC:
        raise Bad(f"attri.conf counts {count} records in {len(data)} bytes")
    out = {}
    for i in range(count):
        rec = data[4 + i * ATTR_REC:4 + (i + 1) * ATTR_REC]
        name = cstr(rec[:260])
        noti = struct.unpack_from("<i", rec, 260)[0]
        cstr(rec[264:])
        if not name or noti not in (0, 1, 2) or name in out:
            raise Bad(f"attri.conf record {i}: name {name!r} notification {noti}")
        if noti:
            out[name] = noti
    return out


def read_agent_conf(data):
    text = data.decode("latin-1")
    if not text.endswith("\n") or text.count("\n") != 13:
        raise Bad(f"agent.conf has {text.count(chr(10))} lines (13 written), "
                  f"ends {text[-20:]!r}")
    lines = text.split("\n")[:13]
    for i in (3, 4, 7, 10, 12):
        if not re.fullmatch(r"-?\d+", lines[i]):
            raise Bad(f"agent.conf line {i + 1} is no number: {lines[i]!r}")
    return lines


def read_dl_conf(data):
    """None, or (flag, command key, url or None)."""
    if not data:
        return None
    flag = struct.unpack_from("<i", data, 0)[0] if len(data) >= 4 else None
    if flag == 0 and len(data) == 4 + DL_DOWNLOAD:
        rec = data[4:]
        return 0, cstr(rec[0:33]), cstr(rec[98:355])
    if flag == 1 and len(data) == 4 + DL_TRANSFER:
        return 1, cstr(data[4:37]), None
    raise Bad(f"dl.conf of {len(data)} bytes with flag {flag}")


def read_task_file(data):
    if not data:
        return []
    if len(data) < 4:
        raise Bad(f"task file of {len(data)} bytes")
    count = struct.unpack_from("<i", data, 0)[0]
    if count < 1 or len(data) != 4 + count * TASK_REC:
        raise Bad(f"task file counts {count} records in {len(data)} bytes")
    kinds = []
    for i in range(count):
        rec = data[4 + i * TASK_REC:4 + (i + 1) * TASK_REC]
        kind = rec[:rec.find(b"\0")] if b"\0" in rec[:256] else None
        if kind not in TASK_KINDS or kind in kinds or rec[256:] != b"\0" * 12:
            raise Bad(f"task file record {i}: {rec[:40]!r}")
        kinds.append(kind)
    return kinds


def read_fr_conf(data):
    if data not in (b"", b"0\0\0\0", b"1\0\0\0"):
        raise Bad(f"fr.conf holds {data!r}")
    return data


def read_stun_conf(data):
    text = data.decode("latin-1")
    if not text.endswith("\n") or text.count("\n") != 14:
        raise Bad(f"stun.conf has {text.count(chr(10))} lines (14 written)")
    return data


def read_devsim_state(data):
    """The device library's key=value file (escaped newlines)."""
    text = data.decode("latin-1")
    if text and not text.endswith("\n"):
        raise Bad("devsim state does not end in a newline")
    out = {}
    for line in text.split("\n")[:-1]:
        if "=" not in line:
            raise Bad(f"devsim state line without '=': {line[:60]!r}")
        k, v = line.split("=", 1)
        out[k] = v
    return out


# ---------------------------------------------------------------- the ACS

class KillACS(acs.ScriptedACS):
    """The scripted ACS plus one step, "settle": answers the opening of a
    session whatever it holds (Inform, any TransferComplete) up to the empty
    POST, so that one script fits every start."""

    def _serve(self, conn, rec, idx, script):
        try:
            _SettleConnection(self, conn, rec, script).run()
        finally:
            with self._lock:
                if idx is not None and not rec.challenged:
                    self._script_pos = max(self._script_pos, idx + 1)
                rec.end = time.time()
                self._active -= 1
                self._lock.notify_all()


class _SettleConnection(acs._Connection):
    def _run_steps(self, steps):
        for i, step in enumerate(steps):
            if step.get("op") != "settle":
                continue
            for _ in range(10):
                msg = self._receive({})
                if msg.method == "Inform":
                    self._reply({"kind": "InformResponse", "max_envelopes": 1})
                elif msg.method == "TransferComplete":
                    self._reply({"kind": "TransferCompleteResponse"})
                elif msg.method == "empty":
                    self.rec.settled = time.time()
                    break
                else:
                    self._reply({"kind": "204"})
                    raise acs.EndSession()
            return super()._run_steps(steps[i + 1:])
        return super()._run_steps(steps)


class FileServer:
    """Serves the download images from a directory on 127.0.0.1."""

    def __init__(self, root):
        handler = lambda *a, **kw: _QuietHandler(*a, directory=root, **kw)  # noqa: E731
        self.httpd = _QuietServer(("127.0.0.1", 0), handler)
        self.root = root
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the agent killed in the middle of a fetch: a broken pipe


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def image(n, seed):
    out = bytearray()
    block = seed.encode()
    while len(out) < n:
        block = zlib.crc32(block).to_bytes(4, "little") + block[:60]
        out += block
    return bytes(out[:n])


def spa_args(changes):
    items = "".join(
        f"<SetParameterAttributesStruct><Name>{n}</Name><NotificationChange>1"
        f"</NotificationChange><Notification>{v}</Notification><AccessListChange>0"
        "</AccessListChange><AccessList></AccessList></SetParameterAttributesStruct>"
        for n, v in changes)
    return (f'<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct'
            f'[{len(changes)}]">{items}</ParameterList>')


def download_args(key, url, file_type, size, delay):
    values = [("CommandKey", key), ("FileType", file_type), ("URL", url), ("Username", ""),
              ("Password", ""), ("FileSize", size), ("TargetFileName", ""),
              ("DelaySeconds", delay), ("SuccessURL", ""), ("FailureURL", "")]
    return "".join(f"<{n}>{xml_escape(str(v))}</{n}>" for n, v in values)


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = args.root or tempfile.mkdtemp(prefix="kill15-")
        os.makedirs(self.root, exist_ok=True)
        self.conf = os.path.join(self.root, "conf")
        self.logs = os.path.join(self.root, "log")
        self.devsim_dir = os.path.join(self.root, "devsim")
        self.torvo_dir = os.path.join(self.root, "torvo")
        self.www = os.path.join(self.root, "www")
        for d in (self.logs, self.devsim_dir, self.torvo_dir, self.www):
            os.makedirs(d, exist_ok=True)
        res = subprocess.run([os.path.join(SOURCE_DIR, "tools", "make-confdir.sh"), self.conf,
                              args.devsim], capture_output=True, text=True)
        if res.returncode != 0:
            sys.exit(f"make-confdir.sh failed: {res.stdout}{res.stderr}")
        self.port = harness.free_port()
        with open(os.path.join(self.conf, "agent.conf"), "w") as f:
            f.write(harness.agent_conf_text(f"http://127.0.0.1:{self.port}{acs.DEFAULT_PATH}"))
        os.chmod(os.path.join(self.conf, "agent.conf"), 0o600)
        self.env = dict(os.environ, DEVSIM_STATE_DIR=self.devsim_dir, TORVO_DIR=self.torvo_dir,
                        CWMPD_MQ_PATH=os.path.join(self.root, "mq-key"),
                        CWMPD_TRANSFER_READ_TIMEOUT="2", CWMPD_REPLY_TIMEOUT="5")
        self.fs = FileServer(self.www)
        self.images = {}
        for i, (ftype, size) in enumerate([("3 Vendor Configuration File", 60),
                                            ("2 Web Content", 4000),
                                            ("1 Firmware Upgrade Image", 200000)]):
            name = f"img{i}.bin"
            with open(os.path.join(self.www, name), "wb") as f:
                f.write(image(size, name))
            self.images[name] = (ftype, size)
        with open(os.path.join(self.conf, "param.xml"), "rb") as f:
            self.param_xml = f.read()
        # What each file may hold (see the checks).
        self.attr_state = {}           # attri.conf as last verified
        self.agent_lines = None        # per line: the values it may hold
        self.stun = None               # stun.conf as first written
        self.download_keys = {}        # key -> URL of every Download sent
        self.paramkeys = {None, ""}    # ParameterKey values the device may hold
        self.stale = []                # temporaries seen after the last kill
        self.proc = None
        self.acs = None
        self.failures = 0
        self.by_kind = {}
        # What the kills met, to show the run covered the writes.
        self.seen = {"temporaries left": 0, "starts checked in-round": 0,
                     "starts checked apart": 0, "attri.conf changed": 0}
        self.contents = {}  # file -> set of short descriptions seen
        self.reached = {}   # RPC answers received before the kill -> rounds

    # -- processes
    def start(self, scenario):
        self.acs = KillACS(scenario, port=self.port, username=harness.ACS_USER,
                           password=harness.ACS_PASSWORD, read_timeout=10, close_timeout=5)
        self.acs.start()
        self.out = open(os.path.join(self.logs, "stdout.txt"), "ab")
        self.started = time.time()
        self.proc = subprocess.Popen(
            [self.args.cwmpd, "-F", self.conf + "/", "-P", self.logs + "/", "-M", "1",
             "-S", "4096", "-L", str(self.args.log_level)],
            stdout=self.out, stderr=subprocess.STDOUT, env=self.env,
            preexec_fn=harness._die_with_parent)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait(timeout=10)
            status = self.proc.returncode
            self.proc = None
            self.out.close()
            if status != -signal.SIGKILL:
                raise Bad(f"cwmpd ended by itself before the kill (status {status})")
        if self.acs:
            self.acs.stop()
            self.acs = None

    def settled(self):
        """True once the boot session has had its Inform answered and the
        agent's empty POST arrived: the agent started."""
        return any(getattr(s, "settled", None) for s in list(self.acs.sessions))

    def log_tail(self):
        text = ""
        for name in ("cpe.log.bak", "cpe.log"):
            try:
                with open(os.path.join(self.logs, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    # -- checks
    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def check_start_cleared(self):
        """The temporaries the last kill left are gone, each logged."""
        left = [n for n in self.stale if os.path.exists(os.path.join(self.conf, n))]
        if left:
            raise Bad(f"temporaries still there after a start: {left}")
        if self.stale and self.args.log_level >= 3:
            log = self.log_tail()
            missing = [n for n in self.stale if f"Removed stale temporary file {n}\n" not in log]
            if missing:
                raise Bad(f"no log line for the removed temporaries {missing}")
        self.stale = []

    def note(self, name, what):
        self.contents.setdefault(name, set()).add(what)

    def check_files(self, spa_sent, spa_acked, agent_sent, spa_changes=()):
        """spa_sent: the attribute states this round may have reached, in
        order (the first is the state before the round); spa_acked: how many
        of them the ACS saw acknowledged. agent_sent: per agent.conf line,
        values the ACS sent this round."""
        names = sorted(os.listdir(self.conf))
        stale = []
        for n in names:
            m = TMP_NAME.match(n)
            if m:
                stale.append(n)
        known = {"param.xml", "libdevsim.so", "agent.conf", "attri.conf", "dl.conf",
                 "tasklist_conf.conf", "fr.conf", "stun.conf"}
        unknown = [n for n in names if n not in known and n not in stale]
        if unknown:
            raise Bad(f"unexpected files in the configuration directory: {unknown}")
        p = lambda n: os.path.join(self.conf, n)  # noqa: E731
        partial = None
        if self.read(p("param.xml")) != self.param_xml:
            raise Bad("param.xml changed")

        if os.path.exists(p("attri.conf")):
            attrs = read_attri(self.read(p("attri.conf")))
            ok = [j for j, st in enumerate(spa_sent) if st == attrs]
            if not ok:
                for j, changes in enumerate(spa_changes):
                    for k in range(1, len(changes)):
                        if apply_changes(spa_sent[j], changes[:k]) == attrs and not partial:
                            partial_at = j
                            partial = Partial(
                                f"attri.conf holds the first {k} of the {len(changes)} "
                                f"changes {changes} of SetParameterAttributes {j + 1} "
                                f"(answered: {j < spa_acked}): {attrs}")
                if not partial:
                    raise Bad(f"attri.conf holds {attrs}, none of the states {spa_sent}")
                ok = [partial_at]  # the state before the SPA applied in part
            if attrs != self.attr_state:
                self.seen["attri.conf changed"] += 1
            self.note("attri.conf", f"{len(attrs)} records")
            if max(ok) < spa_acked:
                raise Bad(f"attri.conf lost an acknowledged change: holds state {max(ok)} "
                          f"{attrs}, {spa_acked} acknowledged: {spa_sent}")
            self.attr_state = attrs
        elif self.attr_state:
            raise Bad("attri.conf vanished")

        if os.path.exists(p("agent.conf")):
            lines = read_agent_conf(self.read(p("agent.conf")))
            if self.agent_lines is None:
                self.agent_lines = [{v} for v in lines]
            for i, v in enumerate(lines):
                allowed = self.agent_lines[i] | agent_sent.get(i, set())
                if v not in allowed:
                    raise Bad(f"agent.conf line {i + 1} is {v!r}, not one of {sorted(allowed)}")
                self.agent_lines[i].add(v)
        else:
            raise Bad("agent.conf vanished")

        if os.path.exists(p("dl.conf")):
            st = os.stat(p("dl.conf"))
            dl = read_dl_conf(self.read(p("dl.conf")))
            self.note("dl.conf", "empty" if dl is None else f"flag {dl[0]}")
            if dl is not None:
                flag, key, url = dl
                if key not in self.download_keys:
                    raise Bad(f"dl.conf names the unknown Download {key!r}")
                if flag == 0 and url != self.download_keys[key]:
                    raise Bad(f"dl.conf: Download {key!r} with URL {url!r}")
                if st.st_mode & 0o077:
                    raise Bad(f"dl.conf mode {oct(st.st_mode)}")

        if os.path.exists(p("tasklist_conf.conf")):
            kinds = read_task_file(self.read(p("tasklist_conf.conf")))
            self.note("tasklist_conf.conf", b",".join(kinds).decode() or "empty")
        if os.path.exists(p("fr.conf")):
            self.note("fr.conf", repr(read_fr_conf(self.read(p("fr.conf")))[:1]))
        if os.path.exists(p("stun.conf")):
            data = read_stun_conf(self.read(p("stun.conf")))
            if self.stun is None:
                self.stun = data
            elif data != self.stun:
                raise Bad("stun.conf changed (nothing here writes it)")

        state = os.path.join(self.devsim_dir, "state")
        if os.path.exists(state):
            kv = read_devsim_state(self.read(state))
            pk = kv.get(IGD + "ManagementServer.ParameterKey")
            if pk not in self.paramkeys:
                raise Bad(f"device ParameterKey {pk!r} was never sent")
        self.stale = stale
        self.seen["temporaries left"] += len(stale)
        if partial:
            raise partial

    # -- one round
    def scenario(self, rnd):
        steps = [{"op": "settle"}]
        states = [dict(self.attr_state)]
        spa_changes = []
        for _ in range(self.rng.randint(0, 2)):
            changes = []
            for name in self.rng.sample(SPA_PARAMS, self.rng.randint(1, 3)):
                changes.append((name, self.rng.randint(0, 2)))
            states.append(apply_changes(states[-1], changes))
            spa_changes.append(changes)
            steps += [rpc("SetParameterAttributes", spa_args(changes)), expect("any")]
        if self.rng.random() < 0.5:
            interval = str(self.rng.randint(3000, 90000))
            key = f"pk{rnd}"
            self.paramkeys.add(key)
            steps += [rpc("SetParameterValues", spv_args(
                [(IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", interval)],
                key=key)), expect("any")]
        task = self.rng.choice(["Reboot", "FactoryReset", "ScheduleInform", None, None])
        if task == "Reboot":
            steps += [rpc("Reboot", f"<CommandKey>rb{rnd}</CommandKey>"), expect("any")]
        elif task == "FactoryReset":
            steps += [rpc("FactoryReset"), expect("any")]
        elif task == "ScheduleInform":
            steps += [rpc("ScheduleInform", f"<DelaySeconds>1</DelaySeconds>"
                          f"<CommandKey>si{rnd}</CommandKey>"), expect("any")]
        if self.rng.random() < 0.5:
            name = self.rng.choice(sorted(self.images))
            ftype, size = self.images[name]
            key = f"dl{rnd}"
            url = self.fs.url(name)
            self.download_keys[key] = url
            steps += [rpc("Download", download_args(key, url, ftype, size,
                                                    self.rng.choice([0, 0, 1]))),
                      expect("any")]
            if self.rng.random() < 0.5:
                steps.append({"op": "sleep", "seconds": 0.3})  # deferred: dl.conf meanwhile
        steps.append(reply("204"))
        return {"sessions": [{"steps": steps}], "after": "default"}, states, spa_changes

    def answers(self):
        """The agent's answers to the RPCs of the round's first session, in
        order (the messages after its empty POST)."""
        sessions = list(self.acs.sessions) if self.acs else []
        if not sessions:
            return []
        methods = [m.method for m in list(sessions[0].messages)]
        if "empty" not in methods:
            return []
        return methods[methods.index("empty") + 1:]

    def spa_acked(self, spa_steps):
        """Number of leading SetParameterAttributes the agent answered (a
        fault too: it leaves its state as the one before)."""
        n = 0
        for i, a in enumerate(self.answers()[:len(spa_steps)]):
            if a not in ("SetParameterAttributesResponse", "Fault"):
                break
            n = i + 1
        return n

    def round(self, rnd):
        scenario, states, spa_changes = self.scenario(rnd)
        self.start(scenario)
        delay = self.rng.uniform(0, self.args.max_delay)
        deadline = self.started + delay
        verified = False
        while time.time() < deadline:
            if not verified and self.settled():
                self.check_start_cleared()
                self.seen["starts checked in-round"] += 1
                verified = True
            if self.proc.poll() is not None:
                break
            time.sleep(0.005)
        acked = self.spa_acked(spa_changes)
        answers = self.answers()
        self.kill()
        key = len(answers)
        self.reached[key] = self.reached.get(key, 0) + 1
        # A SetParameterAttributes answered with a fault changes nothing:
        # the states from there on are recomputed without it.
        for i, changes in enumerate(spa_changes):
            faulted = i < len(answers) and answers[i] == "Fault"
            states[i + 1] = dict(states[i]) if faulted else apply_changes(states[i], changes)
        self.check_files(states, acked, self.agent_sent_of(scenario), spa_changes)
        if not verified:
            self.verify_start()
        return delay

    def agent_sent_of(self, scenario):
        out = {}
        for step in scenario["sessions"][0]["steps"]:
            if step.get("method") == "SetParameterValues":
                out.setdefault(4, set()).update(re.findall(r">(\d+)</Value>", step["args"]))
            if step.get("method") == "Reboot":
                out.setdefault(11, set()).add(re.search(r"<CommandKey>(.*)</CommandKey>",
                                                        step["args"]).group(1))
                out.setdefault(12, set()).update({"0", "1"})
        return out

    def verify_start(self):
        """A start whose boot session must complete; then stopped again."""
        self.start({"sessions": [{"steps": [{"op": "settle"}, reply("204")]}],
                    "after": "default"})
        try:
            self.acs.wait_script(self.args.boot_timeout)
        except TimeoutError as e:
            raise Bad(f"the restart did not complete its boot session: {e}")
        self.check_start_cleared()
        self.seen["starts checked apart"] += 1
        self.kill()
        self.check_files([dict(self.attr_state)], 0, {})
        # This kill may have left temporaries too: the next start clears them.

    def save_finding(self, rnd, what):
        dest = os.path.join(self.args.findings, f"round-{rnd}")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        for d in ("conf", "log", "devsim", "torvo"):
            src = os.path.join(self.root, d)
            if os.path.exists(src):
                shutil.copytree(src, os.path.join(dest, d), symlinks=True)
        with open(os.path.join(dest, "finding.txt"), "w") as f:
            f.write(what + "\n")
        return dest

    def main(self):
        t0 = time.time()
        delays = []
        self.verify_start()  # first start: creates the files
        for rnd in range(1, self.args.rounds + 1):
            try:
                delays.append(self.round(rnd))
            except Bad as e:
                self.failures += 1
                self.by_kind[e.kind] = self.by_kind.get(e.kind, 0) + 1
                try:
                    self.kill()
                except Bad:
                    pass
                where = self.save_finding(rnd, f"{e.kind}: {e}")
                print(f"round {rnd}: FAILED ({e.kind}): {e} (files in {where})", flush=True)
                if self.by_kind.get(Bad.kind, 0) >= self.args.max_failures:
                    break
                # Go on from what the files now hold.
                self.resync()
            if rnd % 50 == 0:
                print(f"round {rnd}: {self.failures} failures, {time.time() - t0:.0f} s",
                      flush=True)
        took = time.time() - t0
        print(f"{len(delays)} rounds passed of {rnd}, {self.failures} failures, "
              f"{took:.0f} s ({took / max(rnd, 1):.2f} s per round), root {self.root}")
        for k, v in self.by_kind.items():
            print(f"  failures, {k}: {v}")
        for k, v in self.seen.items():
            print(f"  {k}: {v}")
        print("  RPC answers before the kill -> rounds: "
              + ", ".join(f"{k}: {v}" for k, v in sorted(self.reached.items())))
        for name, whats in sorted(self.contents.items()):
            print(f"  {name} seen as: {', '.join(sorted(whats))}")
        self.fs.httpd.shutdown()
        return 1 if self.failures else 0

    def resync(self):
        """After a failure: take the files as they are for what follows (the
        values learnt for agent.conf and stun.conf are kept)."""
        try:
            self.attr_state = read_attri(self.read(os.path.join(self.conf, "attri.conf")))
        except (Bad, OSError):
            self.attr_state = {}
        self.stale = [n for n in os.listdir(self.conf) if TMP_NAME.match(n)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--max-delay", type=float, default=1.5,
                    help="kill at a random moment up to this many seconds after the start")
    ap.add_argument("--boot-timeout", type=float, default=15)
    ap.add_argument("--log-level", type=int, default=3)
    ap.add_argument("--max-failures", type=int, default=20)
    ap.add_argument("--root", default=None, help="directory for the agent's files")
    ap.add_argument("--findings", default="/tmp/kill15-findings")
    ap.add_argument("--cwmpd", default=os.environ.get("CWMPD"))
    ap.add_argument("--devsim", default=os.environ.get("DEVSIM"))
    args = ap.parse_args()
    if not args.cwmpd or not args.devsim:
        sys.exit("set CWMPD and DEVSIM (or --cwmpd, --devsim) to the built binaries")
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print(f"seed {args.seed}", flush=True)
    run = Run(args)
    try:
        return run.main()
    finally:
        try:
            run.kill()
        except Bad:
            pass
        harness.remove_mq(run.env.get("CWMPD_MQ_PATH"))


if __name__ == "__main__":
    sys.exit(main())
