#!/usr/bin/env python3
"""Threads of cwmpd when idle and during an ACS session, from /proc/PID/task,
with every thread of the build running (control channel on its own queue,
connection-request server, STUN client against a silent local UDP port, as
bench/idle_memory.py sets them up). Give several builds to compare them:

    python3 bench/session_threads.py --build build [--build /tmp/old/build] [--rounds 3] [--hold 1]

Each round is a fresh agent on a fresh directory. After the boot session the
idle count is taken (the same count in two samples 0.3 s apart, --settle
seconds after the ACS saw the session end). Then a connection request (curl
--digest) opens a session in which the scripted ACS holds each of its three
replies (InformResponse, a GetParameterValues of one name, the closing 204)
for --hold seconds; /proc/PID/task is counted every 5 ms from the request to
the ACS's record of the session's end, and the highest count is the session
figure. The idle count is taken again after that session (a thread that
outlives its session shows there). Medians over the rounds, and the thread
names (/proc/PID/task/*/comm) at the first session peak of the last round.
Exits 1 when a session did not go as scripted."""

import argparse
import collections
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
sys.dont_write_bytecode = True
import acs  # noqa: E402
from bench_util import free_port  # noqa: E402

USER, PASSWORD = "cpe", "bench-pw"
CR_USER, CR_PASSWORD = "acs", "bench-cr-pw"
NAME = "InternetGatewayDevice.DeviceInfo.SoftwareVersion"



def tasks(pid):
    return os.listdir(f"/proc/{pid}/task")


def names(pid):
    out = collections.Counter()
    for t in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                out[f.read().strip()] += 1
        except OSError:  # the thread ended meanwhile
            pass
    return out


def steady_count(pid):
    """The thread count once two samples 0.3 s apart agree."""
    while True:
        a = len(tasks(pid))
        time.sleep(0.3)
        if len(tasks(pid)) == a:
            return a


def scenario(hold):
    boot = acs.plain_session()
    held = {"steps": [acs.expect("Inform"), acs.reply("InformResponse", delay=hold), acs.expect("empty"),
                      acs.rpc("GetParameterValues", acs.gpv_args([NAME]), delay=hold),
                      acs.expect("GetParameterValuesResponse"), acs.reply("204", delay=hold)]}
    return {"sessions": [boot, held], "after": "default"}


def one_round(build, hold, settle):
    """(idle count, session peak, idle count after, names at the peak)."""
    cwmpd = os.path.join(build, "cwmpd")
    devsim = os.path.join(build, "devsim", "libdevsim.so")
    with tempfile.TemporaryDirectory(prefix="cwmpd-thr-") as tmp:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, capture_output=True)
        server = acs.ScriptedACS(scenario(hold), username=USER, password=PASSWORD, transcript=None)
        server.start()
        cr_port = free_port()
        values = [server.url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", cr_port, CR_USER,
                  CR_PASSWORD, 3, "", 0]
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write("".join(f"{v}\n" for v in values))
        stun = ["", 10, 1, "127.0.0.1", free_port(socket.SOCK_DGRAM), "", "", 10, 30, 0, 3, 2, 60, 0]
        with open(os.path.join(conf, "stun.conf"), "w") as f:
            f.write("".join(f"{v}\n" for v in stun))
        for name in ("agent.conf", "stun.conf"):
            os.chmod(os.path.join(conf, name), 0o600)
        os.makedirs(os.path.join(tmp, "mq"))
        env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"),
                   CWMPD_MQ_PATH=os.path.join(tmp, "mq", "param.xml"))
        os.makedirs(env["DEVSIM_STATE_DIR"])
        os.makedirs(env["TORVO_DIR"])
        agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1", "-S", "4096", "-L", "1"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            server.wait_sessions(1, 30)
            time.sleep(settle)
            idle = steady_count(agent.pid)

            peak, peak_names, done = 0, None, threading.Event()

            def sample():
                nonlocal peak, peak_names
                while not done.is_set():
                    n = len(tasks(agent.pid))
                    if n > peak:
                        peak, peak_names = n, names(agent.pid)
                    time.sleep(0.005)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                res = subprocess.run(["curl", "-sS", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", "-o", "/dev/null",
                                      "-w", "%{http_code}", f"http://127.0.0.1:{cr_port}/0"],
                                     capture_output=True, text=True)
                if res.stdout != "200":
                    raise SystemExit(f"connection request answered {res.stdout!r} {res.stderr}")
                rec = server.wait_sessions(2, 30 + 3 * hold)[1]
            finally:
                done.set()
                sampler.join()
            if rec.errors or not rec.completed:
                raise SystemExit(f"{build}: the held session went wrong: {rec} {rec.errors}")
            time.sleep(settle)
            return idle, peak, steady_count(agent.pid), peak_names
        finally:
            agent.kill()
            agent.wait()
            server.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--hold", type=float, default=1.0, help="seconds the ACS holds each reply")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds to wait after a session")
    args = ap.parse_args()
    print(f"{'build':28} {'idle':>5} {'session':>8} {'idle after':>11}")
    for build in args.build:
        rows = [one_round(build, args.hold, args.settle) for _ in range(args.rounds)]
        m = [statistics.median(r[i] for r in rows) for i in range(3)]
        print(f"{build[-28:]:28} {m[0]:5.0f} {m[1]:8.0f} {m[2]:11.0f}   (rounds: "
              f"{', '.join(f'{a}/{b}/{c}' for a, b, c, _ in rows)})")
        print("    at the session peak: " + ", ".join(f"{n} x{c}" for n, c in sorted(rows[-1][3].items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
