// Parsing of the ACS's HTTP replies (status classes for the session handler):
// the cookies the ACS sets go into the session's store, a challenge into its
// authentication state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/acs_http.h"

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

// A header line of up to HTTP_LINE_SIZE - 1 characters (line end excluded)
// is read whole; a longer one is logged and skipped, never cut.
constexpr int HTTP_LINE_SIZE = 8192;

// The key the ACS of target is remembered by when answered with Digest
// (auth_peer_key of its host as written in the URL, or its address, and port).
void acs_peer_key(const AcsTarget &target, char out[AUTH_PEER_SIZE]);

// Copies text up to the first CR, LF or NUL into out (at most size - 1
// characters), NUL-terminates it and returns its length.
int get_line(char *out, int size, const char *text);

// Reads the head of a reply and returns one of the HTTP_* results. text
// holds len bytes, status line first; the head is NUL-free, the body after
// it may hold any bytes and its length is len minus the head. Text that
// ends before the head does (the blank line) gives HTTP_INCOMPLETE. A 401
// sets the authentication state from the first usable challenge.
uint8_t parse_http_header(AcsHttp &http, const char *text, size_t len);
// The same for a NUL-terminated text (len = strlen(text)).
uint8_t parse_http_header(AcsHttp &http, const char *text);

