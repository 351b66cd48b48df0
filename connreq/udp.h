// UDP connection requests: one datagram holding an HTTP request line whose
// query carries a timestamp, a message ID, the connection-request user name,
// a client nonce and an HMAC-SHA1 signature. Parsing and checking are pure
// functions over the text and a small replay state; check_udp_request adds
// the agent's settings, the state file, the event and the wake-up.
#pragma once

#include <cstddef>

constexpr int UDP_FIRST_LINE_SIZE = 400;  // first line examined: 399 characters
constexpr int UDP_METHOD_SIZE = 10;       // 9 characters
constexpr int UDP_TARGET_SIZE = 200;      // request target: 199 characters
constexpr int UDP_TS_SIZE = 20;           // timestamp: 19 characters
constexpr int UDP_ID_SIZE = 16;           // message ID: 15 characters
constexpr int UDP_UN_SIZE = 16;           // user name: 15 characters
constexpr int UDP_CN_SIZE = 56;           // client nonce: 55 characters
constexpr int UDP_SIG_HEX_LEN = 40;       // signature characters compared

// The values taken from the request target. A value longer than its field is
// refused, not cut: the signature was made over the whole value.
struct udp_cr_request {
    char ts[UDP_TS_SIZE];
    char id[UDP_ID_SIZE];
    char un[UDP_UN_SIZE];
    char cn[UDP_CN_SIZE];
    char sig[UDP_SIG_HEX_LEN + 1]; // the first 40 characters of the signature
};

// What an accepted request leaves behind, so that a replay is refused.
// The signed text joins timestamp and message ID without a separator, so
// digits can be moved from one to the other without breaking the signature;
// a timestamp must therefore keep the number of digits of the last accepted
// one, and only a numerically greater one is new.
struct udp_cr_state {
    char time_stamp[UDP_TS_SIZE];       // last accepted timestamp, its digits as sent; empty at start
    long long last_id;                  // last accepted message ID; -1 at start
    char last_sig[UDP_SIG_HEX_LEN + 1]; // last accepted signature; empty at start
    bool unusable;                      // the saved state could not be read: nothing is accepted
};

void udp_cr_state_init(udp_cr_state *st);

// The state file (udp_cr.conf): three lines, each ended by "\n": the last
// accepted timestamp (1 to 19 digits), message ID (1 to 15 digits) and
// signature (40 uppercase hexadecimal characters). It exists once a request
// has been accepted.
constexpr int UDP_CR_STATE_TEXT_SIZE = 80; // the longest text, 77 bytes, and its terminator
// Writes the text of an accepted state into out[size]: its length, or -1
// when the state is not one that an accepted request leaves.
int format_udp_cr_state(const udp_cr_state *st, char *out, size_t size);
// Reads the text into *st: 0, or -1 when it is not three such lines and
// nothing else (*st is then the start state, marked unusable). Pure.
int parse_udp_cr_state(const char *text, size_t len, udp_cr_state *st);
// Reads the state file. 0 read; 1 no file: the start state; -1 unreadable or
// malformed: *st is marked unusable, so that no request can pass until the
// file is readable again or removed. Logs the failures.
int load_udp_cr_state(const char *path, udp_cr_state *st);
// Replaces the state file (atomically, mode 0600); 0 or -1 (logged).
int save_udp_cr_state(const char *path, const udp_cr_state *st);

// The first line of text (up to "\r" or "\n"), cut at size - 1; 0, or -1
// when it is empty.
int get_http_header(char *out, size_t size, const char *text);
// Checks that the line is a GET and copies its request target; 0 or -1.
int check_http_header(const char *line, char target[UDP_TARGET_SIZE]);
// Splits the query of the target into the five values; 0 or -1.
int paser_oui_path(const char *target, udp_cr_request *req);
// 0 when sig begins with the 40-character uppercase hexadecimal form of
// hmac20 (compared in constant time), else -1.
int check_sig_digest(const unsigned char hmac20[20], const char *sig);

// Steps 1-3: first line, method, target, query values; 0 or -1.
int udp_parse_request(const char *text, udp_cr_request *req);
// The whole check of one datagram text against the replay state and the
// connection-request credentials. The timestamp is 1 to 19 decimal digits,
// the message ID 1 to 15; once a request has been accepted, the timestamp
// has as many digits as the last accepted one and is greater as a number,
// and the message ID and the signature differ from the last accepted ones.
// On success (0) the state records the request; on refusal (-1) nothing
// changes. Logs each refusal. Pure apart from the log.
int udp_verify_request(udp_cr_state *st, const char *text, const char *cr_username,
                       const char *cr_password);

// Loads the STUN thread's replay state from the state file (g_paths); 0, or
// -1 when the file is unreadable or malformed (then nothing is accepted).
// Called when the thread starts.
int init_udp_cr_state();
// The STUN thread's entry: checks the datagram text with the thread's replay
// state and the settings of agent.conf; on success saves the new state, then
// queues "6 CONNECTION REQUEST" and posts SEM_INFORM. A state that cannot be
// saved refuses the request: it could be replayed after a restart. 0 or -1.
int check_udp_request(const char *text);
