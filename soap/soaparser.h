// Parsing of incoming SOAP envelopes: locating the XML in a reply, dropping
// indentation, loading the tree, finding header and method, reading the header.
#pragma once

#include <cstdint>
#include <mxml.h>

// The envelope's header element and its method element; either may be null.
struct soap_head_method {
    mxml_node_t *header;
    mxml_node_t *method;
};

// Incoming document state (session handler thread only).
extern mxml_node_t *xmltop;          // parsed incoming document; freed by the session handler
extern soap_head_method p;           // header and method of the current envelope
extern uint16_t hold_req_val;        // HoldRequests, 0 when absent
extern uint16_t acs_no_more_req_val; // NoMoreRequests, 0 when absent
// have_soap_head and header_id_val: see soap/soapgen.h.

// Parses the reply text (the XML inside it) into xmltop and sets p: 0 or -1.
// The text is rewritten in place. An envelope-less document gives 0 with p empty.
int get_head_method(char *text);

// Cuts text down to its XML (first "<" to last ">") and drops the white
// space that stands between tags as indentation, in place. An element's own
// text is kept as it stands, white space included. 0 or -1.
int filter(char *text);

// Records cwmp:ID, HoldRequests and NoMoreRequests of header (null: no header).
void process_soap_head(mxml_node_t *header);
