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
         "auth": ...,                         # optional: this session's own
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
written), "hold_requests" (a HoldRequests header value) and "id" (the cwmp:ID
to send; by default the ID of the agent's last envelope is echoed for
responses, and a fresh ID is made for RPCs).

How a reply reaches the wire (any reply kind but "raw"):
  "split": n          n TCP writes; the head stays whole in the first unless
                      "split_header" is set; "split_delay" seconds between writes
  "split_at": [k, ..] cut the whole reply (head included) at these byte offsets
                      (a number, or "head", "head+N", "head-N": counted from
                      the end of the head); "every" cuts after every byte, "head" after every byte of
                      the head (the body then goes in one write)
  "chunked": n | [n, ..]  Transfer-Encoding: chunked with chunks of n bytes (a
                      list: those sizes, the last one repeated); "chunk_ext"
                      (text after each size, e.g. ";a=b"), "chunk_upper"
                      (sizes in upper-case hexadecimal), "trailer" (header
                      lines after the last chunk)
  "close_delimited": true  no Content-Length: the ACS closes after the body
  "connection_close": true "Connection: close", and the ACS closes after it
A reply after which the ACS closes ends the script: the session counts as
completed and the ACS waits for the agent to close its side.

Authentication: a request without valid credentials is answered 401 with a
Basic or Digest challenge (a session's own "auth" overrides the scenario's
for that session). Scenario keys:
  "challenge": "close" (default: the 401 says "Connection: close", the
      connection ends and the session's script is run again on the next
      connection) | "keep-alive" (as GenieACS: the 401 leaves the connection
      open and the same step waits for the request again, with credentials;
      an agent that closes instead gets the script again on its next
      connection). SessionRecord.challenges lists every 401 sent.
  "nonce_scope": "server" (default: a nonce is good on any later connection)
      | "connection" (a nonce is good only on the connection that issued it;
      an answer to another connection's nonce is refused with a new
      challenge, which is no fault of the agent's).
  "digest_qop" (the qop list, "" for none: then the answer must carry no
      qop, nc or cnonce), "digest_algorithm" (e.g. "MD5-sess": challenged
      unquoted, the answer must name it and is checked with it),
  "digest_opaque" (sent, and the answer must echo it), "digest_scheme" (the
      scheme word, e.g. "digest"), "digest_extra" (trailing text of the
      challenge, default ', algorithm="MD5"' when no digest_algorithm is given;
      not checked in the answer).
Digest answers are checked here with our own implementation of RFC 2617
(hashlib's MD5), not with the agent's; nc must grow from one answer to the
next for the same nonce, across connections too.

Cookies: a session with "cookie" set adds the cookie to its first 200 reply;
every later request of that connection must bring it back, or it is refused
with 403 and the session records an error. "cookie" is a mode ("set-cookie",
"set-cookie2", "plain": an attribute-less session=<hex>, as GenieACS sends it)
or a dict {"set": [whole Set-Cookie header lines], "expect": {name: value}};
without "expect" each line's first name=value pair is expected back.

HTTPS: with a certificate (tls_cert and tls_key, or a ready tls_context) the
ACS speaks TLS and its url says https://. Each connection's handshake runs in
its own session thread, bounded by tls_handshake_timeout; a connection whose
handshake fails carries no session: SessionRecord.tls_error says why and the
script does not move on. tls_client_ca demands a client certificate signed by
that CA; tls_versions ("1.2", "1.3") bounds the protocol versions. Where the
ACS closes its side it sends close_notify first.

A fleet (many=True, or --scenario fleet / --many on the command line): many
agents at once. Connections are served as they come, each by the plain
exchange beyond the script unless a plan says more; only two open sessions
of one serial number are an error. Every SessionRecord carries the serial
number, event codes and ConnectionRequestURL of its Inform; devices() and
device(serial) index them, wait_devices() waits on them. Plans: download
({"url", "size"}: a firmware Download in each device's first session, its
TransferComplete awaited after the reboot) and connection_requests ({"user",
"password"}: one Digest connection request to each device once its boot
session has ended, from a small pool of threads). stats() counts sessions
and the ACS's own CPU time; --stats FILE writes them on exit.

Timing: AgentMessage.time is when the request was read in full;
SessionRecord.agent_closed_at is when the agent's close was seen, and
teardown() the time from the ACS's last reply written to that close.
"""

import argparse
import base64
import collections
import concurrent.futures
import hashlib
import hmac
import http.client
import json
import os
import re
import resource
import secrets
import signal
import socket
import ssl
import string
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

NS_SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS_SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
NS_CWMP = "urn:dslforum-org:cwmp-1-0"
DEFAULT_PATH = "/ACS/receiver"
# A keep-alive challenge is sent at most this often on one connection; more
# means the agent answers every 401 at once, for ever.
MAX_CHALLENGES_PER_CONNECTION = 4
REALM = "cwmpd-acs"
# Nonces remembered at most (the oldest are forgotten first): a fleet's
# thousands of sessions must not make the table grow for ever. A forgotten
# nonce is still known as ours by its signature and is answered with a
# fresh challenge, no fault of the agent's.
NONCE_CAP = 8192
FIRMWARE = "1 Firmware Upgrade Image"
BOOT_EVENTS = ("0 BOOTSTRAP", "1 BOOT")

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


def digest_authorization(challenge, username, password, method, uri, cnonce=None, nc=1):
    """The Authorization value answering a Digest challenge (the header
    value after "Digest"), qop auth when offered; nc: the how-manieth answer
    to this nonce."""
    p = parse_auth_params(challenge)
    qops = [q.strip() for q in p.get("qop", "").split(",") if q.strip()]
    qop = "auth" if "auth" in qops else ""
    algorithm = p.get("algorithm", "MD5")
    nc, cnonce = "%08x" % nc, cnonce or secrets.token_hex(8)
    resp = digest_response(username, p.get("realm", ""), password, method, uri,
                           p.get("nonce", ""), nc if qop else "", cnonce if qop else "",
                           qop, algorithm)
    out = (f'Digest username="{username}", realm="{p.get("realm", "")}", '
           f'nonce="{p.get("nonce", "")}", uri="{uri}", response="{resp}"')
    if qop:
        out += f', qop={qop}, nc={nc}, cnonce="{cnonce}"'
    if "algorithm" in p:
        out += f", algorithm={algorithm}"
    if "opaque" in p:
        out += f', opaque="{p["opaque"]}"'
    return out


def send_connection_request(url, username, password, timeout=10.0):
    """One connection request: an HTTP GET to the gateway's
    ConnectionRequestURL, answering its Digest (or Basic) challenge.
    Returns {"time", "status" (the last HTTP status, None without one),
    "error", "challenged"}."""
    out = {"time": time.time(), "status": None, "error": None, "challenged": False}
    u = urllib.parse.urlsplit(url or "")
    if u.scheme != "http" or not u.hostname:
        out["error"] = f"not an http URL: {url!r}"
        return out
    target = (u.path or "/") + (f"?{u.query}" if u.query else "")
    conn = None
    try:
        auth = None
        for _ in range(2):
            if conn is None:
                conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)
            conn.request("GET", target, headers={"Authorization": auth} if auth else {})
            r = conn.getresponse()
            r.read()
            out["status"] = r.status
            challenge = r.getheader("WWW-Authenticate", "")
            if r.status != 401 or auth is not None or not challenge:
                break
            out["challenged"] = True
            scheme, _, rest = challenge.partition(" ")
            if scheme.lower() == "digest":
                auth = digest_authorization(rest, username, password, "GET", target)
            elif scheme.lower() == "basic":
                auth = "Basic " + base64.b64encode(f"{username}:{password}".encode()).decode()
            else:
                out["error"] = f"challenge of an unknown scheme {scheme!r}"
                break
            if r.will_close:
                conn.close()
                conn = None
    except (OSError, http.client.HTTPException) as e:
        out["error"] = f"{type(e).__name__}: {e}"
    finally:
        if conn is not None:
            conn.close()
    out["time"] = round(out["time"], 6)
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


# ---------------------------------------------------------------- TLS

TLS_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def tls_server_context(cert, key=None, client_ca=None, versions=None):
    """The ACS's TLS context: its certificate chain and key (PEM files); with
    client_ca, a client certificate signed by that CA is demanded; versions
    is one version ("1.3") or a (lowest, highest) pair, default: what this
    Python allows."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    if versions:
        low, high = (versions, versions) if isinstance(versions, str) else versions
        ctx.minimum_version = TLS_VERSIONS[low]
        ctx.maximum_version = TLS_VERSIONS[high]
    return ctx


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
        self._kept = None  # (method, methods) once compacted

    def compact(self):
        """Drops the body and the parsed envelopes, keeping the method
        names: what a fleet's ACS keeps of an ended session."""
        if self._kept is None:
            self._kept = (self.method, self.methods)
            self.body = b""
            self.envelopes = []

    @property
    def method(self):
        if self._kept is not None:
            return self._kept[0]
        if not self.body.strip():
            return "empty"
        if self.envelopes:
            return self.envelopes[0].method
        return "unparsable"

    @property
    def methods(self):
        if self._kept is not None:
            return list(self._kept[1])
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
        self.challenged = False  # refused with a 401 and run again on the next connection
        self.challenges = []     # every 401 sent: dicts time, reason
        self.refused = False
        self.closed_by = None  # "agent" or "acs"
        self.completed = False  # the script ran to its end
        self.cookies_set = []  # the Set-Cookie/Set-Cookie2 lines sent
        self.events = []       # (time, text) for the readable transcript
        self.agent_closed_at = None  # when the agent's close was seen
        # HTTPS only: why the handshake failed (None: it did not fail), and
        # once it succeeded the protocol ("TLSv1.3"), the cipher, whether the
        # agent resumed an earlier TLS session, and the agent's certificate
        # (getpeercert(): None when it sent none).
        self.tls_error = None
        self.tls_version = None
        self.tls_cipher = None
        self.tls_resumed = None
        self.tls_peer_cert = None
        self.tls_close_notify = None  # the agent's close came with close_notify
        # Who the agent is, from the first Inform of the connection.
        self.serial = None       # DeviceId/SerialNumber (None: no Inform yet)
        self.event_codes = []    # its EventCode texts
        self.cr_url = None       # ManagementServer.ConnectionRequestURL
        self.download_sent = False  # the fleet's Download went out in this session

    @property
    def ok(self):
        """The session ran to its end (scripted, or the plain exchange beyond
        the script) and the ACS found nothing wrong."""
        return (self.completed and not self.errors and not self.challenged
                and self.tls_error is None)

    @property
    def boot(self):
        return any(c in BOOT_EVENTS for c in self.event_codes)

    def teardown(self):
        """Seconds from the ACS's last reply written to the agent's close, or
        None when either is missing."""
        if self.agent_closed_at is None or not self.replies:
            return None
        return self.agent_closed_at - self.replies[-1]["time"]

    def note(self, text):
        self.events.append((time.time(), text))

    def __repr__(self):
        return (f"<session {self.number} script={self.script_index} "
                f"methods={[m.method for m in self.messages]} errors={self.errors} "
                f"closed_by={self.closed_by}"
                + (f" tls_error={self.tls_error!r}" if self.tls_error else "") + ">")


class Device:
    """What the ACS knows of one gateway (by serial number) across its
    sessions: the fleet's plans and their outcomes."""

    def __init__(self, serial):
        self.serial = serial
        self.sessions = []          # SessionRecord, in the order they began
        self.cr_url = None          # the latest ConnectionRequestURL it reported
        self.open = None            # its session now open, if any
        # Download plan: the CommandKey sent (None: not yet), the agent's
        # answer ("DownloadResponse" or "Fault <code>"), and the
        # TransferComplete that reported it: {"command_key", "fault_code",
        # "fault_string", "session"}.
        self.download_key = None
        self.download_answer = None
        self.transfer_complete = None
        # Connection request: None until sent; then {"time", "status" (the
        # final HTTP status, None when no answer), "error", "challenged"}.
        self.cr = None
        self.cr_sessions = 0        # sessions whose Inform said "6 CONNECTION REQUEST"

    def __repr__(self):
        return (f"<device {self.serial} sessions={len(self.sessions)} "
                f"download={self.download_key!r} tc={self.transfer_complete} cr={self.cr}>")


class PeerClosed(Exception):
    pass


class EndSession(Exception):
    pass


class _Done(Exception):
    """The exchange beyond the script is over: await the agent's close."""


# ---------------------------------------------------------------- server

class ScriptedACS:
    """The server. start() listens on host:port (port 0: a free port, then in
    .port); .sessions holds a SessionRecord per connection; wait_sessions(),
    wait_script() and wait_for() block until enough sessions have ended."""

    def __init__(self, scenario=None, host="127.0.0.1", port=0, path=DEFAULT_PATH,
                 username="cpe", password="cpe-demo-password", transcript=None,
                 read_timeout=75.0, close_timeout=30.0, tls_cert=None, tls_key=None,
                 tls_client_ca=None, tls_versions=None, tls_context=None,
                 tls_handshake_timeout=10.0, many=False, download=None,
                 connection_requests=None, cr_workers=16, backlog=None,
                 keep_messages=True):
        """many: a fleet of agents, not one: connections are taken as they
        come (only two open sessions of one serial number are an error) and
        the listen backlog is deep. download: {"url", "size"}: every device
        is told to fetch that firmware in its first session beyond the
        script. connection_requests: {"user", "password", "after_boot"}:
        once a device's boot session has ended, one connection request is
        sent to it (also by connection_request(serial)). keep_messages
        False: an ended session keeps only its messages' method names, not
        their bodies (a long fleet run's memory)."""
        self.scenario = scenario or {"sessions": [], "after": "default"}
        self.many = many
        self.download = download
        self.cr_plan = connection_requests
        self.cr_workers = cr_workers
        self.backlog = backlog or (1024 if many else 4)
        self.keep_messages = keep_messages
        self.tls = tls_context or (tls_server_context(tls_cert, tls_key, tls_client_ca,
                                                      tls_versions) if tls_cert else None)
        self.tls_handshake_timeout = tls_handshake_timeout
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
        # nonce -> [number of the connection that issued it, highest nc
        # accepted]; oldest first, at most NONCE_CAP of them.
        self._nonces = collections.OrderedDict()
        self._nonce_key = secrets.token_bytes(16)
        self._devices = {}         # serial -> Device
        self._cr_pool = None
        self._stats = {"total": 0, "ok": 0, "boot": 0, "failed": 0, "challenged": 0,
                       "no_request": 0}
        self.started_at = None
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
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.requested_port))
        s.listen(self.backlog)
        self.started_at = time.time()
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
        if self._cr_pool:
            self._cr_pool.shutdown(wait=True, cancel_futures=True)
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
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}{self.path}"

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

    # -- the fleet's devices
    def devices(self):
        """{serial: [SessionRecord, ...]}: every session whose Inform named
        that serial number, in the order they began."""
        with self._lock:
            return {k: list(d.sessions) for k, d in self._devices.items()}

    def device(self, serial):
        """The Device record of a serial number (None: never seen)."""
        with self._lock:
            return self._devices.get(serial)

    def wait_devices(self, predicate, timeout, poll=0.05):
        """Waits until predicate({serial: Device}) is true and returns that
        dict. Called under the ACS's lock, so it sees a consistent state, at
        most every poll seconds however busy the fleet is: the predicate may
        look at every device without slowing the sessions down."""
        deadline = time.time() + timeout
        with self._lock:
            while True:
                if predicate(self._devices):
                    return dict(self._devices)
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"ACS: condition not met within {timeout:.0f} s; "
                                       f"{len(self._devices)} devices seen")
                self._lock.wait(min(left, 0.5))
                # Coalesce the wake-ups of many sessions ending together.
                self._lock.release()
                try:
                    time.sleep(min(poll, max(0.0, deadline - time.time())))
                finally:
                    self._lock.acquire()

    def stats(self):
        """Counters for a benchmark: sessions, devices, the ACS's own CPU
        time (this process's user + system seconds)."""
        t = os.times()
        with self._lock:
            st = dict(self._stats)
            per_device = {k: {"sessions": len(d.sessions),
                              "ok": sum(1 for r in d.sessions if r.ok),
                              "cr_status": d.cr["status"] if d.cr else None,
                              "download": d.download_key is not None,
                              "transfer_complete": (d.transfer_complete or {}).get("fault_code")}
                          for k, d in self._devices.items()}
        elapsed = time.time() - (self.started_at or time.time())
        return {"uptime_s": round(elapsed, 3),
                "sessions": {"total": st["total"], "ok": st["ok"], "failed": st["failed"],
                             "challenged": st["challenged"], "boot": st["boot"],
                             "no_request": st["no_request"],
                             "per_s": round(st["total"] / elapsed, 3) if elapsed > 0 else 0.0},
                "devices": len(per_device),
                "cpu_s": round(t.user + t.system, 3),
                "cpu_ms_per_session": round(1000 * (t.user + t.system) / st["total"], 3)
                if st["total"] else None,
                "per_device": per_device}

    def stats_brief(self):
        """The counters alone (no per-device table): cheap enough to take
        every second."""
        t = os.times()
        with self._lock:
            st = dict(self._stats)
            st["devices"] = len(self._devices)
        st["t"] = round(time.time(), 3)
        st["cpu_s"] = round(t.user + t.system, 3)
        return st

    def _note_identity(self, rec, env):
        """The first Inform of a connection names the device: index the
        session under its serial number. In a fleet, a second open session
        of the same device is the agent's fault; the other session may end
        a moment after the agent's close, so it gets that moment first."""
        serial = None
        dev_id = find_local(env.method_elem, "DeviceId") if env.method_elem is not None else None
        if dev_id is not None:
            e = find_local(dev_id, "SerialNumber")
            serial = (e.text or "") if e is not None else None
        cr_url = None
        for name, _, value in env.params():
            if name.endswith("ManagementServer.ConnectionRequestURL"):
                cr_url = value
        with self._lock:
            rec.serial = serial
            rec.event_codes = env.event_codes()
            rec.cr_url = cr_url
            if serial is None:
                return None
            dev = self._devices.get(serial)
            if dev is None:
                dev = self._devices[serial] = Device(serial)
            dev.sessions.append(rec)
            if cr_url:
                dev.cr_url = cr_url
            if "6 CONNECTION REQUEST" in rec.event_codes:
                dev.cr_sessions += 1
            if self.many:
                deadline = time.time() + 1.0
                while (dev.open is not None and dev.open.end is None
                       and time.time() < deadline):
                    self._lock.wait(0.05)
                if dev.open is not None and dev.open.end is None:
                    rec.errors.append(f"second session of {serial} while its session "
                                      f"{dev.open.number} was still open")
                else:
                    dev.open = rec
            return dev

    def _session_ended(self, rec):
        """Counts the ended session (under the lock) and says whether its
        device is now due a connection request."""
        st = self._stats
        if not rec.messages and rec.tls_error is None:
            # Opened and closed without a request (a reachability probe):
            # no session.
            st["no_request"] += 1
            return None
        st["total"] += 1
        if rec.ok:
            st["ok"] += 1
        elif rec.challenged:
            st["challenged"] += 1
        else:
            st["failed"] += 1
        if rec.boot and rec.ok:
            st["boot"] += 1   # boot sessions completed
        if not self.keep_messages:
            for m in rec.messages:
                m.compact()
        dev = self._devices.get(rec.serial) if rec.serial is not None else None
        if dev is None:
            return None
        if dev.open is rec:
            dev.open = None
        plan = self.cr_plan
        # The boot session that brought a Download is followed by the
        # flash and a reboot: the request waits for the next boot.
        if (plan and plan.get("after_boot", True) and dev.cr is None and rec.ok
                and rec.boot and not rec.download_sent and rec.script_index is None):
            dev.cr = {"time": None, "status": None, "error": None, "challenged": False}
            return dev
        return None

    # -- connection requests
    def connection_request(self, serial, user=None, password=None):
        """Sends a connection request to the device (from the ACS's small
        pool of sender threads); returns a Future of its record {"time",
        "status", "error", "challenged"}, also kept as device(serial).cr."""
        with self._lock:
            dev = self._devices.get(serial)
            if dev is None or not dev.cr_url:
                raise KeyError(f"no ConnectionRequestURL known for {serial!r}")
            dev.cr = {"time": None, "status": None, "error": None, "challenged": False}
        return self._submit_cr(dev, user, password)

    def _submit_cr(self, dev, user=None, password=None):
        plan = self.cr_plan or {}
        user = user if user is not None else plan.get("user", "")
        password = password if password is not None else plan.get("password", "")
        with self._lock:
            if self._cr_pool is None:
                self._cr_pool = concurrent.futures.ThreadPoolExecutor(
                    max_workers=self.cr_workers, thread_name_prefix="acs-cr")
            pool = self._cr_pool
        return pool.submit(self._send_cr, dev, user, password)

    def _send_cr(self, dev, user, password):
        rec = dev.cr
        result = send_connection_request(dev.cr_url, user, password)
        with self._lock:
            rec.update(result)
            self._lock.notify_all()
        return rec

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
                # (A fleet's sessions overlap as they please: only those of
                # one device are checked, once its Inform names it.)
                deadline = time.time() + 1.0
                while not self.many and self._active and time.time() < deadline:
                    self._lock.wait(0.05)
                overlapping = [] if self.many else [s.number for s in self.sessions
                                                    if s.end is None]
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
            if len(workers) > 256:
                workers = [w for w in workers if w.is_alive()]
        deadline = time.time() + 10
        for t in workers:
            t.join(timeout=max(0.0, deadline - time.time()))

    def _serve(self, conn, rec, idx, script):
        try:
            if self.tls:
                conn = self._handshake(conn, rec)
            if conn is not None:
                _Connection(self, conn, rec, script).run()
        finally:
            with self._lock:
                if idx is not None and not rec.challenged and rec.tls_error is None:
                    self._script_pos = max(self._script_pos, idx + 1)
                rec.end = time.time()
                self._active -= 1
                due = self._session_ended(rec)
                self._lock.notify_all()
            if due is not None and not self.stopping():
                self._submit_cr(due)
            self._record(rec, "event", what="end", closed_by=rec.closed_by,
                         errors=rec.errors, completed=rec.completed)

    def _handshake(self, conn, rec):
        """The TLS handshake on a new connection, here in its session thread
        so that a stalled or failing agent holds up no other connection. The
        TLS socket, or None when the handshake failed (then recorded as the
        connection's tls_error: it carried no session)."""
        try:
            # Ragged ends raise SSLEOFError: an agent that closes without
            # close_notify is told apart from one that sends it.
            tls = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False,
                                       suppress_ragged_eofs=False)
        except (OSError, ValueError) as e:
            tls, why = None, f"cannot start TLS: {e}"
        else:
            tls.settimeout(self.tls_handshake_timeout)
            try:
                tls.do_handshake()
                why = None
            except (socket.timeout, TimeoutError):
                why = f"no handshake within {self.tls_handshake_timeout:g} s"
            except ssl.SSLError as e:
                why = re.sub(r" \(_ssl\.c:\d+\)$", "", str(e))
            except OSError as e:
                why = f"socket error: {e}" if str(e) else "the agent closed the connection"
        if why is None:
            rec.tls_version = tls.version()
            rec.tls_cipher = (tls.cipher() or ("",))[0]
            rec.tls_resumed = tls.session_reused
            rec.tls_peer_cert = tls.getpeercert() or None
            client = ""
            if rec.tls_peer_cert:
                subject = dict(x[0] for x in rec.tls_peer_cert.get("subject", ()))
                client = f", client certificate {subject.get('commonName', '?')!r}"
            rec.note(f"TLS: {rec.tls_version} {rec.tls_cipher}, "
                     f"{'resumed' if rec.tls_resumed else 'full'} handshake{client}")
            self._record(rec, "event", what="tls", version=rec.tls_version,
                         cipher=rec.tls_cipher, resumed=rec.tls_resumed)
            return tls
        with self._lock:
            # A connection that never carried a session is not one of the
            # script's.
            rec.tls_error = why
            rec.script_index = None
        rec.closed_by = "acs"
        rec.note(f"TLS handshake failed: {why}")
        self._record(rec, "event", what="tls", error=why)
        for s in (tls, conn):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass
        return None

    def stopping(self):
        with self._lock:
            return self._stopping

    def _sign_nonce(self, head):
        return hmac.new(self._nonce_key, head.encode(), hashlib.sha256).hexdigest()[:16]

    def new_nonce(self, connection=None):
        head = secrets.token_hex(8)
        nonce = head + self._sign_nonce(head)
        with self._lock:
            self._nonces[nonce] = [connection, None]
            while len(self._nonces) > NONCE_CAP:
                self._nonces.popitem(last=False)
        return nonce

    def nonce_known(self, nonce):
        with self._lock:
            return nonce in self._nonces

    def nonce_forgotten(self, nonce):
        """A nonce this ACS issued (its signature says so) but no longer
        remembers: the oldest are dropped for room."""
        return (len(nonce) == 32 and not self.nonce_known(nonce)
                and hmac.compare_digest(self._sign_nonce(nonce[:16]), nonce[16:]))

    def nonce_owner(self, nonce):
        """Number of the connection that issued the nonce (None: unknown)."""
        with self._lock:
            entry = self._nonces.get(nonce)
            return entry[0] if entry else None

    def take_nc(self, nonce, nc):
        """Records nc for nonce; returns the earlier highest nc when nc does
        not grow (a replayed or reset count), else None."""
        value = int(nc, 16)
        with self._lock:
            entry = self._nonces.get(nonce)
            if entry is None:
                return None
            last = entry[1]
            if last is not None and value <= last:
                return "%08x" % last
            entry[1] = value
        return None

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
        self.write_shut = False      # the ACS has closed its side after a reply
        self.tls_shut = False        # close_notify sent (HTTPS)
        self.device = None           # Device, once the Inform named it
        self.identified = False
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
        except _Done:
            if not self.closed:
                self._await_close(self.acs.close_timeout)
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
        # A plain, well-behaved ACS: acknowledge everything, end with 204;
        # and the fleet's plan for the device (a Download) once the agent
        # has said it has nothing more to ask.
        for _ in range(50):
            msg = self._receive({})
            if msg.method == "Inform":
                self._check_after_download(msg.envelope)
                self._reply({"kind": "InformResponse", "max_envelopes": 1})
            elif msg.method == "TransferComplete":
                self._take_transfer_complete(msg.envelope)
                self._reply({"kind": "TransferCompleteResponse"})
            elif msg.method == "empty" and self._download_due():
                self._send_download()
            else:
                self._reply({"kind": "204"})
                if msg.method == "empty":
                    self.rec.completed = True
                    break
        self._await_close(self.acs.close_timeout)

    def _download_due(self):
        """True (once) when the device is to be told to fetch the fleet's
        firmware now: it has never been sent one."""
        dev, plan = self.device, self.acs.download
        if not plan or dev is None:
            return False
        with self.acs._lock:
            if dev.download_key is not None:
                return False
            dev.download_key = f"fleet-fw-{dev.serial}"
            return True

    def _send_download(self):
        dev, plan = self.device, self.acs.download
        size = int(plan.get("size", 0))
        self.rec.download_sent = True
        self._reply({"kind": "rpc", "method": "Download",
                     "args": download_args(dev.download_key, FIRMWARE, plan["url"], size),
                     "label": f"(firmware, {size} bytes, CommandKey {dev.download_key})"})
        answer = self._receive({})
        env = answer.envelope
        if answer.method == "DownloadResponse":
            dev.download_answer = "DownloadResponse"
        elif env is not None and env.fault():
            dev.download_answer = f"Fault {env.fault()[0]}"
            self.rec.errors.append(f"Download refused: {env.summary()}")
        else:
            dev.download_answer = answer.method
            self.rec.errors.append(f"expected DownloadResponse, agent sent {answer.method}")
        self._reply({"kind": "204"})
        self.rec.completed = True
        raise _Done()

    def _check_after_download(self, env):
        """A device that was sent the firmware reboots with it: the boot
        Inform that follows must say so."""
        dev = self.device
        if (env is None or dev is None or dev.download_key is None
                or dev.transfer_complete is not None or self.rec.download_sent):
            return
        codes = env.event_codes()
        if "1 BOOT" in codes:
            missing = [c for c in ("M Download", "7 TRANSFER COMPLETE") if c not in codes]
            if missing:
                self.rec.errors.append(f"boot Inform after the Download without "
                                       f"{', '.join(missing)} (events: {codes})")

    def _take_transfer_complete(self, env):
        dev = self.device
        if dev is None or env is None:
            return
        try:
            code = int((env.text("FaultCode") or "").strip())
        except ValueError:
            code = None
        key = env.text("CommandKey")
        with self.acs._lock:
            dev.transfer_complete = {"command_key": key, "fault_code": code,
                                     "fault_string": env.text("FaultString"),
                                     "session": self.rec.number}
        if dev.download_key is not None and key != dev.download_key:
            self.rec.errors.append(f"TransferComplete with CommandKey {key!r}, "
                                   f"the Download's was {dev.download_key!r}")

    def _run_steps(self, steps):
        for step in steps:
            op = step.get("op")
            if op == "expect":
                self._receive(step)
            elif op == "reply":
                self._reply(step)
                if self.write_shut:
                    # The reply was delimited by the ACS's close (or said
                    # "Connection: close"): nothing more can follow on this
                    # connection.
                    self._drain_until_close(self.acs.close_timeout)
                    return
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

    def _close_notify(self):
        """Sends TLS's close_notify once, without waiting for the agent's:
        the ACS's end of its side, told apart from a cut connection. (A TLS
        socket whose timeout is 0 makes unwrap() send it and return at
        once: SSLWantReadError, the agent's answer is not there yet; the
        socket keeps reading the agent's data after it.)"""
        if not isinstance(self.conn, ssl.SSLSocket) or self.tls_shut:
            return
        self.tls_shut = True
        try:
            self.conn.settimeout(0)
            self.conn.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass

    def _close(self, by):
        if self.closed:
            return
        self.closed = True
        if self.rec.closed_by is None:
            self.rec.closed_by = by
        # Also in answer to the agent's close_notify, as TLS peers do.
        self._close_notify()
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
            except ssl.SSLZeroReturnError:
                data = b""  # close_notify after the ACS's own
            except ConnectionResetError:
                self.rec.agent_closed_at = time.time()
                raise PeerClosed("connection reset")
            except ssl.SSLEOFError:
                self.rec.agent_closed_at = time.time()
                self.rec.tls_close_notify = False
                raise PeerClosed("without TLS close_notify")
            if not data:
                self.rec.agent_closed_at = time.time()
                if isinstance(self.conn, ssl.SSLSocket):
                    self.rec.tls_close_notify = True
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
        """Writes a reply in as many TCP writes as the step asks ("split",
        "split_at"); returns the number of writes."""
        delay = float(step.get("delay", 0))
        if delay:
            time.sleep(delay)
        split_at = step.get("split_at")
        if split_at is not None:
            if split_at == "every":
                cuts = list(range(1, len(data)))
            elif split_at == "head":
                cuts = list(range(1, min(head_len or len(data), len(data))))
                if head_len and head_len < len(data):
                    cuts.append(head_len)
            else:
                cuts = sorted({k for k in (self._offset(x, head_len) for x in split_at)
                               if 0 < k < len(data)})
            bounds = [0] + cuts + [len(data)]
            chunks = [data[a:b] for a, b in zip(bounds, bounds[1:])]
            pause = float(step.get("split_delay",
                                   0.02 if split_at in ("every", "head") else 0.3))
        else:
            pieces = int(step.get("split", 1))
            if pieces <= 1:
                self.conn.sendall(data)
                return 1
            # A reply keeps its whole HTTP head in the first write unless
            # "split_header" is set: only the body is cut.
            keep = 0 if step.get("split_header") else head_len
            body = data[keep:]
            size = max(1, -(-len(body) // pieces))
            chunks = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
            chunks[0] = data[:keep] + chunks[0]
            pause = float(step.get("split_delay", 0.3))
        for i, c in enumerate(chunks):
            if i:
                time.sleep(pause)
            self.conn.sendall(c)
        return len(chunks)

    @staticmethod
    def _offset(spec, head_len):
        """A byte offset of "split_at": a number, or "head", "head+N", "head-N"
        counted from the end of the HTTP head (after its blank line)."""
        if isinstance(spec, str) and spec.startswith("head"):
            rest = spec[4:]
            return head_len + (int(rest) if rest else 0)
        return int(spec)

    def _shut_write(self):
        """Ends the ACS's side after a close-delimited or Connection: close
        reply; the agent's close is then awaited by _drain_until_close."""
        self.write_shut = True
        self.rec.closed_by = self.rec.closed_by or "acs"
        self._close_notify()
        try:
            # socket.socket's own shutdown: SSLSocket's would drop the TLS
            # layer, and the agent's last bytes and close_notify are still
            # to be read through it.
            socket.socket.shutdown(self.conn, socket.SHUT_WR)
        except OSError:
            pass

    def _drain_until_close(self, timeout):
        deadline = time.time() + timeout
        extra = 0
        try:
            while True:
                before = len(self.buf)
                self._fill(deadline)
                extra += len(self.buf) - before
        except PeerClosed:
            self.rec.note("connection closed by the agent"
                          + (f" ({extra} bytes sent after the ACS closed its side)"
                             if extra else ""))
            self._close("acs")
        except TimeoutError:
            self.rec.errors.append("agent did not close the connection within "
                                   f"{timeout:.0f} s of the ACS's close")
            self._close("acs")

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
        # A session of the script may demand another scheme than the rest.
        auth_mode = (self.script or {}).get("auth", self.acs.scenario.get("auth"))
        keep_alive = self.acs.scenario.get("challenge", "close") == "keep-alive"
        while True:
            try:
                msg = self._read_message(float(step.get("timeout", self.acs.read_timeout)))
            except PeerClosed:
                if self.rec.challenges and self.rec.challenges[-1].get("open"):
                    # Closed after a keep-alive 401 instead of answering on
                    # this connection: the script runs again on the next one.
                    self.rec.challenged = True
                    self.rec.closed_by = "agent"
                    self.rec.note("connection closed by the agent after the challenge")
                    raise EndSession()
                raise
            self.rec.messages.append(msg)
            if msg.envelopes and msg.envelopes[-1].id is not None:
                self.last_agent_id = msg.envelopes[-1].id
            if not auth_mode:
                self._log_message(msg)
                self._identify(msg)
                break
            ok, why, fault = self._check_auth(msg, auth_mode)
            msg.auth = ok
            self._log_message(msg)
            if ok:
                self._identify(msg)
                break
            self.rec.note(f"authentication refused: {why}")
            if fault:
                self.rec.errors.append(f"bad credentials: {why}")
            if keep_alive and len(self.rec.challenges) >= MAX_CHALLENGES_PER_CONNECTION:
                self.rec.errors.append(f"{len(self.rec.challenges)} challenges on one "
                                       "connection: the agent answers 401s in a loop")
                raise EndSession()
            self.rec.challenges.append({"time": time.time(), "reason": why,
                                        "open": keep_alive})
            self._challenge(auth_mode, keep_alive)
            if not keep_alive:
                self.rec.challenged = True
                self._await_close(self.acs.close_timeout)
                raise EndSession()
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

    def _identify(self, msg):
        if not self.identified and msg.method == "Inform":
            self.identified = True
            self.device = self.acs._note_identity(self.rec, msg.envelope)

    def _learn_vars(self, msg):
        for env in msg.envelopes:
            if env.method == "AddObjectResponse":
                inst = env.text("InstanceNumber")
                if inst:
                    self.vars["instance"] = inst.strip()

    def _check_auth(self, msg, mode):
        """(accepted, reason, fault): fault is False when a refusal is no fault
        of the agent's (no credentials yet, or a nonce of another connection)."""
        value = msg.header("authorization")
        if value is None:
            return False, "no Authorization line", False
        scheme, _, rest = value.partition(" ")
        if mode == "basic":
            if scheme != "Basic":
                return False, f"scheme {scheme!r} instead of Basic", True
            try:
                user_pass = base64.b64decode(rest.strip(), validate=True).decode()
            except (ValueError, UnicodeDecodeError):
                return False, "Basic credentials are not Base64", True
            if user_pass != f"{self.acs.username}:{self.acs.password}":
                return False, "wrong Basic credentials", True
            return True, "", False
        if scheme.lower() != "digest":
            return False, f"scheme {scheme!r} instead of Digest", True
        p = parse_auth_params(rest)
        for key in ("username", "realm", "nonce", "uri", "response"):
            if key not in p:
                return False, f"Digest answer without {key}", True
        sc = self.acs.scenario
        target = msg.request_line.split(" ")[1] if " " in msg.request_line else ""
        if p["username"] != self.acs.username:
            return False, f"user name {p['username']!r}", True
        if p["realm"] != REALM:
            return False, f"realm {p['realm']!r}", True
        if not self.acs.nonce_known(p["nonce"]):
            if self.acs.nonce_forgotten(p["nonce"]):
                return False, "nonce no longer remembered by the ACS", False
            return False, "nonce was never issued", True
        owner = self.acs.nonce_owner(p["nonce"])
        if sc.get("nonce_scope", "server") == "connection" and owner != self.rec.number:
            return False, (f"nonce issued on connection {owner}, answered on connection "
                           f"{self.rec.number}"), False
        if p["uri"] != target:
            return False, f"uri {p['uri']!r} differs from the request target {target!r}", True
        qop = p.get("qop", "")
        offered = [q.strip() for q in sc.get("digest_qop", "auth").split(",") if q.strip()]
        if not offered:
            sent = [k for k in ("qop", "nc", "cnonce") if k in p]
            if sent:
                return False, f"{', '.join(sent)} in the answer to a challenge without qop", True
        elif qop not in offered:
            return False, f"qop {qop!r} was not offered ({offered})", True
        if qop and (not re.fullmatch(r"[0-9a-f]{8}", p.get("nc", "")) or not p.get("cnonce")):
            return False, "qop without a proper nc/cnonce", True
        algorithm = sc.get("digest_algorithm")
        if algorithm and p.get("algorithm", "").lower() != algorithm.lower():
            return False, (f"algorithm {p.get('algorithm')!r} in the answer to a "
                           f"{algorithm} challenge"), True
        opaque = sc.get("digest_opaque")
        if opaque is not None and p.get("opaque") != opaque:
            return False, f"opaque {p.get('opaque')!r} instead of {opaque!r}", True
        want = digest_response(p["username"], REALM, self.acs.password, "POST",
                               p["uri"], p["nonce"], p.get("nc", ""),
                               p.get("cnonce", ""), qop,
                               algorithm or p.get("algorithm", "MD5"),
                               "0" * 32 if qop == "auth-int" else "")
        if p["response"] != want:
            return False, "wrong Digest response", True
        if qop:
            last = self.acs.take_nc(p["nonce"], p["nc"])
            if last is not None:
                return False, (f"nc {p['nc']} does not grow for this nonce "
                               f"(it was {last} before)"), True
        return True, "", False

    def _challenge(self, mode, keep_alive=False):
        if mode == "basic":
            challenge = f'Basic realm="{REALM}"'
        else:
            # The scenario may make the challenge look like other servers'
            # ("digest_qop": "auth,auth-int"; "digest_extra": ', opaque="..."').
            sc = self.acs.scenario
            qop = sc.get("digest_qop", "auth")
            algorithm = sc.get("digest_algorithm")
            opaque = sc.get("digest_opaque")
            nonce = self.acs.new_nonce(self.rec.number)
            challenge = (f'{sc.get("digest_scheme", "Digest")} realm="{REALM}", '
                         f'nonce="{nonce}"'
                         + (f', qop="{qop}"' if qop else "")
                         + (f', opaque="{opaque}"' if opaque is not None else "")
                         + (f", algorithm={algorithm}" if algorithm else "")
                         + sc.get("digest_extra", "" if algorithm else ', algorithm="MD5"'))
        # Keep-alive: the connection stays open (HTTP/1.1's default) and no
        # Connection line says otherwise.
        head = (f"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: {challenge}\r\n"
                "Content-Length: 0\r\n" + ("" if keep_alive else "Connection: close\r\n")
                + "\r\n")
        self._send_raw(head.encode(), {}, status=401,
                       what=f"401 challenge ({mode}{', keep-alive' if keep_alive else ''})")

    @staticmethod
    def _cookie_lines(msg):
        return [l for l in msg.header_lines if l.lower().startswith("cookie")]

    def _missing_cookies(self, msg):
        """The expected cookies that this request does not bring back exactly
        (a cookie sent twice must carry the right value both times)."""
        sent = {}
        for line in msg.header_lines:
            name, _, value = line.partition(":")
            if name.strip().lower() != "cookie":
                continue
            for part in value.split(";"):
                k, _, v = part.strip().partition("=")
                if k and not k.startswith("$"):
                    sent.setdefault(k, []).append(v)
        return [f"{n}={v}" for n, v in self.cookies_expected
                if not sent.get(n) or any(x != v for x in sent[n])]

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
        if isinstance(mode, dict):
            # Whole Set-Cookie lines as given ($value: a fresh random value).
            lines = [string.Template(l).safe_substitute(value=value) for l in mode["set"]]
            expected = mode.get("expect")
            if expected is None:
                expected = {}
                for l in lines:
                    first = l.partition(":")[2].strip().split(";")[0]
                    k, _, v = first.partition("=")
                    expected[k.strip()] = v.strip()
            self.cookies_expected = [(k, string.Template(v).safe_substitute(value=value))
                                     for k, v in expected.items()]
            return lines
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

    def _frame(self, status_line, headers, body, step, length=None, keep_alive=False):
        """(bytes, head length) of a reply framed as the step asks: by
        Content-Length (length overrides the body's), chunked, or by the
        ACS's close."""
        lines = [status_line] + list(headers)
        if step.get("chunked"):
            lines.append("Transfer-Encoding: chunked")
            payload = self._chunked(body, step)
        elif step.get("close_delimited"):
            payload = body
        else:
            lines.append(f"Content-Length: {len(body) if length is None else int(length)}")
            payload = body
        if step.get("connection_close"):
            lines.append("Connection: close")
        elif keep_alive:
            lines.append("Connection: keep-alive")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode()
        return head + payload, len(head)

    @staticmethod
    def _chunked(body, step):
        sizes = step["chunked"]
        sizes = [sizes] if isinstance(sizes, int) else list(sizes)
        ext = step.get("chunk_ext", "").encode()
        fmt = "%X" if step.get("chunk_upper") else "%x"
        out, pos, i = b"", 0, 0
        while pos < len(body):
            n = max(1, int(sizes[min(i, len(sizes) - 1)]))
            piece = body[pos:pos + n]
            out += (fmt % len(piece)).encode() + ext + b"\r\n" + piece + b"\r\n"
            pos += len(piece)
            i += 1
        trailer = "".join(t + "\r\n" for t in step.get("trailer", []))
        return out + b"0" + ext + b"\r\n" + trailer.encode() + b"\r\n"

    def _send_soap(self, body_xml, step, what, cwmp_id, force_length=None, raw_body=None):
        if raw_body is not None:
            body = raw_body.encode()
        else:
            body = envelope(body_xml, cwmp_id, step.get("hold_requests"),
                            step.get("prefix", "SOAP-ENV")).encode()
        headers = self._cookie_headers() + ['Content-Type: text/xml; charset="utf-8"']
        data, head_len = self._frame("HTTP/1.1 200 OK", headers, body, step,
                                     length=force_length, keep_alive=True)
        self._send_raw(data, step, status=200, what=what, head_len=head_len)

    def _send_status(self, code, step, extra=()):
        reason = step.get("reason", REASONS.get(code, "Status"))
        data, head_len = self._frame(f"HTTP/1.1 {code} {reason}", extra, b"", step)
        self._send_raw(data, step, status=code, what=f"{code} {reason}", head_len=head_len)

    def _send_raw(self, data, step, status=None, what="", head_len=0):
        if not head_len and b"\r\n\r\n" in data:
            head_len = data.index(b"\r\n\r\n") + 4
        shape = [w for w, key in (("chunked", "chunked"), ("close-delimited", "close_delimited"),
                                  ("Connection: close", "connection_close")) if step.get(key)]
        if shape:
            what += f" ({', '.join(shape)})"
        writes = self._write(data, step, head_len)
        self.rec.replies.append({"time": time.time(), "status": status, "what": what,
                                 "writes": writes})
        self._record("acs->agent", status=status, what=what, writes=writes,
                     data=data.decode("utf-8", "replace"))
        split = f" in {writes} writes" if writes > 1 else ""
        self.rec.note(f"ACS -> agent  {what}{split}")
        if step.get("close_delimited") or step.get("connection_close"):
            self._shut_write()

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
            data, head_len = self._frame("HTTP/1.1 200 OK", self._cookie_headers(), b"", step)
            self._send_raw(data, step, status=200, what="200 with an empty body",
                           head_len=head_len)
        elif kind == "status":
            self._send_status(int(step["code"]), step)
        elif kind == "redirect":
            code = int(step.get("code", 307))
            loc = step.get("location", self.acs.url)
            self._send_status(code, step, extra=[f"Location: {loc}"])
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


def download_args(key, file_type, url, size, delay=0, username="", password=""):
    return (f"<CommandKey>{xml_escape(key)}</CommandKey><FileType>{xml_escape(file_type)}</FileType>"
            f"<URL>{xml_escape(url)}</URL><Username>{xml_escape(username)}</Username>"
            f"<Password>{xml_escape(password)}</Password><FileSize>{size}</FileSize>"
            f"<TargetFileName></TargetFileName><DelaySeconds>{delay}</DelaySeconds>"
            f"<SuccessURL></SuccessURL><FailureURL></FailureURL>")


# The table the demo adds an instance to and deletes it again, by root.
DEMO_TABLE = {"InternetGatewayDevice": "Layer3Forwarding.Forwarding.", "Device": "NAT.PortMapping."}


def demo_scenario(download_url=None, download_size=0, connection_request=False,
                  root="InternetGatewayDevice"):
    """What the agent does: Inform, GetRPCMethods and the parameter RPCs on the
    sample model (root: that of its param.xml, InternetGatewayDevice or
    Device); with a file server, also a ScheduleInform, whose session two
    seconds later brings a firmware Download, fetched when that session ends
    and reported by TransferComplete after the device restarted."""
    ig = root + "."
    table = DEMO_TABLE[root]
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
        rpc("AddObject", f"<ObjectName>{ig}{table}</ObjectName>"
                         "<ParameterKey>demo-add</ParameterKey>",
            label=f"({ig}{table})"),
        expect("any"),
        rpc("DeleteObject",
            f"<ObjectName>{ig}{table}$instance.</ObjectName>"
            "<ParameterKey>demo-del</ParameterKey>",
            label=f"({ig}{table}$instance.)"),
        expect("any"),
        rpc("X_Vendor_Test", label="(a method the agent does not serve)"),
        expect("any"),
    ]
    sessions = [{"steps": steps}]
    if download_url:
        steps += [
            rpc("ScheduleInform", "<DelaySeconds>2</DelaySeconds><CommandKey>demo-schedule</CommandKey>",
                label="(in 2 s, CommandKey demo-schedule)"),
            expect("any"),
        ]
        sessions += [
            # The scheduled session asks for the firmware; the agent fetches
            # it when the session has ended, flashes it and reboots.
            {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                       rpc("Download", download_args("demo-firmware", "1 Firmware Upgrade Image",
                                                     download_url, download_size),
                           label=f"(firmware, {download_size} bytes from {download_url})"),
                       expect("any"), reply("204")]},
            # After the reboot: the outcome, by TransferComplete.
            {"steps": [expect("Inform"), reply("InformResponse"), expect("TransferComplete"),
                       reply("TransferCompleteResponse"), expect("empty"), reply("204")]},
        ]
    if connection_request:
        # The operator's connection request (curl from the demo script).
        sessions.append({"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), reply("204")]})
    steps.append(reply("204"))
    # As GenieACS does it: the 401 keeps the connection open and its nonce is
    # good on that connection only, so the agent answers on the same
    # connection and the whole demo is one connection with RetryCount 0.
    return {"auth": "digest", "challenge": "keep-alive", "nonce_scope": "connection",
            "after": "default", "sessions": sessions}


def fleet_scenario():
    """Many gateways, no script: every session gets the plain exchange
    (and the fleet's plans), Digest challenged as GenieACS does it."""
    return {"auth": "digest", "challenge": "keep-alive", "nonce_scope": "connection",
            "after": "default", "sessions": []}


BUILTIN = {
    "demo": demo_scenario,
    "fleet": fleet_scenario,
    "default": lambda: {"sessions": [], "after": "default"},
    "boot": lambda: {"sessions": [plain_session()], "after": "default"},
}


def load_scenario(name, **options):
    if name == "demo":
        return demo_scenario(**options)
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
            outcome = ("no session: the TLS handshake failed" if s.tls_error else
                       "refused with a challenge" if s.challenged else
                       "answered a challenge on the same connection, completed as scripted"
                       if s.challenges and s.completed and not s.errors else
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
    ap.add_argument("--download-url", help="demo: URL of a firmware image the agent is told to download")
    ap.add_argument("--download-size", type=int, default=0, help="demo: that image's size in bytes")
    ap.add_argument("--root", choices=sorted(DEMO_TABLE), default="InternetGatewayDevice",
                    help="demo: the data model root of the agent's param.xml")
    ap.add_argument("--connection-request", action="store_true",
                    help="demo: expect one more session, opened by a connection request")
    ap.add_argument("--tls-cert", help="HTTPS: the ACS's certificate (PEM; its chain may follow)")
    ap.add_argument("--tls-key", help="HTTPS: its private key (PEM; default: in --tls-cert)")
    ap.add_argument("--tls-client-ca",
                    help="HTTPS: demand a client certificate signed by this CA (PEM)")
    ap.add_argument("--timeout", type=float, default=0,
                    help="stop after this many seconds (0: run until the script is done, "
                         "or for ever when it has no scripted sessions)")
    fleet = ap.add_argument_group("a fleet of agents (--scenario fleet, or --many)")
    fleet.add_argument("--many", action="store_true",
                       help="serve many agents at once (implied by --scenario fleet); "
                            "--download-url then goes to every device")
    fleet.add_argument("--cr-user", default="", help="the gateways' connection-request user")
    fleet.add_argument("--cr-password-file", help="file holding their password")
    fleet.add_argument("--connection-request-all", action="store_true",
                       help="send each gateway one connection request once its boot "
                            "session has ended")
    fleet.add_argument("--cr-workers", type=int, default=16,
                       help="threads sending connection requests (default 16)")
    fleet.add_argument("--stats", help="JSON statistics written here on exit")
    fleet.add_argument("--sample", type=float, default=1.0,
                       help="seconds between the samples of the stats' timeline (default 1)")
    fleet.add_argument("--progress", type=float, default=0,
                       help="a progress line on stderr every this many seconds (0: none)")
    args = ap.parse_args(argv)
    many = args.many or args.scenario == "fleet"
    if many:
        return fleet_main(ap, args)

    options = {"download_url": args.download_url, "download_size": args.download_size} \
        if args.download_url else {}
    if args.connection_request:
        options["connection_request"] = True
    if args.root != "InternetGatewayDevice":
        options["root"] = args.root
    scenario = load_scenario(args.scenario, **options)
    if args.auth:
        scenario["auth"] = None if args.auth == "none" else args.auth
    password = "cpe-demo-password"
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.read().strip()
    if (args.tls_key or args.tls_client_ca) and not args.tls_cert:
        ap.error("--tls-key and --tls-client-ca go with --tls-cert")
    try:
        acs = ScriptedACS(scenario, host=args.host, port=args.port, path=args.path,
                          username=args.username, password=password,
                          transcript=args.transcript, tls_cert=args.tls_cert,
                          tls_key=args.tls_key, tls_client_ca=args.tls_client_ca)
    except (OSError, ssl.SSLError) as e:
        print(f"ACS: cannot use the TLS certificate or key: {e}", file=sys.stderr)
        return 2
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


def _read_secret(path):
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


class _Stop(Exception):
    pass


def _write_json_atomically(path, data):
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def fleet_main(ap, args):
    """The ACS of a fleet: runs until --timeout, SIGINT or SIGTERM, then
    writes --stats and a short account (not every session's transcript)."""
    scenario = load_scenario(args.scenario) if args.scenario not in ("default", "demo") \
        else fleet_scenario()
    if args.auth:
        scenario["auth"] = None if args.auth == "none" else args.auth
    password = _read_secret(args.password_file) if args.password_file else "cpe-demo-password"
    download = {"url": args.download_url, "size": args.download_size} \
        if args.download_url else None
    cr = None
    if args.connection_request_all:
        if not args.cr_password_file:
            ap.error("--connection-request-all needs --cr-password-file")
        cr = {"user": args.cr_user, "password": _read_secret(args.cr_password_file),
              "after_boot": True}
    # A descriptor per open session: a fleet's boot storm opens them all at
    # once, past the usual soft limit of 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else hard
    if soft != resource.RLIM_INFINITY and soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        except (ValueError, OSError):
            pass
    try:
        acs = ScriptedACS(scenario, host=args.host, port=args.port, path=args.path,
                          username=args.username, password=password,
                          transcript=args.transcript, tls_cert=args.tls_cert,
                          tls_key=args.tls_key, tls_client_ca=args.tls_client_ca,
                          many=True, download=download, connection_requests=cr,
                          cr_workers=args.cr_workers, keep_messages=False)
        acs.start()
    except (OSError, ssl.SSLError) as e:
        print(f"ACS: cannot start: {e}", file=sys.stderr)
        return 2

    def on_signal(signum, frame):
        raise _Stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print(f"ACS listening on {acs.url}", flush=True)
    # Every --sample seconds: sessions and CPU so far, so that a benchmark
    # can tell the boot storm from the steady state afterwards.
    timeline = []
    deadline = time.time() + args.timeout if args.timeout else None
    next_progress = time.time() + args.progress if args.progress else None
    last = (time.time(), 0, 0.0)
    try:
        while deadline is None or time.time() < deadline:
            time.sleep(min(args.sample, max(0.0, deadline - time.time())) if deadline
                       else args.sample)
            st = acs.stats_brief()
            timeline.append(st)
            if next_progress and time.time() >= next_progress:
                next_progress += args.progress
                now, total, cpu = st["t"], st["total"], st["cpu_s"]
                dt = max(1e-6, now - last[0])
                print(f"ACS: {st['devices']} devices | sessions {total} "
                      f"({st['ok']} ok, {st['failed']} failed) | "
                      f"{(total - last[1]) / dt:.1f}/s | CPU {100 * (cpu - last[2]) / dt:.0f}%",
                      file=sys.stderr, flush=True)
                last = (now, total, cpu)
    except _Stop:
        pass
    finally:
        # A second signal while stopping must not lose the statistics.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        acs.stop()
    stats = acs.stats()
    stats["timeline"] = timeline
    bad = [r for r in acs.sessions if r.errors]
    stats["errors"] = [{"session": r.number, "serial": r.serial, "errors": r.errors}
                       for r in bad[:100]]
    if args.stats:
        _write_json_atomically(args.stats, stats)
    s = stats["sessions"]
    print(f"ACS: {stats['devices']} devices, {s['total']} sessions ({s['ok']} ok, "
          f"{s['failed']} failed, {s['challenged']} challenged), "
          f"CPU {stats['cpu_s']:.2f} s", flush=True)
    for r in bad[:10]:
        print(f"ACS: session {r.number} ({r.serial}): {'; '.join(r.errors)}", flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
