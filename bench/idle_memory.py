#!/usr/bin/env python3
"""Idle footprint of cwmpd: resident memory (VmRSS, VmHWM), threads and open
descriptors after the boot session, with every thread of the build running
(control channel on its own queue, connection-request server, STUN client
enabled against a silent local UDP port so that its thread keeps going).
Give several builds to compare them, e.g. one before a change and one after:

    python3 bench/idle_memory.py --build build [--build /tmp/old/build] [--rounds 5]

Medians over the rounds; each round is a fresh agent on a fresh directory."""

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


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def one_round(build, settle):
    cwmpd = os.path.join(build, "cwmpd")
    devsim = subprocess.run(["find", build, "-name", "libdevsim.so"], capture_output=True,
                            text=True).stdout.split("\n")[0]
    with tempfile.TemporaryDirectory(prefix="cwmpd-idle-") as tmp:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, capture_output=True)
        server = acs.ScriptedACS({"sessions": [], "after": "default"}, username="cpe",
                                 password="bench-pw")
        server.start()
        try:
            values = [server.url, "cpe", "bench-pw", 0, 300, "0000-00-00T00:00:00", "",
                      free_port(), "acs", "bench-cr-pw", 3, "", 0]
            with open(os.path.join(conf, "agent.conf"), "w") as f:
                f.write("".join(f"{v}\n" for v in values))
            # STUN on, towards a UDP port nobody answers: the thread keeps
            # sending and backing off, as it does behind a dead server.
            stun = ["", 10, 1, "127.0.0.1", free_port(socket.SOCK_DGRAM), "", "", 10, 30, 0, 3, 2,
                    60, 0]
            with open(os.path.join(conf, "stun.conf"), "w") as f:
                f.write("".join(f"{v}\n" for v in stun))
            os.chmod(os.path.join(conf, "stun.conf"), 0o600)
            os.makedirs(os.path.join(tmp, "mq"))
            env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"),
                       TORVO_DIR=os.path.join(tmp, "torvo"),
                       CWMPD_MQ_PATH=os.path.join(tmp, "mq", "param.xml"))
            os.makedirs(env["DEVSIM_STATE_DIR"])
            os.makedirs(env["TORVO_DIR"])
            proc = subprocess.Popen([cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1",
                                     "-S", "4096", "-L", "1"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                server.wait_sessions(1, 30)
                time.sleep(settle)
                st = status(proc.pid)
                fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
                return (int(st["VmRSS"].split()[0]), int(st["VmHWM"].split()[0]),
                        int(st["Threads"]), fds)
            finally:
                proc.kill()
                proc.wait()
        finally:
            server.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to wait after the boot session")
    args = ap.parse_args()
    print(f"{'build':40} {'VmRSS kB':>9} {'VmHWM kB':>9} {'threads':>8} {'fds':>5}")
    for build in args.build:
        rows = [one_round(build, args.settle) for _ in range(args.rounds)]
        med = [statistics.median(col) for col in zip(*rows)]
        print(f"{build:40} {med[0]:9.0f} {med[1]:9.0f} {med[2]:8.0f} {med[3]:5.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
