// Owner of a Mini-XML tree: the document is deleted with its owner.
#pragma once

#include <memory>
#include <mxml.h>

struct XmlDelete {
    void operator()(mxml_node_t *n) const
    {
        if (n)
            mxmlDelete(n);
    }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlDelete>;
