// Incoming SOAP envelopes: cut the reply down to its XML, drop indentation,
// load the tree, find the header and the method element, read the header.
#include "soap/soaparser.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "soap/soapgen.h"

void SoapIn::drop()
{
    if (xmltop) {
        mxmlDelete(xmltop);
        xmltop = nullptr;
    }
    p.header = nullptr;
    p.method = nullptr;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum class Markup { None, Start, End, Other };

// Length of the markup construct at s (which starts with "<"), up to its end
// or the limit; sets *kind. Comments, CDATA and processing instructions run
// to their own terminators; a tag's quoted attribute values may hold ">".
size_t markup_len(const char *s, const char *limit, Markup *kind, bool *is_cdata)
{
    *is_cdata = false;
    const size_t avail = static_cast<size_t>(limit - s);
    auto until = [&](const char *term) -> size_t {
        size_t tl = strlen(term);
        for (size_t i = 1; i + tl <= avail; i++)
            if (memcmp(s + i, term, tl) == 0)
                return i + tl;
        return avail;
    };
    if (avail >= 4 && memcmp(s, "<!--", 4) == 0) {
        *kind = Markup::Other;
        return until("-->");
    }
    if (avail >= 9 && memcmp(s, "<![CDATA[", 9) == 0) {
        *kind = Markup::Other;
        *is_cdata = true;
        return until("]]>");
    }
    if (avail >= 2 && s[1] == '?') {
        *kind = Markup::Other;
        return until("?>");
    }
    char quote = 0;
    size_t i = 1;
    for (; i < avail; i++) {
        char c = s[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            i++;
            break;
        }
    }
    if (s[1] == '/')
        *kind = Markup::End;
    else if (s[1] == '!' || (i >= 2 && s[i - 2] == '/' && s[i - 1] == '>'))
        *kind = Markup::Other;
    else
        *kind = Markup::Start;
    return i;
}

// The mxml error callback: parser complaints go to the log, not to stderr.
void xml_error(const char *message)
{
    LOG(LVL_ERR, LOG_M_SESSION, "XML parser: %s\n", message ? message : "");
}

} // namespace

int filter(char *text)
{
    if (!text)
        return -1;
    char *first = strchr(text, '<');
    char *last = strrchr(text, '>');
    if (!first || !last || last < first) {
        LOG(LVL_ERR, LOG_M_SESSION, "filter: no XML in the text\n");
        text[0] = '\0';
        return -1;
    }
    const char *limit = last + 1;
    const char *r = first;
    char *w = text; // never ahead of r: the result is never longer
    Markup prev = Markup::None;
    while (r < limit) {
        if (*r == '<') {
            Markup kind;
            bool cdata;
            size_t n = markup_len(r, limit, &kind, &cdata);
            if (cdata) {
                // A CDATA section is element content, like text.
                memmove(w, r, n);
                w += n;
                r += n;
                prev = Markup::Other;
                continue;
            }
            memmove(w, r, n);
            w += n;
            r += n;
            prev = kind;
            continue;
        }
        // A run of character data up to the next "<" (or the end).
        const char *run_end = r;
        bool blank = true;
        bool line_break = false;
        while (run_end < limit && *run_end != '<') {
            if (*run_end == '\n' || *run_end == '\r')
                line_break = true;
            if (!is_space(*run_end))
                blank = false;
            run_end++;
        }
        bool keep = !blank;
        if (blank && !line_break && prev == Markup::Start && run_end + 1 < limit && run_end[0] == '<' &&
            run_end[1] == '/') {
            // Blanks that are an element's whole content are its value (an
            // SSID of one space). A line break there is the layout of an
            // empty element, not a value.
            keep = true;
        }
        size_t n = static_cast<size_t>(run_end - r);
        if (keep) {
            memmove(w, r, n);
            w += n;
        }
        r = run_end;
    }
    *w = '\0';
    return 0;
}

