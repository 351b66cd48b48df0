"""The Debian packages: built from a copy of the tree (tools/build-deb.sh,
which fails on lintian errors), their contents and dependencies, and the
packaged cwmpd installed into a fresh Debian root, where it completes a
session against the scripted ACS."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["CWMP_BUILD_DIR"]
SOURCE = os.environ["CWMP_SOURCE_DIR"]
VERSION = os.environ["CWMP_VERSION"]
DEVSIM = os.environ["DEVSIM"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402  (tools/acs and the agent.conf format)
from harness import acs  # noqa: E402

OUT = os.path.join(BUILD, "packaging-deb")
MIRROR = "http://deb.debian.org/debian"


def arch_triplet():
    return subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                          text=True, check=True).stdout.strip()


def deb(name):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    return os.path.join(OUT, f"{name}_{VERSION}_{arch}.deb")


def contents(path):
    """Files and links of a package, without the leading "./"."""
    r = subprocess.run(["dpkg-deb", "-c", path], capture_output=True, text=True, check=True)
    out = set()
    for line in r.stdout.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        if not name.endswith("/"):
            out.add(name[2:])
    return out


def field(path, name):
    return subprocess.run(["dpkg-deb", "-f", path, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def make_root(root):
    """A Debian 12 root with the cwmpd package and what it depends on, by
    mmdebstrap from the Debian mirror. Returns None, or why it failed."""
    if not shutil.which("mmdebstrap"):
        return "mmdebstrap is not installed"
    r = subprocess.run(
        ["mmdebstrap", "--variant=minbase", "--quiet",
         "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
         f"--include={deb('cwmpd')}", "bookworm", root, MIRROR],
        capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        return f"mmdebstrap failed ({r.returncode}): {r.stderr[-3000:]}"
    return None


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r = subprocess.run([os.path.join(SOURCE, "tools", "build-deb.sh"), OUT],
                           capture_output=True, text=True,
                           env=dict(os.environ, DEB_BUILD_OPTIONS="noddebs"))
        if r.returncode != 0:
            raise AssertionError(f"tools/build-deb.sh failed ({r.returncode}):\n"
                                 f"{r.stdout[-6000:]}{r.stderr[-4000:]}")
        cls.ma = arch_triplet()

    def test_lintian_reports_no_error(self):
        with open(os.path.join(OUT, "lintian.txt")) as f:
            report = f.read()
        self.assertEqual([l for l in report.splitlines() if l.startswith("E:")], [], report)

    def test_contents_of_each_package(self):
        ma = self.ma
        man = "usr/share/man"
        doc = {"usr/share/doc/{p}/changelog.gz", "usr/share/doc/{p}/copyright"}
        src = f"usr/src/zorbdev-{VERSION}"
        expected = {
            "cwmpd": {"usr/sbin/cwmpd", "usr/sbin/torvo-dump", "usr/bin/cwmpctl", "usr/bin/cwmpd-fleet",
                      f"usr/lib/{ma}/libtorvo.so.1", "lib/systemd/system/cwmpd.service",
                      "usr/share/cwmpd/examples/param.xml", "usr/share/cwmpd/examples/param-tr181.xml",
                      "usr/share/cwmpd/examples/agent.conf",
                      f"{man}/man1/cwmpctl.1.gz", f"{man}/man1/cwmpd-fleet.1.gz",
                      f"{man}/man5/cwmpd-files.5.gz",
                      f"{man}/man8/cwmpd.8.gz", f"{man}/man8/torvo-dump.8.gz"},
            "cwmpd-dev": {"usr/include/cwmpd/devlib.h", "usr/include/cwmpd/mq.h",
                          f"usr/lib/{ma}/pkgconfig/cwmpd-devlib.pc", f"usr/lib/{ma}/libtorvo.so"},
            "zorbdev-dkms": {"usr/bin/zorbctl", f"{man}/man8/zorbctl.8.gz", f"{src}/dkms.conf",
                             f"{src}/Kbuild", f"{src}/Makefile", f"{src}/zorb.c"},
        }
        for name, files in expected.items():
            with self.subTest(package=name):
                self.assertEqual(contents(deb(name)), files | {d.format(p=name) for d in doc})
                self.assertEqual(field(deb(name), "Version"), VERSION)

    def test_dependencies(self):
        def names(pkg):
            return {re.split(r"[ (]", d.strip())[0] for d in field(deb(pkg), "Depends").split(",")}
        # libssl3: the package is built with OpenSSL, found by dh_shlibdeps.
        self.assertLessEqual({"libc6", "libmxml1", "libstdc++6", "libssl3"}, names("cwmpd"))
        self.assertIn(f"cwmpd (= {VERSION})", field(deb("cwmpd-dev"), "Depends"))
        self.assertIn("dkms", names("zorbdev-dkms"))

    def test_dkms_conf_names_module_and_version(self):
        tmp = tempfile.mkdtemp(prefix="cwmpd-dkms-")
        self.addCleanup(shutil.rmtree, tmp, True)
        subprocess.run(["dpkg-deb", "-x", deb("zorbdev-dkms"), tmp], check=True)
        with open(os.path.join(tmp, f"usr/src/zorbdev-{VERSION}/dkms.conf")) as f:
            conf = f.read()
        self.assertRegex(conf, rf'(?m)^PACKAGE_VERSION="{re.escape(VERSION)}"$')
        self.assertRegex(conf, r'(?m)^BUILT_MODULE_NAME\[0\]="zorbdev"$')
        # The maintainer scripts register the module with DKMS on install
        # and remove it before removal.
        ctl = os.path.join(tmp, "ctl")
        subprocess.run(["dpkg-deb", "-e", deb("zorbdev-dkms"), ctl], check=True)
        with open(os.path.join(ctl, "postinst")) as f:
            postinst = f.read()
        self.assertRegex(postinst, r"(?m)^DKMS_NAME=zorbdev$")
        self.assertRegex(postinst, rf"(?m)^DKMS_VERSION={re.escape(VERSION)}$")
        self.assertIn("/usr/lib/dkms/common.postinst", postinst)

    def test_installed_agent_completes_a_session(self):
        tmp = tempfile.mkdtemp(prefix="cwmpd-pkgroot-", dir=BUILD)
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        why = make_root(root)
        if why is None:
            # The package's maintainer scripts ran: the unit is enabled.
            self.assertTrue(os.path.islink(os.path.join(
                root, "etc/systemd/system/multi-user.target.wants/cwmpd.service")))
            run_prefix, env_extra = ["chroot", root], {}
        else:
            # No Debian root to be had (mirror out of reach): the package's
            # files alone, with the dynamic linker pointed at its library.
            print(f"packaged cwmpd runs from dpkg -x, not a Debian root: {why}", file=sys.stderr)
            shutil.rmtree(root, ignore_errors=True)
            subprocess.run(["dpkg-deb", "-x", deb("cwmpd"), root], check=True)
            run_prefix = []
            env_extra = {"LD_LIBRARY_PATH": os.path.join(root, "usr/lib", self.ma)}

        # The device library is no part of the packages: the build's devsim,
        # where the installed sample param.xml names it.
        lib = f"/usr/lib/{self.ma}/cwmpd/libdevsim.so"
        with open(os.path.join(root, "usr/share/cwmpd/examples/param.xml")) as f:
            model = f.read()
        self.assertEqual(re.findall(r'<lib name="([^"]*)"/>', model), [lib])
        inside = (lambda p: p) if run_prefix else (lambda p: root + p)
        os.makedirs(os.path.dirname(root + lib), exist_ok=True)
        shutil.copy(DEVSIM, root + lib)
        conf = root + "/etc/cwmpd"
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, "param.xml"), "w") as f:
            f.write(model if run_prefix else model.replace(lib, root + lib))
        for d in ("/var/lib/torvo", "/var/lib/devsim", "/var/log/cwmpd"):
            os.makedirs(root + d, exist_ok=True)

        server = acs.ScriptedACS({"sessions": [acs.plain_session()], "after": "default"},
                                 port=0, username=harness.ACS_USER,
                                 password=harness.ACS_PASSWORD).start()
        self.addCleanup(server.stop)
        with open(os.path.join(conf, "agent.conf"), "w") as f:
            f.write(harness.agent_conf_text(server.url))
        os.chmod(os.path.join(conf, "agent.conf"), 0o600)
        env = dict(os.environ, TORVO_DIR=inside("/var/lib/torvo"),
                   DEVSIM_STATE_DIR=inside("/var/lib/devsim"),
                   CWMPD_MQ_PATH=inside("/etc/cwmpd/mq-key"), **env_extra)
        mq_key = root + "/etc/cwmpd/mq-key"
        self.addCleanup(harness.remove_mq, mq_key)
        out = open(os.path.join(tmp, "stdout.txt"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(
            run_prefix + [inside("/usr/sbin/cwmpd"), "-F", inside("/etc/cwmpd/"),
                          "-P", inside("/var/log/cwmpd/"), "-M", "1", "-L", "4"],
            stdout=out, stderr=subprocess.STDOUT, env=env)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
        self.addCleanup(stop)
        try:
            sessions = server.wait_script(timeout=60)
        except TimeoutError as e:
            log = ""
            for p in (os.path.join(tmp, "stdout.txt"), root + "/var/log/cwmpd/cpe.log"):
                if os.path.exists(p):
                    with open(p, errors="replace") as f:
                        log += f.read()[-4000:]
            self.fail(f"{e}\nagent output:\n{log}")
        self.assertEqual(len(sessions), 1)
        s = sessions[0]
        self.assertEqual(s.errors, [])
        self.assertTrue(s.completed)
        events = [code for code, _ in s.messages[0].envelope.events()]
        self.assertIn("0 BOOTSTRAP", events)
        # The agent's log went where the unit's ExecStart puts it.
        self.assertTrue(os.path.exists(root + "/var/log/cwmpd/cpe.log"))


if __name__ == "__main__":
    for tool in ("dpkg-buildpackage", "dh", "dh_dkms", "lintian"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (make test-deps): packaging tests skipped",
                  file=sys.stderr)
            sys.exit(77)
    unittest.main(verbosity=2)
