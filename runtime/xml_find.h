// Fragment rules for searching Mini-XML trees, shared by param.xml loading
// and SOAP parsing: names are matched by "contains", so a search need not
// know the namespace prefix the peer chose (":Envelope" finds
// "SOAP-ENV:Envelope", ":type" finds "xsi:type").
#pragma once

#include <mxml.h>

#include "runtime/xml_handle.h"

// First element after node, in document order and not leaving top, whose
// name contains part. Comments, declarations and directives are passed over. descend is MXML_DESCEND (whole subtree) or
// MXML_NO_DESCEND (siblings only), as for mxmlFindElement. nullptr if none.
mxml_node_t *xml_find_element(mxml_node_t *node, mxml_node_t *top, const char *part, int descend);

// First element below start (start itself excluded) whose name contains part.
inline mxml_node_t *xml_find_below(mxml_node_t *start, const char *part)
{
    return xml_find_element(start, start, part, MXML_DESCEND);
}

// Value of the first attribute of element whose name contains part, or
// nullptr. Attribute setting (mxmlElementSetAttr) matches names exactly.
const char *xml_get_attr(mxml_node_t *element, const char *part);

// First child / next sibling that is an element (text nodes skipped).
mxml_node_t *xml_first_child_element(mxml_node_t *node);
mxml_node_t *xml_next_element(mxml_node_t *node);

// Parses text into a tree in which every text run is one opaque node.
// Empty owner on a parse failure (Mini-XML reports the cause on stderr
// through its error callback).
XmlTree xml_parse_opaque(const char *text);

// Text of an element's first opaque/text child, or nullptr when it has none.
const char *xml_element_text(mxml_node_t *element);
