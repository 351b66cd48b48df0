"""The whole tree at once: the real cwmpd on a generated model of about 5,000
parameters (examples/gen_large_model.py, under either root: CTest runs it as
e2e.WholeTree on the InternetGatewayDevice model and as e2e.WholeTree181 on
the Device one) served by a plain C library with every table full, against
the scripted ACS. Messages far larger than one
buffer go both ways; above the message ceiling (CWMPD_MAX_MESSAGE) a request
or an answer is refused with fault 9004 and the session goes on.

Environment (set by CTest): CWMPD, DEVSIM (the plain library built for the
large model), LARGE_MODEL (its param.xml), CWMP_SOURCE_DIR."""

import collections
import os
import re
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CWMP_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "examples"))
sys.dont_write_bytecode = True

from harness import Agent, E2ECase  # noqa: E402
from acs import expect, find_all_local, find_local, gpv_args, reply, rpc, spv_args  # noqa: E402
import gen_large_model  # noqa: E402

# What the plain library answers (tests/devlib/gen_plainlib.py): the fixed
# functions their own texts (by their entry in the function list, whatever
# the model names them), any other text "v-" and the function's name.
FIXED_ENTRY_TEXT = {"manu": "PlainCo", "oui": "00A0C6", "class": "PlainBox", "serial": "PC-0001",
                    "paramkey": ""}
FIXED_TEXT = {}
FIXED_FUNC = {}  # entry of the function list -> the function the model names
# Per root: the deepest instance level of the large model (the TR-181 tables
# nest two deep) and a subtree holding a few hundred values.
ROOTS = {"InternetGatewayDevice.": (4, "LANDevice.1.Hosts."), "Device.": (2, "Hosts.")}
IGD = "InternetGatewayDevice."  # the root of the model in use, once it is read
XSD = {"string": "xsd:string", "base64": "xsd:base64", "dateTime": "xsd:dateTime",
       "int": "xsd:int", "unsignedInt": "xsd:unsignedInt", "boolean": "xsd:boolean"}
EMPTY_VALUE = {"string": "", "base64": "", "dateTime": "0001-01-01T00:00:00Z", "int": "0",
               "unsignedInt": "0", "boolean": "0"}


def spv_value(ptype, i):
    """A valid value of the type, the i-th of a request."""
    return {"string": f"set-{i}", "base64": "c2V0", "dateTime": "2025-06-07T08:09:10",
            "int": str(-i), "unsignedInt": str(i), "boolean": str(i % 2)}[ptype]


def plain_value(ptype, func):
    if ptype in ("string", "base64"):
        return FIXED_TEXT.get(func, "v-" + func)
    return {"dateTime": "2024-01-02T03:04:05", "boolean": "1"}.get(ptype, "7")


_model = None


def model():
    """(objects, parameters) of the large model with every table full; sets
    IGD to its root and FIXED_TEXT to what its fixed functions answer."""
    global _model, IGD
    path = os.environ.get("LARGE_MODEL")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("LARGE_MODEL (the generated 5,000-parameter param.xml) is not set")
    if _model is None:
        _model = gen_large_model.leaves(path)
        IGD = _model[0][0][0]
        funcs = ET.parse(path).getroot().find("functions")
        FIXED_FUNC.update((el.tag, el.get("name")) for el in funcs)
        FIXED_TEXT.update((FIXED_FUNC[tag], text) for tag, text in FIXED_ENTRY_TEXT.items())
    return _model


def session(*middle):
    return {"steps": [expect("Inform"), reply("InformResponse"), expect("empty"), *middle, reply("204")]}


def ask(method, args):
    return [rpc(method, args), expect("any")]


def gpn_args(path, next_level):
    return f"<ParameterPath>{path}</ParameterPath><NextLevel>{'true' if next_level else 'false'}</NextLevel>"


def name_list(env):
    """[(Name, Writable)] of a GetParameterNamesResponse."""
    out = []
    for s in find_all_local(env.method_elem, "ParameterInfoStruct"):
        n, w = find_local(s, "Name"), find_local(s, "Writable")
        out.append(((n.text or "") if n is not None else None, (w.text or "").strip() if w is not None else None))
    return out


def attribute_list(env):
    """[(Name, Notification, [access list strings])] of a
    GetParameterAttributesResponse."""
    out = []
    for s in find_all_local(env.method_elem, "ParameterAttributeStruct"):
        n, note = find_local(s, "Name"), find_local(s, "Notification")
        acl = find_local(s, "AccessList")
        out.append(((n.text or "") if n is not None else None, (note.text or "") if note is not None else None,
                    [e.text or "" for e in find_all_local(acl, "string")] if acl is not None else None))
    return out


