#!/usr/bin/env python3
"""Instructions of one ACS session of cwmpd in which the ACS asks
GetParameterValues for 179 values, counted by valgrind's callgrind.
Give several builds to compare them:

    python3 bench/session_instructions.py --build build [--build /tmp/old/build] [--rounds 3]

The model is examples/param.xml of this tree with devsim, its write-only
parameters (rw="1") made readable (rw="2") so that every build answers every
value from the device library. The names are the parameters (not objects) of
the agent's own GetParameterNames "InternetGatewayDevice." NextLevel false at
first start, in its order: all 179 of them. They are taken once, from the
first build run without valgrind, and the same request goes to every build.

Each run is a fresh agent on a fresh directory under `valgrind
--tool=callgrind`. The boot session is a plain one (Inform, empty POST,
204); once the ACS saw it end and --settle seconds passed, the counters are
dumped (callgrind_control --dump), a connection request (curl --digest)
opens the measured session, and --settle seconds after the ACS saw it end
they are dumped again: the second dump is the session figure (every thread,
the connection request's handling included). The sum of the dumps and of
the count at exit is the whole process. Two kinds of run:
  gpv    the measured session: Inform, InformResponse, empty POST, the
         GetParameterValues, its response, 204;
  floor  the same session without the GetParameterValues.
Printed, medians over --rounds: the whole process and the session of a gpv
run, the session of a floor run, and gpv session minus floor session (the
GetParameterValues' own cost). Exits 1 when a session did not go as
scripted or the answer did not hold the 179 values."""

import argparse
import os
import re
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
sys.dont_write_bytecode = True
import acs  # noqa: E402
from bench_util import callgrind_total, free_port  # noqa: E402

IGD = "InternetGatewayDevice."
USER, PASSWORD = "cpe", "bench-pw"
CR_USER, CR_PASSWORD = "acs", "bench-cr-pw"
VALUES = 179


class Failed(Exception):
    pass



def session(*middle):
    return {"steps": [acs.expect("Inform"), acs.reply("InformResponse"), acs.expect("empty"), *middle,
                      acs.reply("204")]}


def prepare(tmp, build, acs_url, cr_port):
    """A configuration directory with the readable model; the environment."""
    conf = os.path.join(tmp, "conf")
    subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf,
                    os.path.join(build, "devsim", "libdevsim.so")], check=True, capture_output=True)
    model = os.path.join(conf, "param.xml")
    with open(model) as f:
        text = f.read()
    with open(model, "w") as f:
        f.write(re.sub(r'(<param [^>]*\brw=")1"', r'\g<1>2"', text))
    values = [acs_url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", cr_port, CR_USER, CR_PASSWORD,
              3, "", 0]
    with open(os.path.join(conf, "agent.conf"), "w") as f:
        f.write("".join(f"{v}\n" for v in values))
    os.chmod(os.path.join(conf, "agent.conf"), 0o600)
    env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"),
               CWMPD_MQ_PATH=os.path.join(tmp, "mq"))
    env.pop("DEVLIB_TRACE", None)
    os.makedirs(env["DEVSIM_STATE_DIR"])
    os.makedirs(env["TORVO_DIR"])
    return [os.path.join(build, "cwmpd"), "-F", conf + "/", "-P", conf + "/", "-M", "1", "-S", "4096",
            "-L", "1"], env


def parameter_names(build):
    """The parameters of the agent's GetParameterNames of the whole tree."""
    gpn = acs.rpc("GetParameterNames", f"<ParameterPath>{IGD}</ParameterPath><NextLevel>false</NextLevel>")
    server = acs.ScriptedACS({"sessions": [session(gpn, acs.expect("GetParameterNamesResponse"))],
                              "after": "default"}, username=USER, password=PASSWORD, transcript=None)
    server.start()
    with tempfile.TemporaryDirectory(prefix="cwmpd-si-") as tmp:
        cmd, env = prepare(tmp, build, server.url, free_port())
        agent = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rec = server.wait_sessions(1, 30)[0]
        finally:
            agent.kill()
            agent.wait()
            server.stop()
    if rec.errors or len(rec.messages) < 3:
        raise Failed(f"GetParameterNames: {rec} {rec.errors}")
    env_ = rec.messages[2].envelope
    names = [e.text or "" for e in acs.find_all_local(env_.method_elem, "Name")]
    return [n for n in names if not n.endswith(".")]



def control(what, pid):
    subprocess.run(["callgrind_control", what, str(pid)], check=True, capture_output=True, timeout=120)


def one_run(build, names, with_gpv, settle):
    """(whole process, measured session) instructions of one agent."""
    middle = [acs.rpc("GetParameterValues", acs.gpv_args(names)), acs.expect("GetParameterValuesResponse")] \
        if with_gpv else []
    server = acs.ScriptedACS({"sessions": [session(), session(*middle)], "after": "default"}, username=USER,
                             password=PASSWORD, transcript=None, read_timeout=300)
    server.start()
    with tempfile.TemporaryDirectory(prefix="cwmpd-si-") as tmp:
        cr_port = free_port()
        cmd, env = prepare(tmp, build, server.url, cr_port)
        out = os.path.join(tmp, "callgrind.out")
        agent = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            server.wait_sessions(1, 300)
            time.sleep(settle)
            control("--dump", agent.pid)  # out.1: start-up and the boot session
            if len(server.sessions) != 1:
                raise Failed("a second session began before the first dump")
            res = subprocess.run(["curl", "-sS", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", "-o", "/dev/null",
                                  "-w", "%{http_code}", f"http://127.0.0.1:{cr_port}/0"],
                                 capture_output=True, text=True, timeout=120)
            if res.stdout != "200":
                raise Failed(f"connection request answered {res.stdout!r} {res.stderr}")
            rec = server.wait_sessions(2, 300)[1]
            time.sleep(settle)
            control("--dump", agent.pid)  # out.2: the measured session
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(300)
            server.stop()
        if rec.errors or not rec.completed:
            raise Failed(f"measured session: {rec} {rec.errors}")
        if with_gpv:
            got = rec.messages[2].envelope.params()
            if [n for n, _, _ in got] != names:
                raise Failed(f"GetParameterValuesResponse holds {len(got)} values, not the {len(names)} asked")
        dumps = [callgrind_total(f"{out}.{i}") for i in (1, 2)]
        return sum(dumps) + callgrind_total(out), dumps[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds after a session before a dump")
    args = ap.parse_args()
    try:
        names = parameter_names(args.build[0])
        if len(names) != VALUES:
            raise Failed(f"the model has {len(names)} parameters at first start, not {VALUES}")
        print(f"GetParameterValues of {len(names)} names, {names[0]} ... {names[-1]}")
        print("M instructions (callgrind), medians of", args.rounds, "rounds")
        print(f"{'build':28} {'process':>9} {'session':>9} {'floor':>9} {'GPV':>9}")
        for build in args.build:
            gpv = [one_run(build, names, True, args.settle) for _ in range(args.rounds)]
            floor = [one_run(build, names, False, args.settle) for _ in range(args.rounds)]
            whole = statistics.median(r[0] for r in gpv)
            sess = statistics.median(r[1] for r in gpv)
            base = statistics.median(r[1] for r in floor)
            print(f"{build[-28:]:28} {whole / 1e6:9.2f} {sess / 1e6:9.2f} {base / 1e6:9.2f} {(sess - base) / 1e6:9.2f}"
                  f"   (sessions gpv/floor: {', '.join(f'{a[1] / 1e6:.2f}/{b[1] / 1e6:.2f}' for a, b in zip(gpv, floor))})")
    except (Failed, TimeoutError, ValueError) as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
