#!/usr/bin/env python3
"""Fleet benchmark: N real agents (cwmpd-fleet) against the scripted ACS run
as its own process (tools/acs/acs.py --many), in two runs:

  1. boot storm: all N started at once (--rate 0 --until-booted): the time
     until every gateway has completed its boot session, p50/p95 session
     time, sessions failed;
  2. steady state: periodic informs (--periodic 60, jitter 60) for
     --duration seconds: the sessions per second the ACS served once every
     boot session was over, private memory per agent, the agents' and the
     ACS's CPU per session;

and for both, the ACS's CPU use (one Python process: a fraction of one core)
beside the agents' (all cores), to say which of the two limits the storm.

    python3 bench/fleet_bench.py --build build [--count 1000] [--duration 180]
        [--fleet PATH] [--json FILE]

The ACS writes its counters once a second (its --stats timeline); the
fleet tool writes its summary (--json). Every figure below comes from one
of the two."""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
ACS_PY = os.path.join(SOURCE, "tools", "acs", "acs.py")
sys.path.insert(0, HERE)
from bench_util import free_port  # noqa: E402

MODELS = {"tr098": "param.xml", "tr181": "param-tr181.xml"}


def find_fleet(build, given):
    if given:
        return given
    for rel in ("tools/fleet/cwmpd-fleet", "tools/cwmpd-fleet", "cwmpd-fleet"):
        path = os.path.join(build, rel)
        if os.access(path, os.X_OK):
            return path
    return shutil.which("cwmpd-fleet")


def find_devlib(build):
    for root, _, files in os.walk(build):
        if "libdevsim.so" in files:
            return os.path.join(root, "libdevsim.so")
    return None


class Acs:
    """The scripted ACS as a process of its own, so that its CPU time is its
    own and its GIL is not the benchmark's."""

    def __init__(self, tmp, name, password_file, progress):
        self.stats_path = os.path.join(tmp, f"acs-{name}.json")
        self.err_path = os.path.join(tmp, f"acs-{name}.err")
        self.port = free_port()
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(
            [sys.executable, ACS_PY, "--scenario", "fleet", "--port", str(self.port),
             "--password-file", password_file, "--stats", self.stats_path,
             "--sample", "0.2", "--progress", str(progress)],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"ACS listening on (\S+)", line)
        if not m:
            self.proc.kill()
            raise SystemExit(f"the ACS did not start: {line!r}; see {self.err_path}")
        self.url = m.group(1)

    def stop(self):
        """SIGTERM: the ACS writes its statistics and exits."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.err.close()
        self.account = out.strip()
        with open(self.stats_path) as f:
            return json.load(f)


class AgentsCpu(threading.Thread):
    """Samples, every interval seconds, the CPU time (utime + stime) summed
    over the fleet tool's children, the agents, from /proc: their CPU over
    any window of the run, which the tool's summary (totals at the end)
    cannot give."""
    TICK = os.sysconf("SC_CLK_TCK")

    def __init__(self, pid, interval=0.2):
        super().__init__(daemon=True)
        self.pid, self.interval = pid, interval
        self.samples = []     # (time, cpu seconds of the live agents, their number)
        self.done = threading.Event()

    def children(self):
        out = []
        try:
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{tid}/children") as f:
                    out += f.read().split()
        except OSError:
            pass
        return out

    def sample(self):
        total, n = 0, 0
        for pid in self.children():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += int(fields[11]) + int(fields[12])
            n += 1
        self.samples.append((time.time(), total / self.TICK, n))

    def run(self):
        while not self.done.wait(self.interval):
            self.sample()

    def last_full(self, n):
        """Time of the last sample at which all n agents were alive (the
        tool's stop takes them, and their CPU time, away)."""
        return next((x[0] for x in reversed(self.samples) if x[2] >= n), None)

    def between(self, start, end):
        """CPU seconds the agents used between two times, and the seconds
        between the samples taken (None: fewer than two samples)."""
        inside = [x for x in self.samples if start <= x[0] <= end]
        if len(inside) < 2:
            return None
        return inside[-1][1] - inside[0][1], inside[-1][0] - inside[0][0]

    def peak_cores(self, span=1.0):
        best = None
        for i, b in enumerate(self.samples):
            for a in reversed(self.samples[:i]):
                if b[0] - a[0] >= span:
                    # A process that ended takes its time with it: a drop is
                    # no negative use.
                    best = max(best or 0.0, (b[1] - a[1]) / (b[0] - a[0]))
                    break
        return round(best, 3) if best is not None else None


def run_fleet(args, tool, acs, tmp, name, extra, limit):
    """One cwmpd-fleet run; its JSON summary, or SystemExit with its own
    message when it refuses to start."""
    summary = os.path.join(tmp, f"fleet-{name}.json")
    cmd = [tool, "--acs", acs.url, "--count", str(args.count), "--model", args.model_path,
           "--password-file", args.password_file, "--cwmpd", args.cwmpd,
           "--devlib", args.devlib, "--dir", tmp, "--json", summary,
           "--progress", str(args.progress)] + extra
    print(f"== {name}: {' '.join(cmd[1:])}", flush=True)
    t0 = time.time()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    cpu = AgentsCpu(proc.pid)
    cpu.start()
    try:
        out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)   # the tool stops every agent itself
        out, _ = proc.communicate(timeout=120)
    except KeyboardInterrupt:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=120)
        raise
    wall = time.time() - t0
    cpu.done.set()
    cpu.join()
    if not os.path.exists(summary):
        raise SystemExit(f"cwmpd-fleet ({name}) ended with status {proc.returncode} and "
                         f"wrote no summary:\n{out}")
    with open(summary) as f:
        data = json.load(f)
    data["_status"], data["_wall_s"] = proc.returncode, wall
    return data, cpu


