// SHA-1 block transform, padding and length encoding (FIPS 180-1) and HMAC
// over it (RFC 2104, 64-byte block). Written for this agent; the digests must
// match the standards bit for bit.
#include "transport/sha1.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void transform(uint32_t state[5], const unsigned char block[SHA1_BLOCK_LEN])
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; t++)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

void SHA1Init(SHA1Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->bit_count = 0;
    ctx->fill = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA1Update(SHA1Context *ctx, const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    ctx->bit_count += static_cast<uint64_t>(length) * 8;
    while (length > 0) {
        if (ctx->fill == 0 && length >= SHA1_BLOCK_LEN) {
            transform(ctx->state, p);
            p += SHA1_BLOCK_LEN;
            length -= SHA1_BLOCK_LEN;
            continue;
        }
        size_t n = SHA1_BLOCK_LEN - ctx->fill;
        if (n > length)
            n = length;
        memcpy(ctx->buffer + ctx->fill, p, n);
        ctx->fill += static_cast<unsigned>(n);
        p += n;
        length -= n;
        if (ctx->fill == SHA1_BLOCK_LEN) {
            transform(ctx->state, ctx->buffer);
            ctx->fill = 0;
        }
    }
}

void SHA1Final(SHA1Context *ctx, unsigned char out[SHA1_DIGEST_LEN])
{
    uint64_t bits = ctx->bit_count;
    // 0x80, zeros up to 56 bytes into a block, then the length in bits.
    ctx->buffer[ctx->fill++] = 0x80;
    if (ctx->fill > 56) {
        memset(ctx->buffer + ctx->fill, 0, SHA1_BLOCK_LEN - ctx->fill);
        transform(ctx->state, ctx->buffer);
        ctx->fill = 0;
    }
    memset(ctx->buffer + ctx->fill, 0, 56 - ctx->fill);
    store_be32(ctx->buffer + 56, static_cast<uint32_t>(bits >> 32));
    store_be32(ctx->buffer + 60, static_cast<uint32_t>(bits));
    transform(ctx->state, ctx->buffer);
    for (int i = 0; i < 5; i++)
        store_be32(out + 4 * i, ctx->state[i]);
    // The context may have held key material (HMAC pads).
    volatile unsigned char *v = reinterpret_cast<volatile unsigned char *>(ctx);
    for (size_t i = 0; i < sizeof *ctx; i++)
        v[i] = 0;
}

void hmac_sha1(const void *data, size_t data_len, const void *key, size_t key_len,
               unsigned char out[SHA1_DIGEST_LEN])
{
    unsigned char k[SHA1_BLOCK_LEN] = {};
    if (key_len > SHA1_BLOCK_LEN) {
        SHA1Context kc;
        SHA1Init(&kc);
        SHA1Update(&kc, key, key_len);
        SHA1Final(&kc, k);
    } else if (key_len > 0) {
        memcpy(k, key, key_len);
    }
    unsigned char pad[SHA1_BLOCK_LEN];
    for (int i = 0; i < SHA1_BLOCK_LEN; i++)
        pad[i] = k[i] ^ 0x36;
    unsigned char inner[SHA1_DIGEST_LEN];
    SHA1Context ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, sizeof pad);
    SHA1Update(&ctx, data, data_len);
    SHA1Final(&ctx, inner);
    for (int i = 0; i < SHA1_BLOCK_LEN; i++)
        pad[i] = k[i] ^ 0x5C;
    SHA1Init(&ctx);
    SHA1Update(&ctx, pad, sizeof pad);
    SHA1Update(&ctx, inner, sizeof inner);
    SHA1Final(&ctx, out);
    volatile unsigned char *vk = k;
    volatile unsigned char *vp = pad;
    for (int i = 0; i < SHA1_BLOCK_LEN; i++) {
        vk[i] = 0;
        vp[i] = 0;
    }
}

bool equal_ct(const unsigned char *a, const unsigned char *b, size_t len)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < len; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