def parent(path):
    """The object path holding an entry (an object path ends with '.')."""
    return path[:path.rstrip(".").rfind(".") + 1]


class WholeTreeCase(E2ECase):
    def setUp(self):
        super().setUp()
        self.objs, self.params = model()

    def run_session(self, *middle, env=None, timeout=120):
        """One session of middle's RPCs against cwmpd on the large model;
        the agent's answers (after the Inform and the empty POST)."""
        self.start_acs({"sessions": [session(*middle)], "after": "default"})
        self.agent = Agent(self, self.acs.url, env=env)
        # The harness made param.xml from the sample model with the library's
        # path (shortened by a link where needed); give it the large model.
        conf = os.path.join(self.agent.dir, "param.xml")
        with open(conf) as f:
            lib = re.search(r'<lib name="[^"]*"/>', f.read()).group(0)
        with open(os.environ["LARGE_MODEL"]) as f:
            text, n = re.subn(r'<lib name="[^"]*"/>', lambda _: lib, f.read())
        self.assertEqual(n, 1)
        with open(conf, "w") as f:
            f.write(text)
        self.agent.start()
        rec = self.script(timeout=timeout)[0]
        self.rec = rec
        self.assertClean(rec)
        self.assertTrue(self.agent.alive(), self.agent.diagnostics())
        return [m.envelope for m in rec.messages[2:]]

    def assertMethod(self, env, method):
        got = None if env is None else env.method if env.method != "Fault" else f"Fault {env.fault()}"
        if got != method:  # the agent's log only then: it is long after a whole-tree walk
            self.fail(f"{got} instead of {method}\n{self.agent.diagnostics()}")

    def assertFault9004(self, env):
        code = env.fault()[0] if env is not None and env.method == "Fault" else None
        if code != 9004:
            self.fail(f"{env and env.method} {code} instead of fault 9004\n{self.agent.diagnostics()}")

    def expected_values(self):
        """Every parameter's (xsi type, value); a write-only one reads as the
        empty value of its type, whatever its device function holds."""
        return {p: (XSD[t], EMPTY_VALUE[t] if rw == 1 else plain_value(t, f)) for p, t, rw, f in self.params}

    def writable(self, n):
        """n writable parameters spread over the whole tree, with values of
        their types, as (name, xsi type, value)."""
        rw = [(p, t) for p, t, w, _ in self.params if w not in (0, 1)]
        self.assertGreaterEqual(len(rw), n)
        step = len(rw) / n
        pick = [rw[int(i * step)] for i in range(n)]
        return [(p, XSD[t], spv_value(t, i)) for i, (p, t) in enumerate(pick)]


