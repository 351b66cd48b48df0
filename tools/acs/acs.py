#!/usr/bin/env python3
"""Scripted ACS: a small HTTP/1.1 server on 127.0.0.1 that plays the server side
of CWMP sessions from a scenario, checks what the agent sends and records it.

Used by the end-to-end tests (imported as a library) and by `make demo` (run as
a program). Standard library only.

A scenario is a dict (or a JSON file) of this shape:

    {"auth": null | "basic" | "digest",      # demanded of every request
     "after": "default" | "refuse" | "hang",  # connections beyond the script
     "sessions": [                            # one entry per TCP connection
        {"cookie": null | "set-cookie" | "set-cookie2" | "plain",
         "steps": [ {"op": "expect", "method": "Inform"},
                    {"op": "reply", "kind": "InformResponse", "max_envelopes": 1},
                    {"op": "expect", "method": "empty"},
                    {"op": "reply", "kind": "204"} ]}]}

Step ops: "expect" (read one HTTP request; "method" is the CWMP method of its
first envelope, "empty" for an empty POST or "any"), "reply" (kinds below),
"drop" (close the connection at once), "sleep" ("seconds"), "await_close"
(wait until the agent closes), "hang" (read and never answer until the agent
closes).

Reply kinds: "InformResponse" (max_envelopes), "TransferCompleteResponse",
"rpc" (method, args: XML text of the arguments), "fault" (code, string),
"204", "empty200", "status" (code, reason), "redirect" (code, location),
"soap_raw" (body text, optional content_length override), "raw" (data: the
whole reply text). Every reply takes optional "delay" (seconds before it is
written), "split" (number of TCP writes) with "split_delay", "hold_requests"
(a HoldRequests header value) and "id" (the cwmp:ID to send; by default the
ID of the agent's last envelope is echoed for responses, and a fresh ID is
made for RPCs).

Authentication: a request without valid credentials is answered 401 with a
Basic or Digest challenge (scenario keys "digest_qop" and "digest_extra"
change the challenge's qop list and trailing parameters) and the connection ends; the session's script is
then run again on the next connection. Digest answers are checked here with
our own implementation of RFC 2617 (hashlib's MD5), not with the agent's.

Cookies: a session with "cookie" set adds the cookie to its first 200 reply;
every later request of that connection must bring it back, or it is refused
with 403 and the session records an error.
"""

import argparse
import base64
import hashlib
import json
import re
import secrets
import socket
import string
import sys
import threading
import time
import xml.etree.ElementTree as ET

NS_SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS_SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
NS_CWMP = "urn:dslforum-org:cwmp-1-0"
DEFAULT_PATH = "/ACS/receiver"
REALM = "cwmpd-acs"

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}

FAULT_STRINGS = {8000: "Method not supported", 8001: "Request denied",
                 8002: "Internal error", 8003: "Invalid arguments",
                 8004: "Resources exceeded", 8005: "Retry request",
                 9000: "Method not supported", 9002: "Internal error"}


# ---------------------------------------------------------------- digests

def md5_hex(text):
    if isinstance(text, str):
        text = text.encode()
    return hashlib.md5(text).hexdigest()


def digest_response(username, realm, password, method, uri, nonce, nc="",
                    cnonce="", qop="", algorithm="MD5", entity_hash=""):
    """Expected Digest response (RFC 2617, 3.2.2), computed independently."""
    ha1 = md5_hex(f"{username}:{realm}:{password}")
    if algorithm.lower() == "md5-sess":
        raw = hashlib.md5(f"{username}:{realm}:{password}".encode()).digest()
        ha1 = md5_hex(raw + f":{nonce}:{cnonce}".encode())
    if qop == "auth-int":
        ha2 = md5_hex(f"{method}:{uri}:{entity_hash}")
    else:
        ha2 = md5_hex(f"{method}:{uri}")
    if qop:
        return md5_hex(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return md5_hex(f"{ha1}:{nonce}:{ha2}")


_AUTH_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("([^"]*)"|[^,]*)\s*,?')


def parse_auth_params(text):
    """Parameters of a Digest header value, quotes removed."""
    out = {}
    pos = 0
    while pos < len(text):
        m = _AUTH_PARAM.match(text, pos)
        if not m or m.end() == pos:
            break
        out[m.group(1)] = m.group(3) if m.group(3) is not None else m.group(2).strip()
        pos = m.end()
    return out


# ---------------------------------------------------------------- SOAP

def envelope(body_xml, cwmp_id=None, hold_requests=None, prefix="SOAP-ENV"):
    header = ""
    if cwmp_id is not None or hold_requests is not None:
        header = f"<{prefix}:Header>"
        if cwmp_id is not None:
            header += (f'<cwmp:ID {prefix}:mustUnderstand="1">{xml_escape(cwmp_id)}'
                       "</cwmp:ID>")
        if hold_requests is not None:
            header += (f'<cwmp:HoldRequests {prefix}:mustUnderstand="1">'
                       f"{int(hold_requests)}</cwmp:HoldRequests>")
        header += f"</{prefix}:Header>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<{prefix}:Envelope xmlns:{prefix}="{NS_SOAP_ENV}" '
            f'xmlns:SOAP-ENC="{NS_SOAP_ENC}" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            f'xmlns:cwmp="{NS_CWMP}">\n'
            f"{header}\n<{prefix}:Body>\n{body_xml}\n</{prefix}:Body>\n"
            f"</{prefix}:Envelope>\n")


