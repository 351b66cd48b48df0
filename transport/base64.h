// Base64 encoding (RFC 4648 section 4, "=" padding, no line breaks), our own
// implementation; used for Basic credentials.
#pragma once

#include <cstddef>

// Characters Base64Enc writes for length input bytes, without the NUL.
constexpr size_t base64_encoded_len(size_t length) { return (length + 2) / 3 * 4; }

// Encodes length bytes of in into out (which must hold
// base64_encoded_len(length) + 1 bytes), NUL-terminates it and returns the
// number of characters written.
int Base64Enc(char *out, const unsigned char *in, int length);
