#!/usr/bin/env python3
"""Download benchmark: the real cwmpd fetching a 16 MiB firmware image from
Debian's Apache httpd on 127.0.0.1, against curl fetching the same URL.

    python3 bench/download_bench.py --build build [--rounds 5] [--poll-ms 1] [--https]

With --https the image comes from Apache's mod_ssl listener, with a CA made for
the run (tools/make-test-certs.sh) that the agent (ca_cert) and curl
(--cacert) both trust.

Each round is a fresh agent on a fresh configuration directory (devsim's
flash raised to 32 MiB) driven by the scripted ACS:
  session 1  boot Inform, then a ScheduleInform a few seconds ahead, so the
             agent sits idle (its idle VmRSS/VmHWM are taken then);
  session 2  a Download of the image (FileSize 16777216, DelaySeconds 0:
             deferred by its size), fetched after the session's final 204.
The journal devsim writes is polled for its lines "stop applications"
(the reply's head is in), "classify image" (the whole body is in),
"flash firmware ... crc32" (written) and "reboot"; the agent's VmHWM is read
after "reboot". Times run from the ACS's 204 written. The same image is
fetched by `curl -s -o /dev/null` (wall time of the process) once per round.
Rounds run from /plain/ and from /digest/ (the agent: Basic, 401, Digest on a
second connection; curl --digest: 401, then Digest on the same one).

Prints medians; asserts nothing about them. Exits 1 only when a round could
not be measured (the download failed, the flashed image is not the served
one). Standard library, tools/acs and tests/e2e/apache.py only."""

import argparse
import mmap
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
import apache  # noqa: E402
from bench_util import trust_ca  # noqa: E402

USER, PASSWORD = "cpe", "bench-Secret-pw"
IMAGE_SIZE = 16 * 1024 * 1024
FLASH_SIZE = 32 * 1024 * 1024
FILE_TYPE = "1 Firmware Upgrade Image"
IDLE_SECONDS = 3  # ScheduleInform delay: the idle window between the sessions
MIB = 1024 * 1024


class Cleanups:
    """Stands in for the unittest case apache.Apache expects: it only
    registers its clean-ups, run here in reverse order."""

    def __init__(self):
        self._fns = []

    def addCleanup(self, fn, *args):  # noqa: N802 (unittest's name)
        self._fns.append((fn, args))

    def run(self):
        while self._fns:
            fn, args = self._fns.pop()
            try:
                fn(*args)
            except Exception as e:  # a clean-up failure must not hide the figures
                print(f"clean-up {fn.__name__}: {e}", file=sys.stderr)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def agent_conf(url):
    # Periodic inform off: the ScheduleInform alone brings the second session.
    values = [url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", 0, "acs", "acs-pw",
              3, "", 0]
    return "".join(f"{v}\n" for v in values)


def download_args(key, url, user, password):
    return acs.download_args(key, FILE_TYPE, url, IMAGE_SIZE, delay=0, username=user,
                             password=password)


def scenario(key, url, user, password):
    return {"sessions": [
        {"steps": [acs.expect("Inform"), acs.reply("InformResponse"), acs.expect("empty"),
                   acs.rpc("ScheduleInform", f"<DelaySeconds>{IDLE_SECONDS}</DelaySeconds>"
                                             "<CommandKey>bench-idle</CommandKey>"),
                   acs.expect("ScheduleInformResponse"), acs.reply("204")]},
        {"steps": [acs.expect("Inform"), acs.reply("InformResponse"), acs.expect("empty"),
                   acs.rpc("Download", download_args(key, url, user, password)),
                   acs.expect("DownloadResponse"), acs.reply("204")]}],
        "after": "default"}


class RoundFailed(Exception):
    pass


