// Dispatch of incoming methods: unknown and not yet served methods get CWMP
// fault 9000; names without a prefix fail; GetRPCMethods lists exactly the
// served methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rpc/getrpcmeth.h"
#include "session/dispatch.h"
#include "session/handler.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "tests/session/quiet.h"
#include "tests/session/session_steps.h"
#include "transport/httpgen.h"

namespace {

class Dispatch : public ::testing::Test, protected SessionSteps {
protected:
    QuietLog quiet;
    void SetUp() override { cpe_env_num = 0; }
    void TearDown() override
    {
        if (xmltop) {
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        if (xmlroot) {
            mxmlDelete(xmlroot);
            xmlroot = nullptr;
        }
    }

    // Parses the request, dispatches it into a fresh outgoing document and
    // returns process_method's result; out gets the serialised response.
    int dispatch(const std::string &method_xml, std::string &out)
    {
        std::string text = "HTTP/1.1 200 OK\r\n\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\" xmlns:cwmp=\"c\">"
                           "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID></SOAP-ENV:Header>"
                           "<SOAP-ENV:Body>" +
                           method_xml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
        if (get_head_method(&text[0]) != 0)
            return -2;
        process_soap_head(p.header);
        if (!gen_xml_header())
            return -2;
        int rc = process_method(p.method);
        char buf[8192] = "";
        save_xml_bounded(xmlroot, buf, sizeof buf);
        out = buf;
        return rc;
    }
};

TEST_F(Dispatch, UnknownMethodGetsFault9000WithItsName)
{
    std::string out;
    ASSERT_EQ(dispatch("<cwmp:SetVouchers><VoucherList/></cwmp:SetVouchers>", out), 0);
    EXPECT_EQ(cpe_env_num, 1);
    EXPECT_NE(out.find("<FaultCode>9000</FaultCode><FaultString>SetVouchers Method not supported</FaultString>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(">1234</cwmp:ID>"), std::string::npos) << out; // the ID is echoed
}

TEST_F(Dispatch, MethodWithoutPrefixFails)
{
    std::string out;
    EXPECT_EQ(dispatch("<GetRPCMethods/>", out), -1);
    EXPECT_EQ(process_method(nullptr), -1);
    EXPECT_EQ(cpe_env_num, 0);
}

// The order GetRPCMethods lists methods in; the list holds those of them
// that are served.
const std::vector<std::string> kConventionalOrder = {
    "GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames", "GetParameterAttributes",
    "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot", "Download", "Upload", "FactoryReset",
    "ScheduleInform"};

// The strings of the MethodList in a serialised GetRPCMethodsResponse, and
// its arrayType.
std::vector<std::string> method_list(const std::string &out, std::string &array_type)
{
    std::vector<std::string> v;
    const std::string key = "SOAP-ENC:arrayType=\"";
    size_t at = out.find(key);
    array_type = at == std::string::npos ? "" : out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
    for (size_t p = out.find("<string>"); p != std::string::npos; p = out.find("<string>", p + 1)) {
        size_t e = out.find("</string>", p);
        v.push_back(out.substr(p + 8, e - p - 8));
    }
    return v;
}

TEST_F(Dispatch, GetRPCMethodsListsExactlyTheServedMethods)
{
    std::string out;
    ASSERT_EQ(dispatch("<cwmp:GetRPCMethods><Ignored>x</Ignored></cwmp:GetRPCMethods>", out), 0);
    EXPECT_EQ(cpe_env_num, 1);
    ASSERT_NE(out.find("<cwmp:GetRPCMethodsResponse><MethodList xsi:type=\"SOAP-ENC:Array\""), std::string::npos)
        << out;
    std::string array_type;
    std::vector<std::string> listed = method_list(out, array_type);
    EXPECT_EQ(array_type, "cwmp:string[" + std::to_string(listed.size()) + "]");

    // Every listed name reaches a handler, so it is never answered 9000.
    for (const std::string &m : listed) {
        const rpc_dispatch_entry *e = find_rpc_entry(m.c_str());
        ASSERT_NE(e, nullptr) << m;
        EXPECT_NE(e->handler, nullptr) << m << " is listed but answered with 9000";
        EXPECT_TRUE(e->counts_response) << m << " is no ACS request";
    }
    // Every ACS request with a handler is listed, in the conventional order.
    int rows = 0;
    const rpc_dispatch_entry *table = rpc_dispatch_rows(&rows);
    std::vector<std::string> served;
    for (const std::string &m : kConventionalOrder) {
        const rpc_dispatch_entry *e = find_rpc_entry(m.c_str());
        if (e && e->handler)
            served.push_back(m);
    }
    for (int i = 0; i < rows; i++) {
        if (table[i].counts_response && table[i].handler) {
            EXPECT_NE(std::find(served.begin(), served.end(), table[i].name), served.end())
                << table[i].name << " is served but outside the conventional list";
        }
    }
    EXPECT_EQ(listed, served);
    // The parameter RPCs are served today; the rest come with their handlers.
    for (const char *m : {"GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames",
                          "GetParameterAttributes", "SetParameterAttributes", "AddObject", "DeleteObject"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), m), listed.end()) << m;
}

TEST_F(Dispatch, MethodListBuilder)
{
    const char *names[] = {"B", "A"};
    const char *with_null[] = {"A", nullptr};
    struct Case {
        const char *const *names;
        int count;
        int rc;
        const char *expect; // part of the serialised list, or null: no envelope at all
    } cases[] = {
        {names, 2, 0, "SOAP-ENC:arrayType=\"cwmp:string[2]\"><string>B</string><string>A</string></MethodList>"},
        {nullptr, 0, 0, "SOAP-ENC:arrayType=\"cwmp:string[0]\" />"},
        {nullptr, 1, -1, nullptr},
        {names, -1, -1, nullptr},
        {with_null, 2, -1, nullptr}, // the half-built envelope is removed
    };
    for (const Case &c : cases) {
        ASSERT_NE(gen_xml_header(), nullptr);
        EXPECT_EQ(gen_getrpc_method(c.names, c.count), c.rc) << c.count;
        char buf[4096] = "";
        save_xml_bounded(xmlroot, buf, sizeof buf);
        std::string out = buf;
        if (c.expect)
            EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("Envelope"), std::string::npos) << out;
        TearDown();
    }
}

TEST_F(Dispatch, ResponsesToOurRequestsCountNoEnvelope)
{
    for (const char *m : {"InformResponse", "TransferCompleteResponse", "Fault"}) {
        const rpc_dispatch_entry *e = find_rpc_entry(m);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->counts_response) << m;
        EXPECT_NE(e->handler, nullptr) << m;
    }
    const rpc_dispatch_entry *e = find_rpc_entry("GetParameterValues");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->tree_locked);
}

} // namespace
