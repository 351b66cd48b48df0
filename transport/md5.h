// The MD5 message digest (RFC 1321), our own implementation; used by the
// HTTP Digest authentication of the ACS session, transfers and connection requests.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_LEN = 16;

struct MD5Context {
    uint32_t state[4];        // A, B, C, D
    uint32_t count[2];        // number of bits hashed, low word first
    unsigned char buffer[64]; // input block being filled
};

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const void *input, size_t length);
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5Context *ctx);