def xml_escape(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;"))


def fault_body(code, text=None):
    text = text if text is not None else FAULT_STRINGS.get(code, "Fault")
    return ("<SOAP-ENV:Fault><faultcode>Server</faultcode>"
            "<faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
            f"<FaultCode>{int(code)}</FaultCode><FaultString>{xml_escape(text)}"
            "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find_local(elem, name):
    """First element below elem (document order) whose local name is name."""
    for e in elem.iter():
        if e is not elem and local(e.tag) == name:
            return e
    return None


def find_all_local(elem, name):
    return [e for e in elem.iter() if e is not elem and local(e.tag) == name]


class Envelope:
    """One SOAP envelope of an agent message."""

    def __init__(self, elem):
        self.elem = elem
        self.id = None
        self.hold_requests = None
        self.method = None
        self.method_elem = None
        for child in elem:
            if local(child.tag) == "Header":
                for h in child:
                    if local(h.tag) == "ID":
                        self.id = h.text or ""
                    elif local(h.tag) == "HoldRequests":
                        self.hold_requests = (h.text or "").strip()
            elif local(child.tag) == "Body":
                for m in child:
                    self.method_elem = m
                    self.method = local(m.tag)
                    break

    def text(self, name, default=None):
        if self.method_elem is None:
            return default
        e = find_local(self.method_elem, name)
        if e is None:
            return default
        return e.text if e.text is not None else ""

    # Inform
    def events(self):
        out = []
        if self.method_elem is None:
            return out
        for es in find_all_local(self.method_elem, "EventStruct"):
            code = find_local(es, "EventCode")
            key = find_local(es, "CommandKey")
            out.append(((code.text or "") if code is not None else "",
                        (key.text or "") if key is not None else ""))
        return out

    def event_codes(self):
        return [c for c, _ in self.events()]

    def params(self):
        """ParameterValueStruct list as [(name, xsi:type, value)]."""
        out = []
        if self.method_elem is None:
            return out
        for pv in find_all_local(self.method_elem, "ParameterValueStruct"):
            n = find_local(pv, "Name")
            v = find_local(pv, "Value")
            vtype = None
            if v is not None:
                for k, val in v.attrib.items():
                    if local(k) == "type":
                        vtype = val
            out.append(((n.text or "") if n is not None else "", vtype,
                        (v.text or "") if v is not None else None))
        return out

    def array_type(self, name):
        e = find_local(self.method_elem, name) if self.method_elem is not None else None
        if e is None:
            return None
        for k, val in e.attrib.items():
            if local(k) == "arrayType":
                return val
        return None

    # Fault
    def fault(self):
        """(FaultCode, FaultString) of a SOAP fault, or None."""
        if self.method != "Fault":
            return None
        code = find_local(self.method_elem, "FaultCode")
        fs = find_local(self.method_elem, "FaultString")
        try:
            c = int((code.text or "").strip()) if code is not None else None
        except ValueError:
            c = None
        return (c, (fs.text or "") if fs is not None else None)

    def summary(self):
        if self.method == "Inform":
            ev = ", ".join(self.event_codes()) or "-"
            return f"Inform [events: {ev}; RetryCount {self.text('RetryCount')}]"
        if self.method == "Fault":
            code, text = self.fault()
            return f"Fault {code} ({text})"
        if self.method == "TransferComplete":
            return (f"TransferComplete [CommandKey {self.text('CommandKey')!r}, "
                    f"FaultCode {self.text('FaultCode')}]")
        if self.method == "GetRPCMethodsResponse":
            names = [e.text for e in find_all_local(self.method_elem, "string")]
            return f"GetRPCMethodsResponse [{len(names)} methods: {', '.join(names)}]"
        if self.method == "GetParameterValuesResponse":
            vals = [f"{n}={v}" for n, _, v in self.params()]
            return f"GetParameterValuesResponse [{'; '.join(vals)}]"
        if self.method == "SetParameterValuesResponse":
            return f"SetParameterValuesResponse [Status {self.text('Status')}]"
        if self.method == "GetParameterNamesResponse":
            names = [(e.text or "") for e in find_all_local(self.method_elem, "Name")]
            return f"GetParameterNamesResponse [{len(names)} names: {', '.join(names[:8])}{' ...' if len(names) > 8 else ''}]"
        if self.method == "AddObjectResponse":
            return (f"AddObjectResponse [InstanceNumber {self.text('InstanceNumber')}, "
                    f"Status {self.text('Status')}]")
        if self.method == "DeleteObjectResponse":
            return f"DeleteObjectResponse [Status {self.text('Status')}]"
        return str(self.method)


def parse_envelopes(body):
    """Envelopes of an agent message body; several may follow one declaration."""
    text = body.decode("utf-8", "replace") if isinstance(body, bytes) else body
    text = re.sub(r"^\s*<\?xml[^>]*\?>", "", text)
    root = ET.fromstring(f"<agent-message>{text}</agent-message>")
    return [Envelope(e) for e in root if local(e.tag) == "Envelope"]


# ---------------------------------------------------------------- records

class AgentMessage:
    """One HTTP request of the agent, as received."""

    def __init__(self, time_, request_line, header_lines, body):
        self.time = time_
        self.request_line = request_line
        self.header_lines = header_lines
        self.body = body
        self.headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.envelopes = []
        self.parse_error = None
        if body.strip():
            try:
                self.envelopes = parse_envelopes(body)
                if not self.envelopes:
                    self.parse_error = "no SOAP envelope in the body"
            except ET.ParseError as e:
                self.parse_error = f"XML parse error: {e}"
        self.auth = None  # None: not checked; True/False after the check

    @property
    def method(self):
        if not self.body.strip():
            return "empty"
        if self.envelopes:
            return self.envelopes[0].method
        return "unparsable"

    @property
    def methods(self):
        return [e.method for e in self.envelopes]

    @property
    def envelope(self):
        return self.envelopes[0] if self.envelopes else None

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    def summary(self):
        if not self.body.strip():
            return "POST (empty)"
        if self.parse_error:
            return f"POST (unparsable body: {self.parse_error})"
        return "POST " + " + ".join(e.summary() for e in self.envelopes)


class SessionRecord:
    """What happened on one TCP connection."""

    def __init__(self, number, script_index, peer, start):
        self.number = number
        self.script_index = script_index  # None for connections beyond the script
        self.peer = peer
        self.start = start
        self.end = None
        self.messages = []     # AgentMessage
        self.replies = []      # dicts: time, status, what
        self.errors = []       # problems the ACS found in the agent's behaviour
        self.challenged = False
        self.refused = False
        self.closed_by = None  # "agent" or "acs"
        self.completed = False  # the script ran to its end
        self.cookies_set = []  # the Set-Cookie/Set-Cookie2 lines sent
        self.events = []       # (time, text) for the readable transcript

    def note(self, text):
        self.events.append((time.time(), text))

    def __repr__(self):
        return (f"<session {self.number} script={self.script_index} "
                f"methods={[m.method for m in self.messages]} errors={self.errors} "
                f"closed_by={self.closed_by}>")


class PeerClosed(Exception):
    pass


class EndSession(Exception):
    pass


# ---------------------------------------------------------------- server

class ScriptedACS:
    """The server. start() listens on host:port (port 0: a free port, then in
    .port); .sessions holds a SessionRecord per connection; wait_sessions(),
    wait_script() and wait_for() block until enough sessions have ended."""

    def __init__(self, scenario=None, host="127.0.0.1", port=0, path=DEFAULT_PATH,
                 username="cpe", password="cpe-demo-password", transcript=None,
                 read_timeout=75.0, close_timeout=30.0):
        self.scenario = scenario or {"sessions": [], "after": "default"}
        self.host = host
        self.requested_port = port
        self.path = path
        self.username = username
        self.password = password
        self.transcript_path = transcript
        self.read_timeout = read_timeout
        self.close_timeout = close_timeout
        self.sessions = []
        self._script_pos = 0
        self._issued_nonces = set()
        self._lock = threading.Condition()
        self._stopping = False
        self._sock = None
        self._thread = None
        self._transcript = None
        self._next_id = 1
        self._active = 0
        self.port = None

    # -- life cycle
    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.requested_port))
        s.listen(4)
        s.settimeout(0.2)
        self._sock = s
        self.port = s.getsockname()[1]
        if self.transcript_path:
            self._transcript = open(self.transcript_path, "a", encoding="utf-8")
        self._thread = threading.Thread(target=self._accept_loop, daemon=True,
                                        name="acs-accept")
        self._thread.start()
        return self

    def stop(self):
        with self._lock:
            self._stopping = True
            self._lock.notify_all()
        if self._thread:
            self._thread.join(timeout=10)
        if self._sock:
            self._sock.close()
            self._sock = None
        if self._transcript:
            self._transcript.close()
            self._transcript = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://{self.host}:{self.port}{self.path}"

    @property
    def scripted_sessions(self):
        return self.scenario.get("sessions", [])

    def script_done(self):
        with self._lock:
            return self._script_pos >= len(self.scripted_sessions)

    def finished_sessions(self):
        with self._lock:
            return [s for s in self.sessions if s.end is not None]

    def wait_for(self, predicate, timeout):
        """Waits until predicate(finished sessions) is true; returns them."""
        deadline = time.time() + timeout
        with self._lock:
            while True:
                done = [s for s in self.sessions if s.end is not None]
                if predicate(done):
                    return done
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(
                        f"ACS: condition not met within {timeout:.0f} s; sessions so far: "
                        f"{self.sessions}")
                self._lock.wait(min(left, 0.5))

    def wait_sessions(self, n, timeout):
        return self.wait_for(lambda done: len(done) >= n, timeout)

    def wait_script(self, timeout):
        """Waits until every scripted session has run to its end."""
        return self.wait_for(lambda done: self._script_pos >= len(self.scripted_sessions)
                             and all(s.end is not None for s in self.sessions), timeout)

    # -- transcript
    def _record(self, session, direction, **fields):
        if not self._transcript:
            return
        entry = {"time": round(time.time(), 6), "session": session.number,
                 "direction": direction}
        entry.update(fields)
        with self._lock:
            if self._transcript:
                self._transcript.write(json.dumps(entry) + "\n")
                self._transcript.flush()

    # -- connections
    def _accept_loop(self):
        """Accepts connections; each runs in its own thread so that a second
        connection opened while a session is still open is seen (and
        reported: the agent must never run two sessions at once)."""
        number = 0
        workers = []
        while True:
            with self._lock:
                if self._stopping:
                    break
            try:
                conn, peer = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            number += 1
            with self._lock:
                # The previous session may end a moment after the agent's
                # close; give it that moment before calling this an overlap.
                deadline = time.time() + 1.0
                while self._active and time.time() < deadline:
                    self._lock.wait(0.05)
                overlapping = [s.number for s in self.sessions if s.end is None]
                if self._script_pos < len(self.scripted_sessions):
                    idx = self._script_pos
                    script = self.scripted_sessions[idx]
                else:
                    idx = None
                    script = None
                rec = SessionRecord(number, idx, f"{peer[0]}:{peer[1]}", time.time())
                if overlapping:
                    rec.errors.append(f"connection opened while session(s) {overlapping} "
                                      "were still open")
                self.sessions.append(rec)
                self._active += 1
            self._record(rec, "event", what="accept", peer=rec.peer, script=idx)
            rec.note(f"connection from {rec.peer}")
            t = threading.Thread(target=self._serve, args=(conn, rec, idx, script),
                                 daemon=True, name=f"acs-session-{number}")
            t.start()
            workers.append(t)
        for t in workers:
            t.join(timeout=10)

    def _serve(self, conn, rec, idx, script):
        try:
            _Connection(self, conn, rec, script).run()
        finally:
            with self._lock:
                if idx is not None and not rec.challenged:
                    self._script_pos = max(self._script_pos, idx + 1)
                rec.end = time.time()
                self._active -= 1
                self._lock.notify_all()
            self._record(rec, "event", what="end", closed_by=rec.closed_by,
                         errors=rec.errors, completed=rec.completed)

    def stopping(self):
        with self._lock:
            return self._stopping

    def new_nonce(self):
        nonce = secrets.token_hex(16)
        with self._lock:
            self._issued_nonces.add(nonce)
        return nonce

    def nonce_known(self, nonce):
        with self._lock:
            return nonce in self._issued_nonces

    def new_id(self):
        with self._lock:
            i = self._next_id
            self._next_id += 1
        return f"acs-{i}"


