// UDP connection requests: one datagram holding an HTTP request line whose
// query carries a timestamp, a message ID, the connection-request user name,
// a client nonce and an HMAC-SHA1 signature. Parsing and checking are pure
// functions over the text and a small replay state; check_udp_request adds
// the agent's settings, the event and the wake-up.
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
struct udp_cr_state {
    char time_stamp[UDP_TS_SIZE]; // last accepted timestamp; empty at start
    long long last_id;            // last accepted message ID; -1 at start
};

void udp_cr_state_init(udp_cr_state *st);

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
// connection-request credentials. On success (0) the state records the
// request; on refusal (-1) nothing changes. Logs each refusal. Pure apart
// from the log.
int udp_verify_request(udp_cr_state *st, const char *text, const char *cr_username,
                       const char *cr_password);

// The STUN thread's entry: checks the datagram text with the thread's replay
// state and the settings of agent.conf; on success queues
// "6 CONNECTION REQUEST" and posts SEM_INFORM. 0 or -1.
int check_udp_request(const char *text);