class Journal:
    """devsim's journal, read from where the last read stopped; the first
    time each line was seen is kept."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.seen = []  # (time, line)

    def poll(self):
        try:
            size = os.stat(self.path).st_size
        except FileNotFoundError:
            return
        if size <= self.offset:
            return
        now = time.time()
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        self.seen += [(now, l.decode("utf-8", "replace")) for l in lines]

    def first(self, prefix):
        for t, line in self.seen:
            if line.startswith(prefix):
                return t, line
        return None, None


def agent_round(build, area, url, user, password, crc, poll_s, n, ca_file=None):
    """One fresh agent downloading the image once; a dict of the figures."""
    cwmpd = os.path.join(build, "cwmpd")
    devsim = os.path.join(build, "devsim", "libdevsim.so")
    tmp = tempfile.mkdtemp(prefix="cwmpd-dlbench-")
    key = f"bench-{area}-{n}"
    server = acs.ScriptedACS(scenario(key, url, user, password), username=USER,
                             password=PASSWORD, transcript=None, close_timeout=20)
    agent = None
    out = None
    try:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, stdout=subprocess.DEVNULL)
        if ca_file:
            trust_ca(conf, ca_file)
        state = os.path.join(tmp, "devsim")
        env = dict(os.environ, DEVSIM_STATE_DIR=state, TORVO_DIR=os.path.join(tmp, "torvo"))
        os.makedirs(state)
        os.makedirs(env["TORVO_DIR"])
        # devsim reads its flash size from its key=value state file.
        with open(os.path.join(state, "state"), "w") as f:
            f.write(f"devsim.flash_size={FLASH_SIZE}\n")
        os.chmod(os.path.join(state, "state"), 0o600)
        server.start()
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write(agent_conf(server.url))
        os.chmod(os.path.join(conf, "agent.conf"), 0o600)
        out = open(os.path.join(tmp, "stdout.txt"), "wb")
        # Log level 1 (errors only): debug logging would be measured too.
        agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1",
                                  "-S", "100000", "-L", "1"], env=env,
                                 stdout=out, stderr=subprocess.STDOUT)

        server.wait_sessions(1, 30)
        # Idle: the boot session's connection is gone, the scheduled one not
        # yet opened.
        deadline = time.time() + 5
        while sockets(agent.pid) != 0:
            if time.time() > deadline:
                raise RoundFailed("the agent keeps a socket after the boot session")
            time.sleep(0.01)
        time.sleep(0.3)
        idle_rss, idle_hwm = status_kb(agent.pid, "VmRSS"), status_kb(agent.pid, "VmHWM")
        if len(server.sessions) > 1:
            raise RoundFailed("the second session began before the idle sample")

        journal = Journal(os.path.join(state, "journal"))
        deadline = time.time() + IDLE_SECONDS + 60
        while journal.first("reboot")[0] is None:
            if agent.poll() is not None:
                raise RoundFailed(f"cwmpd ended ({agent.returncode})")
            if time.time() > deadline:
                raise RoundFailed(f"no reboot in the journal: {journal.seen[-6:]}")
            time.sleep(poll_s)
            journal.poll()
        peak_hwm, after_rss = status_kb(agent.pid, "VmHWM"), status_kb(agent.pid, "VmRSS")

        s = server.wait_sessions(2, 30)[1]
        if s.errors:
            raise RoundFailed(f"ACS findings in the Download session: {s.errors}")
        if not s.replies or s.replies[-1]["status"] != 204:
            raise RoundFailed("the Download session did not end with the ACS's 204")
        status = s.messages[2].envelope.text("Status") if len(s.messages) > 2 else None
        if status != "1":
            raise RoundFailed(f"DownloadResponse Status {status!r}")
        t204 = s.replies[-1]["time"]
        t_head, _ = journal.first("stop applications")
        t_body, _ = journal.first("classify image")
        t_flash, flash = journal.first("flash firmware")
        want = f"flash firmware {IMAGE_SIZE} bytes crc32 {crc:08x}"
        if flash != want:
            raise RoundFailed(f"journal says {flash!r}, wanted {want!r}")
        if None in (t_head, t_body):
            raise RoundFailed(f"journal lacks the fetch's lines: {journal.seen}")
        return {"head": t_head - t204, "fetch": t_body - t204, "flash": t_flash - t204,
                "body": t_body - t_head, "idle_rss": idle_rss, "idle_hwm": idle_hwm,
                "peak_hwm": peak_hwm, "after_rss": after_rss, "delta": peak_hwm - idle_hwm}
    except (TimeoutError, RoundFailed) as e:
        tail = ""
        if out is not None:
            out.flush()
            with open(os.path.join(tmp, "stdout.txt"), errors="replace") as f:
                tail = f.read()[-2000:]
        raise RoundFailed(f"{area} round {n}: {e}\n{tail}") from None
    finally:
        if agent is not None and agent.poll() is None:
            agent.send_signal(signal.SIGKILL)
            agent.wait()
        if out is not None:
            out.close()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def curl_round(url, user, password, ca_file=None):
    """One `curl -s -o /dev/null`: (wall time of the process, curl's own
    time_total, which leaves out its start-up). The credentials go in by a
    config on stdin, not on the command line."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}"]
    if ca_file:
        cmd += ["--cacert", ca_file]
    config = None
    if password:
        cmd += ["--digest", "-K", "-"]
        config = f'user = "{user}:{password}"\n'.encode()
    cmd.append(url)
    start = time.perf_counter()
    res = subprocess.run(cmd, input=config, capture_output=True)
    took = time.perf_counter() - start
    code, size, total = (res.stdout.decode().split() + ["", "", ""])[:3]
    if res.returncode != 0 or code != "200" or size != str(IMAGE_SIZE):
        raise RoundFailed(f"curl {url}: exit {res.returncode}, HTTP {code}, {size} bytes")
    return took, float(total)


