// Fragment-rule element search and attribute lookup over Mini-XML trees.
#include "runtime/xml_find.h"

#include <cstring>

// Mini-XML keeps comments ("!--...--"), declarations ("?xml ...") and
// directives ("!DOCTYPE ...") as elements whose name is their whole text; they
// never answer a search, or a comment mentioning "library" would be found
// as the lib element.
static bool name_contains(mxml_node_t *n, const char *part)
{
    if (mxmlGetType(n) != MXML_ELEMENT)
        return false;
    const char *name = mxmlGetElement(n);
    if (!name || !part || name[0] == '!' || name[0] == '?')
        return false;
    return strstr(name, part) != nullptr;
}

mxml_node_t *xml_find_element(mxml_node_t *node, mxml_node_t *top, const char *part, int descend)
{
    if (!node || !part)
        return nullptr;
    // The walk begins at node's successor, so node itself is not tested and passing the previous
    // hit back in finds the next match. With MXML_NO_DESCEND, top should be node's parent: under a
    // higher top the walk climbs on after the last sibling.
    mxml_node_t *n = mxmlWalkNext(node, top, descend);
    while (n) {
        if (name_contains(n, part))
            return n;
        n = mxmlWalkNext(n, top, descend);
    }
    return nullptr;
}

const char *xml_get_attr(mxml_node_t *element, const char *part)
{
    if (!element || !part || mxmlGetType(element) != MXML_ELEMENT)
        return nullptr;
    int count = mxmlElementGetAttrCount(element);
    for (int i = 0; i < count; i++) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(element, i, &name);
        // The first match in attribute order wins: ":type" takes "xsi:type" but passes over a bare
        // "type".
        if (name && strstr(name, part))
            return value;
    }
    return nullptr;
}

mxml_node_t *xml_first_child_element(mxml_node_t *node)
{
    mxml_node_t *c = node ? mxmlGetFirstChild(node) : nullptr;
    while (c && mxmlGetType(c) != MXML_ELEMENT)
        c = mxmlGetNextSibling(c);
    return c;
}

mxml_node_t *xml_next_element(mxml_node_t *node)
{
    mxml_node_t *c = node ? mxmlGetNextSibling(node) : nullptr;
    // Only the node type is tested, so a comment, being an element to Mini-XML, is returned here
    // although xml_find_element skips it.
    while (c && mxmlGetType(c) != MXML_ELEMENT)
        c = mxmlGetNextSibling(c);
    return c;
}

XmlTree xml_parse_opaque(const char *text)
{
    if (!text)
        return XmlTree();
    // The returned owner must outlive every node and string looked up in the tree.
    return XmlTree(mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK));
}

const char *xml_element_text(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) == MXML_OPAQUE)
            return mxmlGetOpaque(c);
        // A text node holds one word, so a tree loaded in text mode yields just the first.
        if (mxmlGetType(c) == MXML_TEXT)
            return mxmlGetText(c, nullptr);
        // Text after a child element does not count: "<a>x<b/></a>" gives "x", "<a><b/>x</a>"
        // gives null.
        if (mxmlGetType(c) == MXML_ELEMENT)
            return nullptr;
    }
    return nullptr;
}
