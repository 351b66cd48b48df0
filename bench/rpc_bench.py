#!/usr/bin/env python3
"""Parameter RPC benchmark.

    python3 bench/rpc_bench.py --build build [--rounds 30]

1. GetParameterValues of every readable parameter of the sample model: time
   per parameter against the floor (open the device library, look the
   function up, call it, close it, once per parameter), and their ratio.
2. Instruction count (callgrind) of one SetParameterValues of ten values,
   and for comparison of ten bare device calls through the same library."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))


def confdir(tmp, devsim):
    d = os.path.join(tmp, "conf")
    subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), d, devsim], check=True,
                   stdout=subprocess.DEVNULL)
    return d


def env_for(tmp):
    e = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"))
    os.makedirs(e["DEVSIM_STATE_DIR"], exist_ok=True)
    os.makedirs(e["TORVO_DIR"], exist_ok=True)
    return e


def callgrind(bench, conf, env, tmp, toggle, mode="spv"):
    out = os.path.join(tmp, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    f"--toggle-collect={toggle}", bench, conf, mode],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no totals in callgrind output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "rpc_bench")
    if not os.path.exists(bench):
        bench = os.path.join(args.build, "rpc_bench")
    devsim = os.path.join(args.build, "devsim", "libdevsim.so")
    with tempfile.TemporaryDirectory(prefix="rpcb-", dir="/tmp") as tmp:
        conf = confdir(tmp, os.path.abspath(devsim))
        env = env_for(tmp)
        res = subprocess.run([bench, conf, "gpv", str(args.rounds)], env=env, capture_output=True, text=True)
        sys.stdout.write(res.stdout)
        if res.returncode != 0:
            sys.stderr.write(res.stderr)
            return 1
        if shutil.which("valgrind"):
            # Instruction counts do not depend on the load of the host.
            gfloor = callgrind(bench, conf, env, tmp, "*floor_once*", "gpv-count")
            gpv = callgrind(bench, conf, env, tmp, "*run_gpv*", "gpv-count")
            print(f"GetParameterValues of every readable parameter: {gpv} instructions; "
                  f"floor loop {gfloor}; ratio {gpv / gfloor:.3f}")
            spv = callgrind(bench, conf, env, tmp, "*run_spv*")
            print(f"SetParameterValues of ten values: {spv} instructions (callgrind, inclusive)")
            floor = callgrind(bench, conf, env, tmp, "*run_floor10*")
            print(f"the same ten values as bare device calls (open, look up, call, close): {floor} "
                  f"instructions; ratio {spv / floor:.3f}")
        else:
            print("valgrind not installed: instruction counts skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
