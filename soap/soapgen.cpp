// Outgoing SOAP envelopes: document root, envelope, optional CWMP header,
// body, method element, SOAP/CWMP faults; the fault table; time texts.
#include "soap/soapgen.h"
#include "soap/xml_stream.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/text.h"
#include "soap/cwmp_fault.h"


// Builds outgoing SOAP documents from the root down and converts between times and their text
// form. gen_xml_header starts a document in SoapOut, and gen_soap_frame or gen_method_fault then
// hangs an envelope, an optional header and a body under it. Each builder returns null on failure,
// and elements already attached stay in the tree and are freed with it. Fault texts come from this
// table, whose row order must match the code ranges that fault_search uses.
const fault_code_entry faultstruct[FAULT_TABLE_SIZE] = {
    {CWMP_FAULT_METHOD_NOT_SUPPORTED, "Method not supported"},
    {CWMP_FAULT_REQUEST_DENIED, "Request denied"},
    {CWMP_FAULT_INTERNAL_ERROR, "Internal error"},
    {CWMP_FAULT_INVALID_ARGUMENTS, "Invalid arguments"},
    {CWMP_FAULT_RESOURCES_EXCEEDED, "Resources exceeded"},
    {CWMP_FAULT_INVALID_PARAMETER_NAME, "Invalid parameter name"},
    {CWMP_FAULT_INVALID_PARAMETER_TYPE, "Invalid parameter type"},
    {CWMP_FAULT_INVALID_PARAMETER_VALUE, "Invalid parameter value"},
    {CWMP_FAULT_NON_WRITABLE_PARAMETER, "Attempt to set non_writable parameter"},
    {CWMP_FAULT_NOTIFICATION_REJECTED, "notification request rejected"},
    {CWMP_FAULT_DOWNLOAD_FAILURE, "Download failure"},
    {CWMP_FAULT_UPLOAD_FAILURE, "Upload failure"},
    {CWMP_FAULT_TRANSFER_AUTH_FAILURE, "File Transfer server authentication failure"},
    {CWMP_FAULT_UNSUPPORTED_PROTOCOL, "Unsupported protocol for file transfer"},
    {CWMP_FAULT_UNKNOWN_METHOD_IN_ENVELOPE, "Unknow method in envelop"},
    {CWMP_FAULT_TOO_MANY_ENVELOPES, "Too many envelopes"},
    {CWMP_FAULT_STRING_TOO_LONG, "String too long"},
    {CWMP_FAULT_INVALID_TIME_ZONE, "Not a valid time zone value"},
};

namespace {

constexpr char kSoapEnvNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
// Used twice: as a namespace on the envelope and as the encodingStyle of the body.
constexpr char kSoapEncNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kCwmpNs[] = "urn:dslforum-org:cwmp-1-0";

// The code ranges of the table, in table order: a new code needs a row and a range.
struct CodeRange {
    int first, last, first_row;
};
// Codes inside a range must be consecutive and their rows must follow in the same order, because
// the row is computed from the code and not compared with the table.
constexpr CodeRange kRanges[] = {{CWMP_FAULT_METHOD_NOT_SUPPORTED, CWMP_FAULT_UNSUPPORTED_PROTOCOL, 0}, {CWMP_FAULT_UNKNOWN_METHOD_IN_ENVELOPE, CWMP_FAULT_INVALID_TIME_ZONE, 14}};

// Adds an element holding text (an opaque node keeps the text as one run).
mxml_node_t *add_text_element(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (!e)
        return nullptr;
    // Null or empty text leaves the element without a child and still counts as success.
    if (text && *text && !mxmlNewOpaque(e, text))
        return nullptr;
    return e;
}

mxml_node_t *add_int_element(mxml_node_t *parent, const char *name, int value)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (!e)
        return nullptr;
    if (!mxmlNewInteger(e, value))
        return nullptr;
    return e;
}

} // namespace

void SoapOut::drop()
{
    if (xmlroot) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    // Runs even when there is no document, since release() hands over the tree but leaves the
    // splice in place.
    xml_splice_drop(splice);
}

// Clearing xmlroot passes ownership to the caller: a later drop() or the destructor no longer
// frees that tree.
mxml_node_t *SoapOut::release()
{
    mxml_node_t *doc = xmlroot;
    xmlroot = nullptr;
    return doc;
}

mxml_node_t *gen_xml_header(SoapOut &out)
{
    // Mini-XML writes an element whose name starts with "?" as a processing
    // instruction, name verbatim; the whole declaration is the name so that
    // it comes out as <?xml version="1.0" encoding="UTF-8"?>.
    // A list text kept for a document that was given up never reaches this one.
    out.drop();
    mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, "?xml version=\"1.0\" encoding=\"UTF-8\"?");
    if (!root) {
        LOG(LVL_ERR, LOG_M_SESSION, "gen xml header failed\n");
        return nullptr;
    }
    // From here on SoapOut owns the root. Envelopes become children of this declaration node, so
    // one document can hold several.
    out.xmlroot = root;
    return root;
}

