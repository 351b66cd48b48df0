// The HTTP connection-request server: the ACS asks for a session at once with
// a Digest-authenticated GET of "/0" on the connection-request port.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacities, NUL included. A value that does not fit is refused, never cut:
// a cut nonce or response can only fail, and a cut user name could match
// another account.
constexpr size_t CR_REQUEST_MAX = 1023;  // bytes of request head read
constexpr size_t CR_LINE_SIZE = 512;     // the request line
constexpr size_t CR_METHOD_SIZE = 10;
constexpr size_t CR_TARGET_SIZE = 64;
constexpr size_t CR_PARAM_SIZE = 100;    // each Authorization parameter
constexpr size_t CR_NONCE_LEN = 63;      // characters a server nonce may have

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

// True when the Digest answer in auth is right for the server nonce and the
// configured credentials: realm, algorithm "MD5", qop "auth", user name and
// response compared exactly (the response in constant time). An empty
// server nonce accepts nothing.
bool conn_req_authentic(const conn_req_auth *auth, const char *server_nonce, const char *user,
                        const char *password);

// Server nonces that the server checks without having stored them. A nonce
// is the Base64 text of 36 bytes: its issue time (monotonic seconds) and a
// counter (one more for each nonce made), 8 bytes each, big-endian, then the
// HMAC-SHA1 of those 16 bytes keyed with a secret drawn at start. A 401 to
// a stranger therefore costs no slot that the ACS's nonce could lose, and a
// nonce of an earlier run fails its MAC.
//
// Each nonce answers one request, within CR_NONCE_TTL_S of its issue. The
// counters of used nonces are kept in a bounded set that only a correct
// Digest answer adds to, so strangers, who cannot give one, cannot fill it.
// Entries leave it when their nonce expires; when it is full of live ones,
// the lowest counter leaves and the floor rises to it: from then on every
// nonce at or below the floor counts as used. An unused nonce lost that way
// (it would take more than CR_USED_NONCES connection requests within
// CR_NONCE_TTL_S) gets a 401 with stale=true, and the ACS's client answers
// the new nonce without asking anyone for the password again.
constexpr size_t CR_NONCE_TEXT_LEN = 48;  // characters of the nonces made
static_assert(CR_NONCE_TEXT_LEN <= CR_NONCE_LEN, "a nonce must fit its field");
constexpr long CR_NONCE_TTL_S = 60;       // a nonce is good for less than this
constexpr int CR_USED_NONCES = 32;
constexpr size_t CR_NONCE_KEY_LEN = 20;   // bytes of the per-start secret

struct cr_used_nonce {
    uint64_t counter;
    long issued; // monotonic seconds
};

// The whole state: one per server, touched by its thread only.
struct cr_nonces {
    unsigned char key[CR_NONCE_KEY_LEN];
    uint64_t last;  // counter of the latest nonce made; the first is 1
    uint64_t floor; // nonces with a counter at or below it count as used
    cr_used_nonce used[CR_USED_NONCES];
    int used_count;
};

// What cr_nonce_check found.
enum {
    CR_NONCE_GOOD = 0,    // made here, live and unused
    CR_NONCE_UNKNOWN = 1, // not made here with this secret: forged, altered, cut, of another run
    CR_NONCE_EXPIRED = 2, // made here, CR_NONCE_TTL_S or more ago
    CR_NONCE_USED = 3,    // made here and already used (or below the floor)
};

// Zeroes *ns and draws its secret from the system's random source: 0, or
// -1 (logged) when that gave nothing.
int cr_nonces_init(cr_nonces *ns);
// Fills nonce[CR_NONCE_LEN + 1] with a new nonce issued at now_s
// (monotonic seconds).
void cr_nonce_make(cr_nonces *ns, long now_s, char *nonce);
// What nonce (any text, NUL-terminated) is at now_s; changes nothing.
int cr_nonce_check(const cr_nonces *ns, const char *nonce, long now_s);
// Checks nonce as cr_nonce_check and, when it is good, marks it used; the
// result of the check.
int cr_nonce_spend(cr_nonces *ns, const char *nonce, long now_s);

// The two replies, written into out[cap]; the length, or -1 when it did not
// fit. date is the 24-character ctime text. stale adds "stale=true" to the
// challenge: the refused answer was right, only for a used or expired nonce.
int cr_reply_401(char *out, size_t cap, const char *date, const char *nonce, bool stale);
int cr_reply_200(char *out, size_t cap, const char *date);

// Whether a head of text[0..len) is complete (ends with its blank line);
// *head_len then holds the length through that blank line.
bool cr_head_complete(const char *text, size_t len, size_t *head_len);

// Starts the detached thread p_CRS on the port of agent.conf: 0 or -1.
int init_CRS();
