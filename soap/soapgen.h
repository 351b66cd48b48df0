// Building outgoing SOAP envelopes and CWMP faults, the fault-code table,
// and the protocol's time-text conversions.
#pragma once

#include <cstdint>
#include <ctime>
#include <mxml.h>

#include "soap/xml_stream.h"

constexpr int FAULT_STRING_SIZE = 260;
constexpr int FAULT_TABLE_SIZE = 18;
constexpr int HEADER_ID_SIZE = 257;
constexpr int METHOD_NAME_MAX = 66;
constexpr int TIME_TEXT_SIZE = 20; // "%Y-%m-%dT%T" + NUL

// One row of the CWMP fault table.
struct fault_code_entry {
    int32_t fault_code;
    char fault_string[FAULT_STRING_SIZE];
};

// Codes 9000..9013 are rows 0..13, codes 9800..9803 rows 14..17.
extern const fault_code_entry faultstruct[FAULT_TABLE_SIZE];

// The session's outgoing side: the document being built for the next
// message and the SOAP header its envelopes carry. Owns the document.
struct SoapOut {
    SoapOut() = default;
    SoapOut(const SoapOut &) = delete;
    SoapOut &operator=(const SoapOut &) = delete;
    ~SoapOut() { drop(); }
    // Frees the document and forgets its list text.
    void drop();
    // Hands the document over (the framer frees it).
    mxml_node_t *release();

    mxml_node_t *xmlroot = nullptr;       // document being built for the next message
    uint16_t have_soap_head = 0;          // 1: envelopes carry a SOAP header
    char header_id_val[HEADER_ID_SIZE] = ""; // cwmp:ID put into that header
    XmlSplice splice;                     // list text of xmlroot, if any
};

// Element builders: each returns the new element, or null on failure.
// Starts a new document in out.xmlroot (a document left there is freed).
mxml_node_t *gen_xml_header(SoapOut &out);
mxml_node_t *gen_env(mxml_node_t *parent);
mxml_node_t *gen_soap_header(const SoapOut &out, mxml_node_t *envelope);
mxml_node_t *gen_soap_body(mxml_node_t *envelope);
mxml_node_t *gen_method_name(const char *name, mxml_node_t *body);
// An envelope with header and body in out.xmlroot, and the method element.
mxml_node_t *gen_soap_frame(SoapOut &out, const char *name);
// A fault envelope for method in out.xmlroot; its detail element.
mxml_node_t *gen_method_fault(SoapOut &out, const char *method, int code);
// The same under parent, with out's header.
mxml_node_t *gen_method_fault(const SoapOut &out, mxml_node_t *parent, const char *method, int code);
mxml_node_t *gen_soap_fault(mxml_node_t *body);
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method);
mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *rpc, const char *parameter, int code);

// Row index of code in the table (by the two code ranges), or -1.
int fault_search(const fault_code_entry *table, int entries, int code);
// Copies the code's text into out (FAULT_STRING_SIZE bytes): 0 or -1.
int get_fault_string(int code, char *out);

// Writes seconds as UTC "YYYY-MM-DDTHH:MM:SS" into out (TIME_TEXT_SIZE bytes): 0 or -1.
int format_time(time_t seconds, char *out);
// Parses "YYYY-MM-DDTHH:MM:SS" (trailing text ignored) as UTC: seconds since 1970, or -1.
int strtimetosec(const char *text);
