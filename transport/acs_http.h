// The HTTP side of one ACS session: where the ACS is, the connection to it,
// the cookies it set in this session, and the authentication state the
// session borrows from the event thread (it outlives the session).
#pragma once

#include "transport/auth.h"
#include "transport/cookie.h"
#include "transport/net_conn.h"

constexpr int ACS_IP_SIZE = 46; // an IPv6 address as text, NUL included
constexpr int HTTP_PORT_SIZE = 64;
constexpr int ACS_PATH_SIZE = 100;
constexpr int ACS_NAME_SIZE = 128;

// The ACS of a session, from agent.conf's URL when the session opens.
struct AcsTarget {
    char acs_ip[ACS_IP_SIZE] = "";       // address connected to, as text
    char acs_host[ACS_NAME_SIZE] = "";   // host as written in the URL, brackets of an IPv6 literal removed
    char http_port[HTTP_PORT_SIZE] = ""; // port as text
    char acs_path[ACS_PATH_SIZE] = "";   // request target, begins with "/"
    int conn_mode_flag = 0;              // 0 http, 1 https, -1 no scheme
    int no_port_flag = 0;                // 1 when the URL names no port
};

struct AcsHttp {
    explicit AcsHttp(AcsAuth &a) : auth(a) {}
    AcsHttp(const AcsHttp &) = delete;
    AcsHttp &operator=(const AcsHttp &) = delete;

    AcsTarget target;
    NetConn conn; // read and written by the session's thread alone
    CookieJar cookies;
    AcsAuth &auth;
    // The TLS session of the last https:// session, lent like auth (null:
    // nothing is resumed), and the bound on the TLS handshake.
    TlsResume *resume = nullptr;
    int handshake_timeout_s = 60;
};
