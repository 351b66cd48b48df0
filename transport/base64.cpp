// Base64 encoder (RFC 4648 section 4): standard alphabet, "=" padding, no
// line breaks. Written for this agent.
#include "transport/base64.h"

namespace {
// Encodes bytes as Base64 text by packing three input bytes into a 24-bit number and using each
// six-bit slice as an index into this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int Base64Enc(char *out, const unsigned char *in, int length)
{
    if (!out)
        return 0;
    int o = 0;
    int i = 0;
    for (; length > 0 && i + 2 < length; i += 3) {
        // For "Man" v is 0x4d616e, whose slices 19, 22, 5 and 46 write "TWFu".
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = kAlphabet[(v >> 6) & 0x3f];
        out[o++] = kAlphabet[v & 0x3f];
    }
    int rest = length > 0 ? length - i : 0;
    // One byte left over fills two characters and two pads, so "M" gives "TQ=="; a zero or
    // negative length writes only the NUL.
    if (rest == 1) {
        unsigned v = unsigned(in[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = '=';
        out[o++] = '=';
    } else if (rest == 2) {
        unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 0x3f];
        out[o++] = kAlphabet[(v >> 12) & 0x3f];
        out[o++] = kAlphabet[(v >> 6) & 0x3f];
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}
