"""End-to-end parameter RPCs: the real cwmpd on the sample model and the
simulated gateway, driven by the scripted ACS. Each class is one CTest entry."""

import os
import re
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CWMP_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import Agent, E2ECase  # noqa: E402
from acs import expect, find_all_local, find_local, gpv_args, local, reply, rpc, spv_args  # noqa: E402

IGD = "InternetGatewayDevice."
PING = IGD + "IPPingDiagnostics."
# The sample model's write-only parameter (a password), and the change made
# to the test's own copy of it: one parameter made base64, so that the type
# exists.
WRITE_ONLY = IGD + "ManagementServer.Password"
BASE64 = PING + "Host"
SECRET = "s3cr3t-Written"


def patch_model(agent):
    path = os.path.join(agent.dir, "param.xml")
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r'<param name="Host" type="string"( rw="2" dev_func="dev_IPPingDiagnostics_Host")',
                      r'<param name="Host" type="Base64"\1', text)
    assert n == 1, "sample model changed: patch_model needs updating"
    with open(path, "w") as f:
        f.write(text)


def wlan_template_not_writable(agent):
    """Gives the WLANConfiguration template rw 0, as models commonly have it:
    the instances then copy rw 0 while WLANConfiguration itself may add and
    delete them."""
    path = os.path.join(agent.dir, "param.xml")
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r'(<obj name="WLANConfiguration" rw="2"[^>]*>\s*<obj name="0" rw=")1"', r'\g<1>0"', text)
    assert n == 1, "sample model changed: wlan_template_not_writable needs updating"
    with open(path, "w") as f:
        f.write(text)


def attri_conf(records):
    """attri.conf bytes: the count, then 332-byte records (name, Notification, AccessList)."""
    out = struct.pack("<i", len(records))
    for name, noti in records:
        out += name.encode().ljust(260, b"\0") + struct.pack("<i", noti) + b"Subscriber".ljust(68, b"\0")
    return out


def attri_names(agent):
    with open(os.path.join(agent.dir, "attri.conf"), "rb") as f:
        data = f.read()
    count = struct.unpack("<i", data[:4])[0]
    return [data[4 + 332 * i:4 + 332 * i + 260].rstrip(b"\0").decode() for i in range(count)]


def session(*middle):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), *middle, reply("204")]}


def ask(method, args, answer):
    return [rpc(method, args), expect(answer)]


def gpn_args(path, level):
    return f"<ParameterPath>{path}</ParameterPath><NextLevel>{level}</NextLevel>"


def attr_struct(name, nc, n, ac, acl="<string>Subscriber</string>"):
    return (f"<SetParameterAttributesStruct><Name>{name}</Name><NotificationChange>{nc}</NotificationChange>"
            f"<Notification>{n}</Notification><AccessListChange>{ac}</AccessListChange>"
            f"<AccessList>{acl}</AccessList></SetParameterAttributesStruct>")


def spa_args(*structs):
    return (f'<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct[{len(structs)}]">'
            + "".join(structs) + "</ParameterList>")


def obj_args(name, key="obj-key"):
    return f"<ObjectName>{name}</ObjectName><ParameterKey>{key}</ParameterKey>"


def names_of(env):
    return [(e.text or "") for e in find_all_local(env.method_elem, "Name")]


def param_faults(env):
    out = []
    for f in find_all_local(env.method_elem, "SetParameterValuesFault"):
        out.append((find_local(f, "ParameterName").text or "", int(find_local(f, "FaultCode").text)))
    return out


