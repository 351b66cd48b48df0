#!/usr/bin/env python3
"""Whole-tree benchmark: cwmpd on the generated 5,000-parameter model
(examples/gen_large_model.py) with a plain C device library built for it
(tests/devlib/gen_plainlib.py --all-instances, -O2), against the scripted ACS.

    python3 bench/whole_tree_bench.py --build build [--root Device] [--rounds 5] [--soak 1000]
        [--soak-path PATH] [--max-message BYTES] [--callgrind]

--root picks the model (gen_large_model.py --root): InternetGatewayDevice
(TR-098, the default) or Device (TR-181), both about 5,000 parameters.

1. Three operations, each in a session of its own opened by a connection
   request (curl --digest), --rounds times:
     names   GetParameterNames "<root>." NextLevel false
     values  GetParameterValues "<root>."
     attrs   GetParameterAttributes "<root>."
     set     SetParameterValues of 1,000 writable values
   For each: wall time from the ACS's request written to the agent's answer
   read (median), the answer's size, the agent's work over the whole
   session (instructions by `perf stat -e instructions -p PID` where the
   machine counts them, else CPU time from /proc/PID/stat utime+stime: the
   line says which), its peak resident memory during the session (VmHWM,
   reset before each through /proc/PID/clear_refs) and its VmRSS once the
   session is over (memory given back).
2. Soak: --soak sessions (0: none) opened by connection requests, each with a
   GetParameterValues of --soak-path (default: one WANConnectionDevice, some
   470 values, an answer larger than one 35 KB buffer; under Device the
   Hosts, some 1,000 values); VmRSS, open
   descriptors and threads after sessions 10, 500 and the last.

--callgrind also counts each operation's instructions under valgrind's
callgrind (where perf counts none), a fresh agent per operation, the
boot-and-exit run subtracted.
--max-message sets CWMPD_MAX_MESSAGE for the agent (default: its own).
Needs curl. Figures go to standard output; the exit status is 1 when a
session did not go as scripted or an answer was not the expected method."""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
sys.path.insert(0, os.path.join(SOURCE, "examples"))
sys.dont_write_bytecode = True
import acs  # noqa: E402
import gen_large_model  # noqa: E402
from bench_util import free_port  # noqa: E402

IGD = "InternetGatewayDevice."  # the root in use (--root)
# The default soak path, by root.
SOAK_PATH = {"InternetGatewayDevice": "WANDevice.1.WANConnectionDevice.1.", "Device": "Hosts."}
USER, PASSWORD = "cpe", "bench-Secret-pw"
CR_USER, CR_PASSWORD = "acs", "bench-cr-pw"
XSD = {"string": "xsd:string", "base64": "xsd:base64", "dateTime": "xsd:dateTime",
       "int": "xsd:int", "unsignedInt": "xsd:unsignedInt", "boolean": "xsd:boolean"}
SAMPLE = {"string": "bench", "base64": "YmVuY2g=", "dateTime": "2025-06-07T08:09:10",
          "int": "-5", "unsignedInt": "5", "boolean": "1"}



def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def perf_counts_instructions():
    if not shutil.which("perf"):
        return False
    res = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"], capture_output=True, text=True)
    return res.returncode == 0 and re.search(r"^\d+,", res.stderr, re.M) is not None


class Counter:
    """Work of the agent over one stretch: instructions (perf) or CPU time."""

    def __init__(self, pid, use_perf):
        self.pid, self.use_perf = pid, use_perf

    def start(self):
        if self.use_perf:
            self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", "instructions", "-p", str(self.pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(0.1)  # perf attaches
        self.cpu = cpu_seconds(self.pid)

    def stop(self):
        """(instructions or None, CPU seconds)."""
        cpu = cpu_seconds(self.pid) - self.cpu
        if not self.use_perf:
            return None, cpu
        self.proc.send_signal(signal.SIGINT)
        err = self.proc.communicate(timeout=10)[1]
        m = re.search(r"^(\d+),", err, re.M)
        return (int(m.group(1)) if m else None), cpu


def session(*middle):
    return {"steps": [acs.expect("Inform"), acs.reply("InformResponse"), acs.expect("empty"), *middle,
                      acs.reply("204")]}


def ask(method, args):
    return [acs.rpc(method, args), acs.expect("any")]