def window(timeline, start, end):
    """Differences of the ACS's counters between the samples nearest to
    start and end (epoch seconds)."""
    if not timeline:
        return None
    a = min(timeline, key=lambda s: abs(s["t"] - start))
    b = min(timeline, key=lambda s: abs(s["t"] - end))
    dt = b["t"] - a["t"]
    if dt <= 0:
        return None
    return {"seconds": dt, "sessions": b["total"] - a["total"],
            "boot": b["boot"] - a["boot"], "failed": b["failed"] - a["failed"],
            "cpu_s": b["cpu_s"] - a["cpu_s"]}


def peak_cores(timeline, span=1.0):
    """The ACS's highest CPU use over any span seconds of its timeline
    (None: shorter than that)."""
    best, j = None, 0
    for i, b in enumerate(timeline):
        while j < i and b["t"] - timeline[j + 1]["t"] >= span:
            j += 1
        a = timeline[j]
        if b["t"] - a["t"] >= span * 0.9:
            best = max(best or 0.0, (b["cpu_s"] - a["cpu_s"]) / (b["t"] - a["t"]))
    return round(best, 3) if best is not None else None


def storm_figures(fleet, acs_stats, ncpu, agents_cpu):
    boot = fleet.get("boot", {})
    tl = acs_stats.get("timeline", [])
    # The ACS's CPU for the storm: all it used but what it had used before
    # the first connection (starting Python, importing its modules).
    before = [s for s in tl if s["total"] == 0]
    base = before[-1]["cpu_s"] if before else (tl[0]["cpu_s"] if tl else 0.0)
    acs_cpu = acs_stats["cpu_s"] - base
    sessions = acs_stats["sessions"]["total"]
    agents_s = fleet["cpu"]["agents_s"]
    span = boot.get("all_booted_s") or fleet.get("duration_s")
    return {
        "all_booted_s": boot.get("all_booted_s"),
        "booted": boot.get("completed"),
        "boot_p50_ms": boot.get("p50_ms"), "boot_p95_ms": boot.get("p95_ms"),
        "sessions_ok": fleet["sessions"]["ok"], "sessions_failed": fleet["sessions"]["failed"],
        "by_outcome": fleet["sessions"].get("by_outcome"),
        "acs_sessions": acs_stats["sessions"],
        "acs_cpu_s": round(acs_cpu, 3),
        "acs_cores": round(acs_cpu / span, 3) if span else None,
        "acs_peak_cores": peak_cores(tl),
        "acs_ms_per_session": round(1000 * acs_cpu / sessions, 2) if sessions else None,
        "agents_cpu_s": agents_s,
        "agents_cores": round(agents_s / span, 3) if span else None,
        "agents_peak_cores": agents_cpu.peak_cores(),
        "agents_ms_per_agent": round(1000 * agents_s / fleet["count"], 2),
        "machine_cores": ncpu,
    }