class RpcCase(E2ECase):
    def run_sessions(self, sessions, patch=False, count=None):
        """patch: True for patch_model, or a function that edits the agent's model."""
        self.start_acs({"sessions": sessions, "after": "default"})
        agent = Agent(self, self.acs.url)
        if patch:
            (patch_model if patch is True else patch)(agent)
        self.agent = agent
        agent.start()
        recs = self.script(timeout=60) if count is None else self.sessions(count, timeout=60)
        for s in recs:
            self.assertClean(s)
        return recs

    def replies(self, rec):
        """The agent's answers to the RPCs, in order (Inform and empty POST left out)."""
        return [m.envelope for m in rec.messages[2:]]

    def journal(self):
        try:
            with open(os.path.join(self.agent.env["DEVSIM_STATE_DIR"], "journal")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_journal(self, text, timeout=20):
        deadline = time.time() + timeout
        while text not in self.journal():
            if time.time() > deadline:
                self.fail(f"journal lacks {text!r}:\n{self.journal()}\n{self.agent.diagnostics()}")
            time.sleep(0.2)


class GetParameterValues(RpcCase):
    def test_values_order_templates_and_faults(self):
        long_name = IGD + "x" * 300
        rec = self.run_sessions([session(
            *ask("GetParameterValues", gpv_args([IGD + "DeviceInfo.HardwareVersion",
                                                 IGD + "ManagementServer.PeriodicInformInterval",
                                                 IGD + "ManagementServer.PeriodicInformEnable",
                                                 IGD + "DeviceInfo.FirstUseDate",
                                                 IGD + "ManagementServer.STUNMaximumKeepAlivePeriod",
                                                 BASE64]),
                 "GetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args([IGD + "Layer3Forwarding."]), "GetParameterValuesResponse"),
            *ask("GetParameterNames", gpn_args(IGD + "Layer3Forwarding.", 0), "GetParameterNamesResponse"),
            *ask("GetParameterValues", gpv_args([IGD + "DeviceInfo.HardwareVersion", IGD + "DeviceInfo.Nope"]), "Fault"),
            *ask("SetParameterValues", spv_args([(WRITE_ONLY, "xsd:string", SECRET)]), "SetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args([WRITE_ONLY]), "GetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args([IGD + "ManagementServer."]), "GetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args([long_name]), "Fault"),
            *ask("GetParameterValues", "", "GetParameterValuesResponse"),
        )], patch=True)[0]
        typed, partial, names, unknown, _, wonly, wonly_partial, too_long, empty = self.replies(rec)

        self.assertEqual([t for _, t, _ in typed.params()],
                         ["xsd:string", "xsd:unsignedInt", "xsd:boolean", "xsd:dateTime", "xsd:int", "xsd:base64"])
        self.assertEqual(typed.array_type("ParameterList"), "cwmp:ParameterValueStruct[6]")
        self.assertIn(typed.params()[2][2], ("0", "1"))
        self.assertRegex(typed.params()[3][2], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")

        # A partial path lists exactly the readable parameters that
        # GetParameterNames shows below it, in the same walk order.
        got = [n for n, _, _ in partial.params()]
        listed = [n for n in names_of(names) if not n.endswith(".")]
        self.assertEqual(got, listed)
        self.assertTrue(any(".Forwarding.1." in n for n in got), got)
        self.assertFalse(any(".0." in n for n in got), got)  # the template is never listed

        self.assertEqual(unknown.fault()[0], 9005)
        # A write-only parameter reads as an empty string, alone or inside a
        # partial path, and what was written never comes back or reaches the log.
        self.assertEqual(wonly.params(), [(WRITE_ONLY, "xsd:string", "")])
        self.assertIn((WRITE_ONLY, "xsd:string", ""), wonly_partial.params())
        self.assertIn((IGD + "ManagementServer.STUNPassword", "xsd:string", ""), wonly_partial.params())
        for m in rec.messages:
            self.assertNotIn(SECRET.encode(), m.body)
        self.assertNotIn(SECRET, self.agent.log())
        self.assertEqual(too_long.fault()[0], 9005)
        self.assertEqual(empty.array_type("ParameterList"), "cwmp:ParameterValueStruct[0]")
        self.assertTrue(self.agent.alive())


    def test_first_refresh_as_genieacs_does_it(self):
        """A device GenieACS knows nothing of: every name at once from the
        empty path, then the value of every parameter listed, in batches of
        32. The sample model's secrets are write-only: they are answered
        empty, and no batch fails."""
        first = self.run_sessions([session(*ask("GetParameterNames", gpn_args("", 0), "GetParameterNamesResponse"))])[0]
        names = [n for n in names_of(self.replies(first)[0]) if not n.endswith(".")]
        secrets = [n for n in names if "Password" in n or "Passphrase" in n]
        self.assertGreaterEqual(len(secrets), 4, names)  # ManagementServer's three and the Wi-Fi key
        batches = [names[i:i + 32] for i in range(0, len(names), 32)]
        self.agent.stop()
        # A fresh agent on the same model, whose password was just written.
        rec = self.run_sessions([session(
            *ask("SetParameterValues", spv_args([(WRITE_ONLY, "xsd:string", SECRET)]), "SetParameterValuesResponse"),
            *[s for b in batches for s in ask("GetParameterValues", gpv_args(b), "GetParameterValuesResponse")],
        )])[0]
        got = {}
        for b, env in zip(batches, self.replies(rec)[1:]):
            self.assertEqual([n for n, _, _ in env.params()], b)
            got.update((n, (t, v)) for n, t, v in env.params())
        self.assertEqual(len(got), len(names))
        for n in secrets:
            self.assertEqual(got[n], ("xsd:string", ""), n)
        self.assertNotIn(SECRET.encode(), b"".join(m.body for m in rec.messages))
        self.assertNotIn(SECRET, self.agent.log())


class SetParameterValues(RpcCase):
    CASES = [  # (name, xsi:type, value, fault code or 0)
        (IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "4000", 0),
        (IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "-1", 9007),
        (IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "4294967296", 9007),
        (IGD + "ManagementServer.PeriodicInformInterval", "xsd:int", "4000", 9006),
        (IGD + "ManagementServer.STUNMaximumKeepAlivePeriod", "xsd:int", "-1", 0),
        (IGD + "ManagementServer.STUNMaximumKeepAlivePeriod", "xsd:int", "+5", 9007),
        (IGD + "ManagementServer.STUNMaximumKeepAlivePeriod", "xsd:int", "2147483648", 9007),
        (IGD + "ManagementServer.UpgradesManaged", "xsd:boolean", "true", 0),
        (IGD + "ManagementServer.UpgradesManaged", "xsd:boolean", "TRUE", 9007),
        (IGD + "ManagementServer.PeriodicInformTime", "xsd:dateTime", "2030-01-01T00:00:00", 0),
        (IGD + "ManagementServer.PeriodicInformTime", "xsd:dateTime", "tomorrow", 9007),
        (BASE64, "xsd:base64", "aGVsbG8=", 0),
        (BASE64, "xsd:string", "aGVsbG8=", 9006),
        (IGD + "DeviceInfo.ProvisioningCode", "xsd:string", "PC-1", 0),
        (IGD + "DeviceInfo.HardwareVersion", "xsd:string", "x", 9008),
        (IGD + "DeviceInfo.Nope", "xsd:string", "x", 9005),
        (IGD + "ManagementServer.UpgradesManaged", "", "1", 9006),
    ]

    def test_type_checks_as_a_table(self):
        steps = []
        for i, (name, t, v, _) in enumerate(self.CASES):
            steps += ask("SetParameterValues", spv_args([(name, t, v)], key=f"key-{i}"), "any")
        steps += ask("GetParameterValues", gpv_args([IGD + "ManagementServer.ParameterKey"]), "GetParameterValuesResponse")
        rec = self.run_sessions([session(*steps)], patch=True)[0]
        answers = self.replies(rec)
        last_ok = None
        for i, ((name, t, v, code), env) in enumerate(zip(self.CASES, answers)):
            with self.subTest(name=name, type=t, value=v):
                if code == 0:
                    self.assertEqual(env.method, "SetParameterValuesResponse")
                    self.assertEqual(env.text("Status"), "0")
                    last_ok = i
                else:
                    self.assertEqual(env.fault()[0], 9003)
                    self.assertEqual(param_faults(env), [(name, code)])
        # The ParameterKey of the last successful request is the device's.
        self.assertEqual(answers[-1].params()[0][2], f"key-{last_ok}")

    def test_per_parameter_faults_nothing_written(self):
        rec = self.run_sessions([session(
            *ask("SetParameterValues", spv_args([(IGD + "DeviceInfo.HardwareVersion", "xsd:string", "x"),
                                                 (IGD + "DeviceInfo.ProvisioningCode", "xsd:string", "NEW"),
                                                 (IGD + "ManagementServer.UpgradesManaged", "xsd:string", "1")]),
                 "Fault"),
            *ask("GetParameterValues", gpv_args([IGD + "DeviceInfo.ProvisioningCode"]), "GetParameterValuesResponse"),
            # arrayType announcing more entries than present
            *ask("SetParameterValues",
                 spv_args([(IGD + "DeviceInfo.ProvisioningCode", "xsd:string", "NEW")]).replace("[1]", "[3]"),
                 "Fault"),
        )])[0]
        fault, after, count = self.replies(rec)
        self.assertEqual(fault.fault()[0], 9003)
        self.assertEqual(param_faults(fault), [(IGD + "DeviceInfo.HardwareVersion", 9008),
                                               (IGD + "ManagementServer.UpgradesManaged", 9006)])
        self.assertNotEqual(after.params()[0][2], "NEW")
        self.assertEqual(count.fault()[0], 9003)

    def test_unreadable_lists_get_9003_and_the_session_goes_on(self):
        code = IGD + "DeviceInfo.ProvisioningCode"
        good = spv_args([(code, "xsd:string", "AFTER")], key="good-key")
        no_array_type = re.sub(r' SOAP-ENC:arrayType="[^"]*"', "", spv_args([(code, "xsd:string", "BAD")], key="bad"))
        assert "arrayType" not in no_array_type
        rec = self.run_sessions([session(
            *ask("SetParameterValues", no_array_type, "Fault"),
            *ask("SetParameterValues", "<ParameterKey>bad</ParameterKey>", "Fault"),  # no ParameterList
            *ask("SetParameterValues", good, "SetParameterValuesResponse"),
            *ask("GetParameterValues", gpv_args([code, IGD + "ManagementServer.ParameterKey"]),
                 "GetParameterValuesResponse"),
        )])[0]
        missing_type, missing_list, ok, after = self.replies(rec)
        for env in (missing_type, missing_list):
            self.assertEqual(env.fault()[0], 9003)
            self.assertEqual(param_faults(env), [])
        self.assertEqual(ok.text("Status"), "0")
        self.assertEqual([v for _, _, v in after.params()], ["AFTER", "good-key"])
        self.assertTrue(self.agent.alive())

    def test_reboot_status_runs_reboot_after_session(self):
        ip = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"
        rec = self.run_sessions([session(
            *ask("SetParameterValues", spv_args([(ip, "xsd:string", "192.168.7.1")]), "SetParameterValuesResponse"),
        )])[0]
        self.assertEqual(self.replies(rec)[0].text("Status"), "1")
        self.wait_journal("reboot")
        self.agent.wait_log("Start process dev_reboot")

    def test_same_name_twice_is_refused_and_nothing_written(self):
        code = IGD + "DeviceInfo.ProvisioningCode"
        rec = self.run_sessions([session(
            *ask("SetParameterValues", spv_args([(code, "xsd:string", "FIRST"), (code, "xsd:string", "SECOND")],
                                                "dup-key"), "Fault"),
            *ask("GetParameterValues", gpv_args([code, IGD + "ManagementServer.ParameterKey"]),
                 "GetParameterValuesResponse"),
        )])[0]
        refused, after = self.replies(rec)
        self.assertEqual(refused.fault()[0], 9003)
        values = [v for _, _, v in after.params()]
        self.assertNotIn(values[0], ("FIRST", "SECOND"))
        self.assertNotEqual(values[1], "dup-key")

    def test_reboot_queued_beside_a_diagnostic_still_runs(self):
        ip = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"
        rec = self.run_sessions([session(
            *ask("SetParameterValues", spv_args([(PING + "DiagnosticsState", "xsd:string", "Requested")]),
                 "SetParameterValuesResponse"),
            *ask("SetParameterValues", spv_args([(ip, "xsd:string", "192.168.7.1")]), "SetParameterValuesResponse"),
        )])[0]
        self.assertEqual(self.replies(rec)[1].text("Status"), "1")
        self.wait_journal("reboot")
        journal = self.journal()
        self.assertIn("diagnostic", journal)
        self.assertLess(journal.index("diagnostic"), journal.index("reboot"))

    def test_restored_diagnostic_runs_once_across_two_restarts(self):
        """A diagnostic saved in the task file runs at the next start and
        leaves the file: the start after that does not run it again."""
        self.start_acs({"sessions": [session()], "after": "default"})
        agent = Agent(self, self.acs.url)
        tasks = os.path.join(agent.dir, "tasklist_conf.conf")
        with open(tasks, "wb") as f:
            f.write(struct.pack("<i", 1) + b"dev_diagnostic".ljust(268, b"\0"))
        self.agent = agent
        agent.start()
        first = self.sessions(1, timeout=60)[0]
        self.assertIn("8 DIAGNOSTICS COMPLETE", first.messages[0].envelope.event_codes())
        self.assertEqual(self.journal().count("diagnostic"), 1)
        with open(tasks, "rb") as f:
            self.assertEqual(f.read(), b"")

        agent.restart()
        agent.wait_log("Can't read task num from")  # the second start finds the file empty
        self.sessions(2, timeout=60)
        self.assertEqual(self.journal().count("diagnostic"), 1)

    def test_diagnostic_opens_session_with_diagnostics_complete(self):
        recs = self.run_sessions([
            session(*ask("SetParameterValues", spv_args([(PING + "DiagnosticsState", "xsd:string", "Requested")]),
                         "SetParameterValuesResponse")),
            session(),
        ])
        self.assertEqual(self.replies(recs[0])[0].text("Status"), "0")
        self.assertIn("8 DIAGNOSTICS COMPLETE", recs[1].messages[0].envelope.event_codes())
        self.assertIn("diagnostic", self.journal())


class GetParameterNames(RpcCase):
    def test_six_cases(self):
        l3 = IGD + "Layer3Forwarding."
        rec = self.run_sessions([session(
            *ask("GetParameterNames", gpn_args("", 1), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args("", 0), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(l3, 1), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(l3, 0), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(IGD + "DeviceInfo.HardwareVersion", 0), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(IGD + "DeviceInfo.HardwareVersion", 1), "Fault"),
            *ask("GetParameterNames", gpn_args(IGD + "Nope.", 1), "Fault"),
            *ask("GetParameterNames", "<ParameterPath></ParameterPath><NextLevel>maybe</NextLevel>", "Fault"),
            *ask("GetParameterNames", "<ParameterPath></ParameterPath>", "Fault"),
        )])[0]
        top, whole, next1, next0, full, full1, unknown, badlevel, onlypath = self.replies(rec)
        self.assertEqual(names_of(top), [IGD])
        all_names = names_of(whole)
        self.assertEqual(all_names[0], IGD)
        self.assertEqual(whole.array_type("ParameterList"), f"cwmp:ParameterInfoStruct[{len(all_names)}]")
        self.assertGreater(len(all_names), 200)
        self.assertFalse(any(".0." in n for n in all_names))
        self.assertEqual(len(all_names), len(set(all_names)))
        n1 = names_of(next1)
        self.assertIn(l3 + "Forwarding.", n1)
        self.assertTrue(all(n[len(l3):].count(".") <= 1 for n in n1), n1)
        n0 = names_of(next0)
        self.assertEqual(n0[0], l3)
        self.assertIn(l3 + "Forwarding.1.", n0)
        self.assertTrue(set(n1) <= set(n0))
        self.assertEqual(names_of(full), [IGD + "DeviceInfo.HardwareVersion"])
        self.assertEqual([full1.fault()[0], unknown.fault()[0], badlevel.fault()[0], onlypath.fault()[0]],
                         [9003, 9005, 9005, 9005])


class Attributes(RpcCase):
    def test_persisted_and_applied_after_restart(self):
        name = IGD + "ManagementServer.PeriodicInformInterval"
        s1 = session(
            *ask("SetParameterAttributes", spa_args(attr_struct(name, 1, 2, 1)), "SetParameterAttributesResponse"),
            *ask("SetParameterAttributes", spa_args(attr_struct(IGD + "DeviceInfo.SoftwareVersion", 1, 0, 0)), "Fault"),
            *ask("SetParameterAttributes", spa_args(attr_struct(IGD + "DeviceInfo.", 0, 0, 1)), "Fault"),
            *ask("SetParameterAttributes",
                 spa_args("<SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>1"
                          "</NotificationChange></SetParameterAttributesStruct>"), "Fault"),
        )
        s2 = session(*ask("GetParameterAttributes", gpv_args([name, IGD + "DeviceInfo.SoftwareVersion"]),
                          "GetParameterAttributesResponse"))
        self.start_acs({"sessions": [s1, s2], "after": "default"})
        agent = Agent(self, self.acs.url)
        self.agent = agent
        agent.start()
        rec1 = self.sessions(1, timeout=60)[0]
        self.assertClean(rec1)
        ok, locked, locked_partial, short = self.replies(rec1)
        self.assertEqual(locked.fault()[0], 9009)
        self.assertEqual(locked_partial.fault()[0], 9009)
        self.assertEqual(short.fault()[0], 9003)
        with open(os.path.join(agent.dir, "attri.conf"), "rb") as f:
            data = f.read()
        count = struct.unpack("<i", data[:4])[0]
        self.assertEqual(count, 1)
        self.assertEqual(data[4:4 + 260].rstrip(b"\0").decode(), name)
        self.assertEqual(struct.unpack("<i", data[264:268])[0], 2)

        agent.restart()
        rec2 = self.script(timeout=60)[1]
        self.assertClean(rec2)
        env = self.replies(rec2)[0]
        notis = [e.text for e in find_all_local(env.method_elem, "Notification")]
        self.assertEqual(notis, ["2", "2"])  # ours from attri.conf, SoftwareVersion from the model
        self.assertEqual(env.array_type("ParameterList"), "cwmp:ParameterAttributeStruct[2]")


    def test_stale_record_skipped_at_start_and_dropped_at_next_write(self):
        """A record naming an instance the device no longer has: start-up goes
        on (it used to exit 255 at every boot), the good record applies, and
        the next write of the file leaves the stale one out."""
        pii = IGD + "ManagementServer.PeriodicInformInterval"
        gone = IGD + "Layer3Forwarding.Forwarding.9.Enable"
        other = IGD + "ManagementServer.PeriodicInformEnable"

        def stale_file(agent):
            with open(os.path.join(agent.dir, "attri.conf"), "wb") as f:
                f.write(attri_conf([(gone, 2), (pii, 2)]))

        rec = self.run_sessions([session(
            *ask("GetParameterAttributes", gpv_args([pii]), "GetParameterAttributesResponse"),
            *ask("SetParameterAttributes", spa_args(attr_struct(other, 1, 1, 0)), "SetParameterAttributesResponse"),
        )], patch=stale_file)[0]
        got, _ = self.replies(rec)
        self.assertEqual([e.text for e in find_all_local(got.method_elem, "Notification")], ["2"])
        self.agent.wait_log(gone)
        self.assertEqual(attri_names(self.agent), [pii, other])


class Objects(RpcCase):
    def test_add_delete_limits_and_attribute_records(self):
        fwd = IGD + "Layer3Forwarding.Forwarding."
        ipif = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface."
        rec = self.run_sessions([session(
            *ask("AddObject", obj_args(fwd, "add-key"), "AddObjectResponse"),
            *ask("AddObject", obj_args(ipif), "Fault"),                      # max 1, one exists
            *ask("AddObject", obj_args(IGD + "LANDevice."), "Fault"),         # the device refuses
            *ask("AddObject", obj_args(fwd.rstrip(".")), "Fault"),            # no trailing dot
            *ask("AddObject", obj_args(fwd + "1."), "Fault"),                 # an instance
            *ask("DeleteObject", obj_args(fwd), "Fault"),                     # not an instance
            *ask("GetParameterValues", gpv_args([IGD + "ManagementServer.ParameterKey"]), "GetParameterValuesResponse"),
        )])[0]
        added, at_max, refused, no_dot, instance, not_instance, key = self.replies(rec)
        number = added.text("InstanceNumber")
        self.assertEqual(added.text("Status"), "0")
        self.assertEqual([at_max.fault()[0], refused.fault()[0], no_dot.fault()[0], instance.fault()[0],
                          not_instance.fault()[0]], [9004, 9002, 9005, 9005, 9005])
        self.assertEqual(key.params()[0][2], "add-key")
        self.assertIn(f"add InternetGatewayDevice.Layer3Forwarding.Forwarding.{number}", self.journal())

    def test_delete_removes_instance_and_its_attribute_records(self):
        fwd = IGD + "Layer3Forwarding.Forwarding."
        rec = self.run_sessions([session(
            *ask("AddObject", obj_args(fwd), "AddObjectResponse"),
            *ask("SetParameterAttributes", spa_args(attr_struct(fwd + "2.", 1, 1, 0)), "SetParameterAttributesResponse"),
            *ask("SetParameterAttributes", spa_args(attr_struct(fwd + "1.Enable", 1, 1, 0)), "SetParameterAttributesResponse"),
            *ask("DeleteObject", obj_args(fwd + "2.", "del-key"), "DeleteObjectResponse"),
            *ask("GetParameterNames", gpn_args(fwd, 1), "GetParameterNamesResponse"),
        )])[0]
        added, _, _, deleted, names = self.replies(rec)
        self.assertEqual(added.text("InstanceNumber"), "2")
        self.assertEqual(deleted.text("Status"), "0")
        self.assertEqual(names_of(names), [fwd + "1."])
        with open(os.path.join(self.agent.dir, "attri.conf"), "rb") as f:
            data = f.read()
        count = struct.unpack("<i", data[:4])[0]
        recs = [data[4 + 332 * i:4 + 332 * i + 260].rstrip(b"\0").decode() for i in range(count)]
        self.assertEqual(recs, [fwd + "1.Enable"])

    def test_added_instance_is_listed_writable_and_deleted(self):
        # The template is made rw 0, so only WLANConfiguration's own rw can
        # make its instances Writable: the ACS deletes what it sees writable.
        wlan = IGD + "LANDevice.1.WLANConfiguration."
        rec = self.run_sessions([session(
            *ask("AddObject", obj_args(wlan), "AddObjectResponse"),
            *ask("GetParameterNames", gpn_args(wlan, 1), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(wlan + "2.", 0), "GetParameterNamesResponse"),
            *ask("GetParameterNames", gpn_args(IGD + "LANDevice.", 0), "GetParameterNamesResponse"),
            *ask("DeleteObject", obj_args(wlan + "2.", "del-key"), "DeleteObjectResponse"),
            *ask("GetParameterNames", gpn_args(wlan, 1), "GetParameterNamesResponse"),
        )], patch=wlan_template_not_writable)[0]
        added, next1, itself, walk, deleted, after = self.replies(rec)

        def writable(env):
            return dict(zip(names_of(env), (e.text for e in find_all_local(env.method_elem, "Writable"))))

        self.assertEqual(added.text("InstanceNumber"), "2")
        self.assertEqual(writable(next1), {wlan + "1.": "1", wlan + "2.": "1"})
        self.assertEqual(names_of(itself)[0], wlan + "2.")
        self.assertEqual(writable(itself)[wlan + "2."], "1")
        self.assertEqual(writable(itself)[wlan + "2.Enable"], "1")  # parameters keep their own rw
        w = writable(walk)
        for inst in (IGD + "LANDevice.1.", wlan + "1.", wlan + "2.", IGD + "LANDevice.1.Hosts.Host.1."):
            self.assertEqual(w[inst], "1", inst)
        self.assertEqual(w[IGD + "LANDevice.1.Hosts."], "0")  # not an instance: its own rw
        self.assertEqual(deleted.text("Status"), "0")
        self.assertIn("delete InternetGatewayDevice.LANDevice.1.WLANConfiguration.2", self.journal())
        self.assertEqual(names_of(after), [wlan + "1."])

    def test_over_long_parameter_key_refused_before_the_device_adds(self):
        fwd = IGD + "Layer3Forwarding.Forwarding."
        rec = self.run_sessions([session(
            *ask("AddObject", obj_args(fwd, "k" * 33), "Fault"),
            *ask("DeleteObject", obj_args(fwd + "1.", "k" * 33), "Fault"),
            *ask("GetParameterNames", gpn_args(fwd, 1), "GetParameterNamesResponse"),
            *ask("AddObject", obj_args(fwd, "k" * 32), "AddObjectResponse"),
        )])[0]
        add, delete, names, ok = self.replies(rec)
        self.assertEqual([add.fault()[0], delete.fault()[0]], [9003, 9003])
        self.assertEqual(names_of(names), [fwd + "1."])
        self.assertEqual(ok.text("InstanceNumber"), "2")
        self.assertEqual(self.journal().count("add " + fwd), 1)  # only the accepted one reached the device
        self.assertNotIn("delete " + fwd, self.journal())

    def test_add_needing_reboot(self):
        ppp = IGD + "WANDevice.1.WANConnectionDevice.1.WANPPPConnection."
        rec = self.run_sessions([session(*ask("AddObject", obj_args(ppp), "AddObjectResponse"))])[0]
        self.assertEqual(self.replies(rec)[0].text("Status"), "1")
        self.wait_journal("reboot")


if __name__ == "__main__":
    unittest.main()
