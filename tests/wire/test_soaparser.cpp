// Incoming envelopes: the filter (indentation dropped, element text kept as
// it stands), locating envelope/header/method under any prefix, and the
// SOAP header fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/xml_find.h"
#include "soap/soapgen.h"
#include "soap/soaparser.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

// Follows an incoming message through three stages: filter strips it to its markup in place,
// get_head_method parses raw text and records the header and method nodes, and process_soap_head
// copies the header's fields into shared variables. The filter tests and the last test call their
// stage directly, while the Parse fixture feeds whole messages, HTTP lines included, to
// get_head_method. The results live in state that outlasts a call, so several tests run one input
// after another to show that nothing is left over from the one before. This helper copies its
// input because filter needs a writable, terminated buffer.
std::string filtered(const std::string &in)
{
    std::vector<char> b(in.begin(), in.end());
    b.push_back('\0');
    EXPECT_EQ(filter(b.data()), 0) << in;
    return b.data();
}

// The filter looks at each run of text between tags. In the first case the runs "\n  " and "\n"
// are layout and go, while "abc" stays, so 21 characters become 17. Dropping too much would alter
// parameter values; dropping too little would put text nodes between the elements.
TEST(Filter, IndentationDroppedElementTextKept)
{
    QuietLog quiet;
    const struct {
        const char *in, *out;
    } cases[] = {
        {"<a>\n  <b>abc</b>\n</a>", "<a><b>abc</b></a>"},
        // The value "Guest " keeps its trailing space; leading white space too.
        {"<a>\n  <Value>Guest </Value>\n</a>", "<a><Value>Guest </Value></a>"},
        {"<Value>  two leading</Value>", "<Value>  two leading</Value>"},
        // An element whose whole content is blanks keeps them (an SSID of one
        // space); a line break there is layout of an empty element.
        {"<a>\n <Value> </Value>\n</a>", "<a><Value> </Value></a>"},
        {"<a>\n <Value>\t</Value>\n</a>", "<a><Value>\t</Value></a>"},
        {"<List>\n    </List>", "<List></List>"},
        {"<a>\n\t<b/>\n</a>", "<a><b/></a>"},
        {"<a>\n<b x=\"1\" />\r\n</a>", "<a><b x=\"1\" /></a>"},
        // Text is cut to the span from the first "<" to the last ">".
        {"HTTP/1.1 200 OK\r\n\r\n<a>x</a>\r\n", "<a>x</a>"},
        {"junk <a>x</a> tail", "<a>x</a>"},
        // Mixed content keeps every run with text in it, as it stands.
        {"<a> x <b/> y </a>", "<a> x <b/> y </a>"},
        // ">" inside attribute values, comments and CDATA do not end the markup.
        {"<a t=\"x > y\">\n<b>1</b>\n</a>", "<a t=\"x > y\"><b>1</b></a>"},
        {"<a><!-- a > b -->\n<b>1</b></a>", "<a><!-- a > b --><b>1</b></a>"},
        {"<a><![CDATA[ x > y ]]></a>", "<a><![CDATA[ x > y ]]></a>"},
        {"<?xml version=\"1.0\"?>\n<a>\n</a>", "<?xml version=\"1.0\"?><a></a>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filtered(c.in), c.out) << c.in;
}

TEST(Filter, NoXmlFails)
{
    QuietLog quiet;
    char none[] = "no markup here";
    EXPECT_EQ(filter(none), -1);
    char reversed[] = "> backwards <";
    // Both brackets are present, but the last ">" comes before the first "<", so there is no span
    // to keep.
    EXPECT_EQ(filter(reversed), -1);
    char unterminated[] = "<a>text<b";
    // The last ">" is at index 2, so the text is cut after "<a>". That counts as success, since
    // the filter does not check that tags balance; the parser refuses such input later.
    EXPECT_EQ(filter(unterminated), 0);
    EXPECT_STREQ(unterminated, "<a>");
}

// Owns one parsed tree at a time. The nodes a test reads after parse() belong to that tree, so
// they must not be used once parse() is called again.
class Parse : public testing::Test, protected WireSession {
protected:
    void TearDown() override
    {
        if (xmltop)
            mxmlDelete(xmltop);
        xmltop = nullptr;
    }
    int parse(const std::string &text)
    {
        if (xmltop)
            mxmlDelete(xmltop);
        // Cleared before the call, so that if get_head_method fails without building a tree,
        // neither TearDown nor the next parse deletes the old one twice.
        xmltop = nullptr;
        // The text is copied because get_head_method takes a writable, NUL-terminated buffer.
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        return get_head_method(buf.data());
    }
    std::vector<char> buf;
    QuietLog quiet;
};

const char kIndented[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n"
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
                         "    xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
                         "  <SOAP-ENV:Header>\n"
                         "    <cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>\n"
                         "    <cwmp:HoldRequests>1</cwmp:HoldRequests>\n"
                         "  </SOAP-ENV:Header>\n"
                         "  <SOAP-ENV:Body>\n"
                         "    <cwmp:SetParameterValues>\n"
                         "      <ParameterList>\n"
                         "        <ParameterValueStruct>\n"
                         "          <Name>InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID</Name>\n"
                         "          <Value>Guest </Value>\n"
                         "        </ParameterValueStruct>\n"
                         "      </ParameterList>\n"
                         "    </cwmp:SetParameterValues>\n"
                         "  </SOAP-ENV:Body>\n"
                         "</SOAP-ENV:Envelope>\n";

TEST_F(Parse, IndentedEnvelopeParsesLikeCompactAndKeepsValues)
{
    ASSERT_EQ(parse(kIndented), 0);
    ASSERT_NE(p.header, nullptr);
    ASSERT_NE(p.method, nullptr);
    EXPECT_STREQ(mxmlGetElement(p.header), "SOAP-ENV:Header");
    EXPECT_STREQ(mxmlGetElement(p.method), "cwmp:SetParameterValues");
    // (By exact name: the fragment "Value" would also find ParameterValueStruct.)
    mxml_node_t *value = mxmlFindElement(p.method, p.method, "Value", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(value, nullptr);
    ASSERT_NE(xml_element_text(value), nullptr);
    EXPECT_STREQ(xml_element_text(value), "Guest ");
    // No white-space text nodes were left between the elements.
    mxml_node_t *list = xml_find_below(p.method, "ParameterList");
    EXPECT_EQ(mxmlGetType(mxmlGetFirstChild(list)), MXML_ELEMENT);
    EXPECT_EQ(mxmlGetType(mxmlGetFirstChild(p.method)), MXML_ELEMENT);

    process_soap_head(p.header);
    EXPECT_EQ(have_soap_head, 1);
    EXPECT_STREQ(header_id_val, "1234");
    EXPECT_EQ(hold_req_val, 1);
    // The envelope has no NoMoreRequests element, and a missing flag reads as 0.
    EXPECT_EQ(acs_no_more_req_val, 0);
}

TEST_F(Parse, EnvelopeShapes)
{
    // The result tells whether the text could be parsed, not whether a method was found: an
    // envelope without a prefix gives 0 and a null method, so a caller has to check both. The
    // method is the first element with a prefix below the body, which is why the unprefixed Inform
    // is passed over and x:Deep is found. In the cookie case the first "<" lies in an HTTP line,
    // yet the envelope must still be located.
    const struct {
        const char *name;
        const char *text;
        int result;
        bool header;
        const char *method;
    } cases[] = {
        {"no declaration, other prefix",
         "<soapenv:Envelope xmlns:soapenv=\"s\" xmlns:cwmp=\"c\"><soapenv:Body><cwmp:GetRPCMethods/>"
         "</soapenv:Body></soapenv:Envelope>",
         0, false, "cwmp:GetRPCMethods"},
        {"fault method", "<?xml version=\"1.0\"?><S:Envelope><S:Header/><S:Body><S:Fault><faultcode>x</faultcode>"
                         "</S:Fault></S:Body></S:Envelope>",
         0, true, "S:Fault"},
        {"envelope without body", "<S:Envelope><S:Header><cwmp:ID>1</cwmp:ID></S:Header></S:Envelope>", 0, true,
         nullptr},
        {"empty body", "<S:Envelope><S:Body></S:Body></S:Envelope>", 0, false, nullptr},
        {"method without prefix", "<S:Envelope><S:Body><Inform><x:Deep/></Inform></S:Body></S:Envelope>", 0, false,
         "x:Deep"},
        {"envelope without prefix", "<Envelope><Body><cwmp:Reboot/></Body></Envelope>", 0, false, nullptr},
        {"nested below a wrapper", "<wrap><S:Envelope><S:Body><cwmp:Reboot/></S:Body></S:Envelope></wrap>", 0, false,
         "cwmp:Reboot"},
        {"envelope after another top-level node",
         "<x/>\n<S:Envelope><S:Body><cwmp:Reboot/></S:Body></S:Envelope>", 0, false, "cwmp:Reboot"},
        {"markup in an HTTP header line",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=<b>\r\n\r\n<S:Envelope><S:Body><cwmp:Reboot/></S:Body></S:Envelope>", 0,
         false, "cwmp:Reboot"},
        {"no markup at all", "HTTP/1.1 200 OK\r\n\r\nhello", -1, false, nullptr},
        {"unbalanced tags", "<S:Envelope><S:Body><cwmp:Reboot></S:Body>", -1, false, nullptr},
        {"only a declaration", "<?xml version=\"1.0\"?>", 0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text), c.result);
        EXPECT_EQ(p.header != nullptr, c.header);
        if (c.method) {
            ASSERT_NE(p.method, nullptr);
            EXPECT_STREQ(mxmlGetElement(p.method), c.method);
        } else {
            // Also guards against stale results: the "no markup at all" case follows one that
            // found cwmp:Reboot, so a failed parse has to clear the method as well.
            EXPECT_EQ(p.method, nullptr);
        }
    }
}

TEST_F(Parse, DeepNestingDoesNotCrash)
{
    // Builds 3000 levels in about 21000 bytes, closed again so that the parse succeeds. No element
    // below the body has a prefix, so the search for a method must go all the way down and come
    // back with nothing.
    std::string deep = "<S:Envelope><S:Body>";
    for (int i = 0; i < 3000; i++)
        deep += "<a>";
    for (int i = 0; i < 3000; i++)
        deep += "</a>";
    deep += "</S:Body></S:Envelope>";
    EXPECT_EQ(parse(deep), 0);
    EXPECT_EQ(p.method, nullptr);
}

class SoapHead : public testing::Test, protected WireSession {};

TEST_F(SoapHead, FieldsAndAbsence)
{
    QuietLog quiet;
    // MXML_OPAQUE_CALLBACK loads element text as one string with its blanks, where mxml's default
    // would split it into words.
    XmlTree doc(mxmlLoadString(nullptr,
                               "<S:Header><cwmp:ID>abc</cwmp:ID><cwmp:HoldRequests>true</cwmp:HoldRequests>"
                               "<cwmp:NoMoreRequests>1</cwmp:NoMoreRequests><x:Other>9</x:Other></S:Header>",
                               MXML_OPAQUE_CALLBACK));
    ASSERT_TRUE(doc);
    process_soap_head(doc.get());
    EXPECT_EQ(have_soap_head, 1);
    EXPECT_STREQ(header_id_val, "abc");
    // The flag accepts the word "true" here and the digit "1" below; the unknown x:Other element
    // must not disturb either.
    EXPECT_EQ(hold_req_val, 1);
    EXPECT_EQ(acs_no_more_req_val, 1);

    XmlTree empty(mxmlLoadString(nullptr, "<S:Header><cwmp:ID/><cwmp:HoldRequests>0</cwmp:HoldRequests></S:Header>",
                                 MXML_OPAQUE_CALLBACK));
    // Runs on the values left by the first header: the empty ID has to replace "abc" and the "0"
    // has to replace the earlier 1, or one message's fields would carry over into the next.
    process_soap_head(empty.get());
    EXPECT_STREQ(header_id_val, "");
    EXPECT_EQ(hold_req_val, 0);

    // An ID of 400 characters is longer than the field, so it is cut to leave room for the
    // terminator rather than rejected.
    std::string long_id = "<S:Header><cwmp:ID>" + std::string(400, 'i') + "</cwmp:ID></S:Header>";
    XmlTree big(mxmlLoadString(nullptr, long_id.c_str(), MXML_OPAQUE_CALLBACK));
    process_soap_head(big.get());
    EXPECT_EQ(strlen(header_id_val), static_cast<size_t>(HEADER_ID_SIZE - 1));

    // Null is what the Parse tests get for an envelope without a header. It must clear the long ID
    // stored just above.
    process_soap_head(nullptr);
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_STREQ(header_id_val, "");
}

} // namespace
