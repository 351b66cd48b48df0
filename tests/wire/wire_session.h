// One session's state for the wire tests, with the session's steps bound to
// it under the names the tests use: a fixture derives from WireSession and
// reads and writes `acs_path`, `xmlroot` or `digest_auth` as the session's
// own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mxml.h>
#include <string>

#include "transport/session.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"

struct WireSession {
    AcsAuth auth;
    Session session{auth};
    AcsHttp &http = session.http;
    SoapIn &in = session.in;
    SoapOut &out = session.out;

    char (&acs_path)[ACS_PATH_SIZE] = http.target.acs_path;
    char (&acs_ip)[ACS_IP_SIZE] = http.target.acs_ip;
    char (&acs_host)[ACS_NAME_SIZE] = http.target.acs_host;
    char (&http_port)[HTTP_PORT_SIZE] = http.target.http_port;
    int &no_port_flag = http.target.no_port_flag;
    int32_t &auth_status = auth.auth_status;
    digest_auth_info &digest_auth = auth.digest_auth;
    uint32_t &nonce_count = auth.nonce_count;
    uint16_t &have_cookie_flag = http.cookies.have_cookie_flag;
    uint16_t &set_cookie = http.cookies.set_cookie;
    uint16_t &cookie_version = http.cookies.cookie_version;
    uint16_t &cookie_discard_flag = http.cookies.cookie_discard_flag;
    session_cookie *&session_cookie_array = http.cookies.session_cookie_array;
    uint16_t &have_soap_head = out.have_soap_head;
    char (&header_id_val)[HEADER_ID_SIZE] = out.header_id_val;
    mxml_node_t *&xmlroot = out.xmlroot;
    mxml_node_t *&xmltop = in.xmltop;
    soap_head_method &p = in.p;
    uint16_t &hold_req_val = in.hold_req_val;
    uint16_t &acs_no_more_req_val = in.acs_no_more_req_val;

    uint8_t parse_http_header(const char *text) { return ::parse_http_header(http, text); }
    uint8_t parse_http_header(const char *text, size_t len) { return ::parse_http_header(http, text, len); }
    int parse_cookie(const char *value, int kind) { return ::parse_cookie(http.cookies, value, kind); }
    int get_set_cookie2(const char *cookie, session_cookie *scratch)
    {
        return ::get_set_cookie2(http.cookies, cookie, scratch);
    }
    void clear_session_cookies() { ::clear_session_cookies(http.cookies); }
    int gen_cookie_info(char *o, size_t cap) { return ::gen_cookie_info(http.cookies, o, cap); }
    int gen_host_value(char *o, size_t cap) { return ::gen_host_value(http.target, o, cap); }
    // As the reply parser calls it: the ACS's key over plain HTTP, none over https.
    int parse_auth_challenge(const char *value)
    {
        char peer[AUTH_PEER_SIZE];
        acs_peer_key(http.target, peer);
        return ::parse_auth_challenge(auth, acs_path, value, http.target.conn_mode_flag == 1 ? nullptr : peer);
    }
    void auth_session_start() { ::auth_session_start(auth); }

    mxml_node_t *gen_xml_header() { return ::gen_xml_header(out); }
    mxml_node_t *gen_soap_frame(const char *name) { return ::gen_soap_frame(out, name); }
    mxml_node_t *gen_soap_header(mxml_node_t *envelope) { return ::gen_soap_header(out, envelope); }
    mxml_node_t *gen_method_fault(mxml_node_t *parent, const char *method, int code)
    {
        return ::gen_method_fault(out, parent, method, code);
    }
    int get_head_method(char *text) { return ::get_head_method(in, text); }
    void process_soap_head(mxml_node_t *header) { ::process_soap_head(in, out, header); }

    int xml_splice_into(mxml_node_t *parent, std::string &&text)
    {
        return ::xml_splice_into(out.splice, parent, std::move(text));
    }
    void xml_splice_drop() { ::xml_splice_drop(out.splice); }
    bool xml_splice_pending() const { return ::xml_splice_pending(out.splice); }
    size_t xml_splice_growth() const { return ::xml_splice_growth(out.splice); }
    long xml_splice_apply(char *buf, size_t len, size_t cap) { return ::xml_splice_apply(out.splice, buf, len, cap); }

    // Frames root as the session's outgoing document (taken and freed).
    int save_to_sendbuf(mxml_node_t *root, qbuf *b)
    {
        if (out.xmlroot != root) {
            out.drop();
            out.xmlroot = root;
        }
        return ::save_to_sendbuf(http, out, b);
    }
};
