"""End-to-end device actions: Reboot, FactoryReset and ScheduleInform. The
simulated device only journals a reboot; each test plays the reboot by
restarting cwmpd on the same configuration directory."""

import os
import time

from harness import E2ECase, require
from acs import expect, reply, rpc


def complete_session(*middle):
    """Inform, InformResponse, empty POST, the given steps, 204."""
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"),
                      *middle, reply("204")]}


def schedule_args(delay, key):
    return f"<DelaySeconds>{delay}</DelaySeconds><CommandKey>{key}</CommandKey>"


class DeviceCase(E2ECase):
    def setUp(self):
        super().setUp()
        require("Add task list failed, dev_reboot", "the Reboot and FactoryReset RPCs")

    def journal(self):
        try:
            with open(os.path.join(self.agent.env["DEVSIM_STATE_DIR"], "journal")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_journal(self, line, timeout=15):
        deadline = time.time() + timeout
        while line not in self.journal():
            if time.time() > deadline:
                self.fail(f"journal has no {line!r}: {self.journal()}\n{self.agent.diagnostics()}")
            time.sleep(0.2)

    def agent_conf_lines(self):
        with open(os.path.join(self.agent.dir, "agent.conf")) as f:
            return f.read().split("\n")

    def fr_conf(self):
        with open(os.path.join(self.agent.dir, "fr.conf"), "rb") as f:
            return f.read()

    def informs(self, sessions):
        return [s.messages[0].envelope for s in sessions
                if s.messages and s.messages[0].method == "Inform"]

    def restart_and_inform(self, done_before):
        """Plays the device's reboot; the events of the Inform that follows."""
        self.agent.restart()
        sessions = self.sessions(done_before + 1)
        return self.informs(sessions[done_before:done_before + 1])[0].events()


class Reboot(DeviceCase):
    def test_reboot_reports_its_command_key_once_after_the_restart(self):
        too_long = "k" * 33
        self.start_acs({"sessions": [complete_session(
            rpc("Reboot", f"<CommandKey>{too_long}</CommandKey>"), expect("Fault"),
            rpc("Reboot", "<CommandKey>rb-e2e-1</CommandKey>"), expect("RebootResponse"))],
            "after": "default"})
        self.start_agent()
        s = self.script()[0]
        self.assertClean(s)
        fault = s.messages[2].envelope.fault()
        self.assertEqual(fault, (9003, "Invalid arguments"))
        self.assertEqual(s.messages[3].body.count(b"<cwmp:RebootResponse"), 1)
        self.wait_journal("reboot")
        lines = self.agent_conf_lines()
        self.assertEqual((lines[11], lines[12]), ("rb-e2e-1", "1"))

        events = self.restart_and_inform(1)
        self.assertEqual(events, [("M Reboot", "rb-e2e-1"), ("1 BOOT", "")])
        self.assertEqual(self.journal().count("reboot"), 1)  # the restart itself is no reboot
        # Reported once: the flag is cleared, a later start is a plain boot.
        self.assertEqual(self.agent_conf_lines()[12], "0")
        self.assertEqual(self.restart_and_inform(2), [("1 BOOT", "")])


class FactoryReset(DeviceCase):
    def test_factory_reset_reports_bootstrap_after_the_restart(self):
        self.start_acs({"sessions": [complete_session(
            rpc("FactoryReset"), expect("FactoryResetResponse"))], "after": "default"})
        self.start_agent()
        s = self.script()[0]
        self.assertClean(s)
        self.wait_journal("reboot")
        j = self.journal()
        self.assertLess(j.index("factory reset"), j.index("reboot"))
        self.assertEqual(self.fr_conf(), b"1\0\0\0")

        events = self.restart_and_inform(1)
        self.assertEqual(events, [("0 BOOTSTRAP", ""), ("1 BOOT", "")])
        self.assertEqual(self.fr_conf()[:1], b"0")
        self.assertEqual(self.restart_and_inform(2), [("1 BOOT", "")])


class ScheduleInform(DeviceCase):
    def setUp(self):
        super().setUp()
        require("time wait %d seconds success!", "the ScheduleInform RPC")

    def test_two_pending_requests_each_report_their_own_key_in_their_own_time(self):
        self.start_acs({"sessions": [complete_session(
            rpc("ScheduleInform", schedule_args(4, "si-late")), expect("ScheduleInformResponse"),
            rpc("ScheduleInform", schedule_args(1, "si-soon")), expect("ScheduleInformResponse"),
            rpc("ScheduleInform", schedule_args(-5, "si-bad")), expect("Fault"),
            rpc("ScheduleInform", schedule_args(2147483648, "si-big")), expect("Fault"),
            rpc("ScheduleInform", "<DelaySeconds>1</DelaySeconds>"), expect("Fault"))],
            "after": "default"})
        self.start_agent()
        first = self.script()[0]
        self.assertClean(first)
        for m in first.messages[4:7]:
            self.assertEqual(m.envelope.fault(), (9003, "Invalid arguments"))
        asked = first.messages[3].time  # the 1-second request was answered

        def scheduled(sessions):
            out = []
            for env_time, env in [(s.messages[0].time, s.messages[0].envelope)
                                  for s in sessions if s.messages
                                  and s.messages[0].method == "Inform"]:
                out += [(env_time, key) for code, key in env.events() if code == "M ScheduleInform"]
            return out

        try:
            done = self.acs.wait_for(lambda d: len(scheduled(d)) >= 2, 30)
        except TimeoutError as e:
            self.fail(f"{e}\n{self.agent.diagnostics()}")
        time.sleep(1)  # a late duplicate would show up here
        reported = scheduled(self.acs.finished_sessions())
        self.assertEqual([k for _, k in reported], ["si-soon", "si-late"], done)
        soon_at, late_at = reported[0][0], reported[1][0]
        self.assertGreaterEqual(soon_at - asked, 0.5)
        self.assertGreaterEqual(late_at - asked, 2.5)  # asked about 4 s before, a few ms earlier
        for s in self.acs.finished_sessions():
            self.assertClean(s)
