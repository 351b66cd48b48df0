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

// Counts, as an answer is built, a lower bound of the bytes it will take on
// the wire, so that an answer bound to exceed the message ceiling is given
// up at once (fault 9004) rather than after every device call it would need.
class AnswerBudget {
public:
    void start(size_t ceiling)
    {
        ceiling_ = ceiling;
        used_ = 0;
        over_ = false;
    }
    // Adds n bytes; false (and over() from then on) once past the ceiling.
    bool take(size_t n)
    {
        used_ = n > ceiling_ - used_ ? ceiling_ + 1 : used_ + n;
        over_ = over_ || used_ > ceiling_;
        return !over_;
    }
    bool over() const { return over_; }

private:
    size_t ceiling_ = 0;
    size_t used_ = 0;
    bool over_ = false;
};
