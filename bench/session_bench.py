#!/usr/bin/env python3
"""Session benchmark: memory, descriptors and threads of cwmpd over many
sessions against the scripted ACS, and the time from the ACS's accept of a
connection to the complete Inform.

    python3 bench/session_bench.py --build build [--sessions 200] [--interval 3]

Periodic informs drive the sessions. Figures are taken while the agent is
idle between two sessions: no socket open, and the same thread count in
three samples 0.1 s apart (how many threads that is differs between builds;
a thread that outlives its session shows as a higher count after the last
session than after the first).
The baseline is bench/session_baseline (target session_baseline): a process
linked with the same libraries that does nothing."""

import argparse
import os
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


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def idle_threads(pid):
    """The thread count when no socket is open and the count is the same in
    three samples 0.1 s apart, else None."""
    counts = []
    for i in range(3):
        if i:
            time.sleep(0.1)
        if sockets(pid) != 0:
            return None
        counts.append(threads(pid))
    return counts[0] if len(set(counts)) == 1 else None


def idle_sample(pid, timeout=30):
    """RSS, descriptors and threads at a moment with no session running (no
    socket open, the thread count steady)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        n = idle_threads(pid)
        if n is not None:
            sample = (status_kb(pid, "VmRSS"), fds(pid), n)
            if sockets(pid) == 0 and threads(pid) == n:
                return sample
        time.sleep(0.01)
    raise RuntimeError("cwmpd never became idle")


def agent_conf(url, interval):
    values = [url, USER, PASSWORD, 1, interval, "0000-00-00T00:00:00", "", 0, "acs", "acs-pw", 3, "", 0]
    return "".join(f"{v}\n" for v in values)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--interval", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cwmpd = os.path.join(build, "cwmpd")
    devsim = os.path.join(build, "devsim", "libdevsim.so")
    baseline = os.path.join(build, "bench", "session_baseline")

    tmp = tempfile.mkdtemp(prefix="cwmpd-bench-")
    conf = os.path.join(tmp, "conf")
    subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"))
    os.makedirs(env["DEVSIM_STATE_DIR"])
    os.makedirs(env["TORVO_DIR"])

    server = acs.ScriptedACS({"sessions": [], "after": "default"}, username=USER, password=PASSWORD,
                             transcript=None, close_timeout=20)
    server.start()
    with open(os.path.join(conf, "agent.conf"), "w") as f:
        f.write(agent_conf(server.url, args.interval))
    os.chmod(os.path.join(conf, "agent.conf"), 0o600)

    base = subprocess.Popen([baseline])
    agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-M", "1", "-S", "100000"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        time.sleep(0.5)
        results["baseline_rss"] = status_kb(base.pid, "VmRSS")

        def wait_done(n):
            server.wait_for(lambda d: len(d) >= n, timeout=n * (args.interval + 5) + 60)

        wait_done(1)
        results["idle_after_1"] = idle_sample(agent.pid)
        checkpoints = sorted({10, args.sessions})
        for n in checkpoints:
            wait_done(n)
            results[f"after_{n}"] = idle_sample(agent.pid)
            print(f"after {n} sessions: rss {results[f'after_{n}'][0]} kB, fds {results[f'after_{n}'][1]}, "
                  f"threads {results[f'after_{n}'][2]}", flush=True)
        done = server.finished_sessions()
    finally:
        agent.kill()
        agent.wait()
        base.kill()
        base.wait()
        server.stop()

    latencies = [(s.messages[0].time - s.start) * 1000 for s in done if s.messages]
    clean = sum(1 for s in done if not s.errors and s.closed_by is not None)
    rss1, fd1, th1 = results["idle_after_1"]
    rss10 = results["after_10"][0]
    rssn, fdn, thn = results[f"after_{args.sessions}"]
    print()
    print("| figure | value |")
    print("|---|---|")
    print(f"| baseline process RSS (same libraries) | {results['baseline_rss']} kB |")
    print(f"| idle cwmpd RSS after the boot session | {rss1} kB |")
    print(f"| cwmpd above baseline | {rss1 - results['baseline_rss']} kB |")
    print(f"| RSS after 10 sessions | {rss10} kB |")
    print(f"| RSS after {args.sessions} sessions | {rssn} kB (difference {rssn - rss10:+d} kB, limit 64 kB) |")
    print(f"| descriptors idle after 1 / after {args.sessions} sessions | {fd1} / {fdn} |")
    print(f"| threads idle after 1 / after {args.sessions} sessions | {th1} / {thn} |")
    print(f"| sessions recorded / without ACS findings | {len(done)} / {clean} |")
    if latencies:
        latencies.sort()
        p95 = latencies[int(0.95 * (len(latencies) - 1))]
        print(f"| accept to complete Inform: median / p95 / max | {statistics.median(latencies):.2f} / "
              f"{p95:.2f} / {latencies[-1]:.2f} ms |")
    ok = abs(rssn - rss10) <= 64 and fdn == fd1 and thn == th1
    print("\nresult:", "within limits" if ok else "OUT OF LIMITS")
    subprocess.run(["rm", "-rf", tmp])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
