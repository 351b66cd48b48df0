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

constexpr int MAX_COOKIE_NUM = 20;
// Lines are examined in a buffer of this size (longer lines are cut).
constexpr int HTTP_LINE_SIZE = 512;

// One stored cookie (512 bytes); an empty name marks a free slot.
struct session_cookie {
    char name[64];
    char value[64];  // as received, quotes kept
    char path[128];
    char domain[128];
    char port[128];
};

// Cookie store and flags: used on the session handler thread only.
extern session_cookie session_cookie_array[MAX_COOKIE_NUM];
extern uint16_t have_cookie_flag;    // 1: cookie lines must be sent
extern uint16_t set_cookie;          // 1: last cookie header was Set-Cookie, 0: Set-Cookie2
extern uint16_t cookie_version;      // Version of the last Set-Cookie2 cookie
extern uint16_t cookie_discard_flag; // a Discard attribute was seen

// Copies text up to the first CR, LF or NUL into out (at most size - 1
// characters), NUL-terminates it and returns its length.
int get_line(char *out, int size, const char *text);

// Reads the head of a reply (text is NUL-terminated, status line first) and
// returns one of the HTTP_* results. A 401 sets the authentication state.
uint8_t parse_http_header(const char *text);

// Parses the value of one Set-Cookie (kind 11) or Set-Cookie2 (kind 12)
// line and stores its cookie(s): 0, or 7 on a malformed value or a full store.
int parse_cookie(const char *value, int kind);

// Parses one cookie ("name=value" optionally followed by ";attribute"s) into
// the zeroed scratch slot and stores it: 0 or 7.
int get_set_cookie2(const char *cookie, session_cookie *scratch);

// Clears the store and have_cookie_flag (start of a session).
void clear_session_cookies();
