// HTTP request framing towards the ACS: one POST per message, header lines,
// session cookies, Authorization, then the SOAP document serialised in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>

#include "runtime/qbuf.h"

#include "soap/soapgen.h"
#include "transport/acs_http.h"

// Writes the value of the Host line into out[cap]: the host as written in
// the ACS URL (an IPv6 address in brackets), with ":port" when the URL names
// a port other than 80.
// Returns the length, or -1 when it did not fit.
int gen_host_value(const AcsTarget &target, char *out, size_t cap);

// Frames out.xmlroot (a document from gen_xml_header, or one without an
// envelope for the empty POST) with its list text, for the session's ACS
// with its cookies and authentication, into b's data area, which grows for
// a message larger than the default size. Takes the document from out and
// frees it in every outcome. Returns the message length, or -1 when no message could be made
// (b must not be sent then). An envelope that would make the message exceed
// the message ceiling is replaced by a fault 9004 envelope, any other
// serialisation failure by a fault 9001 envelope.
int save_to_sendbuf(AcsHttp &http, SoapOut &out, qbuf *b);

// Writes the Cookie header line(s) for the stored session cookies into
// out[cap] (no trailing CRLF). Returns the length written, or -1 when they
// did not fit (out is then empty).
int gen_cookie_info(const CookieJar &jar, char *out, size_t cap);

// Replaces the six-space Content-Length placeholder of msg with the body
// length and closes the gap. Returns 0, or -1 when there is no placeholder.
int revise_http_cnt_len(char *msg, int body_len);

// Serialises a tree without added white space into buf[cap].
// Results: the length written (>= 0), XML_SAVE_NO_ROOM when the document does
// not fit into cap bytes (NUL included), XML_SAVE_FAILED for other failures.
enum { XML_SAVE_FAILED = -1, XML_SAVE_NO_ROOM = -2 };
int save_xml_bounded(mxml_node_t *node, char *buf, size_t cap);