def first_touch(data):
    """Seconds to copy the image into fresh anonymous memory: what holding
    it in memory costs on this host before any network is involved (page
    faults; in a virtual machine they can dominate)."""
    m = mmap.mmap(-1, len(data))
    try:
        start = time.perf_counter()
        m.write(data)
        return time.perf_counter() - start
    finally:
        m.close()


def mbps(seconds):
    return IMAGE_SIZE / MIB / seconds if seconds > 0 else float("inf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5, help="downloads per area (median)")
    ap.add_argument("--https", action="store_true",
                    help="fetch over https (Apache's mod_ssl, a CA made for the run)")
    ap.add_argument("--poll-ms", type=float, default=1.0,
                    help="journal polling interval: the time resolution of the agent's figures")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    for path in (os.path.join(build, "cwmpd"), os.path.join(build, "devsim", "libdevsim.so")):
        if not os.path.exists(path):
            print(f"{path} not built (targets cwmpd and devsim)", file=sys.stderr)
            return 1
    if shutil.which("curl") is None:
        print("curl is not installed", file=sys.stderr)
        return 1

    cleanups = Cleanups()
    try:
        try:
            certs = None
            if args.https:
                certs = tempfile.mkdtemp(prefix="cwmpd-dlcerts-")
                cleanups.addCleanup(shutil.rmtree, certs, True)
                subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs.sh"), certs], check=True)
            fs = apache.Apache(cleanups, tls_dir=certs).start()
        except apache.unittest.SkipTest as e:
            print(f"no file server: {e}", file=sys.stderr)
            return 1
        data = os.urandom(IMAGE_SIZE)
        if data.startswith(b"INVALID"):  # devsim's way to refuse an image
            data = b"X" + data[1:]
        crc = zlib.crc32(data)
        results = {}
        for area in ("plain", "digest"):
            url = fs.put(area, "image.bin", data, listener="https" if args.https else "http")
            ca_file = os.path.join(certs, "ca.pem") if certs else None
            password = apache.PASSWORDS[area]
            user = apache.USER if password else ""
            curl_round(url, user, password, ca_file)  # warm-up: Apache's children, the page cache
            rounds, curls = [], []
            for n in range(args.rounds):
                rounds.append(agent_round(build, area, url, user, password, crc,
                                          args.poll_ms / 1000, n, ca_file))
                curls.append(curl_round(url, user, password, ca_file))
                print(f"{area} {n + 1}/{args.rounds}: agent 204->image {rounds[-1]['fetch'] * 1000:.1f} ms, "
                      f"curl {curls[-1][0] * 1000:.1f} ms", file=sys.stderr, flush=True)
            results[area] = (rounds, curls)
        touch = statistics.median(first_touch(data) for _ in range(args.rounds))
    except RoundFailed as e:
        print(f"not measured: {e}", file=sys.stderr)
        return 1
    finally:
        cleanups.run()

    def med(area, field):
        return statistics.median(r[field] for r in results[area][0])

    def curl_med(area, which=0):
        return statistics.median(c[which] for c in results[area][1])

    areas = ("plain", "digest")
    print(f"\ncwmpd {os.path.join(build, 'cwmpd')}; {IMAGE_SIZE} bytes from Apache on 127.0.0.1 over {'https' if args.https else 'http'}; "
          f"median of {args.rounds} per area; journal polled every {args.poll_ms:g} ms\n")
    print("| figure | /plain/ | /digest/ |")
    print("|---|---|---|")

    def line(label, fn):
        print(f"| {label} | " + " | ".join(fn(a) for a in areas) + " |")

    line("agent: 204 -> reply head in (ms)", lambda a: f"{med(a, 'head') * 1000:.1f}")
    line("agent: 204 -> whole image in (ms)", lambda a: f"{med(a, 'fetch') * 1000:.1f}")
    line("agent: 204 -> flash journal line (ms)", lambda a: f"{med(a, 'flash') * 1000:.1f}")
    line("agent: body only, head -> image in (ms)", lambda a: f"{med(a, 'body') * 1000:.1f}")
    line("curl -s -o /dev/null: process wall (ms)", lambda a: f"{curl_med(a) * 1000:.1f}")
    line("curl -s -o /dev/null: its time_total (ms)", lambda a: f"{curl_med(a, 1) * 1000:.1f}")
    line("agent MB/s (204 -> image in)", lambda a: f"{mbps(med(a, 'fetch')):.0f}")
    line("agent MB/s (204 -> flash line)", lambda a: f"{mbps(med(a, 'flash')):.0f}")
    line("curl MB/s (process wall)", lambda a: f"{mbps(curl_med(a)):.0f}")
    line("curl MB/s (time_total)", lambda a: f"{mbps(curl_med(a, 1)):.0f}")
    line("ratio agent/curl wall, MB/s (204 -> image in)",
         lambda a: f"{mbps(med(a, 'fetch')) / mbps(curl_med(a)):.2f}")
    line("ratio agent/curl wall, MB/s (204 -> flash line)",
         lambda a: f"{mbps(med(a, 'flash')) / mbps(curl_med(a)):.2f}")
    line("ratio agent/curl time_total, MB/s (204 -> image in)",
         lambda a: f"{mbps(med(a, 'fetch')) / mbps(curl_med(a, 1)):.2f}")
    print(f"\nMB/s: MiB per second. The flash line includes devsim's write of the image to "
          "its state directory and its bitwise CRC-32. curl's process wall includes its "
          "start-up (libraries); time_total does not.\n"
          f"Floor of holding the image in memory on this host: copying it into fresh "
          f"memory takes {touch * 1000:.1f} ms ({mbps(touch):.0f} MB/s), median of "
          f"{args.rounds}.\n")
    print("| memory (kB) | /plain/ | /digest/ |")
    print("|---|---|---|")
    line("idle after the boot session: VmRSS", lambda a: f"{med(a, 'idle_rss'):.0f}")
    line("idle after the boot session: VmHWM", lambda a: f"{med(a, 'idle_hwm'):.0f}")
    line("VmHWM after the download", lambda a: f"{med(a, 'peak_hwm'):.0f}")
    line("VmRSS after the download (image freed)", lambda a: f"{med(a, 'after_rss'):.0f}")
    line("peak VmHWM - idle VmHWM", lambda a: f"{med(a, 'delta'):.0f}")
    line("peak VmHWM - idle VmHWM - image (16384)", lambda a:
         f"{med(a, 'delta') - IMAGE_SIZE // 1024:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
