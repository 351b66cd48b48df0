// Parsing of the ACS's HTTP replies (status classes for the session handler)
// and the store of the session cookies that the ACS sets.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of parse_http_header.
enum {
    HTTP_OK = 0,            // 200, header complete: process the SOAP body
    HTTP_AUTH = 1,          // 401 with a Basic or Digest challenge
    HTTP_REDIRECT = 2,      // 307 with Location
    HTTP_EMPTY = 3,         // 204, or 200 with Content-Length 0
    HTTP_BAD_TYPE = 4,      // 200 whose Content-Type is neither text/xml nor text/html
    HTTP_OTHER_STATUS = 6,  // any other status
    HTTP_BAD_COOKIE = 7,    // unparsable cookie, or Content-Length without a header end
    HTTP_INCOMPLETE = 8,    // body shorter than Content-Length: join the next read
    HTTP_MALFORMED = 9,     // malformed reply
};

// Cookie kinds for parse_cookie.
enum { COOKIE_KIND_SET_COOKIE = 11, COOKIE_KIND_SET_COOKIE2 = 12 };
// Results of parse_cookie and get_set_cookie2.
enum {
    COOKIE_STORED = 0,  // every cookie of the value stored
    COOKIE_SKIPPED = 1, // well formed, but (some) cookie did not fit: logged, not stored
    COOKIE_BAD = 7,     // malformed value, or all 20 slots taken
};

constexpr int MAX_COOKIE_NUM = 20;
// A header line of up to HTTP_LINE_SIZE - 1 characters (line end excluded)
// is read whole; a longer one is logged and skipped, never cut.
constexpr int HTTP_LINE_SIZE = 8192;

// One stored cookie; an empty name marks a free slot. Capacities include the
// NUL. Load-balancer cookies run to several hundred characters; a cookie
// with a longer name, value or attribute is refused (logged), not cut.
struct session_cookie {
    char name[256];
    char value[4096]; // as received, quotes kept
    char path[256];
    char domain[256];
    char port[128];
};
// The whole store holds at most this many bytes of cookie text (name, value,
// path, domain, port and 25 bytes of separators per cookie, as sent back in
// the longer Set-Cookie2 form), so the cookie lines always leave room for
// the envelope in a request buffer. A cookie that would exceed it is refused.
constexpr size_t COOKIE_STORE_BUDGET = 8192;

// Cookie store and flags: used on the session handler thread only.
extern session_cookie session_cookie_array[MAX_COOKIE_NUM];
extern uint16_t have_cookie_flag;    // 1: cookie lines must be sent
extern uint16_t set_cookie;          // 1: last cookie header was Set-Cookie, 0: Set-Cookie2
extern uint16_t cookie_version;      // Version of the last Set-Cookie2 cookie
extern uint16_t cookie_discard_flag; // a Discard attribute was seen

// Copies text up to the first CR, LF or NUL into out (at most size - 1
// characters), NUL-terminates it and returns its length.
int get_line(char *out, int size, const char *text);

// Reads the head of a reply and returns one of the HTTP_* results. text
// holds len bytes, status line first; the head is NUL-free, the body after
// it may hold any bytes and its length is len minus the head. Text that
// ends before the head does (the blank line) gives HTTP_INCOMPLETE. A 401
// sets the authentication state from the first usable challenge.
uint8_t parse_http_header(const char *text, size_t len);
// The same for a NUL-terminated text (len = strlen(text)).
uint8_t parse_http_header(const char *text);

// Parses the value of one Set-Cookie (kind 11) or Set-Cookie2 (kind 12)
// line and stores its cookie(s): COOKIE_STORED, COOKIE_SKIPPED (a cookie
// did not fit and was left out, the others are stored) or COOKIE_BAD.
int parse_cookie(const char *value, int kind);

// Parses one cookie ("name=value" optionally followed by ";attribute"s) into
// the zeroed scratch slot and stores it: COOKIE_STORED, COOKIE_SKIPPED or
// COOKIE_BAD.
int get_set_cookie2(const char *cookie, session_cookie *scratch);

// Clears the store and have_cookie_flag (start of a session).
void clear_session_cookies();
