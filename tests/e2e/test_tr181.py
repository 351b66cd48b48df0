"""End to end on the TR-181 sample model (examples/param-tr181.xml, a Device:2
home gateway served by the simulated gateway): the boot Inform's forced
parameters, the parameter RPCs under "Device.", the names the agent reports
itself (the control channel's periodic settings, the STUN binding) and the
first refresh GenieACS makes. Each class is one CTest entry."""

import os
import threading
import unittest

from harness import Agent, E2ECase
from acs import expect, find_all_local, find_local, gpv_args, reply, rpc, spv_args
from test_control import ControlCase
from test_stun import (STUN_PASSWORD, STUN_USER, StunCase, StunPeer, address, attrs_of, error_code,
                       stun_conf_text)

DEV = "Device."
FORCED = [DEV + "RootDataModelVersion", DEV + "DeviceInfo.HardwareVersion",
          DEV + "DeviceInfo.SoftwareVersion", DEV + "DeviceInfo.ProvisioningCode",
          DEV + "ManagementServer.ParameterKey", DEV + "ManagementServer.ConnectionRequestURL"]
INTERVAL = DEV + "ManagementServer.PeriodicInformInterval"
UDP_ADDRESS = DEV + "ManagementServer.UDPConnectionRequestAddress"  # notification 2 in the model
AP = DEV + "WiFi.AccessPoint.1."
PASSPHRASE = AP + "Security.KeyPassphrase"
PASSPHRASE_VALUE = "e2e-Wifi-Passphrase-77"  # write-only: never read back, never logged
PORT_MAPPING = DEV + "NAT.PortMapping."
# Write-only parameters of the two partial paths asked for below.
WRITE_ONLY = [DEV + "ManagementServer.Password", DEV + "ManagementServer.ConnectionRequestPassword",
              DEV + "ManagementServer.STUNPassword", AP + "Security.KeyPassphrase",
              AP + "Security.PreSharedKey", AP + "Security.WEPKey"]


def session(*middle):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), *middle, reply("204")]}


def ask(method, args):
    return [rpc(method, args), expect("any")]


def gpn_args(path, next_level):
    return f"<ParameterPath>{path}</ParameterPath><NextLevel>{'true' if next_level else 'false'}</NextLevel>"


def spa_args(name, notification):
    return ('<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct[1]">'
            f"<SetParameterAttributesStruct><Name>{name}</Name><NotificationChange>1</NotificationChange>"
            f"<Notification>{notification}</Notification><AccessListChange>0</AccessListChange>"
            "<AccessList></AccessList></SetParameterAttributesStruct></ParameterList>")


def names_of(env):
    """[(Name, Writable)] of a GetParameterNamesResponse."""
    out = []
    for s in find_all_local(env.method_elem, "ParameterInfoStruct"):
        n, w = find_local(s, "Name"), find_local(s, "Writable")
        out.append((n.text or "", (w.text or "").strip()))
    return out


def method_of(env):
    if env is None:
        return None
    return f"Fault {env.fault()}" if env.method == "Fault" else env.method


class GrowingSteps:
    """Steps of one scripted session that the test extends while the session
    runs: the ACS waits at the end of what it has until more steps come or
    the list is closed. Lets a session's later RPCs depend on the agent's
    earlier answers, as an ACS's do."""

    def __init__(self, steps, timeout=60):
        self._steps = list(steps)
        self._closed = False
        self._cv = threading.Condition()
        self._timeout = timeout

    def add(self, steps, close=False):
        with self._cv:
            self._steps.extend(steps)
            self._closed = self._closed or close
            self._cv.notify_all()

    def __iter__(self):
        i = 0
        while True:
            with self._cv:
                if i >= len(self._steps) and not self._closed:
                    self._cv.wait_for(lambda: i < len(self._steps) or self._closed, self._timeout)
                if i >= len(self._steps):
                    return
                step = self._steps[i]
            i += 1
            yield step


class Tr181Case(E2ECase):
    def start_tr181(self, scenario, env=None, **conf):
        self.start_acs(scenario)
        self.agent = Agent(self, self.acs.url, env=env, model="tr181", **conf)
        return self.agent.start()

    def assertMethod(self, env, method):
        if method_of(env) != method:
            self.fail(f"{method_of(env)} instead of {method}\n{self.agent.diagnostics()}")


