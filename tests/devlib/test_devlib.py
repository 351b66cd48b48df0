"""The device library interface end to end: the real cwmpd on plain C device
libraries generated from the sample model (gen_plainlib.py), driven by the
scripted ACS. Each class is one CTest entry.

Environment (set by CTest): CWMPD, DEVSIM (the plain library of the build),
CWMP_SOURCE_DIR, CWMP_BUILD_DIR (for `cmake --install`)."""

import glob
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CWMP_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import Agent, E2ECase  # noqa: E402
from acs import expect, gpv_args, reply, rpc  # noqa: E402

IGD = "InternetGatewayDevice."
GEN = os.path.join(HERE, "gen_plainlib.py")
MODEL = os.path.join(SOURCE_DIR, "examples", "param.xml")
WAN = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress"


def session(*middle):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), *middle, reply("204")]}


def ask(method, args, answer):
    return [rpc(method, args), expect(answer)]


def build_library(test, cflags, omit=()):
    """A plain library for the sample model, compiled with cflags alone; its
    path (short: the agent keeps at most 49 characters)."""
    tmp = tempfile.mkdtemp(prefix="dl-", dir="/tmp")
    test.addCleanup(subprocess.run, ["rm", "-rf", tmp])
    src, lib = os.path.join(tmp, "lib.c"), os.path.join(tmp, "libplain.so")
    subprocess.run([sys.executable, GEN, MODEL, src] + [a for n in omit for a in ("--omit", n)], check=True)
    cc = os.environ.get("CC", "cc")
    res = subprocess.run([cc, *cflags, "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC",
                          "-fvisibility=hidden", "-o", lib, src], capture_output=True, text=True)
    test.assertEqual(res.returncode, 0, f"building the device library failed:\n{res.stdout}{res.stderr}")
    return lib


class DevlibCase(E2ECase):
    def start_on(self, lib, sessions, trace=None):
        """cwmpd on the device library lib against a scripted ACS."""
        self.start_acs({"sessions": sessions, "after": "default"})
        old = os.environ.get("DEVSIM")
        os.environ["DEVSIM"] = lib  # the harness writes this library into param.xml
        try:
            env = {"DEVLIB_TRACE": trace} if trace else None
            self.agent = Agent(self, self.acs.url, env=env)
        finally:
            os.environ["DEVSIM"] = old
        return self.agent.start()

    def run_script(self, lib, sessions, trace=None):
        self.start_on(lib, sessions, trace)
        recs = self.script(timeout=60)
        for s in recs:
            self.assertClean(s)
        return recs


def units(trace_path):
    """The trace as the list of loads, each the list of calls it served."""
    out, cur = [], None
    with open(trace_path) as f:
        for line in f.read().splitlines():
            if line == "load":
                assert cur is None, "loaded twice without an unload"
                cur = []
            elif line == "unload":
                out.append(cur)
                cur = None
            else:
                assert cur is not None, f"call {line} outside any load"
                cur.append(line)
    if cur is not None:
        out.append(cur)
    return out


