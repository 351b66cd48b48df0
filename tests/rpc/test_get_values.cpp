// GetParameterValues: typed values, walk order, templates, faults.
#include "rpc/get_param_val.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

class GetValues : public RpcTest {};

TEST_F(GetValues, FullNamesCarryTheirTypeAndDeviceValue)
{
    struct Case {
        const char *name, *xsd, *value;
    } cases[] = {
        {"InternetGatewayDevice.Str", "xsd:string", "hello"},
        {"InternetGatewayDevice.Int", "xsd:int", "-5"},
        {"InternetGatewayDevice.UInt", "xsd:unsignedInt", "4294967295"},
        {"InternetGatewayDevice.Bool", "xsd:boolean", "1"},
        {"InternetGatewayDevice.Time", "xsd:dateTime", "2001-01-01T00:00:00"},
        {"InternetGatewayDevice.B64", "xsd:base64", "aGk="},
    };
    std::vector<std::string> names;
    for (const Case &c : cases)
        names.push_back(c.name);
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body(names)), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[6]");
    EXPECT_EQ(attr("ParameterList", "xsi:type"), "SOAP-ENC:Array");
    auto values = all("Value");
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(texts("Name"), names);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_STREQ(mxmlElementGetAttr(values[i], "xsi:type"), cases[i].xsd) << cases[i].name;
        const char *t = xml_element_text(values[i]);
        EXPECT_STREQ(t ? t : "", cases[i].value) << cases[i].name;
    }
}

TEST_F(GetValues, MarkupInValuesIsEscaped)
{
    set_state("str", "a&b<c>\"d'");
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body({"InternetGatewayDevice.Str"})), 0);
    ASSERT_TRUE(response_) << response_text_; // the response is still well-formed XML
    EXPECT_EQ(texts("Value"), std::vector<std::string>{"a&b<c>\"d'"});
}

TEST_F(GetValues, PartialPathWalksSiblingsBeforeChildren)
{
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body({"InternetGatewayDevice.Net."})), 0);
    EXPECT_EQ(texts("Name"), (std::vector<std::string>{
                                 "InternetGatewayDevice.Net.A.P",
                                 "InternetGatewayDevice.Net.B.P",
                                 "InternetGatewayDevice.Net.C.P",
                                 "InternetGatewayDevice.Net.C.CX.Q",
                                 "InternetGatewayDevice.Net.A.AX.Q",
                             }));
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[5]");
}

TEST_F(GetValues, InstancesAreListedButNeverTheTemplate)
{
    tr_obj *host = param_search_obj("InternetGatewayDevice.Host.");
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(add_object_tree(2, host), 0);
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body({"InternetGatewayDevice.Host."})), 0);
    EXPECT_EQ(texts("Name"), std::vector<std::string>{"InternetGatewayDevice.Host.2.Name"});
    EXPECT_EQ(texts("Value"), std::vector<std::string>{"host2"}); // the instance's locate reaches the device
}

TEST_F(GetValues, FaultsReplaceTheWholeAnswer)
{
    std::string long_name = "InternetGatewayDevice." + std::string(300, 'x');
    struct Case {
        std::vector<std::string> names;
        int code;
    } cases[] = {
        {{"InternetGatewayDevice.Str", "InternetGatewayDevice.Nope"}, 9005},
        {{"InternetGatewayDevice.DeviceInfo.Secret"}, 9002},       // write-only
        {{"InternetGatewayDevice.DeviceInfo."}, 9002},             // write-only inside a partial path
        {{"InternetGatewayDevice."}, 9002},                        // and so the whole tree
        {{"InternetGatewayDevice.Broken.Fail"}, 9002},             // device failure
        {{"InternetGatewayDevice.Host.0."}, 9005},                 // the template is not addressable
        {{long_name}, 9005},
        {{long_name + "."}, 9005},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body(c.names)), 0);
        EXPECT_EQ(fault_code(), c.code) << c.names.back();
        EXPECT_TRUE(all("ParameterValueStruct").empty()) << c.names.back();
        EXPECT_TRUE(all("cwmp:GetParameterValuesResponse").empty());
        EXPECT_EQ(text("FaultString"), c.code == 9005 ? "Invalid parameter name" : "Internal error");
    }
}

TEST_F(GetValues, NoNamesGivesAnEmptyList)
{
    for (const char *body : {"", "<ParameterNames></ParameterNames>", "<ParameterNames><other>x</other></ParameterNames>"}) {
        ASSERT_EQ(run(process_get_param_val, "GetParameterValues", body), 0);
        EXPECT_EQ(fault_code(), 0);
        EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[0]") << body;
    }
}

} // namespace
