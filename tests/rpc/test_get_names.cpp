// GetParameterNames: the six cases of path kind and NextLevel, and bad arguments.
#include <algorithm>

#include "rpc/get_param_name.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

class GetNames : public RpcTest {
protected:
    int ask(const std::string &path, const std::string &level)
    {
        return run(process_getparamname, "GetParameterNames",
                   "<ParameterPath>" + path + "</ParameterPath><NextLevel>" + level + "</NextLevel>");
    }
};

const std::string R = "InternetGatewayDevice.";

TEST_F(GetNames, SixCasesOfPathAndNextLevel)
{
    tr_obj *host = param_search_obj("InternetGatewayDevice.Host.");
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(add_object_tree(1, host), 0);

    struct Case {
        std::string path, level;
        std::vector<std::string> names;
        std::vector<std::string> writable;
    } cases[] = {
        {"", "true", {R}, {"0"}},
        {R + "Net.", "1", {R + "Net.A.", R + "Net.B.", R + "Net.C."}, {"0", "0", "0"}},
        {R + "Host.", "1", {R + "Host.1."}, {"0"}},
        {R + "Net.C.", "false", {R + "Net.C.", R + "Net.C.P", R + "Net.C.CX.", R + "Net.C.CX.Q"}, {"0", "0", "0", "0"}},
        {R + "Host.", "0", {R + "Host.", R + "Host.1.", R + "Host.1.Name"}, {"1", "0", "1"}},
        {R + "DeviceInfo.HardwareVersion", "0", {R + "DeviceInfo.HardwareVersion"}, {"0"}},
        {R + "DeviceInfo.Secret", "0", {R + "DeviceInfo.Secret"}, {"1"}}, // write-only is writable
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ask(c.path, c.level), 0);
        EXPECT_EQ(fault_code(), 0) << c.path;
        EXPECT_EQ(texts("Name"), c.names) << c.path << " " << c.level;
        EXPECT_EQ(texts("Writable"), c.writable) << c.path;
        EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"),
                  "cwmp:ParameterInfoStruct[" + std::to_string(c.names.size()) + "]");
    }
}

TEST_F(GetNames, WholeTreeListsObjectsBeforeTheirSubtreesAndNoTemplate)
{
    ASSERT_EQ(ask("", "0"), 0);
    auto names = texts("Name");
    std::vector<std::string> head(names.begin(), names.begin() + 10);
    EXPECT_EQ(head, (std::vector<std::string>{R, R + "Str", R + "Special", R + "Int", R + "UInt", R + "Bool",
                                               R + "Time", R + "B64", R + "DeviceInfo.",
                                               R + "DeviceInfo.HardwareVersion"}));
    for (const auto &n : names)
        EXPECT_EQ(n.find(".0."), std::string::npos) << n;
    // Siblings A, B, C before C's, then A's subtree.
    auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), R + n) - names.begin(); };
    EXPECT_LT(pos("Net.C.P"), pos("Net.C.CX."));
    EXPECT_LT(pos("Net.C.CX.Q"), pos("Net.A.AX."));
    EXPECT_EQ(static_cast<size_t>(pos("Broken.Fail")) + 1, static_cast<size_t>(pos("Net.A.")));
    EXPECT_EQ(names.size(), 26u);
}

TEST_F(GetNames, Faults)
{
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
