#!/usr/bin/env python3
"""Connection-request benchmark: the time from starting `curl --digest`
against the agent's connection-request URL to the complete Inform carrying
"6 CONNECTION REQUEST" at the scripted ACS, over many requests.

    python3 bench/connreq_bench.py --build build [--requests 100]

Each request waits for the session it opened to end before the next one
starts, so every figure is one whole path: curl's 401 round, its Digest
answer, the event, the event thread, the TCP connection to the ACS and the
Inform."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
import acs  # noqa: E402
from bench_util import free_port  # noqa: E402

USER, PASSWORD = "cpe", "bench-Secret-pw"
CR_USER, CR_PASSWORD = "acs", "bench-cr-pw"



def wait_until(pred, timeout, what):
    deadline = time.time() + timeout
    while not pred():
        if time.time() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.005)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--requests", type=int, default=100)
    args = ap.parse_args()
    cwmpd = os.path.join(args.build, "cwmpd")
    devsim = os.path.join(args.build, "devsim", "libdevsim.so")

    with tempfile.TemporaryDirectory(prefix="crbench-") as tmp:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim], check=True,
                       capture_output=True)
        env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"),
                   TORVO_DIR=os.path.join(tmp, "torvo"), CWMPD_MQ_PATH=os.path.join(tmp, "mq"))
        os.makedirs(env["DEVSIM_STATE_DIR"])
        os.makedirs(env["TORVO_DIR"])
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, username=USER, password=PASSWORD,
                                 transcript=None)
        server.start()
        port = free_port()
        values = [server.url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", port,
                  CR_USER, CR_PASSWORD, 3, "", 0]
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write("".join(f"{v}\n" for v in values))
        os.chmod(os.path.join(conf, "agent.conf"), 0o600)
        agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-M", "1", "-S", "100000", "-L", "1"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: len(server.finished_sessions()) >= 1, 30, "the boot session")
            url = f"http://127.0.0.1:{port}/0"
            times = []
            for i in range(args.requests):
                before = len(server.sessions)
                t0 = time.time()
                res = subprocess.run(["curl", "-sS", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", "-o",
                                      "/dev/null", "-w", "%{http_code}", url], capture_output=True, text=True)
                if res.stdout != "200":
                    raise SystemExit(f"request {i}: curl answered {res.stdout!r} {res.stderr}")
                wait_until(lambda: len(server.sessions) > before and server.sessions[before].messages,
                           10, f"the Inform of request {i}")
                inform = server.sessions[before].messages[0]
                if "6 CONNECTION REQUEST" not in inform.envelope.event_codes():
                    raise SystemExit(f"request {i}: Inform without the event")
                times.append((inform.time - t0) * 1000)
                wait_until(lambda: len(server.finished_sessions()) > before, 10, f"the end of session {i}")
        finally:
            agent.kill()
            agent.wait()
            server.stop()

    times.sort()
    p95 = times[min(len(times) - 1, int(round(0.95 * len(times))) - 1)]
    print(f"connection request -> complete Inform over {len(times)} requests (curl --digest):")
    print(f"  median {statistics.median(times):.1f} ms, p95 {p95:.1f} ms, "
          f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms")


if __name__ == "__main__":
    main()
