#!/usr/bin/env python3
"""Session ending and Digest benchmark: the real cwmpd against the scripted ACS.

    python3 bench/teardown_bench.py --build build [--sessions 30] [--interval 1]

(a) Teardown: time from the ACS's final 204 written to the agent's close of
    the connection, over N plain periodic sessions.
(b) Digest with a keep-alive challenge (the ACS answers the first Inform of
    each connection with a 401 whose nonce is good on that connection only,
    and keeps the connection open): time from the connection accepted to the
    Inform with valid credentials received, and to the InformResponse
    written, over N sessions.

Prints a table of median, p95 and max in milliseconds. Standard library and
tools/acs only; everything runs on 127.0.0.1."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
import acs  # noqa: E402

USER, PASSWORD = "cpe", "bench-Secret-pw"


def agent_conf(url, interval):
    values = [url, USER, PASSWORD, 1, interval, "0000-00-00T00:00:00", "", 0, "acs", "acs-pw",
              3, "", 0]
    return "".join(f"{v}\n" for v in values)


def run_agent(build, scenario, sessions, interval):
    """Runs one cwmpd with periodic informs against an ACS playing the
    scenario until `sessions` connections have ended; returns them."""
    cwmpd = os.path.join(build, "cwmpd")
    devsim = os.path.join(build, "devsim", "libdevsim.so")
    tmp = tempfile.mkdtemp(prefix="cwmpd-bench-")
    server = acs.ScriptedACS(scenario, username=USER, password=PASSWORD, transcript=None,
                             close_timeout=20)
    agent = None
    try:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"),
                   TORVO_DIR=os.path.join(tmp, "torvo"))
        os.makedirs(env["DEVSIM_STATE_DIR"])
        os.makedirs(env["TORVO_DIR"])
        server.start()
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write(agent_conf(server.url, interval))
        os.chmod(os.path.join(conf, "agent.conf"), 0o600)
        # Log level 1 (errors only): debug logging would be measured too.
        agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1",
                                  "-S", "100000", "-L", "1"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        done = server.wait_for(lambda d: len(d) >= sessions,
                               timeout=sessions * (interval + 5) + 60)
        return done[:sessions]
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def closed_at(s):
    t = getattr(s, "agent_closed_at", None)
    if t is None:
        closes = [t for t, text in s.events if text.startswith("connection closed by the agent")]
        t = closes[-1] if closes else None
    return t


def teardown_ms(sessions):
    out = []
    for s in sessions:
        t = closed_at(s)
        if t is not None and s.replies and s.replies[-1]["status"] == 204:
            out.append((t - s.replies[-1]["time"]) * 1000)
    return out


def digest_ms(sessions):
    """(accept -> authenticated Inform read, accept -> InformResponse written,
    401s per session) over the sessions that authenticated."""
    to_auth, to_response, challenges = [], [], []
    for s in sessions:
        authed = [m for m in s.messages if m.auth and m.method == "Inform"]
        responses = [r for r in s.replies if str(r.get("what", "")).startswith("InformResponse")]
        if not authed or not responses:
            continue
        to_auth.append((authed[0].time - s.start) * 1000)
        to_response.append((responses[0]["time"] - s.start) * 1000)
        challenges.append(len(getattr(s, "challenges", [])))
    return to_auth, to_response, challenges


def row(label, values):
    if not values:
        return f"| {label} | - | - | - | 0 |"
    values = sorted(values)
    p95 = values[int(0.95 * (len(values) - 1))]
    return (f"| {label} | {statistics.median(values):.2f} | {p95:.2f} | {values[-1]:.2f} | "
            f"{len(values)} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--sessions", type=int, default=30)
    ap.add_argument("--interval", type=int, default=1, help="periodic inform interval (s)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    plain = run_agent(build, {"sessions": [], "after": "default"}, args.sessions, args.interval)
    digest = run_agent(build, {"auth": "digest", "challenge": "keep-alive",
                               "nonce_scope": "connection", "sessions": [],
                               "after": "default"}, args.sessions, args.interval)

    td = teardown_ms(plain)
    to_auth, to_response, challenges = digest_ms(digest)
    problems = sum(1 for s in plain + digest if s.errors)
    print(f"cwmpd {os.path.join(build, 'cwmpd')}, {args.sessions} sessions per phase\n")
    print("| figure (ms) | median | p95 | max | sessions |")
    print("|---|---|---|---|---|")
    print(row("final 204 written -> agent's close", td))
    print(row("Digest, keep-alive 401: accept -> Inform with valid Authorization", to_auth))
    print(row("Digest, keep-alive 401: accept -> InformResponse written", to_response))
    if challenges:
        print(f"\n401s per Digest session: {min(challenges)}-{max(challenges)}")
    print(f"sessions with ACS findings: {problems}")
    return 0 if td and to_response and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