class _Connection:
    """Runs one session's script on one TCP connection."""

    def __init__(self, acs, conn, rec, script):
        self.acs = acs
        self.conn = conn
        self.rec = rec
        self.script = script
        self.buf = b""
        self.closed = False
        self.cookies_expected = []   # (name, value) the agent must bring back
        self.cookie_sent = False
        self.last_agent_id = None
        self.vars = {}
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # -- main
    def run(self):
        try:
            if self.script is None:
                self._after_script()
            else:
                self._run_steps(self.script.get("steps", []))
                self.rec.completed = True
                if not self.closed:
                    self._await_close(self.acs.close_timeout)
        except PeerClosed as e:
            self.rec.closed_by = "agent"
            self.rec.note(f"connection closed by the agent{': ' + str(e) if str(e) else ''}")
            if self.script is not None and not self.rec.completed:
                self.rec.errors.append(f"agent closed the connection early ({e})")
        except EndSession:
            pass
        except (socket.timeout, TimeoutError) as e:
            self.rec.errors.append(f"timeout: {e}")
            self.rec.note(f"timeout: {e}")
        except OSError as e:
            self.rec.errors.append(f"socket error: {e}")
            self.rec.note(f"socket error: {e}")
        except (ValueError, KeyError) as e:
            # A fault of the scenario itself: make it fail the test loudly.
            self.rec.errors.append(f"scenario error: {e!r}")
            self.rec.note(f"scenario error: {e!r}")
        finally:
            if not self.closed:
                self._close("acs")

    def _after_script(self):
        mode = self.acs.scenario.get("after", "default")
        if mode == "refuse":
            self.rec.note("beyond the script: connection refused (closed at once)")
            self._close("acs")
            return
        if mode == "hang":
            self._hang()
            return
        # A plain, well-behaved ACS: acknowledge everything, end with 204.
        for _ in range(50):
            msg = self._receive({})
            if msg.method == "Inform":
                self._reply({"kind": "InformResponse", "max_envelopes": 1})
            elif msg.method == "TransferComplete":
                self._reply({"kind": "TransferCompleteResponse"})
            else:
                self._reply({"kind": "204"})
                if msg.method == "empty":
                    break
        self._await_close(self.acs.close_timeout)

    def _run_steps(self, steps):
        for step in steps:
            op = step.get("op")
            if op == "expect":
                self._receive(step)
            elif op == "reply":
                self._reply(step)
            elif op == "drop":
                self.rec.note("ACS drops the connection")
                self._record("event", what="drop")
                self._close("acs")
                return
            elif op == "sleep":
                time.sleep(float(step.get("seconds", 1)))
            elif op == "await_close":
                self._await_close(float(step.get("timeout", self.acs.close_timeout)))
                return
            elif op == "hang":
                self._hang()
                return
            else:
                raise ValueError(f"unknown scenario step {step!r}")

    # -- I/O
    def _record(self, direction, **fields):
        self.acs._record(self.rec, direction, **fields)

    def _close(self, by):
        if self.closed:
            return
        self.closed = True
        if self.rec.closed_by is None:
            self.rec.closed_by = by
        try:
            self.conn.close()
        except OSError:
            pass

    def _fill(self, deadline):
        while True:
            if self.acs.stopping():
                raise EndSession()
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no complete request from the agent")
            self.conn.settimeout(min(left, 0.5))
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                raise PeerClosed("connection reset")
            if not data:
                raise PeerClosed("")
            self.buf += data
            return

    def _read_message(self, timeout):
        deadline = time.time() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        request_line, header_lines = lines[0], lines[1:]
        length = 0
        for line in header_lines:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    self.rec.errors.append(f"bad Content-Length line {line!r}")
        while len(rest) < length:
            self._fill(deadline)
            head, _, rest = self.buf.partition(b"\r\n\r\n")
        body, self.buf = rest[:length], rest[length:]
        return AgentMessage(time.time(), request_line, header_lines, body)

    def _write(self, data, step, head_len=0):
        """Writes a reply, in several TCP writes when the step says "split".
        A SOAP reply keeps its whole HTTP head in the first write unless
        "split_header" is set: only the body is cut."""
        delay = float(step.get("delay", 0))
        if delay:
            time.sleep(delay)
        pieces = int(step.get("split", 1))
        if pieces <= 1:
            self.conn.sendall(data)
            return 1
        keep = 0 if step.get("split_header") else head_len
        body = data[keep:]
        size = max(1, -(-len(body) // pieces))
        chunks = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
        chunks[0] = data[:keep] + chunks[0]
        for i, c in enumerate(chunks):
            if i:
                time.sleep(float(step.get("split_delay", 0.3)))
            self.conn.sendall(c)
        return len(chunks)

    def _await_close(self, timeout):
        deadline = time.time() + timeout
        try:
            while True:
                if b"\r\n\r\n" in self.buf:
                    msg = self._read_message(max(0.1, deadline - time.time()))
                    self.rec.messages.append(msg)
                    self._log_message(msg)
                    self.rec.errors.append(
                        f"agent sent {msg.method} after the session was over")
                    continue
                self._fill(deadline)
        except PeerClosed:
            self.rec.closed_by = "agent"
            self.rec.note("connection closed by the agent")
            self._close("agent")
        except TimeoutError:
            self.rec.errors.append(f"agent did not close the connection within {timeout:.0f} s")
            self._close("acs")

    def _hang(self):
        self.rec.note("ACS reads and never answers")
        try:
            while True:
                self._fill(time.time() + 3600)
        except PeerClosed:
            self.rec.closed_by = "agent"
            self.rec.note("connection closed by the agent")
            self._close("agent")

    def _log_message(self, msg):
        self._record("agent->acs", request_line=msg.request_line,
                     headers=msg.header_lines, body=msg.body.decode("utf-8", "replace"),
                     method=msg.method, methods=msg.methods, auth=msg.auth)
        self.rec.note(f"agent -> ACS  {msg.summary()}")

    # -- receiving, with the checks every request gets
    def _receive(self, step):
        msg = self._read_message(float(step.get("timeout", self.acs.read_timeout)))
        self.rec.messages.append(msg)
        if msg.envelopes and msg.envelopes[-1].id is not None:
            self.last_agent_id = msg.envelopes[-1].id
        auth_mode = self.acs.scenario.get("auth")
        if auth_mode:
            ok, why = self._check_auth(msg, auth_mode)
            msg.auth = ok
            self._log_message(msg)
            if not ok:
                self.rec.note(f"authentication refused: {why}")
                if msg.header("authorization") is not None:
                    self.rec.errors.append(f"bad credentials: {why}")
                self._challenge(auth_mode)
                self.rec.challenged = True
                self._await_close(self.acs.close_timeout)
                raise EndSession()
        else:
            self._log_message(msg)
        if self.cookie_sent:
            missing = self._missing_cookies(msg)
            if missing:
                self.rec.errors.append(f"cookie not returned: {missing}; "
                                       f"Cookie lines: {self._cookie_lines(msg)}")
                self.rec.refused = True
                self._send_status(403, step={})
                self._await_close(self.acs.close_timeout)
                raise EndSession()
        want = step.get("method")
        if want and want != "any" and msg.method != want:
            self.rec.errors.append(f"expected {want}, agent sent {msg.method}")
            raise EndSession()
        want_all = step.get("methods")
        if want_all and msg.methods != want_all:
            self.rec.errors.append(f"expected envelopes {want_all}, agent sent {msg.methods}")
            raise EndSession()
        if msg.parse_error and want not in (None, "any"):
            self.rec.errors.append(msg.parse_error)
        self._learn_vars(msg)
        return msg

    def _learn_vars(self, msg):
        for env in msg.envelopes:
            if env.method == "AddObjectResponse":
                inst = env.text("InstanceNumber")
                if inst:
                    self.vars["instance"] = inst.strip()

    def _check_auth(self, msg, mode):
        value = msg.header("authorization")
        if value is None:
            return False, "no Authorization line"
        scheme, _, rest = value.partition(" ")
        if mode == "basic":
            if scheme != "Basic":
                return False, f"scheme {scheme!r} instead of Basic"
            try:
                user_pass = base64.b64decode(rest.strip(), validate=True).decode()
            except (ValueError, UnicodeDecodeError):
                return False, "Basic credentials are not Base64"
            if user_pass != f"{self.acs.username}:{self.acs.password}":
                return False, "wrong Basic credentials"
            return True, ""
        if scheme != "Digest":
            return False, f"scheme {scheme!r} instead of Digest"
        p = parse_auth_params(rest)
        for key in ("username", "realm", "nonce", "uri", "response"):
            if key not in p:
                return False, f"Digest answer without {key}"
        target = msg.request_line.split(" ")[1] if " " in msg.request_line else ""
        if p["username"] != self.acs.username:
            return False, f"user name {p['username']!r}"
        if p["realm"] != REALM:
            return False, f"realm {p['realm']!r}"
        if not self.acs.nonce_known(p["nonce"]):
            return False, "nonce was never issued"
        if p["uri"] != target:
            return False, f"uri {p['uri']!r} differs from the request target {target!r}"
        qop = p.get("qop", "")
        offered = [q.strip() for q in self.acs.scenario.get("digest_qop", "auth").split(",")
                   if q.strip()]
        if qop not in offered and not (qop == "" and not offered):
            return False, f"qop {qop!r} was not offered ({offered})"
        if qop and (not re.fullmatch(r"[0-9a-f]{8}", p.get("nc", "")) or not p.get("cnonce")):
            return False, "qop without a proper nc/cnonce"
        want = digest_response(p["username"], REALM, self.acs.password, "POST",
                               p["uri"], p["nonce"], p.get("nc", ""),
                               p.get("cnonce", ""), qop, p.get("algorithm", "MD5"),
                               "0" * 32 if qop == "auth-int" else "")
        if p["response"] != want:
            return False, "wrong Digest response"
        return True, ""

    def _challenge(self, mode):
        if mode == "basic":
            challenge = f'Basic realm="{REALM}"'
        else:
            # The scenario may make the challenge look like other servers'
            # ("digest_qop": "auth,auth-int"; "digest_extra": ', opaque="..."').
            sc = self.acs.scenario
            qop = sc.get("digest_qop", "auth")
            challenge = (f'Digest realm="{REALM}", nonce="{self.acs.new_nonce()}"'
                         + (f', qop="{qop}"' if qop else "")
                         + sc.get("digest_extra", ', algorithm="MD5"'))
        self._send_raw(
            f"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: {challenge}\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n".encode(), {},
            status=401, what=f"401 challenge ({mode})")

    @staticmethod
    def _cookie_lines(msg):
        return [l for l in msg.header_lines if l.lower().startswith("cookie")]

    def _missing_cookies(self, msg):
        sent = {}
        for line in msg.header_lines:
            name, _, value = line.partition(":")
            if name.strip().lower() != "cookie":
                continue
            for part in value.split(";"):
                k, _, v = part.strip().partition("=")
                if k and not k.startswith("$"):
                    sent[k] = v
        return [f"{n}={v}" for n, v in self.cookies_expected if sent.get(n) != v]

    # -- replies
    def _cookie_headers(self):
        lines = self._cookie_lines_for_mode()
        self.rec.cookies_set += lines
        return lines

    def _cookie_lines_for_mode(self):
        mode = (self.script or {}).get("cookie")
        if not mode or self.cookie_sent:
            return []
        self.cookie_sent = True
        value = secrets.token_hex(8)
        if mode == "set-cookie":
            self.cookies_expected = [("session", value), ("acsid", "7")]
            return [f"Set-Cookie: session={value}; Path={self.acs.path}",
                    "Set-Cookie: acsid=7; Version=1"]
        if mode == "set-cookie2":
            self.cookies_expected = [("session", value)]
            return [f'Set-Cookie2: session={value}; Version=1; Path={self.acs.path}']
        if mode == "plain":
            self.cookies_expected = [("session", value)]
            return [f"Set-Cookie: session={value}"]
        raise ValueError(f"unknown cookie mode {mode!r}")

    def _send_soap(self, body_xml, step, what, cwmp_id, force_length=None, raw_body=None):
        if raw_body is not None:
            body = raw_body.encode()
        else:
            body = envelope(body_xml, cwmp_id, step.get("hold_requests"),
                            step.get("prefix", "SOAP-ENV")).encode()
        length = len(body) if force_length is None else int(force_length)
        head = "HTTP/1.1 200 OK\r\n"
        for h in self._cookie_headers():
            head += h + "\r\n"
        head += ('Content-Type: text/xml; charset="utf-8"\r\n'
                 f"Content-Length: {length}\r\nConnection: keep-alive\r\n\r\n")
        self._send_raw(head.encode() + body, step, status=200, what=what,
                       head_len=len(head.encode()))

    def _send_status(self, code, step, extra=""):
        reason = step.get("reason", REASONS.get(code, "Status"))
        self._send_raw(f"HTTP/1.1 {code} {reason}\r\n{extra}Content-Length: 0\r\n\r\n".encode(),
                       step, status=code, what=f"{code} {reason}")

    def _send_raw(self, data, step, status=None, what="", head_len=0):
        writes = self._write(data, step, head_len)
        self.rec.replies.append({"time": time.time(), "status": status, "what": what,
                                 "writes": writes})
        self._record("acs->agent", status=status, what=what, writes=writes,
                     data=data.decode("utf-8", "replace"))
        split = f" in {writes} writes" if writes > 1 else ""
        self.rec.note(f"ACS -> agent  {what}{split}")

    def _reply(self, step):
        kind = step.get("kind")
        echo = step.get("id", self.last_agent_id)
        if kind == "InformResponse":
            me = int(step.get("max_envelopes", 1))
            self._send_soap(f"<cwmp:InformResponse><MaxEnvelopes>{me}</MaxEnvelopes>"
                            "</cwmp:InformResponse>", step,
                            f"InformResponse (MaxEnvelopes {me}"
                            + (f", HoldRequests {step['hold_requests']}"
                               if step.get("hold_requests") is not None else "") + ")",
                            echo)
        elif kind == "TransferCompleteResponse":
            self._send_soap("<cwmp:TransferCompleteResponse/>", step,
                            "TransferCompleteResponse", echo)
        elif kind == "rpc":
            method = step["method"]
            args = string.Template(step.get("args", "")).safe_substitute(self.vars)
            cid = step.get("id") or self.acs.new_id()
            label = string.Template(step.get("label", "")).safe_substitute(self.vars)
            self._send_soap(f"<cwmp:{method}>{args}</cwmp:{method}>", step,
                            f"{method}{' ' + label if label else ''}", cid)
        elif kind == "fault":
            code = int(step.get("code", 8005))
            self._send_soap(fault_body(code, step.get("string")), step,
                            f"Fault {code}", echo)
        elif kind == "204":
            self._send_status(204, step)
        elif kind == "empty200":
            extra = "".join(h + "\r\n" for h in self._cookie_headers())
            self._send_raw(f"HTTP/1.1 200 OK\r\n{extra}Content-Length: 0\r\n\r\n".encode(),
                           step, status=200, what="200 with an empty body")
        elif kind == "status":
            self._send_status(int(step["code"]), step)
        elif kind == "redirect":
            code = int(step.get("code", 307))
            loc = step.get("location", self.acs.url)
            self._send_status(code, step, extra=f"Location: {loc}\r\n")
        elif kind == "soap_raw":
            self._send_soap(None, step, step.get("label", "raw SOAP body"), None,
                            force_length=step.get("content_length"),
                            raw_body=step.get("body", ""))
        elif kind == "raw":
            data = step["data"]
            self._send_raw(data.encode() if isinstance(data, str) else data, step,
                           what=step.get("label", "raw reply"))
        else:
            raise ValueError(f"unknown reply kind {kind!r}")


# ---------------------------------------------------------------- scenarios

def expect(method="any", **kw):
    return dict(op="expect", method=method, **kw)


def reply(kind, **kw):
    return dict(op="reply", kind=kind, **kw)


def rpc(method, args="", **kw):
    return dict(op="reply", kind="rpc", method=method, args=args, **kw)


def plain_session(**kw):
    """Inform, InformResponse, empty POST, 204."""
    return dict(steps=[expect("Inform"), reply("InformResponse"), expect("empty"),
                       reply("204")], **kw)


def gpv_args(names):
    items = "".join(f"<string>{xml_escape(n)}</string>" for n in names)
    return (f'<ParameterNames SOAP-ENC:arrayType="xsd:string[{len(names)}]">'
            f"{items}</ParameterNames>")


def spv_args(values, key="demo"):
    items = "".join(
        f'<ParameterValueStruct><Name>{xml_escape(n)}</Name>'
        f'<Value xsi:type="{t}">{xml_escape(v)}</Value></ParameterValueStruct>'
        for n, t, v in values)
    return (f'<ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[{len(values)}]">'
            f"{items}</ParameterList><ParameterKey>{xml_escape(key)}</ParameterKey>")


def demo_scenario():
    """One session that shows what the agent does: Inform, GetRPCMethods and the
    parameter RPCs on the sample model."""
    ig = "InternetGatewayDevice."
    steps = [
        expect("Inform"), reply("InformResponse", max_envelopes=1),
        expect("empty"),
        rpc("GetRPCMethods"), expect("any"),
        rpc("GetParameterValues", gpv_args([ig + "DeviceInfo.Manufacturer",
                                            ig + "DeviceInfo.SoftwareVersion",
                                            ig + "DeviceInfo.UpTime"]),
            label="(DeviceInfo.Manufacturer, .SoftwareVersion, .UpTime)"),
        expect("any"),
        rpc("SetParameterValues",
            spv_args([(ig + "ManagementServer.PeriodicInformInterval",
                       "xsd:unsignedInt", "600")]),
            label="(ManagementServer.PeriodicInformInterval = 600)"),
        expect("any"),
        rpc("GetParameterNames",
            f"<ParameterPath>{ig}</ParameterPath><NextLevel>1</NextLevel>",
            label=f"({ig}, next level only)"),
        expect("any"),
        rpc("AddObject", f"<ObjectName>{ig}Layer3Forwarding.Forwarding.</ObjectName>"
                         "<ParameterKey>demo-add</ParameterKey>",
            label=f"({ig}Layer3Forwarding.Forwarding.)"),
        expect("any"),
        rpc("DeleteObject",
            f"<ObjectName>{ig}Layer3Forwarding.Forwarding.$instance.</ObjectName>"
            "<ParameterKey>demo-del</ParameterKey>",
            label=f"({ig}Layer3Forwarding.Forwarding.$instance.)"),
        expect("any"),
        rpc("X_Vendor_Test", label="(a method the agent does not serve)"),
        expect("any"),
        reply("204"),
    ]
    return {"auth": "digest", "after": "default", "sessions": [{"steps": steps}]}


BUILTIN = {
    "demo": demo_scenario,
    "default": lambda: {"sessions": [], "after": "default"},
    "boot": lambda: {"sessions": [plain_session()], "after": "default"},
}


def load_scenario(name):
    if name in BUILTIN:
        return BUILTIN[name]()
    with open(name, encoding="utf-8") as f:
        return json.load(f)


# ---------------------------------------------------------------- readable transcript

def format_sessions(sessions, origin=None):
    """A readable account of the sessions: who sent what, when."""
    lines = []
    if not sessions:
        return "(no connection from the agent)"
    origin = origin if origin is not None else sessions[0].start
    for s in sessions:
        label = f"session {s.number}" + (
            f" (script #{s.script_index + 1})" if s.script_index is not None else "")
        lines.append(f"--- {label}")
        for t, text in s.events:
            lines.append(f"[{t - origin:8.3f}s] {text}")
        for e in s.errors:
            lines.append(f"           PROBLEM: {e}")
        if s.end is not None:
            outcome = ("refused with a challenge" if s.challenged else
                       "completed as scripted" if s.completed and not s.errors else
                       "ended" if s.script_index is None else "did not complete")
            lines.append(f"           session {s.number}: {len(s.messages)} messages from the "
                         f"agent in {s.end - s.start:.2f} s; {outcome}")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Scripted ACS for cwmpd")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--path", default=DEFAULT_PATH)
    ap.add_argument("--scenario", default="default",
                    help="built-in name (%s) or a JSON file" % ", ".join(BUILTIN))
    ap.add_argument("--auth", choices=["none", "basic", "digest"],
                    help="override the scenario's authentication")
    ap.add_argument("--username", default="cpe")
    ap.add_argument("--password-file",
                    help="file holding the ACS password (default: the demo password)")
    ap.add_argument("--transcript", help="JSON-lines transcript file")
    ap.add_argument("--timeout", type=float, default=0,
                    help="stop after this many seconds (0: run until the script is done, "
                         "or for ever when it has no scripted sessions)")
    args = ap.parse_args(argv)

    scenario = load_scenario(args.scenario)
    if args.auth:
        scenario["auth"] = None if args.auth == "none" else args.auth
    password = "cpe-demo-password"
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.read().strip()
    acs = ScriptedACS(scenario, host=args.host, port=args.port, path=args.path,
                      username=args.username, password=password,
                      transcript=args.transcript)
    try:
        acs.start()
    except OSError as e:
        print(f"ACS: cannot listen on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 2
    print(f"ACS listening on {acs.url}", flush=True)
    code = 0
    try:
        if scenario.get("sessions"):
            acs.wait_script(args.timeout or 10 ** 9)
        else:
            deadline = time.time() + (args.timeout or 10 ** 9)
            while time.time() < deadline:
                time.sleep(0.5)
    except TimeoutError:
        print("ACS: the scripted sessions did not all take place in time", flush=True)
        code = 1
    except KeyboardInterrupt:
        pass
    finally:
        acs.stop()
    print(format_sessions(acs.sessions), flush=True)
    if any(s.errors for s in acs.sessions):
        code = code or 1
    return code


if __name__ == "__main__":
    sys.exit(main())
