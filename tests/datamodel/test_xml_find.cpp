// Fragment rules of the XML helpers shared by param.xml loading and SOAP
// parsing: element and attribute names match by "contains".
#include <gtest/gtest.h>

#include "runtime/xml_find.h"

// One SOAP-like document is parsed and then searched by name fragments, to fix which node or
// attribute wins when several contain the same text. Searches go in document order below a start
// node, and later checks reuse the nodes found earlier as starting points. Failed lookups give
// null and failed parses an empty tree.
TEST(XmlFind, ElementAndAttributeFragments)
{
    XmlTree doc = xml_parse_opaque(
        "<?xml version=\"1.0\"?><!-- Envelope comment -->"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\"><SOAP-ENV:Body>"
        "<cwmp:Fault><FaultCode>9001</FaultCode><FaultString>  two  words </FaultString></cwmp:Fault>"
        "<p noti_rw=\"0\" noti=\"2\" SOAP-ENC:arrayType=\"x[1]\" xsi:type=\"y\"/>"
        "<empty/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    ASSERT_TRUE(doc);
    // The leading colon matches the local name under whatever namespace prefix the sender chose.
    mxml_node_t *env = xml_find_below(doc.get(), ":Envelope");
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(mxmlGetElement(env), "SOAP-ENV:Envelope");
    mxml_node_t *code = xml_find_below(env, "FaultCode");
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(xml_element_text(code), "9001");
    EXPECT_STREQ(xml_element_text(xml_find_below(env, "FaultString")), "  two  words ") << "one opaque run";
    EXPECT_EQ(xml_find_below(env, "Missing"), nullptr);
    EXPECT_EQ(xml_find_below(doc.get(), "comment"), nullptr) << "comments never match";

    // The start node is not a candidate, though "Envelope" contains a p. Body is passed over
    // because the P in its prefix is a capital: matching is case-sensitive.
    mxml_node_t *p = xml_find_below(env, "p");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(mxmlGetElement(p), "cwmp:Fault") << "first name containing the text, in document order";
    // Starting from FaultCode puts cwmp:Fault behind the search, so the real p element is reached.
    p = xml_find_element(code, env, "p", MXML_DESCEND);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(mxmlGetElement(p), "p");
    // The fragment "noti" also fits noti_rw, so attribute order decides the answer.
    EXPECT_STREQ(xml_get_attr(p, "noti"), "0") << "noti_rw comes first";
    EXPECT_STREQ(xml_get_attr(p, ":arrayType"), "x[1]");
    // The colon matters: ":type" does not occur in SOAP-ENC:arrayType, which comes first.
    EXPECT_STREQ(xml_get_attr(p, ":type"), "y");
    EXPECT_EQ(xml_get_attr(p, "missing"), nullptr);
    EXPECT_EQ(xml_element_text(xml_find_below(env, "empty")), nullptr);

    // Sibling-only search and element stepping skip text.
    mxml_node_t *body = xml_find_below(env, "Body");
    ASSERT_NE(body, nullptr);
    mxml_node_t *first = xml_first_child_element(body);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(mxmlGetElement(first), "cwmp:Fault");
    EXPECT_STREQ(mxmlGetElement(xml_next_element(first)), "p");
    // FaultCode is a child of the start node, and without descending only siblings are tried.
    EXPECT_EQ(xml_find_element(first, body, "FaultCode", MXML_NO_DESCEND), nullptr);

    EXPECT_FALSE(xml_parse_opaque("<a><b></a>"));
    EXPECT_FALSE(xml_parse_opaque(nullptr));
}
