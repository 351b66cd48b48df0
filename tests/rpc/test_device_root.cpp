// The parameter RPCs on a tree whose root is "Device" (TR-181): the empty
// path, the root's partial path and the attribute records use that root, and
// the TR-098 root names nothing there.
#include <algorithm>

#include "datamodel/attri_conf.h"
#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/param_attri.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

const std::string R = "Device.";

// The fixture model with its root renamed (and its failing object left out).
class DeviceRoot : public RpcTest {
protected:
    void SetUp() override
    {
        RpcTest::SetUp();
        std::string xml = read_file(dir_ + "/param.xml");
        const std::string igd = "<obj name=\"InternetGatewayDevice\"";
        size_t at = xml.find(igd);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, igd.size(), "<obj name=\"Device\"");
        // Without the object whose device function fails, the whole tree reads.
        size_t broken = xml.find("<obj name=\"Broken\"");
        ASSERT_NE(broken, std::string::npos);
        xml.erase(broken, xml.find("</obj>", broken) + 6 - broken);
        write(dir_ + "/param.xml", xml);
        load_tree();
        ASSERT_TRUE(tree_root_is_device());
    }

    int names(const std::string &path, const std::string &level)
    {
        return run(process_getparamname, "GetParameterNames",
                   "<ParameterPath>" + path + "</ParameterPath><NextLevel>" + level + "</NextLevel>");
    }
    int values(const std::vector<std::string> &n)
    {
        return run(process_get_param_val, "GetParameterValues", names_body(n));
    }

    static bool all_under_root(const std::vector<std::string> &v)
    {
        return !v.empty() &&
               std::all_of(v.begin(), v.end(), [](const std::string &n) { return n.compare(0, R.size(), R) == 0; });
    }
};

TEST_F(DeviceRoot, GetParameterNamesFromTheEmptyPathAndTheRoot)
{
    ASSERT_EQ(names("", "true"), 0);
    EXPECT_EQ(texts("Name"), std::vector<std::string>{R});

    ASSERT_EQ(names("", "false"), 0);
    auto whole = texts("Name");
    EXPECT_TRUE(all_under_root(whole)) << response_text_;
    EXPECT_EQ(whole.front(), R);
    EXPECT_NE(std::find(whole.begin(), whole.end(), R + "Net.C.CX.Q"), whole.end());

    ASSERT_EQ(names(R, "true"), 0);
    auto top = texts("Name");
    EXPECT_EQ(top.front(), R + "Str");
    EXPECT_NE(std::find(top.begin(), top.end(), R + "DeviceInfo."), top.end());
    EXPECT_NE(std::find(top.begin(), top.end(), R + "Host."), top.end());

    // The TR-098 root names nothing here.
    for (const std::string &p : {std::string("InternetGatewayDevice."), std::string("InternetGatewayDevice.Str")}) {
        ASSERT_EQ(names(p, "false"), 0);
        EXPECT_EQ(fault_code(), 9005) << p;
    }
}

TEST_F(DeviceRoot, GetParameterValuesOfPartialPathsUnderTheRoot)
{
    ASSERT_EQ(values({""}), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    auto whole = texts("Name");
    EXPECT_TRUE(all_under_root(whole)) << response_text_;

    // A partial path holding write-only parameters: empty values, no fault.
    ASSERT_EQ(values({R + "DeviceInfo."}), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    auto n = texts("Name");
    auto v = texts("Value");
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0], R + "DeviceInfo.HardwareVersion");
    auto secret = std::find(n.begin(), n.end(), R + "DeviceInfo.Secret");
    ASSERT_NE(secret, n.end());
    EXPECT_EQ(v[secret - n.begin()], "");

    ASSERT_EQ(values({"InternetGatewayDevice.DeviceInfo."}), 0);
    EXPECT_EQ(fault_code(), 9005);
}

TEST_F(DeviceRoot, AttributesOnTheRootAndTheirRecords)
{
    ASSERT_EQ(run(process_set_para_attr, "SetParameterAttributes",
                  "<ParameterList><SetParameterAttributesStruct><Name>" + R +
                      "Str</Name><NotificationChange>1</NotificationChange><Notification>2</Notification>"
                      "<AccessListChange>0</AccessListChange><AccessList></AccessList>"
                      "</SetParameterAttributesStruct></ParameterList>"),
              0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].name, "Device.Str");

    // The record is found again at the next start-up.
    load_tree();
    EXPECT_EQ(param_search_param("Device.Str")->noti, 2);

    ASSERT_EQ(run(process_get_para_attr, "GetParameterAttributes", names_body({R})), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    auto n = texts("Name");
    EXPECT_TRUE(all_under_root(n)) << response_text_;
    auto str = std::find(n.begin(), n.end(), R + "Str");
    ASSERT_NE(str, n.end());
    EXPECT_EQ(texts("Notification")[str - n.begin()], "2");

    // An empty name names nothing, as under the TR-098 root.
    ASSERT_EQ(run(process_get_para_attr, "GetParameterAttributes", names_body({""})), 0);
    EXPECT_EQ(fault_code(), 9005);
}

} // namespace
