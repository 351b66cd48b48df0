// The CPE request list, TransferComplete and the ACS's faults for the
// agent's own requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/global_res.h"
#include "runtime/xml_find.h"
#include "events/cpe_req_list.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "tests/session/env.h"
#include "tests/session/quiet.h"
#include "tests/session/session_steps.h"
#include "transfer/fr_conf.h"
#include "transport/httpgen.h"

namespace {

TR_transfer *make_tc(const char *key, int code)
{
    auto *tr = static_cast<TR_transfer *>(calloc(1, sizeof(TR_transfer)));
    strncpy(tr->command_key, key, sizeof tr->command_key - 1);
    tr->fault_struct.fault_code = code;
    if (code)
        strncpy(tr->fault_struct.fault_string, "Download failure", sizeof tr->fault_struct.fault_string - 1);
    tr->start_time = 0;
    tr->complete_time = 978307200;
    return tr;
}

std::string fault_envelope(const char *id, int code)
{
    return std::string("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soapenv:Header><cwmp:ID "
                       "soapenv:mustUnderstand=\"1\">") +
           id +
           "</cwmp:ID></soapenv:Header><soapenv:Body><soapenv:Fault><faultcode>Client</faultcode>"
           "<faultstring>CWMP fault</faultstring><detail><cwmp:Fault><FaultCode>" +
           std::to_string(code) +
           "</FaultCode><FaultString>x</FaultString></cwmp:Fault></detail></soapenv:Fault>"
           "</soapenv:Body></soapenv:Envelope>";
}

class Requests : public ::testing::Test, protected SessionSteps {
protected:
    // Parses an incoming envelope as the session handler does.
    void receive(const char *body)
    {
        if (xmltop) {
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n") + body;
        ASSERT_EQ(get_head_method(&text[0]), 0);
        process_soap_head(p.header);
    }

    QuietLog quiet;
    void SetUp() override
    {
        session_env_once();
        clear_request_list();
    }
    void TearDown() override
    {
        clear_request_list();
        if (xmltop) {
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        if (xmlroot) {
            mxmlDelete(xmlroot);
            xmlroot = nullptr;
        }
    }
};

TEST_F(Requests, SecondRequestOfAKindIsNotQueuedAndTheFirstRecordStays)
{
    ASSERT_EQ(add_req("TransferComplete", make_tc("first", 0)), 0);
    ASSERT_EQ(add_req("TransferComplete", make_tc("second", 0)), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    cpe_req_node *n = search_req_node("TransferComplete");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(static_cast<TR_transfer *>(n->data)->command_key, "first");
    EXPECT_EQ(search_req_node("Other"), nullptr);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_EQ(del_req(n), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(search_req_node("TransferComplete"), nullptr);
}

TEST_F(Requests, TransferCompleteEnvelopeCarriesTheRecord)
{
    ASSERT_EQ(add_req("TransferComplete", make_tc("dl-42", 9010)), 0);
    ASSERT_NE(gen_xml_header(), nullptr);
    have_soap_head = 0;
    ASSERT_EQ(insert_request(search_req_node("TransferComplete")), 0);
    EXPECT_STREQ(header_id_val, "transfercomplete");
    char buf[4096];
    ASSERT_GT(save_xml_bounded(xmlroot, buf, sizeof buf), 0);
    std::string s(buf);
    EXPECT_NE(s.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">transfercomplete</cwmp:ID>"), std::string::npos) << s;
    EXPECT_NE(s.find("<cwmp:TransferComplete><CommandKey>dl-42</CommandKey><FaultStruct><FaultCode>9010</FaultCode>"
                     "<FaultString>Download failure</FaultString></FaultStruct>"
                     "<StartTime>1970-01-01T00:00:00</StartTime><CompleteTime>2001-01-01T00:00:00</CompleteTime>"
                     "</cwmp:TransferComplete>"),
              std::string::npos)
        << s;
}

TEST_F(Requests, ResponseWithAnotherIdFailsAndTheRequestStays)
{
    ASSERT_EQ(add_req("TransferComplete", make_tc("k", 0)), 0);
    receive("<S:Envelope xmlns:S=\"s\" xmlns:cwmp=\"c\"><S:Header><cwmp:ID>inform</cwmp:ID></S:Header>"
            "<S:Body><cwmp:TransferCompleteResponse/></S:Body></S:Envelope>");
    EXPECT_EQ(process_tran_comp_resp(p.method), -1);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    receive("<S:Envelope xmlns:S=\"s\" xmlns:cwmp=\"c\"><S:Header><cwmp:ID>transfercomplete</cwmp:ID></S:Header>"
            "<S:Body><cwmp:TransferCompleteResponse/></S:Body></S:Envelope>");
    EXPECT_EQ(process_tran_comp_resp(p.method), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_STREQ(header_id_val, "");
    EXPECT_EQ(process_tran_comp_resp(p.method), -1); // nothing queued any more
}

TEST_F(Requests, Fault8005ForTransferCompleteRetriesUpToTheLimit)
{
    set_max_try_time(3);
    ASSERT_EQ(add_req("TransferComplete", make_tc("k", 0)), 0);
    std::string f = fault_envelope("transfercomplete", 8005);
    int sent = 1; // the first transmission
    for (;;) {
        receive(f.c_str());
        ASSERT_EQ(process_soap_fault(p.method), 0);
        if (count_req_list(&cpe_req_list_head) == 0)
            break;
        ++sent; // still queued: sent again at once
        ASSERT_LT(sent, 10);
    }
    EXPECT_EQ(sent, 4); // the fourth 8005 deletes it
}

TEST_F(Requests, OtherFaultForTransferCompleteDeletesAtOnce)
{
    ASSERT_EQ(add_req("TransferComplete", make_tc("k", 0)), 0);
    std::string f = fault_envelope("transfercomplete", 9002);
    receive(f.c_str());
    EXPECT_EQ(process_soap_fault(p.method), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    receive(f.c_str());
    EXPECT_EQ(process_soap_fault(p.method), -1); // no request left to fault
}

TEST_F(Requests, FaultsForTheInformAndUnknownIds)
{
    set_max_try_time(1);
    inform_retry = 0;
    std::string f = fault_envelope("inform", 8005);
    receive(f.c_str());
    EXPECT_EQ(process_soap_fault(p.method), -1); // retries used up: the session ends
    EXPECT_EQ(inform_retry.load(), 0);

    f = fault_envelope("inform", 9002);
    receive(f.c_str());
    EXPECT_EQ(process_soap_fault(p.method), 0); // ignored, the session goes on

    f = fault_envelope("something", 8005);
    receive(f.c_str());
    EXPECT_EQ(process_soap_fault(p.method), -1);

    receive("<S:Envelope xmlns:S=\"s\"><S:Body><S:Fault><detail/></S:Fault></S:Body></S:Envelope>");
    EXPECT_EQ(process_soap_fault(p.method), -1); // no FaultCode
}

class FrConf : public ::testing::Test {
protected:
    QuietLog quiet;
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/frconfXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TORVO_DIR", dir.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
};

TEST_F(FrConf, MissingEmptyAndWrittenFlag)
{
    std::string path = dir + "/fr.conf";
    EXPECT_EQ(read_fr_conf(path.c_str()), 0); // created empty
    EXPECT_EQ(read_fr_conf(path.c_str()), -2);
    ASSERT_EQ(write_fr_conf(path.c_str(), 1), 0);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char b[8];
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(b[0], 0x31);
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    EXPECT_EQ(read_fr_conf(path.c_str()), 1);
    ASSERT_EQ(write_fr_conf(path.c_str(), 0), 0);
    EXPECT_EQ(read_fr_conf(path.c_str()), 0);
    EXPECT_EQ(write_fr_conf((dir + "/no/such/dir/fr.conf").c_str(), 1), -1);
}

} // namespace