def steady_figures(fleet, acs_stats, agents_cpu):
    tl = acs_stats.get("timeline", [])
    n = fleet["count"]
    # From the first sample at which every boot session had ended (plus a
    # second) to the last at which every agent was still running.
    booted = next((s for s in tl if s["boot"] >= n), None)
    end = min(tl[-1]["t"], agents_cpu.last_full(n) or tl[-1]["t"]) if tl else None
    w = window(tl, booted["t"] + 1, end) if booted else None
    if w is None:
        return {"error": "not every gateway booted, or too short a run for a window"}
    periodic = w["sessions"] - w["boot"]
    mem = fleet.get("memory", {})
    agents = agents_cpu.between(booted["t"] + 1, end)
    agents_s = agents[0] if agents else None
    return {
        "window_s": round(w["seconds"], 1),
        "sessions": periodic, "sessions_failed": w["failed"],
        "per_s": round(periodic / w["seconds"], 2),
        "expected_per_s": round(n / fleet["periodic"], 2) if fleet.get("periodic") else None,
        "private_kb_per_agent": mem.get("private_kb_per_agent"),
        "pss_kb": mem.get("pss_kb"), "private_kb": mem.get("private_kb"),
        "agents_cpu_s_run": fleet["cpu"]["agents_s"],
        "agents_ms_per_session_tool": fleet["cpu"].get("ms_per_session"),
        "agents_cpu_s_window": round(agents_s, 3) if agents else None,
        "agents_ms_per_periodic_session": round(1000 * agents_s / periodic, 2)
        if agents and periodic else None,
        "agents_cores": round(agents_s / agents[1], 4) if agents and agents[1] else None,
        "acs_cpu_s": round(w["cpu_s"], 3),
        "acs_cores": round(w["cpu_s"] / w["seconds"], 4),
        "acs_ms_per_session": round(1000 * w["cpu_s"] / w["sessions"], 2)
        if w["sessions"] else None,
    }


def verdict(storm):
    """Which side limits the storm: the ACS is one Python process (at most
    about one core, the GIL's), the agents have every core."""
    acs, agents, ncpu = storm["acs_cores"], storm["agents_cores"], storm["machine_cores"]
    peak = storm["acs_peak_cores"]
    if acs is None or agents is None:
        return "unknown (no figures)"
    if acs >= 0.8 or (peak or 0) >= 0.9:
        return (f"the ACS: it used {acs:.2f} of its one core on average ({fmt(peak)} at its "
                f"peak) while the agents used {agents:.2f} of {ncpu} cores")
    if agents >= 0.8 * ncpu:
        return (f"the agents: they used {agents:.2f} of {ncpu} cores while the ACS used "
                f"{acs:.2f} of one")
    return (f"neither is saturated (ACS {acs:.2f} of one core, agents {agents:.2f} of "
            f"{ncpu}): the storm is bound by latency (process start-up, the agents' "
            f"own timing), not by CPU")


def fmt(v, unit=""):
    if v is None:
        return "-"
    if isinstance(v, float):
        v = f"{v:.2f}" if abs(v) < 100 else f"{v:.0f}"
    return f"{v}{unit}"