int get_head_method(SoapIn &in, char *text)
{
    in.drop();
    soap_head_method &p = in.p;
    if (!text)
        return -1;
    // The XML is looked for in the body: a "<" in an HTTP header line (a
    // cookie value, a server name) is not the start of the document.
    if (strncmp(text, "HTTP/", 5) == 0) {
        char *end = strstr(text, "\r\n\r\n");
        char *body = end ? end + 4 : nullptr;
        if (!body && (end = strstr(text, "\n\n")) != nullptr)
            body = end + 2;
        if (body)
            memmove(text, body, strlen(body) + 1);
    }
    const char *lt = strchr(text, '<');
    if (!lt) {
        LOG(LVL_ERR, LOG_M_SESSION, "XML FORMAT ERROR: Can't Find <?xml>\n");
        return -1;
    }
    if (filter(text) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "filter() failed.\n");
        return -1;
    }
    // The text is always loaded under a declaration node of our own. That is
    // the tree a text without a declaration gets when one is put in front of
    // it, and it keeps every top-level node of a text that holds several
    // (loaded without a parent, the later ones would be lost).
    XmlTree top(mxmlNewXML("1.0"));
    if (!top) {
        LOG(LVL_ERR, LOG_M_SESSION, "mxmlloadstring: unable get enough memory\n");
        return -1;
    }
    mxmlSetErrorCallback(xml_error);
    mxml_node_t *loaded = mxmlLoadString(top.get(), text, MXML_OPAQUE_CALLBACK);
    mxmlSetErrorCallback(nullptr);
    if (!loaded) {
        LOG(LVL_ERR, LOG_M_SESSION, "mxmlloadstring: unable get enough memory\n");
        return -1;
    }
    in.xmltop = top.release();

    mxml_node_t *env = xml_find_element(in.xmltop, in.xmltop, ":Envelope", MXML_DESCEND);
    if (!env)
        return 0;
    mxml_node_t *node = mxmlGetFirstChild(env);
    while (node) {
        const char *name = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
        if (name && strstr(name, ":Header")) {
            p.header = node;
            LOG(LVL_DEBUG, LOG_M_SESSION, "Find Header!\n");
            node = mxmlGetNextSibling(node);
        } else if (name && strstr(name, ":Body")) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Find Body\n");
            node = mxmlGetFirstChild(node);
        } else if (name && strchr(name, ':')) {
            p.method = node;
            LOG(LVL_DEBUG, LOG_M_SESSION, "%s\n", name);
            break;
        } else {
            node = mxmlGetFirstChild(node);
        }
    }
    return 0;
}

namespace {

// HoldRequests and NoMoreRequests are xsd:boolean: "1"/"0" or "true"/"false".
uint16_t flag_value(const char *text)
{
    while (is_space(*text))
        text++;
    if (strncasecmp(text, "true", 4) == 0)
        return 1;
    return static_cast<uint16_t>(strtoul(text, nullptr, 10));
}

} // namespace

void process_soap_head(SoapIn &in, SoapOut &out, mxml_node_t *header)
{
    out.header_id_val[0] = '\0';
    in.hold_req_val = 0;
    in.acs_no_more_req_val = 0;
    if (!header) {
        out.have_soap_head = 0;
        return;
    }
    out.have_soap_head = 1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Have SOAP Header\n");
    for (mxml_node_t *c = xml_first_child_element(header); c; c = xml_next_element(c)) {
        const char *name = mxmlGetElement(c);
        const char *text = xml_element_text(c);
        if (!name || !text)
            continue;
        if (strstr(name, ":ID")) {
            if (!copy_text(out.header_id_val, text))
                LOG(LVL_ERR, LOG_M_SESSION, "cwmp:ID longer than %d characters, cut\n", HEADER_ID_SIZE - 1);
        } else if (strstr(name, ":HoldRequests")) {
            in.hold_req_val = flag_value(text);
        } else if (strstr(name, ":NoMoreRequests")) {
            in.acs_no_more_req_val = flag_value(text);
        }
    }
}
