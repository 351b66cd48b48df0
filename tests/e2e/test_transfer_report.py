"""End-to-end: a finished transfer recorded in dl.conf is reported by
TransferComplete until the ACS acknowledges it, across restarts of cwmpd on
the same configuration directory (what a device reboot or a power cut is to
the agent), and the events that open the report's session: "7 TRANSFER
COMPLETE" with "M Download" or "M Upload" and the RPC's CommandKey. Each class
is one CTest entry."""

import http.server
import os
import threading
import time

from harness import Agent, E2ECase, require, transfer_record
from acs import expect, reply, rpc, xml_escape

KEY = "dl-key-restart"
STORE_ITEM = "item-00300100"  # first store item of the dl.conf copy


def acknowledged_session():
    return {"steps": [expect("Inform"), reply("InformResponse"),
                      expect("TransferComplete"), reply("TransferCompleteResponse"),
                      expect("empty"), reply("204")]}


def nothing_to_report_session():
    return {"steps": [expect("Inform"), reply("InformResponse"),
                      expect("empty"), reply("204")]}


class TransferReportAcrossRestarts(E2ECase):
    def setUp(self):
        super().setUp()
        require("is 1 (TransferComplete)", "reading a pending TransferComplete from dl.conf "
                "at start-up (init_download_phase2)")

    def start_with_report(self, sessions):
        """cwmpd on a device whose last transfer is recorded in dl.conf and,
        as the agent left it before the reboot, in the configuration store."""
        self.start_acs({"sessions": sessions, "after": "default"})
        self.record = transfer_record(KEY, fault_code=9010, fault_string="Download failure")
        agent = Agent(self, self.acs.url, dl_conf=self.record)
        with open(os.path.join(agent.env["TORVO_DIR"], STORE_ITEM), "wb") as f:
            f.write(self.record)
        self.agent = agent
        return agent.start()

    def dl_conf(self):
        with open(os.path.join(self.agent.dir, "dl.conf"), "rb") as f:
            return f.read()

    def store_item(self):
        path = os.path.join(self.agent.env["TORVO_DIR"], STORE_ITEM)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def check_report(self, session, index):
        """The Inform carries the transfer event and message `index` is the
        TransferComplete of the recorded transfer."""
        self.assertClean(session)
        self.assertIn(("7 TRANSFER COMPLETE", KEY), session.messages[0].envelope.events())
        tc = session.messages[index].envelope
        self.assertEqual(tc.method, "TransferComplete")
        self.assertEqual(tc.text("CommandKey"), KEY)
        self.assertEqual(tc.text("FaultCode"), "9010")
        self.assertEqual(tc.text("FaultString"), "Download failure")
        self.assertEqual(tc.text("StartTime"), "2023-11-14T22:13:20")
        self.assertEqual(tc.text("CompleteTime"), "2023-11-14T22:14:02")

    def check_nothing_reported(self, session):
        self.assertClean(session)
        self.assertNotIn("7 TRANSFER COMPLETE", session.messages[0].envelope.event_codes())
        self.assertNotIn("TransferComplete", [m.method for m in session.messages])

    def test_cut_before_the_response_then_power_cut_reports_again(self):
        agent = self.start_with_report([
            # The ACS drops the connection once it has the TransferComplete:
            # no TransferCompleteResponse ever reaches the agent.
            {"steps": [expect("Inform"), reply("InformResponse"),
                       expect("TransferComplete"), {"op": "drop"}]},
            acknowledged_session(),
            nothing_to_report_session()])
        s1 = self.sessions(1)[0]
        self.check_report(s1, 1)
        # The power cut comes before the agent's retry (5 s at the soonest).
        self.assertEqual(self.dl_conf(), self.record, "unacknowledged report left dl.conf")
        self.assertEqual(self.store_item(), self.record, "unacknowledged report left the store")

        agent.restart()
        s2 = self.sessions(2)[1]
        self.check_report(s2, 1)
        self.assertEqual(s2.messages[2].method, "empty")
        self.assertEqual(len(self.dl_conf()), 0, "the acknowledged report is still in dl.conf")
        self.assertIsNone(self.store_item(), "the acknowledged report is still in the store")

        agent.restart()
        self.check_nothing_reported(self.script()[2])

    def test_report_refused_by_the_acs_is_not_sent_again(self):
        # A fault other than 8005 gives the report up for good: it must not
        # come back after a restart either.
        agent = self.start_with_report([
            {"steps": [expect("Inform"), reply("InformResponse"),
                       expect("TransferComplete"), reply("fault", code=9002),
                       expect("empty"), reply("204")]},
            nothing_to_report_session()])
        s1 = self.sessions(1)[0]
        self.check_report(s1, 1)
        self.assertEqual(len(self.dl_conf()), 0)
        self.assertIsNone(self.store_item())
        agent.restart()
        self.check_nothing_reported(self.script()[1])