def table(result):
    s, p = result["storm"], result["steady"]
    rows = [("boot storm", "", ""),
            ("  gateways booted", f"{fmt(s['booted'])}/{result['count']}", ""),
            ("  time until all booted", fmt(s["all_booted_s"], " s"), "cwmpd-fleet"),
            ("  boot session p50 / p95", f"{fmt(s['boot_p50_ms'])} / {fmt(s['boot_p95_ms'])} ms",
             "cwmpd-fleet"),
            ("  sessions ok / failed", f"{fmt(s['sessions_ok'])} / {fmt(s['sessions_failed'])}",
             "cwmpd-fleet"),
            ("  ACS CPU (cores of 1; peak over 1 s)",
             f"{fmt(s['acs_cpu_s'], ' s')} ({fmt(s['acs_cores'])}; {fmt(s['acs_peak_cores'])})",
             "ACS stats"),
            ("  ACS CPU per session", fmt(s["acs_ms_per_session"], " ms"), "ACS stats"),
            (f"  agents CPU (cores of {s['machine_cores']}; peak over 1 s)",
             f"{fmt(s['agents_cpu_s'], ' s')} ({fmt(s['agents_cores'])}; "
             f"{fmt(s['agents_peak_cores'])})", "cwmpd-fleet; /proc"),
            ("  agents CPU per agent (start+boot)", fmt(s["agents_ms_per_agent"], " ms"), ""),
            ("steady state", "", "")]
    if "error" in p:
        rows.append(("  ", p["error"], ""))
    else:
        rows += [
            ("  window (after the last boot)", fmt(p["window_s"], " s"), "ACS stats"),
            ("  periodic sessions / failed", f"{p['sessions']} / {p['sessions_failed']}",
             "ACS stats"),
            ("  sessions per second", f"{fmt(p['per_s'])} (N/interval {fmt(p['expected_per_s'])})",
             "ACS stats"),
            ("  private memory per agent", fmt(p["private_kb_per_agent"], " kB"), "cwmpd-fleet"),
            ("  agents CPU per session (whole run)", fmt(p["agents_ms_per_session_tool"], " ms"),
             "cwmpd-fleet"),
            ("  agents CPU per periodic session", fmt(p["agents_ms_per_periodic_session"], " ms"),
             "/proc over the window"),
            ("  ACS CPU per session", fmt(p["acs_ms_per_session"], " ms"), "ACS stats"),
            ("  ACS / agents cores", f"{fmt(p['acs_cores'])} / {fmt(p['agents_cores'])}", "")]
    rows.append(("bottleneck of the storm", result["bottleneck"], ""))
    width = max(len(r[0]) for r in rows)
    return "\n".join(f"{a:{width}}  {b}" + (f"   [{c}]" if c else "") for a, b, c in rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--fleet", help="the cwmpd-fleet program (default: from --build, else PATH)")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--duration", type=float, default=180,
                    help="seconds of the steady-state run (default 180)")
    ap.add_argument("--periodic", type=int, default=60)
    ap.add_argument("--jitter", type=int, default=60)
    ap.add_argument("--model", default="tr098", help="tr098, tr181 or a param.xml")
    ap.add_argument("--storm-limit", type=float, default=300,
                    help="give up the boot storm after this many seconds")
    ap.add_argument("--progress", type=float, default=5)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--json", help="the figures as JSON")
    args = ap.parse_args()

    tool = find_fleet(args.build, args.fleet)
    if not tool:
        ap.error(f"no cwmpd-fleet in {args.build} nor on PATH: build it or give --fleet")
    args.cwmpd = os.path.join(args.build, "cwmpd")
    args.devlib = find_devlib(args.build)
    if not os.access(args.cwmpd, os.X_OK) or not args.devlib:
        ap.error(f"no cwmpd or libdevsim.so in {args.build}")
    args.cwmpd, args.devlib = os.path.abspath(args.cwmpd), os.path.abspath(args.devlib)
    args.model_path = os.path.join(SOURCE, "examples", MODELS[args.model]) \
        if args.model in MODELS else args.model
    ncpu = os.cpu_count()

    # Short: every agent names its device library by a path under it, of at
    # most 49 characters.
    tmp = tempfile.mkdtemp(prefix="fb-", dir="/tmp")
    try:
        args.password_file = os.path.join(tmp, "acs-password")
        fd = os.open(args.password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(12) + "\n")

        acs = Acs(tmp, "storm", args.password_file, args.progress)
        try:
            storm_run, storm_cpu = run_fleet(args, tool, acs, tmp, "storm",
                                  ["--rate", "0", "--until-booted",
                                   "--duration", str(int(args.storm_limit))],
                                  args.storm_limit + 120)
        finally:
            storm_acs = acs.stop()
        storm = storm_figures(storm_run, storm_acs, ncpu, storm_cpu)

        acs = Acs(tmp, "steady", args.password_file, args.progress)
        try:
            steady_run, steady_cpu = run_fleet(args, tool, acs, tmp, "steady",
                                   ["--rate", "0", "--periodic", str(args.periodic),
                                    "--jitter", str(args.jitter),
                                    "--duration", str(int(args.duration))],
                                   args.duration + args.storm_limit + 120)
        finally:
            steady_acs = acs.stop()
        steady = steady_figures(steady_run, steady_acs, steady_cpu)
    finally:
        if args.keep:
            print(f"work directory kept: {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    result = {"version": 1, "count": args.count, "model": args.model,
              "periodic": args.periodic, "jitter": args.jitter, "duration_s": args.duration,
              "machine_cores": ncpu, "storm": storm, "steady": steady,
              "bottleneck": verdict(storm),
              "acs_errors": {"storm": storm_acs.get("errors", [])[:10],
                             "steady": steady_acs.get("errors", [])[:10]},
              "fleet_status": {"storm": storm_run["_status"], "steady": steady_run["_status"]}}
    print(table(result))
    for name, errors in result["acs_errors"].items():
        for e in errors[:3]:
            print(f"ACS ({name}) found: session {e['session']} ({e['serial']}): "
                  f"{'; '.join(e['errors'])}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
            f.write("\n")
    booted = storm["booted"] == args.count and storm_run["_status"] == 0
    return 0 if booted else 1


if __name__ == "__main__":
    sys.exit(main())
