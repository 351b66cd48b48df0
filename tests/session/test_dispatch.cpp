// Dispatch of incoming methods: unknown and not yet served methods get CWMP
// fault 9000; names without a prefix fail; GetRPCMethods answers the list.
#include <gtest/gtest.h>

#include <string>

#include "rpc/getrpcmeth.h"
#include "session/dispatch.h"
#include "session/handler.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "tests/session/quiet.h"
#include "transport/httpgen.h"

namespace {

class Dispatch : public ::testing::Test {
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

TEST_F(Dispatch, MethodsWithoutHandlerYetGetFault9000)
{
    for (const char *m : {"Download", "Upload", "Reboot", "FactoryReset", "ScheduleInform"}) {
        const rpc_dispatch_entry *e = find_rpc_entry(m);
        ASSERT_NE(e, nullptr) << m;
        if (e->handler)
            continue; // served now
        EXPECT_NE(e->missing_reason, nullptr) << m;
        std::string out;
        cpe_env_num = 0;
        ASSERT_EQ(dispatch(std::string("<cwmp:") + m + "/>", out), 0) << m;
        EXPECT_EQ(cpe_env_num, 1) << m;
        EXPECT_NE(out.find(std::string("<FaultString>") + m + " Method not supported</FaultString>"),
                  std::string::npos)
            << out;
        TearDown();
    }
}

TEST_F(Dispatch, MethodWithoutPrefixFails)
{
    std::string out;
    EXPECT_EQ(dispatch("<GetRPCMethods/>", out), -1);
    EXPECT_EQ(process_method(nullptr), -1);
    EXPECT_EQ(cpe_env_num, 0);
}

TEST_F(Dispatch, GetRPCMethodsListsTheThirteenMethods)
{
    std::string out;
    ASSERT_EQ(dispatch("<cwmp:GetRPCMethods></cwmp:GetRPCMethods>", out), 0);
    EXPECT_EQ(cpe_env_num, 1);
    EXPECT_NE(out.find("<cwmp:GetRPCMethodsResponse><MethodList xsi:type=\"SOAP-ENC:Array\" "
                       "SOAP-ENC:arrayType=\"cwmp:string[13]\"><string>GetRPCMethods</string>"
                       "<string>SetParameterValues</string><string>GetParameterValues</string>"
                       "<string>GetParameterNames</string><string>GetParameterAttributes</string>"
                       "<string>SetParameterAttributes</string><string>AddObject</string>"
                       "<string>DeleteObject</string><string>Reboot</string><string>Download</string>"
                       "<string>Upload</string><string>FactoryReset</string><string>ScheduleInform</string>"
                       "</MethodList></cwmp:GetRPCMethodsResponse>"),
              std::string::npos)
        << out;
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
    EXPECT_TRUE(reply_fits(35000, 839));
    EXPECT_FALSE(reply_fits(35000, 840));
}

} // namespace
