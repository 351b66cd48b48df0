// Lists written as text must come out byte for byte as the document writer
// would have written the same elements: checked against Mini-XML itself on
// values that need escaping, and through the splice into a whole envelope.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/xml_handle.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "transport/httpgen.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

std::string save(mxml_node_t *doc)
{
    std::vector<char> buf(1 << 20);
    int n = save_xml_bounded(doc, buf.data(), buf.size());
    EXPECT_GE(n, 0);
    return std::string(buf.data(), n < 0 ? 0 : static_cast<size_t>(n));
}

const char *const kValues[] = {
    "",
    "plain",
    "a&b<c>d\"e'f",
    "&amp; already an entity",
    "]]> <![CDATA[x]]>",
    "tab\tnew\nline\rcr",
    "\x01\x1f control",
    "caf\xc3\xa9 \xe2\x82\xac \xa0 latin-1 nbsp",
    "<Value xsi:type=\"xsd:string\">nested</Value>",
};

// One element holding text, and an empty one, as the writer writes them.
TEST(XmlStream, ElementsMatchTheDocumentWriter)
{
    for (const char *v : kValues) {
        XmlTree doc(mxmlNewElement(MXML_NO_PARENT, "Root"));
        mxml_node_t *e = mxmlNewElement(doc.get(), "Name");
        if (*v)
            mxmlNewOpaque(e, v);
        std::string text = "<Root>";
        xml_append_element(text, "Name", v);
        text += "</Root>";
        EXPECT_EQ(text, save(doc.get())) << v;
    }
}

// A whole answer: the list spliced into the serialised envelope equals the
// envelope built with one node per struct, and a document given up leaves
// nothing behind for the next one.
class XmlStreamSplice : public testing::Test, protected WireSession {};

TEST_F(XmlStreamSplice, SplicedListEqualsTheTree)
{
    QuietLog quiet;
    auto envelope = [this](mxml_node_t **list) {
        mxml_node_t *root = gen_xml_header();
        mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
        *list = mxmlNewElement(m, "ParameterList");
        mxmlElementSetAttr(*list, "xsi:type", "SOAP-ENC:Array");
        return root;
    };
    mxml_node_t *list = nullptr;
    XmlTree tree(envelope(&list));
    std::string text;
    for (const char *v : kValues) {
        mxml_node_t *st = mxmlNewElement(list, "ParameterValueStruct");
        mxmlNewOpaque(mxmlNewElement(st, "Name"), (std::string("IGD.") + v).c_str());
        mxml_node_t *value = mxmlNewElement(st, "Value");
        mxmlElementSetAttr(value, "xsi:type", "xsd:string");
        if (*v)
            mxmlNewOpaque(value, v);
        text += "<ParameterValueStruct>";
        xml_append_element(text, "Name", (std::string("IGD.") + v).c_str());
        text += *v ? "<Value xsi:type=\"xsd:string\">" : "<Value xsi:type=\"xsd:string\" />";
        if (*v) {
            xml_append_escaped(text, v);
            text += "</Value>";
        }
        text += "</ParameterValueStruct>";
    }
    const std::string expected = save(tree.get());
    xmlroot = nullptr;

    XmlTree spliced(envelope(&list));
    ASSERT_EQ(xml_splice_into(list, std::string(text)), 0);
    std::string doc = save(spliced.get());
    std::vector<char> buf(doc.size() + xml_splice_growth() + 1);
    memcpy(buf.data(), doc.c_str(), doc.size() + 1);
    long n = xml_splice_apply(buf.data(), doc.size(), buf.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), expected);
    EXPECT_FALSE(xml_splice_pending());
    xmlroot = nullptr;

    // Given up before it was serialised: the next document starts clean.
    XmlTree dropped(envelope(&list));
    ASSERT_EQ(xml_splice_into(list, std::string(text)), 0);
    xmlroot = nullptr;
    XmlTree next(gen_xml_header());
    EXPECT_FALSE(xml_splice_pending());
    xmlroot = nullptr;

    // No room for the text: refused whole, the buffer untouched.
    XmlTree small(envelope(&list));
    ASSERT_EQ(xml_splice_into(list, std::string(text)), 0);
    std::string sdoc = save(small.get());
    std::vector<char> tight(sdoc.begin(), sdoc.end());
    tight.push_back('\0');
    EXPECT_EQ(xml_splice_apply(tight.data(), sdoc.size(), tight.size()), -1);
    EXPECT_EQ(std::string(tight.data()), sdoc);
    EXPECT_FALSE(xml_splice_pending());
    xmlroot = nullptr;
}

} // namespace
