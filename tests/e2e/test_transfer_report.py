"""End-to-end: a finished transfer recorded in dl.conf is reported by
TransferComplete until the ACS acknowledges it, across restarts of cwmpd on
the same configuration directory (what a device reboot or a power cut is to
the agent). Each class is one CTest entry."""

import os

from harness import Agent, E2ECase, require, transfer_record
from acs import expect, reply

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
