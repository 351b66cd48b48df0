// Outgoing envelopes and faults: the tree shape with and without a SOAP
// header, the fault table and its two code ranges, and the time texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/text.h"
#include "soap/soapgen.h"
#include "transport/httpgen.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

// Checks outgoing SOAP documents by building them as a tree and comparing the serialized text,
// then checks the conversion between seconds and time texts. Each fixture test starts from a fresh
// document in root. The generators add a frame or fault to that document and text() prints the
// result, so a test sees both the returned node and where it landed. The header flag and ID are
// shared session state that must be set before a frame is generated. The time tests need no
// document and stand apart from the fixture.
class SoapGen : public testing::Test, protected WireSession {
protected:
    // The frame test changes the header flag and ID, so both are reset here; without that its
    // values could show up in the next test's envelope.
    void SetUp() override
    {
        have_soap_head = 0;
        header_id_val[0] = '\0';
        root = gen_xml_header();
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override
    {
        mxmlDelete(root);
        // Cleared together with the tree, so no pointer to freed nodes is left when the next test
        // calls gen_xml_header().
        xmlroot = nullptr;
    }
    // The static buffer is overwritten by each call, but the caller gets a std::string copy, so
    // texts taken before and after a change can be compared.
    std::string text()
    {
        static char buf[65536];
        int n = save_xml_bounded(root, buf, sizeof buf);
        EXPECT_GE(n, 0);
        return buf;
    }
    mxml_node_t *root = nullptr;
    QuietLog quiet;
};

// Matched byte for byte, so attribute order and the single spaces between attributes count.
const std::string kEnvOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";
const std::string kBodyOpen =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

TEST_F(SoapGen, FrameWithoutHeader)
{
    mxml_node_t *m = gen_soap_frame("GetRPCMethodsResponse");
    ASSERT_NE(m, nullptr);
    // The returned node is the method element inside the body, not the envelope.
    EXPECT_STREQ(mxmlGetElement(m), "cwmp:GetRPCMethodsResponse");
    EXPECT_EQ(text(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + kEnvOpen + kBodyOpen +
                          "<cwmp:GetRPCMethodsResponse /></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST_F(SoapGen, FrameWithHeaderEchoesIdOrLeavesItEmpty)
{
    have_soap_head = 1;
    ASSERT_NE(gen_soap_frame("InformResponse"), nullptr);
    EXPECT_NE(text().find(kEnvOpen + "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\" /></SOAP-ENV:Header>" +
                          kBodyOpen),
              std::string::npos);
    // Set after the first frame's empty ID was checked. The search below looks for the filled
    // element only, so it holds whether or not the first frame is still in the tree.
    copy_text(header_id_val, "1234");
    ASSERT_NE(gen_soap_frame("X"), nullptr);
    EXPECT_NE(text().find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"), std::string::npos);
}

// Only 9000 puts the method name before its text, so an empty name leaves a leading space; the
// other codes ignore the name.
TEST_F(SoapGen, MethodFaultShapeAndTexts)
{
    const struct {
        const char *method;
        int code;
        const char *fault_string;
    } cases[] = {
        {"X_Test", 9000, "X_Test Method not supported"},
        {"", 9000, " Method not supported"},
        {"Foo", 9002, "Internal error"},
        {"Foo", 9013, "Unsupported protocol for file transfer"},
        {"Foo", 9800, "Unknow method in envelop"},
        {"Foo", 9803, "Not a valid time zone value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        root = gen_xml_header(); // the last case's document is freed with it
        // The node returned is the inner cwmp:Fault under detail, where gen_para_fault() can add
        // to it, not the outer SOAP-ENV:Fault.
        mxml_node_t *f = gen_method_fault(root, c.method, c.code);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(mxmlGetElement(f), "cwmp:Fault");
        EXPECT_NE(text().find(kBodyOpen + "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault"
                                          "</faultstring><detail><cwmp:Fault><FaultCode>" +
                              std::to_string(c.code) + "</FaultCode><FaultString>" + c.fault_string +
                              "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault></SOAP-ENV:Body>"),
                  std::string::npos);
    }
}

TEST_F(SoapGen, UnknownCodesOutsideBothRanges)
{
    // The neighbours of both ranges, 9000 to 9013 and 9800 to 9803, plus zero and a negative code.
    for (int code : {8999, 9014, 9799, 9804, 0, -1}) {
        EXPECT_EQ(fault_search(faultstruct, FAULT_TABLE_SIZE, code), -1) << code;
        char out[FAULT_STRING_SIZE];
        EXPECT_EQ(get_fault_string(code, out), -1);
    }
    // A null result does not mean an untouched tree: the fault is still written, with its code and
    // an empty FaultString.
    EXPECT_EQ(gen_method_fault(root, "m", 9014), nullptr);
    EXPECT_NE(text().find("<FaultCode>9014</FaultCode><FaultString />"), std::string::npos);
}

TEST_F(SoapGen, FaultTableRowsByRange)
{
    // fault_search() returns a row index, not a code, so the row is read back to show that it
    // belongs to the code asked for.
    for (int code = 9000; code <= 9013; code++)
        EXPECT_EQ(faultstruct[fault_search(faultstruct, FAULT_TABLE_SIZE, code)].fault_code, code);
    for (int code = 9800; code <= 9803; code++)
        EXPECT_EQ(faultstruct[fault_search(faultstruct, FAULT_TABLE_SIZE, code)].fault_code, code);
    char out[FAULT_STRING_SIZE];
    ASSERT_EQ(get_fault_string(9010, out), 0);
    EXPECT_STREQ(out, "Download failure");
}

TEST_F(SoapGen, ParameterFault)
{
    mxml_node_t *f = gen_method_fault(root, "SetParameterValues", 9003);
    ASSERT_NE(f, nullptr);
    // The element name is the method name with "Fault" appended, and it goes inside the fault
    // passed in, after that fault's own string.
    ASSERT_NE(gen_para_fault(f, "SetParameterValues", "InternetGatewayDevice.X", 9007), nullptr);
    EXPECT_NE(text().find("<FaultString>Invalid arguments</FaultString><SetParameterValuesFault><ParameterName>"
                          "InternetGatewayDevice.X</ParameterName><FaultCode>9007</FaultCode><FaultString>"
                          "Invalid parameter value</FaultString></SetParameterValuesFault></cwmp:Fault>"),
              std::string::npos);
    std::string before = text();
    EXPECT_EQ(gen_para_fault(f, "SetParameterValues", "p", 9999), nullptr);
    EXPECT_EQ(text(), before); // nothing added for an unknown code
}

TEST(TimeText, FormatAndParse)
{
    QuietLog quiet;
    char out[TIME_TEXT_SIZE];
    ASSERT_EQ(format_time(0, out), 0);
    EXPECT_STREQ(out, "1970-01-01T00:00:00");
    ASSERT_EQ(format_time(978307200, out), 0);
    EXPECT_STREQ(out, "2001-01-01T00:00:00");

    // Fraction and zone are read past, not applied: 10:00:00.123+02:00 gives the same 1272708000
    // as 10:00:00Z. The two dates in 2000 lie 43200 seconds apart, which holds only if February 29
    // counts. -1 marks every rejected text.
    const struct {
        const char *text;
        int seconds;
    } cases[] = {
        {"1970-01-01T00:00:00", 0},
        {"2001-01-01T00:00:00", 978307200},
        {"2010-05-01T10:00:00Z", 1272708000},
        {"2010-05-01T10:00:00.123+02:00", 1272708000},
        {"2000-02-29T12:00:00", 951825600},
        {"2000-03-01T00:00:00", 951868800},
        {"1900-03-01T00:00:00", -1}, // before 1902: outside the 32-bit range
        {"2038-01-19T03:14:07", 2147483647},
        {"2038-01-19T03:14:08", -1},
        {"0000-00-00T00:00:00", -1},
        {"2001-13-01T00:00:00", -1},
        {"2001-01-01", -1},
        {"garbage", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strtimetosec(c.text), c.seconds) << c.text;
    EXPECT_EQ(strtimetosec(nullptr), -1);
}

TEST(TimeText, RoundTripOverManyDates)
{
    char out[TIME_TEXT_SIZE];
    // Each step is 37 days plus 1:01:11, so the time of day shifts along with the date. The bound
    // keeps every value within a 32-bit int.
    for (long long t = 0; t < 2147483647LL; t += 86400LL * 37 + 3671) {
        ASSERT_EQ(format_time(static_cast<time_t>(t), out), 0);
        ASSERT_EQ(strtimetosec(out), t) << out;
    }
}

} // namespace
