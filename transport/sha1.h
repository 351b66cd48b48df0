// SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104), our own implementation; used
// for the MESSAGE-INTEGRITY of STUN binding requests and for the signature of
// UDP connection requests.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_DIGEST_LEN = 20;
constexpr int SHA1_BLOCK_LEN = 64;

struct SHA1Context {
    uint32_t state[5];                     // chaining values H0..H4
    uint64_t bit_count;                    // bits hashed so far
    unsigned char buffer[SHA1_BLOCK_LEN];  // input block being filled
    unsigned fill;                         // bytes in buffer (0..63)
};

void SHA1Init(SHA1Context *ctx);
void SHA1Update(SHA1Context *ctx, const void *data, size_t length);
// Writes the five chaining values big-endian; the context is wiped after.
void SHA1Final(SHA1Context *ctx, unsigned char out[SHA1_DIGEST_LEN]);

// HMAC-SHA1 of data keyed with key (a key longer than 64 bytes is hashed
// first); the 20-byte result goes to out.
void hmac_sha1(const void *data, size_t data_len, const void *key, size_t key_len,
               unsigned char out[SHA1_DIGEST_LEN]);

// Compares two byte strings in time independent of where they differ (for
// MACs); true when equal.
bool equal_ct(const unsigned char *a, const unsigned char *b, size_t len);