def setup(tmp, cwmpd, max_message, root="InternetGatewayDevice"):
    """The model, its library and a configuration directory; the agent's
    command line and environment."""
    lib = os.path.join(tmp, "libplain.so")
    if len(lib) > 49:
        raise SystemExit(f"library path {lib} too long for the agent")
    conf = os.path.join(tmp, "conf")
    subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "gen_large_model.py"), conf,
                    "--lib", lib, "--root", root], check=True)
    src = os.path.join(tmp, "plain.c")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "devlib", "gen_plainlib.py"),
                    os.path.join(conf, "param.xml"), src, "--all-instances"], check=True)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
                    "-I" + os.path.join(SOURCE, "include"), "-o", lib, src], check=True)
    env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"),
               CWMPD_MQ_PATH=os.path.join(tmp, "mq"))
    env.pop("DEVLIB_TRACE", None)
    if max_message:
        env["CWMPD_MAX_MESSAGE"] = str(max_message)
    os.makedirs(env["DEVSIM_STATE_DIR"])
    os.makedirs(env["TORVO_DIR"])
    return conf, [cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1", "-S", "100000", "-L", "1"], env


def write_agent_conf(conf, acs_url, cr_port):
    values = [acs_url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", cr_port,
              CR_USER, CR_PASSWORD, 3, "", 0]
    with open(os.path.join(conf, "agent.conf"), "w") as f:
        f.write("".join(f"{v}\n" for v in values))
    os.chmod(os.path.join(conf, "agent.conf"), 0o600)


def connection_request(cr_port, what):
    res = subprocess.run(["curl", "-sS", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", "-o", "/dev/null",
                          "-w", "%{http_code}", f"http://127.0.0.1:{cr_port}/0"],
                         capture_output=True, text=True)
    if res.stdout != "200":
        raise SystemExit(f"{what}: connection request answered {res.stdout!r} {res.stderr}")


def callgrind_instructions(tmp, conf, cmd, env, ops):
    """Instructions of each operation, counted by valgrind's callgrind, for
    machines where perf counts none: a fresh agent per run, booted, given one
    session with the operation and ended with SIGTERM; the same run without
    the operation (boot and exit only, after a first boot has created the
    state files) is subtracted. False when a session went wrong."""
    if not shutil.which("valgrind"):
        print("  (valgrind not installed: no instruction counts)")
        return True
    totals = {}
    runs = [("boot", None), ("boot", None)] + [(name, op) for name, *op in ops]
    for label, op in runs:
        scripted = [session()] + ([session(*ask(op[0], op[1]))] if op else [])
        server = acs.ScriptedACS({"sessions": scripted, "after": "default"}, username=USER,
                                 password=PASSWORD, transcript=None)
        server.start()
        cr_port = free_port()
        write_agent_conf(conf, server.url, cr_port)
        out = os.path.join(tmp, f"callgrind.{label}")
        agent = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            server.wait_sessions(1, 300)
            if op:
                connection_request(cr_port, f"{label} under callgrind")
                rec = server.wait_sessions(2, 300)[1]
                got = rec.messages[2].method if len(rec.messages) > 2 else None
                if rec.errors or got != op[2]:
                    print(f"  {label} under callgrind: {got} instead of {op[2]}; {rec.errors}")
                    return False
            time.sleep(0.5)
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(300)
            server.stop()
        with open(out) as f:
            m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
        if not m:
            print(f"  {label}: no totals in {out}")
            return False
        totals[label] = int(m.group(1))
    for name, *_ in ops:
        print(f"  {name:6s}: {(totals[name] - totals['boot']) / 1e6:.1f} M instructions (callgrind; "
              f"boot and exit alone: {totals['boot'] / 1e6:.1f} M)")
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--soak", type=int, default=1000)
    ap.add_argument("--root", choices=sorted(SOAK_PATH), default="InternetGatewayDevice")
    ap.add_argument("--soak-path", help="default: " + ", ".join(f"{r}.{p} ({r})" for r, p in SOAK_PATH.items()))
    ap.add_argument("--max-message", type=int, default=0)
    ap.add_argument("--callgrind", action="store_true",
                    help="also count each operation's instructions with valgrind --tool=callgrind "
                         "(a separate agent per operation)")
    args = ap.parse_args()
    global IGD
    IGD = args.root + "."
    if not args.soak_path:
        args.soak_path = IGD + SOAK_PATH[args.root]
    cwmpd = os.path.join(args.build, "cwmpd")
    if not shutil.which("curl"):
        raise SystemExit("curl is needed for the connection requests")
    use_perf = perf_counts_instructions()

    with tempfile.TemporaryDirectory(prefix="wtb-", dir="/tmp") as tmp:
        conf, cmd, env = setup(tmp, cwmpd, args.max_message, args.root)
        objs, params = gen_large_model.leaves(os.path.join(conf, "param.xml"))
        writable = [(p, t) for p, t, rw, _ in params if rw not in (0, 1)]
        step = len(writable) / 1000
        thousand = [(p, XSD[t], SAMPLE[t]) for p, t in (writable[int(i * step)] for i in range(1000))]
        ops = [("names", "GetParameterNames",
                f"<ParameterPath>{IGD}</ParameterPath><NextLevel>false</NextLevel>",
                "GetParameterNamesResponse"),
               ("values", "GetParameterValues", acs.gpv_args([IGD]), "GetParameterValuesResponse"),
               ("attrs", "GetParameterAttributes", acs.gpv_args([IGD]), "GetParameterAttributesResponse"),
               ("set", "SetParameterValues", acs.spv_args(thousand, key="bench"), "SetParameterValuesResponse")]
        scripted = [session()]
        for _ in range(args.rounds):
            scripted += [session(*ask(method, a)) for _, method, a, _ in ops]
        scripted += [session(*ask("GetParameterValues", acs.gpv_args([args.soak_path])))
                     for _ in range(args.soak)]
        server = acs.ScriptedACS({"sessions": scripted, "after": "default"}, username=USER,
                                 password=PASSWORD, transcript=None)
        server.start()
        cr_port = free_port()
        write_agent_conf(conf, server.url, cr_port)
        agent = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = agent.pid
        failed = False

        def run_session(n):
            """Opens session n (1-based, after the boot session) by a
            connection request and waits for its end; its record."""
            connection_request(cr_port, f"session {n}")
            done = server.wait_sessions(n + 1, 120)
            return done[n]

        try:
            server.wait_sessions(1, 30)
            time.sleep(0.2)
            print(f"model: {len(params)} parameters, {len(objs)} objects and instances; "
                  f"agent idle after boot: VmRSS {status_kb(pid, 'VmRSS')} kB")
            work = "instructions (perf)" if use_perf else "CPU time (utime+stime; perf counts no instructions here)"
            print(f"work of the agent per session: {work}")
            figures = {name: [] for name, _, _, _ in ops}
            n = 0
            for _ in range(args.rounds):
                for name, _, _, want in ops:
                    n += 1
                    with open(f"/proc/{pid}/clear_refs", "w") as f:
                        f.write("5")  # VmHWM back to the current RSS
                    counter = Counter(pid, use_perf)
                    counter.start()
                    rec = run_session(n)
                    time.sleep(0.5)  # the agent settles after its close
                    instr, cpu = counter.stop()
                    answer = rec.messages[2] if len(rec.messages) > 2 else None
                    method = answer.method if answer else None
                    if rec.errors or method != want:
                        fault = answer.envelope.fault() if answer and answer.envelope else None
                        print(f"  {name}: {method} {fault or ''} instead of {want}; {rec.errors}")
                        failed = True
                    wall = answer.time - rec.replies[1]["time"] if answer else float("nan")
                    figures[name].append((wall, len(answer.body) if answer else 0, instr, cpu,
                                          status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")))
            for name, rows in figures.items():
                if not rows:
                    continue
                med = lambda i: statistics.median(r[i] for r in rows)  # noqa: E731
                instr = f"{med(2) / 1e6:.1f} M instructions" if use_perf and rows[0][2] else \
                    f"{med(3) * 1000:.0f} ms CPU"
                print(f"  {name:6s}: wall {med(0) * 1000:.1f} ms (median of {len(rows)}), answer {rows[0][1]} bytes, "
                      f"{instr}, peak RSS {max(r[4] for r in rows)} kB, RSS after {rows[-1][5]} kB")

            marks = {10, 500, args.soak}
            for i in range(1, args.soak + 1):
                rec = run_session(n + i)
                if rec.errors or len(rec.messages) < 3 or rec.messages[2].method != "GetParameterValuesResponse":
                    print(f"  soak session {i}: {[m.method for m in rec.messages]} {rec.errors}")
                    failed = True
                    break
                if i in marks:
                    time.sleep(0.05)
                    print(f"  soak after {i:4d} sessions: VmRSS {status_kb(pid, 'VmRSS')} kB, "
                          f"{len(os.listdir(f'/proc/{pid}/fd'))} descriptors, "
                          f"{len(os.listdir(f'/proc/{pid}/task'))} threads")
        finally:
            agent.kill()
            agent.wait()
            server.stop()
        if args.callgrind and not failed:
            print("instructions per operation:")
            failed = not callgrind_instructions(tmp, conf, cmd, env, ops)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
