// Text writing of envelope parts and the splice point (see xml_stream.h).
#include "soap/xml_stream.h"

#include <cstring>

#include "runtime/log.h"

namespace {

// Control characters the agent's documents never hold elsewhere, around a
// name: the marker cannot be mistaken for content the agent writes.
constexpr char kMarker[] = "\x01\x02splice\x02\x01";
constexpr size_t kMarkerLen = sizeof kMarker - 1;

} // namespace

void xml_append_escaped(std::string &out, const char *text)
{
    if (!text)
        return;
    const char *run = text;
    for (const char *c = text; *c; c++) {
        const char *entity = nullptr;
        switch (*c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: continue;
        }
        out.append(run, static_cast<size_t>(c - run));
        out += entity;
        run = c + 1;
    }
    out += run;
}

void xml_append_element(std::string &out, const char *name, const char *text)
{
    out += '<';
    out += name;
    if (!text || !*text) {
        out += " />";
        return;
    }
    out += '>';
    xml_append_escaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

int xml_splice_into(XmlSplice &sp, mxml_node_t *parent, std::string &&text)
{
    xml_splice_drop(sp);
    if (!parent || !mxmlNewOpaque(parent, kMarker))
        return -1;
    sp.kept = std::move(text);
    sp.pending = true;
    return 0;
}

void xml_splice_drop(XmlSplice &sp)
{
    sp.kept.clear();
    sp.kept.shrink_to_fit();
    sp.pending = false;
}

bool xml_splice_pending(const XmlSplice &sp)
{
    return sp.pending;
}

size_t xml_splice_growth(const XmlSplice &sp)
{
    return sp.pending && sp.kept.size() > kMarkerLen ? sp.kept.size() - kMarkerLen : 0;
}

long xml_splice_apply(XmlSplice &sp, char *buf, size_t len, size_t cap)
{
    if (!sp.pending || !buf)
        return -1;
    // The last marker: the list comes after the header, whose ID is the
    // ACS's text.
    char *at = nullptr;
    for (char *p = buf; (p = static_cast<char *>(memmem(p, len - static_cast<size_t>(p - buf), kMarker,
                                                          kMarkerLen))) != nullptr;
         p += kMarkerLen)
        at = p;
    size_t need = len - kMarkerLen + sp.kept.size();
    if (!at || need >= cap) {
        LOG(LVL_ERR, LOG_M_SESSION, "list text not placed: %s\n", at ? "no room" : "no marker");
        xml_splice_drop(sp);
        return -1;
    }
    size_t tail = len - static_cast<size_t>(at - buf) - kMarkerLen;
    memmove(at + sp.kept.size(), at + kMarkerLen, tail + 1); // NUL included
    memcpy(at, sp.kept.data(), sp.kept.size());
    xml_splice_drop(sp);
    return static_cast<long>(need);
}
