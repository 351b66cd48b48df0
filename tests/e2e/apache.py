"""Debian's Apache httpd as the file server of the transfer tests.

Apache runs on 127.0.0.1 (a free port) from a temporary directory with its
own configuration, and serves three areas:

    /plain/   no authentication
    /basic/   AuthType Basic, realm "cwmpd-basic"
    /digest/  AuthType Digest (mod_auth_digest), realm "cwmpd-digest"

With tls_dir (the output of tools/make-test-certs.sh) it also listens for
https (mod_ssl) on two more ports serving the same areas: "https" with
server.pem (signed by the test CA, for 127.0.0.1, ::1 and localhost) and
"untrusted" with self.pem (self-signed for the same names).

Each area serves the files a test puts there (put()) and holds store.cgi,
which keeps every POSTed body in the uploads directory (one file per
request, with a JSON sidecar: method, Content-Length, the Authorization
scheme) and answers 200. The access log records every request, the refused
ones too, with the scheme of its Authorization header (never the header)
and the port it came in on.

Runs as a normal user and as root (Apache's children then run as www-data,
so the directory is handed to that user). Without apache2 installed the test
is skipped."""

import base64
import hashlib
import json
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

USER = "fsuser"
BASIC_PASSWORD = "fs-Basic-pw-7"
DIGEST_PASSWORD = "fs-Digest-pw-7"
BASIC_REALM = "cwmpd-basic"
DIGEST_REALM = "cwmpd-digest"
AREAS = ("plain", "basic", "digest")
PASSWORDS = {"plain": "", "basic": BASIC_PASSWORD, "digest": DIGEST_PASSWORD}

APACHE_BINARY = "/usr/sbin/apache2"
MODULE_DIR = "/usr/lib/apache2/modules"
# prefork + mod_cgi: no cgid daemon and its socket to look after.
MODULES = ["mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
           "auth_basic", "auth_digest", "cgi", "alias", "mime", "setenvif", "log_config"]
# Loaded for the https listeners only.
TLS_MODULES = ["ssl", "socache_shmcb"]
# log_config is built into Debian's binary; loading it again is refused.
BUILTIN = {"log_config", "unixd", "so", "version", "logio", "watchdog"}

# The CGI reads the body Apache hands it and keeps it; the sidecar is written
# before the body is renamed into place, so a reader never sees half a pair.
STORE_CGI = r'''#!{python}
import json, os, sys, time
uploads = {uploads!r}
length = os.environ.get("CONTENT_LENGTH") or ""
want = int(length) if length.isdigit() else 0
body = b""
while len(body) < want:
    chunk = sys.stdin.buffer.read(want - len(body))
    if not chunk:
        break
    body += chunk
auth = os.environ.get("HTTP_AUTHORIZATION", "")
name = "%d-%d" % (time.time_ns(), os.getpid())
meta = {{"method": os.environ.get("REQUEST_METHOD", ""),
        "uri": os.environ.get("REQUEST_URI", ""),
        "content_length": length,
        "content_type": os.environ.get("CONTENT_TYPE", ""),
        "scheme": auth.split(" ", 1)[0] if auth else "",
        "user": os.environ.get("REMOTE_USER", ""),
        "received": len(body), "name": name}}
with open(os.path.join(uploads, name + ".json"), "w") as f:
    json.dump(meta, f)
with open(os.path.join(uploads, name + ".tmp"), "wb") as f:
    f.write(body)
os.rename(os.path.join(uploads, name + ".tmp"), os.path.join(uploads, name + ".body"))
sys.stdout.write("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nstored %d bytes\n" % len(body))
'''


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _die_with_parent():
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def digest_line(user, realm, password):
    """One htdigest line: user:realm:MD5(user:realm:password)."""
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    return f"{user}:{realm}:{ha1}\n"


def basic_line(user, password):
    """One htpasswd line in Apache's {SHA} form."""
    sha = base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()
    return f"{user}:{{SHA}}{sha}\n"


