#!/usr/bin/env python3
"""Idle footprint of cwmpd: resident memory (VmRSS, VmHWM), threads and open
descriptors after the boot session, with every thread of the build running
(control channel on its own queue, connection-request server, STUN client
enabled against a silent local UDP port so that its thread keeps going).
Give several builds to compare them, e.g. one before a change and one after:

    python3 bench/idle_memory.py --build build [--build /tmp/old/build] [--rounds 5]

Medians over the rounds; each round is a fresh agent on a fresh directory.
Each round also measures the floor: bench/session_baseline (target
session_baseline), a process of the same libraries started with as many
threads as the agent has, doing nothing. A second line splits the resident
memory of both by kind (the program's own file, the libraries' files, the
heap, stacks and other anonymous memory), to show where a difference lies.

A third line gives what a fleet of agents on one machine pays per agent:
Private_Dirty and Pss of /proc/PID/smaps_rollup, once while the ACS holds
the boot session unanswered (start-up done, the first Inform sent) and once
idle after that session. The page cache is synced first: the pages of a
freshly linked binary are dirty until written back and would otherwise count
as the agent's private memory. --stun off leaves STUN disabled, as an
agent's default configuration does (no STUN thread)."""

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



def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


GROUPS = ("own code", "libraries", "heap", "stacks+anon")


def resident_by_kind(pid, exe):
    """Rss of /proc/PID/smaps summed in GROUPS: the program's own file
    (code, read-only data), the shared libraries' files, the heap, and the
    anonymous rest (thread stacks, malloc arenas, .bss beyond the file)."""
    out = dict.fromkeys(GROUPS, 0)
    group = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                path = fields[5] if len(fields) > 5 else ""
                if path == "[heap]":
                    group = "heap"
                elif path.startswith("/") and os.path.basename(path) == exe:
                    group = "own code"
                elif path.startswith("/"):
                    group = "libraries"
                else:
                    group = "stacks+anon"
            elif fields[0] == "Rss:":
                out[group] += int(fields[1])
    return [out[g] for g in GROUPS]


def rollup(pid):
    """Private_Dirty and Pss (kB) of /proc/PID/smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            fields = line.split()
            if fields[0] in ("Private_Dirty:", "Pss:"):
                out[fields[0][:-1]] = int(fields[1])
    return out["Private_Dirty"], out["Pss"]


HOLD = 2.0  # seconds the ACS holds the boot session before reading its Inform


def one_round(build, settle, stun=True):
    cwmpd = os.path.join(build, "cwmpd")
    devsim = subprocess.run(["find", build, "-name", "libdevsim.so"], capture_output=True,
                            text=True).stdout.split("\n")[0]
    with tempfile.TemporaryDirectory(prefix="cwmpd-idle-") as tmp:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, capture_output=True)
        boot = [{"op": "sleep", "seconds": HOLD}, {"op": "expect", "method": "Inform"},
                {"op": "reply", "kind": "InformResponse"}, {"op": "expect", "method": "empty"},
                {"op": "reply", "kind": "204"}]
        server = acs.ScriptedACS({"sessions": [{"steps": boot}], "after": "default"},
                                 username="cpe", password="bench-pw")
        server.start()
        try:
            values = [server.url, "cpe", "bench-pw", 0, 300, "0000-00-00T00:00:00", "",
                      free_port(), "acs", "bench-cr-pw", 3, "", 0]
            with open(os.path.join(conf, "agent.conf"), "w") as f:
                f.write("".join(f"{v}\n" for v in values))
            # STUN on, towards a UDP port nobody answers: the thread keeps
            # sending and backing off, as it does behind a dead server.
            stun = ["", 10, 1 if stun else 0, "127.0.0.1", free_port(socket.SOCK_DGRAM), "", "", 10, 30, 0, 3, 2,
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
                deadline = time.time() + 30
                while not server.sessions and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(HOLD / 2)
                held = rollup(proc.pid)
                server.wait_sessions(1, 30)
                time.sleep(settle)
                idle = rollup(proc.pid)
                st = status(proc.pid)
                fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
                threads = int(st["Threads"])
                kinds = resident_by_kind(proc.pid, "cwmpd")
                base, base_kinds = baseline(build, threads)
                return (kb(st, "VmRSS"), kb(st, "RssAnon"), kb(st, "RssFile"), kb(st, "VmHWM"),
                        threads, fds, kb(base, "VmRSS"), kb(base, "RssAnon"), kb(base, "RssFile"),
                        *kinds, *base_kinds, *held, *idle)
            finally:
                proc.kill()
                proc.wait()
        finally:
            server.stop()


def kb(st, field):
    return int(st[field].split()[0])


FLOOR = None  # --floor: session_baseline of another build (a release build has none)


def baseline(build, threads):
    """The floor: session_baseline, the same libraries doing nothing, with as
    many threads as the agent has."""
    exe = FLOOR or os.path.join(build, "bench", "session_baseline")
    proc = subprocess.Popen([exe, str(threads)])
    try:
        deadline = time.time() + 5
        while time.time() < deadline and int(status(proc.pid)["Threads"]) < threads:
            time.sleep(0.05)
        time.sleep(0.3)
        return status(proc.pid), resident_by_kind(proc.pid, os.path.basename(exe))
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to wait after the boot session")
    ap.add_argument("--stun", choices=("on", "off"), default="on",
                    help="STUN enabled against a silent port (default; its thread runs) or off")
    ap.add_argument("--floor", help="session_baseline to use (default: the build's own), e.g. "
                    "build/bench/session_baseline for a release build, which has no benchmarks")
    args = ap.parse_args()
    global FLOOR
    FLOOR = args.floor
    os.sync()
    print("kB; 'floor': bench/session_baseline with the same libraries and threads;\n"
          "anon: private memory (heap, stacks, data); file: pages of the program and its\n"
          "libraries mapped from the page cache (shared with every process using them)")
    print(f"{'build':28} {'VmRSS':>7} {'anon':>6} {'file':>6} {'VmHWM':>7} {'thr':>4} {'fds':>4}"
          f" | {'floor':>6} {'anon':>6} {'file':>6} | {'VmRSS+':>7} {'anon+':>6} {'file+':>6}")
    for build in args.build:
        rows = [one_round(build, args.settle, args.stun == "on") for _ in range(args.rounds)]
        m = [statistics.median(col) for col in zip(*rows)]
        print(f"{build[-28:]:28} {m[0]:7.0f} {m[1]:6.0f} {m[2]:6.0f} {m[3]:7.0f} {m[4]:4.0f} {m[5]:4.0f}"
              f" | {m[6]:6.0f} {m[7]:6.0f} {m[8]:6.0f} | {m[0] - m[6]:7.0f} {m[1] - m[7]:6.0f}"
              f" {m[2] - m[8]:6.0f}")
        n = len(GROUPS)
        print("    resident by kind, agent/floor/difference: " + "; ".join(
            f"{g} {a:.0f}/{b:.0f}/{a - b:+.0f}" for g, a, b in zip(GROUPS, m[9:9 + n], m[9 + n:9 + 2 * n])))
        held_pd, held_pss, idle_pd, idle_pss = m[9 + 2 * n:]
        print(f"    per agent (smaps_rollup): Private_Dirty {held_pd:.0f} in the boot session, "
              f"{idle_pd:.0f} idle after it; Pss {held_pss:.0f}, {idle_pss:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