class Tr181Rpcs(ControlCase, Tr181Case):
    """One session of the parameter RPCs under "Device.", then the control
    channel's periodic interval reported under Device.ManagementServer."""

    def test_inform_and_rpcs_under_the_device_root(self):
        levels = ["", DEV, DEV + "WiFi.", DEV + "WiFi.AccessPoint.", AP]
        steps = [s for p in levels for s in ask("GetParameterNames", gpn_args(p, True))]
        steps += ask("GetParameterNames", gpn_args("", False))
        steps += ask("GetParameterValues", gpv_args([DEV + "ManagementServer.", AP + "Security."]))
        steps += ask("SetParameterValues", spv_args([(PASSPHRASE, "xsd:string", PASSPHRASE_VALUE)], key="e2e-wifi"))
        steps += ask("GetParameterValues", gpv_args([PASSPHRASE]))
        steps += ask("AddObject", f"<ObjectName>{PORT_MAPPING}</ObjectName><ParameterKey>e2e-add</ParameterKey>")
        steps += ask("GetParameterNames", gpn_args(PORT_MAPPING, True))
        steps += ask("DeleteObject",
                     f"<ObjectName>{PORT_MAPPING}$instance.</ObjectName><ParameterKey>e2e-del</ParameterKey>")
        steps += ask("GetParameterNames", gpn_args(PORT_MAPPING, True))
        steps += ask("SetParameterAttributes", spa_args(INTERVAL, 2))
        self.start_tr181({"sessions": [session(*steps)], "after": "default"}, env={"CWMPD_MQ_PATH": self.queue})
        self.agent.wait_log(f"Control queue of {self.queue} open")
        rec = self.sessions(1)[0]
        self.assertClean(rec)

        # The boot Inform: the TR-181 forced parameters in their order, then
        # the WAN address parameter the device library names.
        inform = rec.messages[0]
        self.assertMethod(inform.envelope, "Inform")
        self.assertNotIn(b"InternetGatewayDevice", inform.body)
        params = inform.envelope.params()
        self.assertEqual([p[0] for p in params[:6]], FORCED)
        self.assertEqual(len(params), 7, params)
        self.assertTrue(params[6][0].startswith(DEV + "IP.Interface."), params[6])
        self.assertEqual(inform.envelope.array_type("ParameterList"), "cwmp:ParameterValueStruct[7]")
        self.assertEqual(inform.envelope.events(), [("0 BOOTSTRAP", ""), ("1 BOOT", "")])

        answers = [m.envelope for m in rec.messages[2:]]
        (top, root, wifi, aps, ap, whole, partial, spv, passphrase, added, with_instance, deleted,
         without_instance, spa) = answers

        # Level by level: each list one level below its path, holding the next path.
        for path, env, following in zip(levels, [top, root, wifi, aps, ap], levels[1:] + [None]):
            self.assertMethod(env, "GetParameterNamesResponse")
            names = [n for n, _ in names_of(env)]
            self.assertTrue(names, path)
            for n in names:
                rest = n[len(path):]
                self.assertTrue(n.startswith(path or DEV) and rest and "." not in rest.rstrip("."),
                                f"{n} is not one level below {path!r}")
            if following:
                self.assertIn(following, names, path)
        self.assertEqual(names_of(top), [(DEV, "0")])
        self.assertIn((AP + "Security.", "0"), names_of(ap))
        # The whole tree: every name under the root, each level's among them.
        self.assertMethod(whole, "GetParameterNamesResponse")
        every = [n for n, _ in names_of(whole)]
        self.assertEqual(every[0], DEV)
        self.assertEqual([n for n in every if not n.startswith(DEV)], [])
        self.assertEqual(len(set(every)), len(every))
        self.assertIn((PASSPHRASE, "1"), names_of(whole))  # write-only is writable
        for env in (root, wifi, aps, ap):
            self.assertLessEqual({n for n, _ in names_of(env)}, set(every))
        self.assertGreater(len([n for n in every if not n.endswith(".")]), 200)

        # Write-only parameters inside partial paths: empty values, no fault.
        self.assertMethod(partial, "GetParameterValuesResponse")
        values = {n: v for n, _, v in partial.params()}
        for n in WRITE_ONLY:
            self.assertEqual(values.get(n, "absent"), "", n)
        self.assertIn(INTERVAL, values)

        # The Wi-Fi passphrase is set, and reads back empty.
        self.assertMethod(spv, "SetParameterValuesResponse")
        self.assertIn(spv.text("Status"), ("0", "1"))
        self.assertMethod(passphrase, "GetParameterValuesResponse")
        self.assertEqual(passphrase.params(), [(PASSPHRASE, "xsd:string", "")])

        # A port mapping added, listed, deleted.
        self.assertMethod(added, "AddObjectResponse")
        instance = added.text("InstanceNumber")
        self.assertTrue(instance and instance.isdigit(), instance)
        self.assertIn((f"{PORT_MAPPING}{instance}.", "1"), names_of(with_instance))
        self.assertMethod(deleted, "DeleteObjectResponse")
        self.assertEqual(deleted.text("Status"), "0")
        self.assertNotIn(f"{PORT_MAPPING}{instance}.", [n for n, _ in names_of(without_instance)])
        self.assertMethod(spa, "SetParameterAttributesResponse")

        # The control channel's interval, reported under Device.ManagementServer.
        self.ctl("periodic-interval", "600")
        env = self.inform(2)
        self.assertIn("4 VALUE CHANGE", env.event_codes())
        names = [n for n, _, _ in env.params()]
        self.assertIn(INTERVAL, names)
        self.assertFalse([n for n in names if not n.startswith(DEV)], names)
        self.assertNotIn(PASSPHRASE_VALUE, self.agent.log() + self.agent.stdout())
        self.assertNoSecretsLogged()


