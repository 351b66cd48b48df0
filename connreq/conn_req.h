// The HTTP connection-request server: the ACS asks for a session at once with
// a Digest-authenticated GET of "/0" on the connection-request port.
#pragma once

#include <cstddef>

// Capacities, NUL included. A value that does not fit is refused, never cut:
// a cut nonce or response can only fail, and a cut user name could match
// another account.
constexpr size_t CR_REQUEST_MAX = 1023;  // bytes of request head read
constexpr size_t CR_LINE_SIZE = 512;     // the request line
constexpr size_t CR_METHOD_SIZE = 10;
constexpr size_t CR_TARGET_SIZE = 64;
constexpr size_t CR_PARAM_SIZE = 100;    // each Authorization parameter
constexpr size_t CR_NONCE_LEN = 63;      // characters of a server nonce

// The one path the server serves.
#define CR_PATH "/0"
#define CR_REALM "DigAuth"

// Authorization parameters that the check uses; empty when absent.
struct conn_req_auth {
    char username[CR_PARAM_SIZE];
    char realm[CR_PARAM_SIZE];
    char qop[CR_PARAM_SIZE];
    char algorithm[CR_PARAM_SIZE];
    char uri[CR_PARAM_SIZE];
    char nonce[CR_PARAM_SIZE];
    char nc[CR_PARAM_SIZE];
    char cnonce[CR_PARAM_SIZE];
    char response[CR_PARAM_SIZE];
};

struct conn_req {
    char method[CR_METHOD_SIZE];
    char target[CR_TARGET_SIZE];
    conn_req_auth auth;
};

// Results of parse_conn_req.
enum {
    CR_PARSE_DIGEST = 0,   // a GET of CR_PATH with a Digest Authorization line
    CR_PARSE_NO_AUTH = 1,  // a GET of CR_PATH without one: answer 401
    CR_PARSE_REFUSED = -1, // anything else: close without a reply
};

// Parses one request head (text[0..len), the request line through its blank
// line; it need not be NUL-terminated and may hold NUL bytes, which end it).
// Pure: no I/O, no global state; every refusal is logged (module 12) with
// the reason but never with a credential. *out is zeroed first.
int parse_conn_req(const char *text, size_t len, conn_req *out);

// True when the Digest answer in auth is right for the current server nonce
// and the configured credentials: realm, algorithm "MD5", qop "auth", user
// name and response compared exactly (the response in constant time). An
// empty server nonce accepts nothing.
bool conn_req_authentic(const conn_req_auth *auth, const char *server_nonce, const char *user,
                        const char *password);

// Fills nonce[CR_NONCE_LEN + 1] with CR_NONCE_LEN characters of the Base64
// alphabet from the system's random source; 0, or -1 when it gave nothing.
int make_server_nonce(char *nonce);

// The two replies, written into out[cap]; the length, or -1 when it did not
// fit. date is the 24-character ctime text.
int cr_reply_401(char *out, size_t cap, const char *date, const char *nonce);
int cr_reply_200(char *out, size_t cap, const char *date);

// Whether a head of text[0..len) is complete (ends with its blank line);
// *head_len then holds the length through that blank line.
bool cr_head_complete(const char *text, size_t len, size_t *head_len);

// Starts the detached thread p_CRS on the port of agent.conf: 0 or -1.
int init_CRS();