class FileServer:
    """A small file server on 127.0.0.1: GET answers the bytes put under a
    path, POST takes a body and answers 200 (the device's side of a
    transfer is devsim's; only the agent's events matter here)."""

    def __init__(self, test):
        files = self.files = {}
        self.posted = []
        posted = self.posted

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = files.get(self.path)
                self.send_response(200 if data is not None else 404)
                self.send_header("Content-Length", str(len(data or b"")))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data or b"")

            def do_POST(self):
                posted.append((self.path, self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"


def transfer_args(key, url, file_type, size=None):
    """A Download's arguments (size given) or an Upload's."""
    if size is None:
        values = [("CommandKey", key), ("FileType", file_type), ("URL", url), ("Username", ""),
                  ("Password", ""), ("DelaySeconds", 0)]
    else:
        values = [("CommandKey", key), ("FileType", file_type), ("URL", url), ("Username", ""),
                  ("Password", ""), ("FileSize", size), ("TargetFileName", ""), ("DelaySeconds", 0),
                  ("SuccessURL", ""), ("FailureURL", "")]
    return "".join(f"<{n}>{xml_escape(str(v))}</{n}>" for n, v in values)


def asking_session(method, args):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                      rpc(method, args), expect(f"{method}Response"), reply("204")]}


class TransferMethodEvents(E2ECase):
    """A transfer's report opens its session with "7 TRANSFER COMPLETE" and
    "M Download" or "M Upload", each with the RPC's CommandKey; the session
    after the report carries neither."""

    def setUp(self):
        super().setUp()
        require("Download successful", "the Download RPC")
        self.fs = FileServer(self)

    def inform_events(self, session):
        self.assertClean(session)
        self.assertEqual(session.messages[0].method, "Inform")
        return session.messages[0].envelope.events()

    def assertReported(self, session, key):
        self.assertEqual(session.messages[1].method, "TransferComplete")
        self.assertEqual(session.messages[1].envelope.text("CommandKey"), key)

    def wait_journal(self, line, timeout=20):
        path = os.path.join(self.agent.env["DEVSIM_STATE_DIR"], "journal")
        deadline = time.time() + timeout
        while True:
            try:
                with open(path) as f:
                    if line in f.read().splitlines():
                        return
            except FileNotFoundError:
                pass
            if time.time() > deadline:
                self.fail(f"journal has no {line!r}\n{self.agent.diagnostics()}")
            time.sleep(0.1)

    def test_download_events_come_back_after_the_reboot(self):
        key = "dl-m-event"
        data = b"# configuration for the device\n" * 2  # small: fetched during the RPC
        self.fs.files["/cfg.img"] = data
        self.start_acs({"sessions": [
            asking_session("Download", transfer_args(key, self.fs.url("/cfg.img"),
                                                     "3 Vendor Configuration File", len(data))),
            # After the reboot: the report, cut off before its response, so
            # that the next start reports it again; that one is acknowledged,
            {"steps": [expect("Inform"), reply("InformResponse"), expect("TransferComplete"),
                       {"op": "drop"}]},
            acknowledged_session(),
            # and a later start reports nothing of it.
            nothing_to_report_session()], "after": "default"})
        agent = self.start_agent()
        self.assertClean(self.sessions(1)[0])
        # The configuration is written at the end of the session, then the
        # device reboots: the outcome waits in dl.conf.
        self.wait_journal("reboot")
        expected = [("7 TRANSFER COMPLETE", key), ("M Download", key), ("1 BOOT", "")]
        for n in (2, 3):
            agent.restart()  # the reboot, then a power cut
            s = self.sessions(n)[n - 1]
            with self.subTest(session=n):
                self.assertCountEqual(self.inform_events(s), expected)
                self.assertReported(s, key)
        agent.restart()
        self.assertEqual(self.inform_events(self.script()[3]), [("1 BOOT", "")])

    def test_upload_events_go_with_its_report_once(self):
        key = "ul-m-event"
        self.start_acs({"sessions": [
            asking_session("Upload", transfer_args(key, self.fs.url("/store"),
                                                   "1 Vendor Configuration File")),
            acknowledged_session(),
            # The next (periodic) session: the report is done with.
            nothing_to_report_session()], "after": "default"})
        agent = self.start_agent(periodic_enable=1, interval=3)
        pid = agent.proc.pid
        done = self.script()
        events = self.inform_events(done[1])
        self.assertIn(("7 TRANSFER COMPLETE", key), events)
        self.assertIn(("M Upload", key), events)
        self.assertReported(done[1], key)
        self.assertEqual(done[1].messages[1].envelope.text("FaultCode"), "0")
        self.assertEqual(len(self.fs.posted), 1)
        later = self.inform_events(done[2])
        self.assertEqual([e for e in later if e[0] in ("7 TRANSFER COMPLETE", "M Upload")], [])
        self.assertIn(("2 PERIODIC", ""), later)
        self.assertEqual(agent.proc.pid, pid)