class OneLoadPerRpc(DevlibCase):
    def test_many_values_in_one_load_and_unloaded_between_rpcs(self):
        lib = os.environ["DEVSIM"]
        trace = os.path.join(tempfile.mkdtemp(prefix="dlt-", dir="/tmp"), "trace")
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.dirname(trace)])
        two = [IGD + "DeviceInfo.HardwareVersion", IGD + "DeviceInfo.SoftwareVersion"]
        rec = self.run_script(lib, [session(
            *ask("GetParameterValues", gpv_args([IGD + "DeviceInfo.", IGD + "ManagementServer.",
                                                 IGD + "LANDevice."]), "GetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args(two), "GetParameterValuesResponse"),
        )], trace=trace)[0]
        whole, pair = [m.envelope for m in rec.messages[2:]]
        values = dict((n, v) for n, _, v in whole.params())
        self.assertGreater(len(values), 50)
        self.assertEqual(values[IGD + "DeviceInfo.HardwareVersion"], "v-dev_DeviceInfo_HardwareVersion")

        loads = units(trace)
        # The many-value read: all of its calls in a single load. The
        # write-only secrets read as empty without a call.
        secrets = [n for n in values if n.endswith("Password") or n.endswith("Passphrase")]
        self.assertGreaterEqual(len(secrets), 4)
        self.assertTrue(all(values[n] == "" for n in secrets), secrets)
        big = [u for u in loads if len(u) >= len(values) - len(secrets)]
        self.assertEqual(len(big), 1, [len(u) for u in loads])
        self.assertGreaterEqual(big[0].count("dev_DeviceInfo_HardwareVersion"), 1)
        self.assertNotIn("dev_ManagementServer_Password", big[0])
        # The next RPC is served by a load of its own: the library was
        # unloaded in between, so a replaced file would have been used.
        after = loads[loads.index(big[0]) + 1:]
        self.assertIn(["dev_DeviceInfo_HardwareVersion", "dev_DeviceInfo_SoftwareVersion"], after, loads[-3:])
        self.assertEqual([v for _, _, v in pair.params()],
                         ["v-dev_DeviceInfo_HardwareVersion", "v-dev_DeviceInfo_SoftwareVersion"])
        # The Inform's device calls share one load too.
        informs = [u for u in loads if "manu" in u and "serial" in u]
        self.assertTrue(informs and all(u.count("manu") == 1 for u in informs), loads)


class InstalledHeader(DevlibCase):
    def test_library_built_from_installed_header_serves_rpc(self):
        build = os.environ.get("CWMP_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("CWMP_BUILD_DIR is not set")
        dest = tempfile.mkdtemp(prefix="cwmpd-inst-", dir="/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", dest])
        res = subprocess.run(["cmake", "--install", build, "--component", "devel"],
                             env=dict(os.environ, DESTDIR=dest), capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        pcs = glob.glob(os.path.join(dest, "**", "cwmpd-devlib.pc"), recursive=True)
        self.assertEqual(len(pcs), 1, pcs)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0]), PKG_CONFIG_SYSROOT_DIR=dest,
                   PKG_CONFIG_LIBDIR="")
        res = subprocess.run(["pkg-config", "--cflags", "cwmpd-devlib"], env=env, capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        cflags = shlex.split(res.stdout)
        self.assertEqual(len(cflags), 1, cflags)
        self.assertTrue(os.path.isfile(os.path.join(cflags[0][2:], "cwmpd", "devlib.h")), cflags)
        self.assertTrue(cflags[0].startswith("-I" + dest), cflags)

        lib = build_library(self, cflags)
        names = [IGD + "DeviceInfo.Manufacturer", IGD + "DeviceInfo.HardwareVersion",
                 IGD + "ManagementServer.PeriodicInformInterval"]
        rec = self.run_script(lib, [session(*ask("GetParameterValues", gpv_args(names),
                                                 "GetParameterValuesResponse"))])[0]
        self.assertEqual(rec.messages[0].envelope.text("SerialNumber"), "PC-0001")
        got = rec.messages[2].envelope.params()
        self.assertEqual([(n, v) for n, _, v in got],
                         list(zip(names, ["PlainCo", "v-dev_DeviceInfo_HardwareVersion", "7"])))


class MissingFunctions(DevlibCase):
    def cflags(self):
        return ["-I" + os.path.join(SOURCE_DIR, "include")]

    def test_missing_required_function_is_named_at_start(self):
        lib = build_library(self, self.cflags(), omit=["serial", "dev_DeviceInfo_ModelName"])
        self.start_on(lib, [])
        self.agent.wait_log(f"device function serial missing from {lib}\n")
        self.agent.wait_log(f"device function dev_DeviceInfo_ModelName missing from {lib}\n")
        self.agent.wait_log(f"device library {lib} lacks 2 required and 0 optional functions\n")
        self.assertNotIn("undefined symbol", self.agent.log())
        self.assertTrue(self.agent.alive())

    def test_missing_wandev_leaves_it_out_of_the_inform(self):
        lib = build_library(self, self.cflags(), omit=["wandev"])
        rec = self.run_script(lib, [session()])[0]
        inform = rec.messages[0].envelope
        self.assertEqual(inform.method, "Inform")
        names = [n for n, _, _ in inform.params()]
        self.assertIn(IGD + "DeviceInfo.HardwareVersion", names)
        self.assertNotIn(WAN, names)
        self.assertEqual(len(names), 6, names)
        log = self.agent.log()
        self.assertIn(f"device function wandev missing from {lib}\n", log)
        self.assertIn("Inform sent without the WAN address parameter", log)
