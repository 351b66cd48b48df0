// GetParameterNames: the six cases of path kind and NextLevel, Writable of
// instances, and bad arguments.
#include <algorithm>
#include <map>

#include "rpc/get_param_name.h"
#include "rpc/object.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

// Sends GetParameterNames requests to process_getparamname through the fixture and checks the
// names, their order and their Writable flags. ask() builds the request body and run() produces
// the answer; fault_code(), texts() and attr() then read that answer, so a test looks at one reply
// before it asks again. Instances are put straight into the parameter tree with add_object_tree,
// without an AddObject request. One test also feeds the listed instances to DeleteObject, to
// compare the listing with what can really be removed.
class GetNames : public RpcTest {
protected:
    int ask(const std::string &path, const std::string &level)
    {
        // Path and level go into the XML as they are, without escaping, so callers pass text free
        // of markup. The returned int is 0 even when the answer is a CWMP fault; that is read with
        // fault_code().
        return run(process_getparamname, "GetParameterNames",
                   "<ParameterPath>" + path + "</ParameterPath><NextLevel>" + level + "</NextLevel>");
    }
};

const std::string R = "InternetGatewayDevice.";

TEST_F(GetNames, SixCasesOfPathAndNextLevel)
{
    tr_obj *host = param_search_obj("InternetGatewayDevice.Host.");
    ASSERT_NE(host, nullptr);
    // Instance 1 must exist before the table runs: the two Host rows expect it, and the template
    // is never listed in its place.
    ASSERT_EQ(add_object_tree(1, host), 0);

    // The level column mixes both spellings of a boolean, "true" and "1", "false" and "0", so each
    // listing mode is reached through either one.
    struct Case {
        std::string path, level;
        std::vector<std::string> names;
        std::vector<std::string> writable;
    } cases[] = {
        {"", "true", {R}, {"0"}},
        {R + "Net.", "1", {R + "Net.A.", R + "Net.B.", R + "Net.C."}, {"0", "0", "0"}},
        {R + "Host.", "1", {R + "Host.1."}, {"1"}}, // an instance: Host may delete it
        {R + "Net.C.", "false", {R + "Net.C.", R + "Net.C.P", R + "Net.C.CX.", R + "Net.C.CX.Q"}, {"0", "0", "0", "0"}},
        {R + "Host.", "0", {R + "Host.", R + "Host.1.", R + "Host.1.Name", R + "Host.1.Port."}, {"1", "1", "1", "1"}},
        {R + "DeviceInfo.HardwareVersion", "0", {R + "DeviceInfo.HardwareVersion"}, {"0"}},
        {R + "DeviceInfo.Secret", "0", {R + "DeviceInfo.Secret"}, {"1"}}, // write-only is writable
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ask(c.path, c.level), 0);
        EXPECT_EQ(fault_code(), 0) << c.path;
        EXPECT_EQ(texts("Name"), c.names) << c.path << " " << c.level;
        EXPECT_EQ(texts("Writable"), c.writable) << c.path;
        // The announced array size has to equal the number of entries: Net. with NextLevel 1 lists
        // A, B and C, so it reads ParameterInfoStruct[3].
        EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"),
                  "cwmp:ParameterInfoStruct[" + std::to_string(c.names.size()) + "]");
    }
}

TEST_F(GetNames, WholeTreeListsObjectsBeforeTheirSubtreesAndNoTemplate)
{
    ASSERT_EQ(ask("", "0"), 0);
    auto names = texts("Name");
    // Only the first ten names are compared in full: the root, its seven own parameters, then
    // DeviceInfo. with its first parameter.
    std::vector<std::string> head(names.begin(), names.begin() + 10);
    EXPECT_EQ(head, (std::vector<std::string>{R, R + "Str", R + "Special", R + "Int", R + "UInt", R + "Bool",
                                               R + "Time", R + "B64", R + "DeviceInfo.",
                                               R + "DeviceInfo.HardwareVersion"}));
    for (const auto &n : names)
        EXPECT_EQ(n.find(".0."), std::string::npos) << n;
    // Siblings A, B, C before C's, then A's subtree.
    auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), R + n) - names.begin(); };
    // A name that is not found gets the position names.size(), so a missing left-hand name can
    // never pass as the smaller one.
    EXPECT_LT(pos("Net.C.P"), pos("Net.C.CX."));
    EXPECT_LT(pos("Net.C.CX.Q"), pos("Net.A.AX."));
    EXPECT_EQ(static_cast<size_t>(pos("Broken.Fail")) + 1, static_cast<size_t>(pos("Net.A.")));
    // No instance is created in this test, so 28 is the size of the bare fixture tree; a listed
    // object or parameter added to the fixture changes it.
    EXPECT_EQ(names.size(), 28u);
}

