// HTTP authentication towards the ACS: the state kept from a 401 challenge,
// the Basic and Digest Authorization lines, and the RFC 2617 digest primitives.
#pragma once

#include <cstddef>
#include <cstdint>

// Record of one Digest exchange; capacities include the NUL.
struct digest_auth_info {
    char nonce[200];
    char cnonce[200];   // 32 lowercase hex digits
    char username[76];
    char realm[100];
    char password[48];
    char algorithm[40]; // "MD5" or "md5-sess"
    char nc[9];         // 8 lowercase hex digits
    char method[20];    // e.g. "POST"
    char qop[12];       // "auth", "auth-int" or empty
    char uri[200];
};

constexpr int HASHLEN = 16;
constexpr int HASHHEXLEN = 32;
using HASH = unsigned char[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1];

// Room callers give for an Authorization line (Basic or Digest), NUL included.
constexpr size_t AUTH_LINE_SIZE = 1100;
// Longest "user:password" text a Basic line accepts.
constexpr size_t BASIC_CRED_MAX = 93;

// Authentication state of the ACS session (session handler thread only).
enum { AUTH_NONE = 0, AUTH_BASIC = 1, AUTH_DIGEST = 2 };
extern int32_t auth_status;
extern digest_auth_info digest_auth;

// Challenge step for a 401 reply: value is the text after
// "WWW-Authenticate:". Clears digest_auth, sets auth_status and the digest
// record (uri = acs_path, method "POST", nc "00000001", fresh cnonce).
// Returns 1 for Basic or Digest, 9 for any other scheme (auth_status kept).
int parse_auth_challenge(const char *value);

// Reads the parameters of a Digest challenge (the text after the word
// "Digest") into rec: realm, nonce, qop, algorithm. Quoted values are read
// whole (commas inside quotes belong to the value); a qop list offering
// several options is answered with "auth". Other fields are left alone.
// Shared with the file transfers, which answer their servers' challenges.
void parse_digest_params(const char *params, digest_auth_info *rec);

// Fills hex33 with 32 fresh random lowercase hex digits and a NUL.
void make_cnonce(char hex33[HASHHEXLEN + 1]);

// Writes "Authorization: Basic <base64(user:password)>" into out
// (AUTH_LINE_SIZE bytes). Refuses (-1, logged without the credentials) a
// joined text longer than BASIC_CRED_MAX; otherwise 0.
int get_basic_auth_info(char *out, const char *user, const char *password);

// Computes the response for rec and writes the Digest Authorization line
// into out (AUTH_LINE_SIZE bytes): 0, or -1 if the line did not fit.
int get_digest_auth_info(const digest_auth_info *rec, char *out);

void DigestCalcHA1(const char *algorithm, const char *username, const char *realm,
                   const char *password, const char *nonce, const char *cnonce,
                   HASHHEX ha1_hex);
void DigestCalcResponse(const HASHHEX ha1_hex, const char *nonce, const char *nc,
                        const char *cnonce, const char *qop, const char *method,
                        const char *uri, const HASHHEX entity_hex, HASHHEX response_hex);
void CvtHex(const HASH bytes16, HASHHEX hex33);
