#!/usr/bin/env python3
"""Parameter RPC benchmark.

    python3 bench/rpc_bench.py --build build [--rounds 30]

1. GetParameterValues of every readable parameter of the sample model and of
   a generated 5,000-parameter model, each served by a plain C device library
   generated for it (tests/devlib/gen_plainlib.py; not devsim, which glibc
   would not unload): time per value against the floor (one dlopen and one
   dlsym per RPC, one direct call per value), and instructions (callgrind)
   of the same three.
2. Instruction count (callgrind) of one SetParameterValues of ten values on
   the simulated gateway, and for comparison of ten bare device calls."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
GEN = os.path.join(SOURCE, "tests", "devlib", "gen_plainlib.py")


def generated_model():
    """The 5,000-parameter model of bench/tree_bench.cpp: 17 plain objects of
    30 values, a table of 25 rows of 20 columns, each row with 10 sub-rows of
    16 leaves (510 + 25 * (20 + 10 * 16) = 5,010 parameters)."""
    def params(name, n):
        return "".join(f'<param name="{name}{i}" type="string" rw="2" dev_func="f_{name}{i}"/>'
                       for i in range(n))
    x = ['<?xml version="1.0" encoding="UTF-8"?>\n<!--Param.xml generated benchmark model-->\n<TR069><model><obj name="InternetGatewayDevice" rw="0">']
    for o in range(17):
        x.append(f'<obj name="Plain{o}" rw="0">{params("Value", 30)}</obj>')
    x.append('<obj name="Table" rw="2" max="25" obj_dev_func="add" obj_instance_func="bench_inst_table">'
             '<obj name="0" rw="1">' + params("Column", 20)
             + '<obj name="Sub" rw="2" max="10" obj_dev_func="add" obj_instance_func="bench_inst_sub">'
             '<obj name="0" rw="1">' + params("Leaf", 16) + "</obj></obj></obj></obj></obj></model>"
             '<functions><lib name="/usr/local/lib/libdevsim.so"/></functions></TR069>\n')
    return "".join(x)


def plain_confdir(tmp, label, model_text):
    """A configuration directory whose param.xml names a plain C library
    compiled for it (optimised, as a gateway maker would ship it)."""
    d = os.path.join(tmp, label)
    os.makedirs(d)
    model = os.path.join(d, "model.xml")
    with open(model, "w") as f:
        f.write(model_text)
    src, lib = os.path.join(d, "plain.c"), os.path.join(d, "libplain.so")
    subprocess.run([sys.executable, GEN, model, src, "--all-instances"], check=True)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
                    "-I" + os.path.join(SOURCE, "include"), "-o", lib, src], check=True)
    if len(lib) > 49:
        raise RuntimeError(f"library path {lib} too long for the agent")
    text, n = re.subn(r'<lib name="[^"]*"/>', f'<lib name="{lib}"/>', model_text)
    assert n == 1
    with open(os.path.join(d, "param.xml"), "w") as f:
        f.write(text)
    return d


def devsim_confdir(tmp, devsim):
    d = os.path.join(tmp, "conf")
    subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), d, devsim], check=True,
                   stdout=subprocess.DEVNULL)
    return d


def env_for(tmp):
    e = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"), TORVO_DIR=os.path.join(tmp, "torvo"))
    e.pop("DEVLIB_TRACE", None)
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


def readable_count(bench, conf, env):
    res = subprocess.run([bench, conf, "gpv-count"], env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"readable parameters: (\d+)", res.stdout).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "rpc_bench")
    if not os.path.exists(bench):
        bench = os.path.join(args.build, "rpc_bench")
    devsim = os.path.join(args.build, "devsim", "libdevsim.so")
    grind = shutil.which("valgrind") is not None
    with tempfile.TemporaryDirectory(prefix="rpcb-", dir="/tmp") as tmp:
        env = env_for(tmp)
        with open(os.path.join(SOURCE, "examples", "param.xml")) as f:
            sample = f.read()
        for label, text in (("sample", sample), ("gen5000", generated_model())):
            conf = plain_confdir(tmp, label, text)
            print(f"== {label} model, plain C device library")
            res = subprocess.run([bench, conf, "gpv", str(args.rounds)], env=env, capture_output=True, text=True)
            sys.stdout.write(res.stdout)
            if res.returncode != 0:
                sys.stderr.write(res.stderr)
                return 1
            if grind:
                # Instruction counts do not depend on the load of the host.
                n = readable_count(bench, conf, env)
                floor = callgrind(bench, conf, env, tmp, "*floor_unit*", "gpv-count")
                binding = callgrind(bench, conf, env, tmp, "*run_binding*", "gpv-count")
                gpv = callgrind(bench, conf, env, tmp, "*run_gpv*", "gpv-count")
                print(f"  instructions per value: floor {floor / n:.0f}, device binding {binding / n:.0f} "
                      f"({binding / floor:.2f}x), GetParameterValues {gpv / n:.0f} ({gpv / floor:.2f}x)")
        if grind:
            conf = devsim_confdir(tmp, os.path.abspath(devsim))
            spv = callgrind(bench, conf, env, tmp, "*run_spv*")
            print(f"== SetParameterValues of ten values (simulated gateway): {spv} instructions")
            floor = callgrind(bench, conf, env, tmp, "*run_floor10*")
            print(f"   the same ten values as bare device calls (open, look up, call, close): {floor} "
                  f"instructions; ratio {spv / floor:.3f}")
        else:
            print("valgrind not installed: instruction counts skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
