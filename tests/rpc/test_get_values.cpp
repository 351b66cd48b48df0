// GetParameterValues: typed values, walk order, templates, faults.
#include "rpc/get_param_val.h"
#include "rpc_fixture.h"

#include <map>

using namespace rpctest;

namespace {

// Sends GetParameterValues requests to process_get_param_val and checks types, values, order and
// faults in the answer. set_state() prepares what the simulated device holds, names_body() builds
// the request, and run() leaves the reply both as raw text in response_text_ and as parsed XML for
// text(), texts(), all() and attr(). Most checks use the parsed form; the raw text is searched
// where a value must not appear at all.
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
    // The names are asked for in table order, and the same vector is the expected answer, so the
    // reply has to keep the order of the request.
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body(names)), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[6]");
    EXPECT_EQ(attr("ParameterList", "xsi:type"), "SOAP-ENC:Array");
    auto values = all("Value");
    // The loop below indexes values and cases together, so the count must be settled first.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(texts("Name"), names);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_STREQ(mxmlElementGetAttr(values[i], "xsi:type"), cases[i].xsd) << cases[i].name;
        // An element without text can give null here; it is turned into "" because EXPECT_STREQ
        // treats null and "" as different.
        const char *t = xml_element_text(values[i]);
        EXPECT_STREQ(t ? t : "", cases[i].value) << cases[i].name;
    }
}

TEST_F(GetValues, MarkupInValuesIsEscaped)
{
    set_state("str", "a&b<c>\"d'");
    ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body({"InternetGatewayDevice.Str"})), 0);
    ASSERT_TRUE(response_) << response_text_; // the response is still well-formed XML
    // The comparison is with the parsed text, so the value must be escaped exactly once: escaped
    // twice, it would come back with entity text in it.
    EXPECT_EQ(texts("Value"), std::vector<std::string>{"a&b<c>\"d'"});
}

TEST_F(GetValues, PartialPathWalksSiblingsBeforeChildren)
{
    // The parameters of A, B and C come first, then the subtrees from the last sibling back to the
    // first, which is why CX.Q stands before AX.Q.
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
    // Number 2 is used without a number 1, so the listing has to follow the instances present and
    // not count up from 1.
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
        {{"InternetGatewayDevice.Broken.Fail"}, 9002},             // device failure
        {{"InternetGatewayDevice."}, 9002},                        // one anywhere in the tree
        {{"InternetGatewayDevice.Host.0."}, 9005},                 // the template is not addressable
        {{long_name}, 9005},
        {{long_name + "."}, 9005},
    };
    // The first row puts a readable parameter in front of an unknown one: the value of Str must
    // not be left in the answer once Nope fails.
    for (const Case &c : cases) {
        ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body(c.names)), 0);
        EXPECT_EQ(fault_code(), c.code) << c.names.back();
        EXPECT_TRUE(all("ParameterValueStruct").empty()) << c.names.back();
        EXPECT_TRUE(all("cwmp:GetParameterValuesResponse").empty());
        // Just two fault codes occur in the table, so whatever is not 9005 is 9002 and has the
        // internal error text.
        EXPECT_EQ(text("FaultString"), c.code == 9005 ? "Invalid parameter name" : "Internal error");
    }
}

// A write-only parameter is answered, by full name or inside a partial path,
// with the empty value of its type; what the device holds never reaches the
// answer or the log.
TEST_F(GetValues, WriteOnlyParametersReadAsEmptyValues)
{
    const std::string info = "InternetGatewayDevice.DeviceInfo.";
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> want = {
        {info + "Secret", {"xsd:string", ""}},
        {info + "SecretPin", {"xsd:int", "0"}},
        {info + "SecretTime", {"xsd:dateTime", "0001-01-01T00:00:00Z"}},
    };
    // The level is raised before the requests, so that their debug lines are in the log when it is
    // read at the end.
    log_settings.level = 4; // every debug line, to show none carries the values
    log_settings.out_mode = 1;
    // Two requests are made: one with the three full names, and one with only the partial path
    // that contains them.
    for (const std::vector<std::string> &names :
         {std::vector<std::string>{info + "Secret", info + "SecretPin", info + "SecretTime"},
          std::vector<std::string>{info}}) {
        ASSERT_EQ(run(process_get_param_val, "GetParameterValues", names_body(names)), 0);
        ASSERT_EQ(fault_code(), 0) << response_text_;
        std::map<std::string, std::pair<std::string, std::string>> got;
        auto n = texts("Name");
        auto v = all("Value");
        ASSERT_EQ(n.size(), v.size());
        for (size_t i = 0; i < n.size(); i++) {
            const char *t = xml_element_text(v[i]);
            got[n[i]] = {mxmlElementGetAttr(v[i], "xsi:type"), t ? t : ""};
        }
        // A missing name would be inserted with an empty type and value, and would still fail,
        // because each wanted type is non-empty.
        for (const auto &w : want)
            EXPECT_EQ(got[w.first], w.second) << w.first;
        EXPECT_EQ(got.size(), names.size() == 1 ? 4u : 3u); // the partial path adds HardwareVersion
        // "-5" and "2001-01-01" are texts the device gives for Int and Time in the first test. The
        // expected empty time begins with 0001, so it does not match by accident.
        for (const char *secret : {"s3cret", "-5", "2001-01-01"})
            EXPECT_EQ(response_text_.find(secret), std::string::npos) << secret;
    }
    std::string log = read_log();
    // Finding the names first proves that the requests were logged; in an empty log the next check
    // would pass without meaning anything.
    EXPECT_NE(log.find("Secret"), std::string::npos); // the names are logged
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(GetValues, NoNamesGivesAnEmptyList)
{
    // The three bodies have no list, an empty list, and a list whose only child is not a name. All
    // of them count as zero names and succeed.
    for (const char *body : {"", "<ParameterNames></ParameterNames>", "<ParameterNames><other>x</other></ParameterNames>"}) {
        ASSERT_EQ(run(process_get_param_val, "GetParameterValues", body), 0);
        EXPECT_EQ(fault_code(), 0);
        EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[0]") << body;
    }
}

} // namespace
