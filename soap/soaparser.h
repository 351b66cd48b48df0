// Parsing of incoming SOAP envelopes: locating the XML in a reply, dropping
// indentation, loading the tree, finding header and method, reading the header.
#pragma once

#include <cstdint>
#include <mxml.h>

#include "soap/soapgen.h"

// The envelope's header element and its method element; either may be null.
struct soap_head_method {
    mxml_node_t *header;
    mxml_node_t *method;
};

// The session's incoming side: the ACS's current message. Owns the document.
struct SoapIn {
    SoapIn() = default;
    SoapIn(const SoapIn &) = delete;
    SoapIn &operator=(const SoapIn &) = delete;
    ~SoapIn() { drop(); }
    // Frees the document; header and method are cleared with it.
    void drop();

    mxml_node_t *xmltop = nullptr;     // parsed incoming document
    soap_head_method p = {nullptr, nullptr}; // header and method of the current envelope
    uint16_t hold_req_val = 0;         // HoldRequests, 0 when absent
    uint16_t acs_no_more_req_val = 0;  // NoMoreRequests, 0 when absent
};

// Parses the reply text (the XML inside it) into in.xmltop (a document left
// there is freed) and sets in.p: 0 or -1. The text is rewritten in place.
// An envelope-less document gives 0 with p empty.
int get_head_method(SoapIn &in, char *text);

// Cuts text down to its XML (first "<" to last ">") and drops the white
// space that stands between tags as indentation, in place. An element's own
// text is kept as it stands, white space included. 0 or -1.
int filter(char *text);

// Records HoldRequests and NoMoreRequests of header (null: no header) into
// in, and its cwmp:ID into out, whose answers carry it.
void process_soap_head(SoapIn &in, SoapOut &out, mxml_node_t *header);
