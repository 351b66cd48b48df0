// The store of the session cookies that the ACS sets: parsing Set-Cookie and
// Set-Cookie2 values into fixed slots that request framing sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Cookie kinds for parse_cookie.
enum { COOKIE_KIND_SET_COOKIE = 11, COOKIE_KIND_SET_COOKIE2 = 12 };
// Results of parse_cookie and get_set_cookie2.
enum {
    COOKIE_STORED = 0,  // every cookie of the value stored
    COOKIE_SKIPPED = 1, // well formed, but (some) cookie did not fit: logged, not stored
    COOKIE_BAD = 7,     // malformed value, or all 20 slots taken
};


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

constexpr int MAX_COOKIE_NUM = 20;

// The cookies one ACS session collects and sends back; a new session starts
// with an empty store.
struct CookieJar {
    // MAX_COOKIE_NUM slots, the filled ones first (null only when the
    // allocation failed: nothing is stored then). From calloc: the slots
    // take about 100 kB, and an ACS that sets one cookie, or none, should
    // not make all of it resident.
    std::unique_ptr<session_cookie, void (*)(void *)> store{
        static_cast<session_cookie *>(calloc(MAX_COOKIE_NUM, sizeof(session_cookie))), free};
    session_cookie *session_cookie_array = store.get();
    uint16_t have_cookie_flag = 0;    // 1: cookie lines must be sent
    uint16_t set_cookie = 0;          // 1: last cookie header was Set-Cookie, 0: Set-Cookie2
    uint16_t cookie_version = 0;      // Version of the last Set-Cookie2 cookie
    uint16_t cookie_discard_flag = 0; // a Discard attribute was seen

    // Gives the slots back at the end of a session (nothing is stored after).
    void release()
    {
        store.reset();
        session_cookie_array = nullptr;
        have_cookie_flag = 0;
    }
};

// Parses the value of one Set-Cookie (kind 11) or Set-Cookie2 (kind 12)
// line and stores its cookie(s): COOKIE_STORED, COOKIE_SKIPPED (a cookie
// did not fit and was left out, the others are stored) or COOKIE_BAD.
int parse_cookie(CookieJar &jar, const char *value, int kind);

// Parses one cookie ("name=value" optionally followed by ";attribute"s) into
// the zeroed scratch slot and stores it: COOKIE_STORED, COOKIE_SKIPPED or
// COOKIE_BAD.
int get_set_cookie2(CookieJar &jar, const char *cookie, session_cookie *scratch);

// Clears the store and have_cookie_flag.
void clear_session_cookies(CookieJar &jar);

// What a cookie text is, for finding its values.
enum class CookieText {
    Response,   // a Set-Cookie or Set-Cookie2 value: cookies with their attributes
    Request,    // a Cookie or Cookie2 value: cookies and "$" attributes
    Attributes, // the attribute part of one cookie (after its name=value)
};

// The byte ranges [first, second) of text[0..len) that hold cookie values:
// the log hides them, as it hides passwords, since a session cookie stands
// for the session. The values of attributes (Path, Domain, Expires, ... and
// "$" names) are not among them; a bare word that is no attribute flag is
// (it may be a value without a name). In a response every cookie's first
// pair is a value whatever its name.
void cookie_value_ranges(const char *text, size_t len, CookieText kind,
                         std::vector<std::pair<size_t, size_t>> *out);
// text with its cookie values replaced by "***", for a log line.
std::string cookie_text_for_log(const std::string &text, CookieText kind);