class Apache:
    """One Apache httpd on its own temporary directory; stop() is registered
    as the test's cleanup."""

    def __init__(self, test, tls_dir=None):
        if not os.path.exists(APACHE_BINARY):
            raise unittest.SkipTest(f"{APACHE_BINARY} is not installed (Debian package "
                                    "apache2; `make test` installs it)")
        self.modules = MODULES + (TLS_MODULES if tls_dir else [])
        missing = [m for m in self.modules if m not in BUILTIN
                   and not os.path.exists(os.path.join(MODULE_DIR, f"mod_{m}.so"))]
        if missing:
            raise unittest.SkipTest(f"Apache modules missing in {MODULE_DIR}: {missing}")
        self.test = test
        self.proc = None
        self.port = None
        self.tls_dir = tls_dir
        self.tls_port = self.untrusted_port = None
        self.root = tempfile.mkdtemp(prefix="cwmpd-apache-")
        test.addCleanup(self._remove)
        test.addCleanup(self.stop)
        self.docroot = os.path.join(self.root, "htdocs")
        self.upload_dir = os.path.join(self.root, "uploads")
        for d in [self.docroot, self.upload_dir, os.path.join(self.root, "run")] + \
                [os.path.join(self.docroot, a) for a in AREAS]:
            os.makedirs(d, exist_ok=True)
        self.run_user = None
        if os.geteuid() == 0:
            # Apache will not serve as root: its children take this user.
            for name in ("www-data", "nobody"):
                try:
                    pw = pwd.getpwnam(name)
                    self.run_user = (name, grp.getgrgid(pw.pw_gid).gr_name, pw.pw_uid, pw.pw_gid)
                    break
                except KeyError:
                    continue
            if self.run_user is None:
                raise unittest.SkipTest("running as root and neither www-data nor nobody exists")

    # -- set-up
    def _write(self, path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        self._own(path)

    def _own(self, path):
        if self.run_user:
            os.chown(path, self.run_user[2], self.run_user[3])

    def _config(self):
        r = self.root
        loads = "".join(f"LoadModule {m}_module {MODULE_DIR}/mod_{m}.so\n"
                        for m in self.modules if m not in BUILTIN)
        user = (f"User {self.run_user[0]}\nGroup {self.run_user[1]}\n" if self.run_user else "")
        areas = ""
        for area in AREAS:
            auth = ""
            if area == "basic":
                auth = (f'    AuthType Basic\n    AuthName "{BASIC_REALM}"\n'
                        f"    AuthBasicProvider file\n    AuthUserFile {r}/basic.passwd\n"
                        "    Require valid-user\n")
            elif area == "digest":
                auth = (f'    AuthType Digest\n    AuthName "{DIGEST_REALM}"\n'
                        f'    AuthDigestDomain "/digest/"\n    AuthDigestProvider file\n'
                        f"    AuthUserFile {r}/digest.passwd\n    Require valid-user\n")
            areas += (f'<Directory "{self.docroot}/{area}">\n'
                      "    Options +ExecCGI\n    AllowOverride None\n"
                      "    CGIPassAuth On\n"
                      f"{auth}</Directory>\n")
        return f"""ServerRoot "{r}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile "{r}/run/httpd.pid"
DefaultRuntimeDir "{r}/run"
Mutex file:{r}/run default
ErrorLog "{r}/error.log"
LogLevel warn
{loads}{user}
StartServers 2
MinSpareServers 1
MaxSpareServers 4
MaxRequestWorkers 16
KeepAlive On
Timeout 30
TypesConfig "{r}/mime.types"
AddHandler cgi-script .cgi
# The scheme of the Authorization header only: the header itself holds
# the password (Basic) or its digest.
SetEnvIf Authorization "^([A-Za-z]+)" AUTH_SCHEME=$1
LogFormat "%m %U %>s %{{AUTH_SCHEME}}e %{{Content-Length}}i %B %{{local}}p" transfers
CustomLog "{r}/access.log" transfers
DocumentRoot "{self.docroot}"
<Directory />
    Require all denied
    AllowOverride None
</Directory>
<Directory "{self.docroot}">
    Require all granted
</Directory>
{areas}{self._tls_config()}"""

    def _tls_config(self):
        """The https listeners: virtual hosts on their own ports that inherit
        the areas, the log and the CGI set-up of the main server."""
        if not self.tls_dir:
            return ""
        d = self.tls_dir
        out = f'SSLSessionCache "shmcb:{self.root}/run/ssl_scache(512000)"\n'
        for port, name in ((self.tls_port, "server"), (self.untrusted_port, "self")):
            out += (f"Listen 127.0.0.1:{port} https\n"
                    f"<VirtualHost 127.0.0.1:{port}>\n"
                    "    SSLEngine on\n"
                    f'    SSLCertificateFile "{d}/{name}.pem"\n'
                    f'    SSLCertificateKeyFile "{d}/{name}.key"\n'
                    "</VirtualHost>\n")
        return out

    @staticmethod
    def _python():
        """The system's python3: an interpreter under the invoking user's home
        (pyenv, a venv) may be closed to Apache's user."""
        for path in ("/usr/bin/python3", "/bin/python3"):
            if os.access(path, os.X_OK):
                return path
        return sys.executable

    def start(self):
        self.port = _free_port()
        if self.tls_dir:
            self.tls_port, self.untrusted_port = _free_port(), _free_port()
        r = self.root
        self._write(os.path.join(r, "mime.types"), "application/octet-stream bin img\n"
                    "text/plain txt\n")
        self._write(os.path.join(r, "basic.passwd"), basic_line(USER, BASIC_PASSWORD))
        self._write(os.path.join(r, "digest.passwd"),
                    digest_line(USER, DIGEST_REALM, DIGEST_PASSWORD))
        for area in AREAS:
            self._write(os.path.join(self.docroot, area, "store.cgi"),
                        STORE_CGI.format(python=self._python(), uploads=self.upload_dir),
                        0o755)
        self._write(os.path.join(r, "httpd.conf"), self._config())
        if self.run_user:
            for d, _, _ in os.walk(r):
                self._own(d)
            os.chmod(r, 0o755)
        with open(os.path.join(r, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(
                [APACHE_BINARY, "-d", r, "-f", os.path.join(r, "httpd.conf"), "-DFOREGROUND"],
                stdout=subprocess.DEVNULL, stderr=err,
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"},
                # Apache ends its children by signalling its whole process
                # group: it must have a group of its own, not the test's.
                start_new_session=True, preexec_fn=_die_with_parent)
        deadline = time.time() + 15
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"apache2 ended ({self.proc.returncode}) at start:\n"
                                     f"{self._read('stderr.txt')}{self.error_log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.time() > deadline:
                    raise AssertionError("apache2 does not listen on port "
                                         f"{self.port}:\n{self.error_log()}")
                time.sleep(0.05)
        return self

    def stop(self):
        """SIGTERM to the parent (by its own pid) ends its children too."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def _remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def _read(self, name):
        try:
            with open(os.path.join(self.root, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # -- use
    def listener_port(self, listener):
        """listener: "http", or "https" / "untrusted" (with tls_dir)."""
        return {"http": self.port, "https": self.tls_port,
                "untrusted": self.untrusted_port}[listener]

    def url(self, area, name, listener="http"):
        scheme = "http" if listener == "http" else "https"
        return f"{scheme}://127.0.0.1:{self.listener_port(listener)}/{area}/{name}"

    def put(self, area, name, data, listener="http"):
        path = os.path.join(self.docroot, area, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        self._own(path)
        return self.url(area, name, listener)

    def uploads(self):
        """Stored bodies in arrival order: dicts of the sidecar's fields and
        "body" (bytes)."""
        out = []
        for name in sorted(os.listdir(self.upload_dir)):
            if not name.endswith(".body"):
                continue
            stem = name[:-len(".body")]
            with open(os.path.join(self.upload_dir, stem + ".json")) as f:
                meta = json.load(f)
            with open(os.path.join(self.upload_dir, name), "rb") as f:
                meta["body"] = f.read()
            out.append(meta)
        return out

    def requests(self):
        """Access log entries: dicts method, path, status, scheme ("" when no
        Authorization), length (request Content-Length or None), sent (body
        bytes of the answer), port (the listener's)."""
        out = []
        for line in self._read("access.log").splitlines():
            parts = line.split(" ")
            if len(parts) != 7:
                continue
            method, path, status, scheme, length, sent, port = parts
            out.append({"method": method, "path": path, "status": int(status),
                        "scheme": "" if scheme == "-" else scheme,
                        "length": None if length == "-" else int(length),
                        "sent": 0 if sent == "-" else int(sent), "port": int(port)})
        return out

    def error_log(self):
        return self._read("error.log")