mxml_node_t *gen_env(mxml_node_t *parent)
{
    // A null parent is refused here because Mini-XML takes it as MXML_NO_PARENT and would create a
    // detached tree that no SoapOut owns.
    mxml_node_t *env = parent ? mxmlNewElement(parent, "SOAP-ENV:Envelope") : nullptr;
    if (!env) {
        LOG(LVL_ERR, LOG_M_SESSION, "gen xml envenvelope failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(env, "xmlns:SOAP-ENV", kSoapEnvNs);
    mxmlElementSetAttr(env, "xmlns:SOAP-ENC", kSoapEncNs);
    mxmlElementSetAttr(env, "xmlns:xsi", kXsiNs);
    mxmlElementSetAttr(env, "xmlns:xsd", kXsdNs);
    mxmlElementSetAttr(env, "xmlns:cwmp", kCwmpNs);
    return env;
}

mxml_node_t *gen_soap_header(const SoapOut &out, mxml_node_t *envelope)
{
    if (!envelope)
        return nullptr;
    // Without a header the envelope itself is returned, so that null keeps meaning failure.
    // Callers should only test the result, not add children to it as if it were the header.
    if (out.have_soap_head != 1)
        return envelope;
    mxml_node_t *head = mxmlNewElement(envelope, "SOAP-ENV:Header");
    if (!head) {
        LOG(LVL_ERR, LOG_M_SESSION, "Gen soap header failed\n");
        return nullptr;
    }
    mxml_node_t *id = mxmlNewElement(head, "cwmp:ID");
    if (!id) {
        LOG(LVL_ERR, LOG_M_SESSION, "Gen ID node failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(id, "SOAP-ENV:mustUnderstand", "1");
    // An empty id still gives a cwmp:ID element, just without text.
    if (out.header_id_val[0] && !mxmlNewOpaque(id, out.header_id_val)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Gen ID value failed\n");
        return nullptr;
    }
    return head;
}

mxml_node_t *gen_soap_body(mxml_node_t *envelope)
{
    mxml_node_t *body = envelope ? mxmlNewElement(envelope, "SOAP-ENV:Body") : nullptr;
    if (!body) {
        LOG(LVL_ERR, LOG_M_SESSION, "Gen soap body node failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(body, "SOAP-ENV:encodingStyle", kSoapEncNs);
    return body;
}

mxml_node_t *gen_method_name(const char *name, mxml_node_t *body)
{
    // Room for "cwmp:" (5), a name of up to 66 characters and the terminator, 72 bytes in all.
    // snprintf cuts a longer name instead of overrunning the buffer.
    char element[5 + METHOD_NAME_MAX + 1];
    snprintf(element, sizeof element, "cwmp:%s", name ? name : "");
    mxml_node_t *m = body ? mxmlNewElement(body, element) : nullptr;
    if (!m) {
        LOG(LVL_ERR, LOG_M_SESSION, "gen method name node failed\n");
        return nullptr;
    }
    return m;
}

// Needs a document started by gen_xml_header, as a null xmlroot makes gen_env fail. The header is
// generated before the body because children are appended in call order and SOAP wants the header
// first.
mxml_node_t *gen_soap_frame(SoapOut &out, const char *name)
{
    mxml_node_t *env = gen_env(out.xmlroot);
    if (!env)
        return nullptr;
    mxml_node_t *head = gen_soap_header(out, env);
    if (!head)
        return nullptr;
    mxml_node_t *body = gen_soap_body(env);
    if (!body)
        return nullptr;
    mxml_node_t *method = gen_method_name(name, body);
    if (!method)
        return nullptr;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Generate soap frame success\n");
    return method;
}

// Returns the detail element rather than the fault, because that is where gen_cwmp_fault puts the
// CWMP part. The outer faultcode is "Client" whatever the CWMP code is.
mxml_node_t *gen_soap_fault(mxml_node_t *body)
{
    if (!body)
        return nullptr;
    mxml_node_t *fault = mxmlNewElement(body, "SOAP-ENV:Fault");
    if (!fault || !add_text_element(fault, "faultcode", "Client") ||
        !add_text_element(fault, "faultstring", "CWMP fault"))
        return nullptr;
    return mxmlNewElement(fault, "detail");
}

int fault_search(const fault_code_entry *table, int entries, int code)
{
    (void)table;
    for (const CodeRange &r : kRanges) {
        if (code >= r.first && code <= r.last) {
            // Code 9802 lies in the second range: 14 + (9802 - 9800) = 16, the row of "String too
            // long". The test against entries keeps the row inside the table.
            int row = r.first_row + (code - r.first);
            if (row < entries)
                return row;
        }
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Not find the value you want\n");
    return -1;
}

mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method)
{
    if (!detail)
        return nullptr;
    mxml_node_t *cwmp_fault = mxmlNewElement(detail, "cwmp:Fault");
    if (!cwmp_fault || !add_int_element(cwmp_fault, "FaultCode", code))
        return nullptr;
    mxml_node_t *fs = mxmlNewElement(cwmp_fault, "FaultString");
    if (!fs)
        return nullptr;
    int row = fault_search(faultstruct, FAULT_TABLE_SIZE, code);
    if (row < 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Can't find your fault code value\n");
        return nullptr;
    }
    std::string text;
    // Row 0 is the unsupported method, the one text that names the method: "Reboot" gives "Reboot
    // Method not supported".
    if (row == 0) {
        text = method ? method : "";
        text += ' ';
    }
    text += faultstruct[row].fault_string;
    if (!mxmlNewOpaque(fs, text.c_str()))
        return nullptr;
    return cwmp_fault;
}

mxml_node_t *gen_method_fault(SoapOut &out, const char *method, int code)
{
    return gen_method_fault(out, out.xmlroot, method, code);
}

// Takes out as const and reads only its header fields, so a fault can be built under a parent
// outside out.xmlroot.
mxml_node_t *gen_method_fault(const SoapOut &out, mxml_node_t *parent, const char *method, int code)
{
    mxml_node_t *env = gen_env(parent);
    if (!env)
        return nullptr;
    mxml_node_t *head = gen_soap_header(out, env);
    if (!head)
        return nullptr;
    mxml_node_t *body = gen_soap_body(env);
    if (!body)
        return nullptr;
    mxml_node_t *detail = gen_soap_fault(body);
    if (!detail)
        return nullptr;
    return gen_cwmp_fault(detail, code, method);
}

mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *rpc, const char *parameter, int code)
{
    if (!cwmp_fault || !rpc)
        return nullptr;
    // The code is looked up before anything is created, so an unknown code leaves cwmp_fault
    // unchanged.
    int row = fault_search(faultstruct, FAULT_TABLE_SIZE, code);
    if (row < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't find your fault code: %d\n", code);
        return nullptr;
    }
    // The element is named after the RPC: "SetParameterValues" gives "SetParameterValuesFault".
    std::string name = std::string(rpc) + "Fault";
    mxml_node_t *pf = mxmlNewElement(cwmp_fault, name.c_str());
    if (!pf || !add_text_element(pf, "ParameterName", parameter) || !add_int_element(pf, "FaultCode", code) ||
        !add_text_element(pf, "FaultString", faultstruct[row].fault_string))
        return nullptr;
    return pf;
}

int get_fault_string(int code, char *out)
{
    if (!out)
        return -1;
    // For an unknown code out is left untouched, so its content may be used only after a 0.
    int row = fault_search(faultstruct, FAULT_TABLE_SIZE, code);
    if (row < 0)
        return -1;
    copy_text(out, FAULT_STRING_SIZE, faultstruct[row].fault_string);
    return 0;
}

int format_time(time_t seconds, char *out)
{
    if (!out)
        return -1;
    struct tm tm;
    // The text takes 19 characters plus the terminator, exactly TIME_TEXT_SIZE. A five-digit year
    // does not fit, strftime returns 0, and the buffer is emptied because its content is then
    // unspecified.
    if (!gmtime_r(&seconds, &tm) || strftime(out, TIME_TEXT_SIZE, "%Y-%m-%dT%T", &tm) == 0) {
        out[0] = '\0';
        LOG(LVL_ERR, LOG_M_SESSION, "Don't copy any string to buffer\n");
        return -1;
    }
    return 0;
}

int strtimetosec(const char *text)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // Anything after the seconds (a zone suffix, fractions) is ignored.
    if (!text || !strptime(text, "%Y-%m-%dT%T", &tm)) {
        LOG(LVL_ERR, LOG_M_SESSION, "strptime error\n");
        return -1;
    }
    // Days from the civil date, with March as the first month so that the
    // leap day falls at the end of the counting year.
    long long y = tm.tm_year + 1900LL;
    long long m = tm.tm_mon + 1;
    // January and February become months 11 and 12 of the year before: January 1970 turns into m =
    // 11, y = 1969. March becomes month 1.
    if (m - 2 <= 0) {
        m += 10;
        y -= 1;
    } else {
        m -= 2;
    }
    // For 1970-01-01 this is 492 - 19 + 4 + 336 + 1 + 718685 - 719499 = 0, so the last constant
    // moves day 0 to the epoch. The divisions must stay integer divisions; 367 * m / 12 yields the
    // days before the month, with a fixed offset that the constant absorbs.
    long long days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + tm.tm_mday + 365 * y - 719499;
    // Computed in long long so that the range check sees the true value: 2038-01-19T03:14:07 is
    // the last time accepted, and one second later gives 2147483648 and is refused.
    long long secs = ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
    // The result is a 32-bit count; later dates cannot be told apart from
    // garbage, so they are refused rather than wrapped.
    if (secs > INT32_MAX || secs < INT32_MIN) {
        LOG(LVL_ERR, LOG_M_SESSION, "time %.40s out of the 32-bit range\n", text);
        return -1;
    }
    return static_cast<int>(secs);
}