class Tr181Refresh(Tr181Case):
    """The first refresh GenieACS makes of a device it does not know: every
    name from the empty path (NextLevel false), then the value of every
    parameter in that list in batches of 32, all in one session."""

    def test_names_from_the_empty_path_then_values_in_batches_of_32(self):
        steps = GrowingSteps([expect("Inform"), reply("InformResponse"), expect("empty"),
                              rpc("GetParameterNames", gpn_args("", False)), expect("any")])
        self.start_tr181({"sessions": [{"steps": steps}], "after": "default"})
        try:
            self.acs.wait_for(lambda _: self.acs.sessions and len(self.acs.sessions[0].messages) >= 3, 30)
        except TimeoutError as e:
            steps.add([], close=True)
            self.fail(f"{e}\n{self.agent.diagnostics()}")
        names_env = self.acs.sessions[0].messages[2].envelope
        if method_of(names_env) != "GetParameterNamesResponse":
            steps.add([reply("204")], close=True)
            self.assertMethod(names_env, "GetParameterNamesResponse")
        leaves = [n for n, _ in names_of(names_env) if not n.endswith(".")]
        batches = [leaves[i:i + 32] for i in range(0, len(leaves), 32)]
        steps.add([s for b in batches for s in ask("GetParameterValues", gpv_args(b))] + [reply("204")],
                  close=True)
        rec = self.script(timeout=60)[0]
        self.assertClean(rec)
        answers = [m.envelope for m in rec.messages[3:]]
        self.assertEqual(len(answers), len(batches))
        for b, env in zip(batches, answers):
            self.assertMethod(env, "GetParameterValuesResponse")
            self.assertEqual([n for n, _, _ in env.params()], b)
            self.assertEqual(env.array_type("ParameterList"), f"cwmp:ParameterValueStruct[{len(b)}]")
        self.assertGreater(len(leaves), 200)
        self.assertTrue(self.agent.alive(), self.agent.diagnostics())


class Tr181Stun(StunCase, Tr181Case):
    """A STUN binding change published under Device.ManagementServer."""

    def test_binding_change_is_reported_under_the_device_root(self):
        peer = StunPeer(self)
        agent = Agent(self, self.acs.url, env=self.agent_env, model="tr181")
        self.agent = agent
        path = os.path.join(agent.dir, "stun.conf")
        with open(path, "w") as f:
            f.write(stun_conf_text("127.0.0.1", peer.port, STUN_USER, STUN_PASSWORD, keepalive=30, wait=2))
        os.chmod(path, 0o600)
        agent.start()
        # A 401 first: from then on requests and answers are signed.
        req, addr, _ = peer.next_request()
        peer.answer(req, addr, 0x0111, [(0x0009, error_code(4, 1))])
        req, addr, _ = peer.next_request()
        self.assertEqual([t for t, _ in attrs_of(req)], [0xC001, 0x0006, 0x0008])
        peer.answer(req, addr, 0x0101, [(0x0001, address("198.51.100.7", 41000)), (0x8022, b"test")],
                    key=STUN_PASSWORD)
        agent.wait_log("Connection requst ip/port value changed!")
        inform = self.wait_inform("4 VALUE CHANGE")
        values = {n: v for n, _, v in inform.messages[0].envelope.params()}
        self.assertEqual(values.get(UDP_ADDRESS), "198.51.100.7:41000", values)
        self.assertFalse([n for n in values if not n.startswith(DEV)], values)
        self.assertNoStunSecretsLogged()
