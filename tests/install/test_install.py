"""`cmake --install` of the build into temporary roots, and what lands there."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["CWMP_BUILD_DIR"]
SOURCE = os.environ["CWMP_SOURCE_DIR"]
LIB = os.environ.get("CWMP_LIBDIR", "lib")
BIN = os.environ.get("CWMP_BINDIR", "bin")
SBIN = os.environ.get("CWMP_SBINDIR", "sbin")
INC = os.environ.get("CWMP_INCLUDEDIR", "include")
DATA = os.environ.get("CWMP_DATADIR", "share")
MAN = os.environ.get("CWMP_MANDIR", "share/man")

MAN_PAGES = [("cwmpd", "8"), ("cwmpctl", "1"), ("cwmpd-fleet", "1"), ("zorbctl", "8"),
             ("cwmpd-files", "5"), ("torvo-dump", "8")]
EXPECTED = {
    f"{SBIN}/cwmpd", f"{SBIN}/torvo-dump", f"{BIN}/cwmpctl", f"{BIN}/zorbctl", f"{BIN}/cwmpd-fleet",
    f"{LIB}/libtorvo.so.1", f"{LIB}/libtorvo.so",
    f"{INC}/cwmpd/devlib.h", f"{INC}/cwmpd/mq.h", f"{LIB}/pkgconfig/cwmpd-devlib.pc",
    f"{DATA}/cwmpd/examples/param.xml", f"{DATA}/cwmpd/examples/param-tr181.xml",
    f"{DATA}/cwmpd/examples/agent.conf",
    "lib/systemd/system/cwmpd.service",
} | {f"{MAN}/man{s}/{n}.{s}" for n, s in MAN_PAGES}
PROGRAMS = [f"{SBIN}/cwmpd", f"{SBIN}/torvo-dump", f"{BIN}/cwmpctl", f"{BIN}/zorbctl",
            f"{BIN}/cwmpd-fleet"]


def install(destdir, prefix, component=None):
    cmd = ["cmake", "--install", BUILD, "--prefix", prefix]
    if component:
        cmd += ["--component", component]
    r = subprocess.run(cmd, env=dict(os.environ, DESTDIR=destdir),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed:\n{r.stdout}{r.stderr}")
    return destdir + prefix


def tree(root):
    """Every file and symlink under root, relative to it."""
    out = set()
    for d, _, files in os.walk(root):
        out |= {os.path.relpath(os.path.join(d, f), root) for f in files}
    return out


def dynamic(path):
    r = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return r.stdout


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cwmpd-install-")
        cls.usr = install(os.path.join(cls.tmp, "usr-root"), "/usr")
        cls.local = install(os.path.join(cls.tmp, "local-root"), "/usr/local")
        cls.opt = install(os.path.join(cls.tmp, "opt-root"), "/opt/cwmpd")
        cls.devsim = install(os.path.join(cls.tmp, "devsim-root"), "/usr", component="devsim")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_list_under_every_prefix(self):
        for root in (self.usr, self.local, self.opt):
            with self.subTest(root=root):
                self.assertEqual(tree(root), EXPECTED)

    def test_devsim_only_as_its_own_component(self):
        self.assertEqual(tree(self.devsim), {f"{LIB}/cwmpd/libdevsim.so"})
        # The installed sample model points at exactly that library.
        for root, prefix in ((self.usr, "/usr"), (self.opt, "/opt/cwmpd")):
            for model in ("param.xml", "param-tr181.xml"):
                with open(os.path.join(root, DATA, "cwmpd/examples", model)) as f:
                    libs = re.findall(r'<lib name="([^"]*)"/>', f.read())
                self.assertEqual(libs, [f"{prefix}/{LIB}/cwmpd/libdevsim.so"], model)

    def test_library_soname_and_link(self):
        lib = os.path.join(self.usr, LIB)
        self.assertFalse(os.path.islink(os.path.join(lib, "libtorvo.so.1")))
        self.assertEqual(os.readlink(os.path.join(lib, "libtorvo.so")), "libtorvo.so.1")
        self.assertRegex(dynamic(os.path.join(lib, "libtorvo.so.1")),
                         r"\(SONAME\)\s+Library soname: \[libtorvo\.so\.1\]")
        self.assertRegex(dynamic(os.path.join(self.usr, SBIN, "cwmpd")),
                         r"\(NEEDED\)\s+Shared library: \[libtorvo\.so\.1\]")

    def test_runpath_only_outside_system_prefixes(self):
        for root in (self.usr, self.local):
            for prog in PROGRAMS:
                with self.subTest(root=root, prog=prog):
                    self.assertNotRegex(dynamic(os.path.join(root, prog)), r"\((RUNPATH|RPATH)\)")
        # Under /opt the agent finds its library through $ORIGIN: ldd resolves
        # it to the library of the same tree.
        cwmpd = os.path.join(self.opt, SBIN, "cwmpd")
        ldd = subprocess.run(["ldd", cwmpd], capture_output=True, text=True, check=True).stdout
        m = re.search(r"libtorvo\.so\.1 => (\S+)", ldd)
        self.assertIsNotNone(m, ldd)
        self.assertEqual(os.path.realpath(m.group(1)),
                         os.path.realpath(os.path.join(self.opt, LIB, "libtorvo.so.1")))

    def test_generated_files_name_the_install_prefix(self):
        for root, prefix in ((self.usr, "/usr"), (self.opt, "/opt/cwmpd")):
            with self.subTest(prefix=prefix):
                r = subprocess.run(["pkg-config", "--variable=includedir", "cwmpd-devlib"],
                                   env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, LIB, "pkgconfig")),
                                   capture_output=True, text=True, check=True)
                self.assertEqual(r.stdout.strip(), f"{prefix}/{INC}")
                with open(os.path.join(root, "lib/systemd/system/cwmpd.service")) as f:
                    execs = re.findall(r"^ExecStart=(\S+)", f.read(), re.M)
                self.assertEqual(execs, [f"{prefix}/{SBIN}/cwmpd"])

    def test_sample_agent_conf_has_thirteen_lines(self):
        with open(os.path.join(self.usr, DATA, "cwmpd/examples/agent.conf")) as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), 14)  # thirteen values, each ended by a newline
        self.assertEqual(lines[-1], "")
        for n in (4, 5, 8, 11, 13):  # the number lines
            self.assertRegex(lines[n - 1], r"^[0-9]+$", f"line {n}")

    def test_manual_pages_render_without_warnings(self):
        if not shutil.which("man") or not shutil.which("groff"):
            self.skipTest("man or groff not installed (packages man-db, groff)")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        for name, sec in MAN_PAGES:
            with self.subTest(page=f"{name}({sec})"):
                page = os.path.join(self.usr, MAN, f"man{sec}", f"{name}.{sec}")
                r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                                   env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertRegex(r.stdout, r"(?m)^NAME\n\s+" + re.escape(name) + " - ")
                self.assertIn("SEE ALSO", r.stdout)

    def test_systemd_unit_verifies(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        # verify needs ExecStart's program to exist: point it at the staged one.
        with open(os.path.join(self.usr, "lib/systemd/system/cwmpd.service")) as f:
            unit = f.read().replace("/usr/sbin/cwmpd", os.path.join(self.usr, SBIN, "cwmpd"))
        d = os.path.join(self.tmp, "unit")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "cwmpd.service")
        with open(path, "w") as f:
            f.write(unit)
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", path],
                           capture_output=True, text=True)
        # Unknown or misspelt settings only warn, with status 0: both must be clean.
        self.assertEqual((r.returncode, r.stderr.strip()), (0, ""), r.stdout + r.stderr)

    def test_openwrt_init_script_parses(self):
        r = subprocess.run(["sh", "-n", os.path.join(SOURCE, "packaging/openwrt/cwmpd.init")],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    # OpenWrt's rc.common and procd functions, as far as start_service uses
    # them: UCI's config_get gives the option's value when it is set (here
    # UCI_LOG_LEVEL), else the default; procd_set_param command prints the
    # command line.
    OPENWRT_STUBS = r"""