class WholeTree(WholeTreeCase):
    def test_model_holds_about_five_thousand_leaves_at_its_deepest_instance_level(self):
        self.assertGreaterEqual(len(self.params), 4900)
        self.assertLessEqual(len(self.params), 5200)
        deepest = max(len(re.findall(r"\.\d+\.", p)) for p, _, _, _ in self.params)
        self.assertEqual(deepest, ROOTS[IGD][0])
        self.assertEqual(len({p for p, _, _, _ in self.params}), len(self.params))

    def test_names_of_the_whole_tree(self):
        env, = self.run_session(*ask("GetParameterNames", gpn_args(IGD, False)))
        self.assertMethod(env, "GetParameterNamesResponse")
        got = name_list(env)
        want = [(o, "1" if rw > 0 else "0") for o, rw in self.objs] + \
               [(p, "1" if rw > 0 else "0") for p, _, rw, _ in self.params]
        self.assertEqual(len(got), len(set(got)), "a name listed twice")
        missing, extra = set(want) - set(got), set(got) - set(want)
        self.assertEqual((sorted(missing)[:5], sorted(extra)[:5]), ([], []),
                         f"{len(missing)} missing, {len(extra)} unexpected")
        self.assertEqual(env.array_type("ParameterList"), f"cwmp:ParameterInfoStruct[{len(want)}]")
        self.assertEqual(got[0], (IGD, "0"))

    def test_values_of_the_whole_tree(self):
        env, = self.run_session(*ask("GetParameterValues", gpv_args([IGD])))
        self.assertMethod(env, "GetParameterValuesResponse")
        got = env.params()
        want = self.expected_values()
        self.assertEqual(len(got), len(want))
        wrong = [(n, t, v, want.get(n)) for n, t, v in got if want.get(n) != (t, v)]
        self.assertEqual(wrong[:5], [], f"{len(wrong)} values differ")
        self.assertEqual({n for n, _, _ in got}, set(want))
        self.assertEqual(env.array_type("ParameterList"), f"cwmp:ParameterValueStruct[{len(want)}]")

    def test_attributes_of_the_whole_tree(self):
        one = IGD + "DeviceInfo.ModelName"  # attributes changeable, notification off
        spa = (f"<ParameterList><SetParameterAttributesStruct><Name>{one}</Name>"
               "<NotificationChange>1</NotificationChange><Notification>1</Notification>"
               "<AccessListChange>0</AccessListChange><AccessList></AccessList>"
               "</SetParameterAttributesStruct></ParameterList>")
        before, set_, after = self.run_session(*ask("GetParameterAttributes", gpv_args([IGD])),
                                               *ask("SetParameterAttributes", spa),
                                               *ask("GetParameterAttributes", gpv_args([IGD])))
        self.assertMethod(before, "GetParameterAttributesResponse")
        self.assertMethod(set_, "SetParameterAttributesResponse")
        self.assertMethod(after, "GetParameterAttributesResponse")
        got = attribute_list(before)
        self.assertEqual(sorted(n for n, _, _ in got), sorted(p for p, _, _, _ in self.params))
        self.assertEqual(before.array_type("ParameterList"), f"cwmp:ParameterAttributeStruct[{len(got)}]")
        self.assertEqual({len(acl) for _, _, acl in got}, {1})
        notes = {n: note for n, note, _ in got}
        self.assertLessEqual(set(notes.values()), {"0", "1", "2"})
        # As param.xml sets them:
        self.assertEqual((notes[IGD + "DeviceInfo.SoftwareVersion"], notes[one]), ("2", "0"))
        # The change shows in the next whole-tree answer, and nothing else changed.
        acl = {n: a for n, _, a in got}[one]
        changed = [(a, b) for a, b in zip(got, attribute_list(after)) if a != b]
        self.assertEqual(changed, [((one, "0", acl), (one, "1", acl))])

    def test_a_thousand_values_set_in_one_request(self):
        values = self.writable(1000)
        trace = os.path.join(tempfile.mkdtemp(prefix="wt-", dir="/tmp"), "trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        spv, after = self.run_session(
            *ask("SetParameterValues", spv_args(values, key="thousand")),
            *ask("GetParameterValues", gpv_args([values[0][0], values[-1][0]])),
            env={"DEVLIB_TRACE": trace})
        self.assertMethod(spv, "SetParameterValuesResponse")
        self.assertEqual(spv.text("Status"), "0")
        # The library keeps nothing, but it traces every call: each of the
        # thousand writes reached its device function, in one load.
        funcs = {p: f for p, _, _, f in self.params}
        want = collections.Counter(funcs[n] for n, _, _ in values)
        with open(trace) as f:
            loads = f.read().split("load\n")
        calls = [collections.Counter(chunk.splitlines()) for chunk in loads]
        served = [c for c in calls if all(c[f] >= k for f, k in want.items())]
        self.assertEqual(len(served), 1, "no single load served every write")
        self.assertEqual(served[0][FIXED_FUNC["paramkey"]], 1)
        # The session went on: the next request is answered.
        self.assertMethod(after, "GetParameterValuesResponse")
        self.assertEqual([n for n, _, _ in after.params()], [values[0][0], values[-1][0]])

    def test_request_above_the_ceiling_is_refused_and_the_session_goes_on(self):
        ceiling = 200000
        # Long texts: a request some 10 KB below the ceiling and one twice
        # as long. The counts follow from the size of one struct.
        strings = [(p, "xsd:string", "x" * 200) for p, t, w, _ in self.params
                   if t == "string" and w == 2]
        size, n = len(spv_args([], key="below")), 0
        while n < len(strings) and size < ceiling - 10000 - 1000:
            size += len(spv_args(strings[n:n + 1])) - len(spv_args([]))
            n += 1
        below = strings[:n]
        above = strings[:2 * len(below)]
        self.assertEqual(len(above), 2 * len(below), "too few writable texts in the model")
        self.assertLess(len(spv_args(below, key="below")), ceiling - 8000)
        self.assertGreater(len(spv_args(above, key="above")), ceiling + 100000)
        small, big, after = self.run_session(
            *ask("SetParameterValues", spv_args(below, key="below")),
            *ask("SetParameterValues", spv_args(above, key="above")),
            *ask("GetParameterValues", gpv_args([IGD + "DeviceInfo.SerialNumber"])),
            env={"CWMPD_MAX_MESSAGE": str(ceiling)})
        self.assertMethod(small, "SetParameterValuesResponse")
        self.assertFault9004(big)
        self.assertMethod(after, "GetParameterValuesResponse")
        self.assertEqual(after.params(), [(IGD + "DeviceInfo.SerialNumber", "xsd:string", "PC-0001")])

    def test_answer_above_the_ceiling_is_refused_quickly(self):
        ceiling = 200000
        whole, attrs, part = self.run_session(
            *ask("GetParameterValues", gpv_args([IGD])),
            *ask("GetParameterAttributes", gpv_args([IGD])),
            *ask("GetParameterValues", gpv_args([IGD + ROOTS[IGD][1]])),
            env={"CWMPD_MAX_MESSAGE": str(ceiling)})
        self.assertFault9004(whole)
        self.assertFault9004(attrs)
        sent = self.rec.replies[1]["time"]  # the GetParameterValues of the whole tree
        answered = self.rec.messages[2].time
        self.assertGreater(answered, sent)
        self.assertLess(answered - sent, 5.0)
        # A smaller answer in the same session still comes through.
        self.assertMethod(part, "GetParameterValuesResponse")
        want = [p for p, _, _, _ in self.params if p.startswith(IGD + ROOTS[IGD][1])]
        self.assertEqual(sorted(n for n, _, _ in part.params()), sorted(want))

    def test_first_refresh_as_genieacs_does_it(self):
        """A device GenieACS knows nothing of: its estimate of the
        GetParameterNames calls a level-by-level walk would take is far above
        its threshold at the root (2^8), so it asks for every name at once
        (ParameterPath "", NextLevel false), then for the value of every
        parameter in that list, in batches of 32 (its GPV_BATCH_SIZE)."""
        # The batches follow the model's order (GenieACS keeps the order of
        # the names it was given); the list itself is checked below.
        leaves = [p for p, _, _, _ in self.params]
        batches = [leaves[i:i + 32] for i in range(0, len(leaves), 32)]
        names, *answers = self.run_session(
            *ask("GetParameterNames", gpn_args("", False)),
            *[s for b in batches for s in ask("GetParameterValues", gpv_args(b))], timeout=240)
        self.assertMethod(names, "GetParameterNamesResponse")
        self.assertEqual(sorted(n for n, _ in name_list(names)),
                         sorted([o for o, _ in self.objs] + leaves))
        self.assertEqual(len(answers), len(batches))
        got = {}
        for b, env in zip(batches, answers):
            self.assertMethod(env, "GetParameterValuesResponse")
            self.assertEqual([n for n, _, _ in env.params()], b)
            got.update((n, (t, v)) for n, t, v in env.params())
        self.assertEqual(got, self.expected_values())

    def test_refresh_as_genieacs_does_it(self):
        """Level by level (GetParameterNames with NextLevel true on every
        object), then every value in batches of 32: several hundred RPCs in
        one session."""
        below = collections.defaultdict(list)
        for o, _ in self.objs[1:]:
            below[parent(o)].append(o)
        for p, _, _, _ in self.params:
            below[parent(p)].append(p)
        objects = [o for o, _ in self.objs]
        leaves = [p for p, _, _, _ in self.params]
        batches = [leaves[i:i + 32] for i in range(0, len(leaves), 32)]
        steps = [s for o in objects for s in ask("GetParameterNames", gpn_args(o, True))]
        steps += [s for b in batches for s in ask("GetParameterValues", gpv_args(b))]
        t0 = time.time()
        answers = self.run_session(*steps, timeout=240)
        took = time.time() - t0
        self.assertEqual(len(answers), len(objects) + len(batches))
        for o, env in zip(objects, answers):
            self.assertMethod(env, "GetParameterNamesResponse")
            self.assertEqual(sorted(n for n, _ in name_list(env)), sorted(below[o]), o)
        want = self.expected_values()
        got = {}
        for b, env in zip(batches, answers[len(objects):]):
            self.assertMethod(env, "GetParameterValuesResponse")
            self.assertEqual([n for n, _, _ in env.params()], b)
            got.update((n, (t, v)) for n, t, v in env.params())
        self.assertEqual(got, want)
        print(f"\nrefresh: {len(answers)} RPCs in {took:.1f} s", file=sys.stderr)
