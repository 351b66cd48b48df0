// HTTP authentication towards the ACS: the state kept from a 401 challenge,
// the Basic and Digest Authorization lines, and the RFC 2617 digest primitives.
#pragma once

#include <cstddef>
#include <cstdint>

// Record of one Digest exchange; capacities include the NUL. A challenge
// whose realm, nonce or opaque does not fit is refused, never cut: a cut
// nonce can only give a wrong answer.
struct digest_auth_info {
    char nonce[200];
    char cnonce[200];   // 32 lowercase hex digits
    char username[76];
    char realm[100];
    char password[48];
    char algorithm[40]; // "MD5" or "MD5-sess" (empty is answered as MD5)
    char nc[9];         // 8 lowercase hex digits
    char method[20];    // e.g. "POST"
    char qop[12];       // "auth", "auth-int" or empty (RFC 2069 answer)
    char uri[200];
    char opaque[200];   // returned verbatim when the challenge carried one
};

constexpr int HASHLEN = 16;
constexpr int HASHHEXLEN = 32;
using HASH = unsigned char[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1];

// Room callers give for an Authorization line (Basic or Digest), NUL included:
// a Digest line with every field full and every quoted character escaped.
constexpr size_t AUTH_LINE_SIZE = 2048;
// Longest "user:password" text a Basic line accepts.
constexpr size_t BASIC_CRED_MAX = 93;

enum { AUTH_NONE = 0, AUTH_BASIC = 1, AUTH_DIGEST = 2 };

// Room for the "host:port" text an ACS is remembered by, NUL included.
constexpr size_t AUTH_PEER_SIZE = 200;
// How many ACSs answered with Digest are remembered (the oldest goes first).
constexpr int AUTH_DIGEST_PEERS = 8;

// What the agent knows of the ACS's authentication. It outlives a session:
// the next session answers the same challenge at once, and nonce_count
// counts on while the server nonce stays the same, so a (nonce, nc) pair
// is never sent twice; a new nonce starts it again. The event thread owns
// it and lends it to each session.
struct AcsAuth {
    int32_t auth_status = AUTH_NONE;
    digest_auth_info digest_auth = {};
    // Requests answered with the current server nonce; framing increments
    // it before each Digest line.
    uint32_t nonce_count = 0;
    // The ACSs ("host:port", see auth_peer_key) this agent has answered with
    // Digest in this run. One of them asking for Basic over plain HTTP would
    // have the password cross the network readable: that is taken for a
    // downgrade by someone on the path, never answered.
    char digest_peers[AUTH_DIGEST_PEERS][AUTH_PEER_SIZE] = {};
    int digest_peers_next = 0;
};

// Writes the key an ACS is remembered by: its host (as written in the URL,
// in lower case) and port, "host:port", cut to AUTH_PEER_SIZE - 1.
void auth_peer_key(const char *host, const char *port, char out[AUTH_PEER_SIZE]);
// Remembers that the ACS of key peer was answered with Digest.
void auth_note_digest_peer(AcsAuth &auth, const char *peer);
// True when the ACS of key peer was answered with Digest in this run.
bool auth_digest_peer(const AcsAuth &auth, const char *peer);

// Challenge step for a 401 reply: value is the text after
// "WWW-Authenticate:". The scheme name is matched case-insensitively.
// Digest (MD5 or MD5-sess, qop "auth" or none) or Basic: the state is
// replaced (Digest: uri given, method "POST", fresh cnonce; nonce_count
// back to 0 when the nonce is new) and the result is 1. Any other scheme or
// an unusable Digest challenge (unterminated quote, missing nonce, a value
// longer than its field, another algorithm): logged, result 9, and the
// authentication state is left exactly as it was. uri is the request
// target the answer is computed for. plain_peer is the key of the ACS
// (auth_peer_key) when the connection is plain HTTP, null over TLS: a
// Basic challenge from an ACS answered with Digest before is refused over
// plain HTTP (logged as a downgrade, result 9, nothing changed).
int parse_auth_challenge(AcsAuth &auth, const char *uri, const char *value, const char *plain_peer);

// Reads the parameters of a Digest challenge (the text after the word
// "Digest") into rec: realm, nonce, opaque, qop, algorithm. Names are
// case-insensitive; values quoted (commas and escapes inside) or not, with
// blanks allowed around "=" and ",". A qop list is answered with "auth";
// a missing algorithm reads as "MD5". Returns 0, or -1 (logged, without
// values) when the challenge cannot be answered correctly. Other fields of
// rec are left alone.
int parse_digest_params(const char *params, digest_auth_info *rec);

// Start of every ACS session: a fresh client nonce, so no two sessions send
// the same Authorization line; nonce_count is kept (see above).
void auth_session_start(AcsAuth &auth);

// Fills hex33 with 32 fresh random lowercase hex digits and a NUL.
void make_cnonce(char hex33[HASHHEXLEN + 1]);

// Writes "Authorization: Basic <base64(user:password)>" into out
// (AUTH_LINE_SIZE bytes). Refuses (-1, logged without the credentials) a
// joined text longer than BASIC_CRED_MAX; otherwise 0.
int get_basic_auth_info(char *out, const char *user, const char *password);

// Computes the response for rec and writes the Digest Authorization line
// into out (AUTH_LINE_SIZE bytes): 0, or -1 if the line did not fit. With a
// qop the line carries qop, nc and cnonce; without one it is the RFC 2069
// form. opaque is added when rec has one. Neither the password nor the
// response is logged.
int get_digest_auth_info(const digest_auth_info *rec, char *out);

// HA1; algorithm "MD5-sess" (any case) gives the session form of RFC 2617
// 3.2.2.2, anything else plain MD5.
void DigestCalcHA1(const char *algorithm, const char *username, const char *realm,
                   const char *password, const char *nonce, const char *cnonce,
                   HASHHEX ha1_hex);
void DigestCalcResponse(const HASHHEX ha1_hex, const char *nonce, const char *nc,
                        const char *cnonce, const char *qop, const char *method,
                        const char *uri, const HASHHEX entity_hex, HASHHEX response_hex);
void CvtHex(const HASH bytes16, HASHHEX hex33);
