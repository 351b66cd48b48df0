// Small helpers shared by the parameter RPC handlers: reading element text
// and adding elements that carry text or integers to a response.
#pragma once

#include <cstring>
#include <mxml.h>
#include <string>

#include "runtime/xml_find.h"

// Text of an element, or "" when it has none (or there is no element).
inline const char *rpc_text_or_empty(mxml_node_t *el)
{
    const char *t = el ? xml_element_text(el) : nullptr;
    return t ? t : "";
}

// True when the element's name is exactly one of the given names.
inline bool rpc_name_is(mxml_node_t *el, const char *name)
{
    const char *n = el ? mxmlGetElement(el) : nullptr;
    return n && strcmp(n, name) == 0;
}

// The local part of an element name: the text after the first ':', or the
// whole name when it has no prefix.
inline const char *rpc_local_name(mxml_node_t *el)
{
    const char *n = el ? mxmlGetElement(el) : nullptr;
    if (!n)
        return "";
    const char *c = strchr(n, ':');
    return c ? c + 1 : n;
}

// Adds <name>text</name> under parent; text is kept as one opaque run.
inline mxml_node_t *rpc_add_text(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *el = mxmlNewElement(parent, name);
    if (!el)
        return nullptr;
    if (text && *text && !mxmlNewOpaque(el, text))
        return nullptr;
    return el;
}

// Adds <name>value</name> with the value in signed decimal.
inline mxml_node_t *rpc_add_int(mxml_node_t *parent, const char *name, long value)
{
    mxml_node_t *el = mxmlNewElement(parent, name);
    if (!el)
        return nullptr;
    std::string v = std::to_string(value);
    if (!mxmlNewOpaque(el, v.c_str()))
        return nullptr;
    return el;
}

inline bool rpc_is_partial(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    return n > 0 && path[n - 1] == '.';
}