// An instance entry is Writable exactly when DeleteObject may remove it: its
// multi-instance object's rw decides, not the rw copied from the template
// (0 in the fixture). Checked in each listing mode, nested instances too.
TEST_F(GetNames, InstanceIsWritableWhenItsObjectCanDeleteIt)
{
    tr_obj *host = param_search_obj("InternetGatewayDevice.Host.");
    tr_obj *fixed = param_search_obj("InternetGatewayDevice.Fixed.");
    ASSERT_TRUE(host && fixed);
    ASSERT_EQ(add_object_tree(1, host), 0);
    ASSERT_EQ(add_object_tree(2, host), 0);
    ASSERT_EQ(add_object_tree(1, fixed), 0);
    tr_obj *port = param_search_obj("InternetGatewayDevice.Host.1.Port.");
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(add_object_tree(1, port), 0);
    // This rw is 0 while the listings below must show "1" for the same instance, so an answer
    // taken from the instance's own rw would fail.
    ASSERT_EQ(param_search_obj("InternetGatewayDevice.Host.1.Port.1.")->rw, 0); // the template's copy

    // Turns one answer into a map from name to Writable, which drops the order but allows lookup
    // by name. EXPECT is used here because a failing ASSERT returns without a value, which a
    // lambda returning a map cannot do.
    auto listing = [&](const std::string &path, const char *level) {
        std::map<std::string, std::string> m;
        EXPECT_EQ(ask(path, level), 0);
        EXPECT_EQ(fault_code(), 0) << path;
        auto names = texts("Name");
        auto writable = texts("Writable");
        EXPECT_EQ(names.size(), writable.size());
        for (size_t i = 0; i < names.size() && i < writable.size(); i++)
            m[names[i]] = writable[i];
        return m;
    };
    struct Case {
        std::string path;
        const char *level;
        std::map<std::string, std::string> expect; // entries that must be there with this Writable
    } cases[] = {
        {R + "Host.", "1", {{R + "Host.1.", "1"}, {R + "Host.2.", "1"}}},
        {R + "Host.1.Port.", "true", {{R + "Host.1.Port.1.", "1"}}},
        {R + "Fixed.", "1", {{R + "Fixed.1.", "0"}}},
        // A partial path naming the instance itself; Port is no instance and
        // keeps its own rw.
        {R + "Host.1.", "0", {{R + "Host.1.", "1"}, {R + "Host.1.Port.", "1"}, {R + "Host.1.Port.1.", "1"}}},
        {R + "Fixed.1.", "false", {{R + "Fixed.1.", "0"}}},
        {R + "Host.1.Port.1.", "0", {{R + "Host.1.Port.1.", "1"}, {R + "Host.1.Port.1.Id", "0"}}},
        {"", "0",
         {{R + "Host.1.", "1"}, {R + "Host.2.", "1"}, {R + "Host.1.Port.1.", "1"}, {R + "Fixed.1.", "0"},
          {R + "Fixed.", "0"}, {R + "Net.A.", "0"}}},
    };
    for (const Case &c : cases) {
        auto got = listing(c.path, c.level);
        for (const auto &e : c.expect) {
            // Presence is checked first, since got[...] would insert an empty string for a missing
            // name and hide the real cause.
            ASSERT_EQ(got.count(e.first), 1u) << c.path << " " << c.level << " lacks " << e.first;
            EXPECT_EQ(got[e.first], e.second) << c.path << " " << c.level << ": " << e.first;
        }
    }

    // The ACS's view and DeleteObject agree: every instance of the whole
    // listing is removable exactly when it is listed as Writable (deepest
    // first, so that a parent's removal does not take its children along).
    auto whole = listing("", "0");
    std::vector<std::pair<std::string, std::string>> instances;
    for (const auto &e : whole) {
        const std::string &n = e.first;
        // The search starts before the final dot. For "InternetGatewayDevice.Host.1." it finds the
        // dot in front of "1", so the next character is a digit. For the root no dot is found,
        // npos + 1 wraps to 0, and 'I' is no digit.
        size_t dot = n.find_last_of('.', n.size() - 2);
        if (n.back() == '.' && isdigit(static_cast<unsigned char>(n[dot + 1])))
            instances.push_back(e);
    }
    // The four are Host.1., Host.2., Host.1.Port.1. and Fixed.1.
    ASSERT_EQ(instances.size(), 4u);
    // A child's name is its parent's name plus more text, so sorting by falling length puts
    // Host.1.Port.1. ahead of Host.1.
    std::sort(instances.begin(), instances.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    for (const auto &inst : instances) {
        ASSERT_EQ(run(process_delobj, "DeleteObject",
                      "<ObjectName>" + inst.first + "</ObjectName><ParameterKey>k</ParameterKey>"),
                  0);
        if (inst.second == "1") {
            EXPECT_EQ(fault_code(), 0) << inst.first << "\n" << response_text_;
            EXPECT_EQ(param_search_obj(inst.first.c_str()), nullptr) << inst.first;
        } else {
            EXPECT_EQ(fault_code(), 9001) << inst.first;
        }
    }
}

TEST_F(GetNames, Faults)
{
    // NextLevel 1 on a full parameter name is the one case with 9003. The rows with an empty path
    // use a path that is valid elsewhere, so it is the NextLevel text that fails; "TRUE" shows
    // that case matters.
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {"<ParameterPath>" + R + "Str</ParameterPath><NextLevel>1</NextLevel>", 9003},
        {"<ParameterPath>" + R + "Nope.</ParameterPath><NextLevel>1</NextLevel>", 9005},
        {"<ParameterPath>" + R + "Nope</ParameterPath><NextLevel>0</NextLevel>", 9005},
        {"<ParameterPath>" + R + "</ParameterPath>", 9005},
        {"<NextLevel>1</NextLevel>", 9005},
        {"<ParameterPath></ParameterPath><NextLevel>yes</NextLevel>", 9005},
        {"<ParameterPath></ParameterPath><NextLevel>TRUE</NextLevel>", 9005},
        {"<ParameterPath></ParameterPath><NextLevel></NextLevel>", 9005},
        {"<ParameterPath>" + R + std::string(300, 'x') + ".</ParameterPath><NextLevel>0</NextLevel>", 9005},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run(process_getparamname, "GetParameterNames", c.body), 0);
        EXPECT_EQ(fault_code(), c.code) << c.body;
        EXPECT_TRUE(all("cwmp:GetParameterNamesResponse").empty());
    }
}

} // namespace