config_load() { [ "$1" = cwmpd ] || echo "config_load $*" >&2; }
config_get() {
    [ "$2 $3" = "main log_level" ] || { echo "config_get $*" >&2; return 1; }
    if [ -n "${UCI_LOG_LEVEL+set}" ]; then eval "$1=\$UCI_LOG_LEVEL"; else eval "$1=\$4"; fi
}
logger() { echo "logger $*" >&2; }
procd_open_instance() { :; }
procd_close_instance() { :; }
procd_set_param() { if [ "$1" = command ]; then shift; echo "$*"; fi; }
"""

    def test_openwrt_init_script_runs_at_notice_level_unless_uci_says_otherwise(self):
        init = os.path.join(SOURCE, "packaging/openwrt/cwmpd.init")
        conf = os.path.join(self.tmp, "openwrt-conf/")
        os.makedirs(conf, exist_ok=True)
        open(os.path.join(conf, "param.xml"), "w").close()
        script = (f'. "{init}"\n{self.OPENWRT_STUBS}\nCONF_DIR="{conf}"\n'
                  f'LOG_DIR="{self.tmp}/openwrt-log/"\nstart_service\n')
        for uci, level, complaint in ((None, "3", False), ("4", "4", False), ("1", "1", False),
                                      ("5", "3", True), ("debug", "3", True), ("", "3", True)):
            with self.subTest(log_level=uci):
                env = dict(os.environ)
                env.pop("UCI_LOG_LEVEL", None)
                if uci is not None:
                    env["UCI_LOG_LEVEL"] = uci
                r = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split(), ["/usr/sbin/cwmpd", "-F", conf, "-P",
                                                    f"{self.tmp}/openwrt-log/", "-M", "1", "-L", level])
                if complaint:
                    self.assertEqual(r.stderr, f"logger -t cwmpd log_level '{uci}' is not 1 to 4: using 3\n")
                else:
                    self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
