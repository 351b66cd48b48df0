// SHA-1 and HMAC-SHA1: the FIPS 180-1 and RFC 2202 vectors, updates split at
// block boundaries, and a differential check against OpenSSL on random
// inputs and keys (keys above the 64-byte block included).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "transport/sha1.h"

namespace {

// Two lowercase digits for each byte, high half first, so 0xa9 becomes "a9" and a 20-byte digest
// gives the 40 characters that the vectors below are written in.
std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

// Runs init, a single update and final on a fresh context, which makes it the one-shot reference
// for the split test.
std::string sha1_hex(const void *data, size_t len)
{
    SHA1Context ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, data, len);
    unsigned char d[SHA1_DIGEST_LEN];
    SHA1Final(&ctx, d);
    return hex(d, sizeof d);
}

// The length comes from the string and not from a terminator, so messages containing zero bytes
// are hashed in full.
std::string sha1_hex(const std::string &s) { return sha1_hex(s.data(), s.size()); }

// Key first here, but hmac_sha1 takes the data first. Both are pointer and length pairs, so a swap
// would still compile.
std::string hmac_hex(const std::string &key, const std::string &data)
{
    unsigned char d[SHA1_DIGEST_LEN];
    hmac_sha1(data.data(), data.size(), key.data(), key.size(), d);
    return hex(d, sizeof d);
}

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 characters leave no room for the padding byte and the 8-byte length in one block (56 + 1
    // + 8 = 65), so the padding runs into a second block.
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15625 blocks, so the padding gets a block of its own.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, UpdateInPiecesEqualsOneShot)
{
    std::string msg(300, '\0');
    // 13 is odd, so no byte value repeats within 256 positions, and a lost or misplaced piece
    // changes the digest.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<char>(i * 13 + 1);
    const std::string whole = sha1_hex(msg);
    // The total stays 300 bytes, so only the fill left by the first update varies: 63 is one short
    // of a block, 64 and 128 end on a boundary, 65 spills one byte over, and 299 leaves a single
    // byte for the second update.
    for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 299u}) {
        SHA1Context ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, msg.data(), split);
        SHA1Update(&ctx, msg.data() + split, msg.size() - split);
        unsigned char d[SHA1_DIGEST_LEN];
        SHA1Final(&ctx, d);
        EXPECT_EQ(whole, hex(d, sizeof d)) << "split at " << split;
    }
}

TEST(HmacSha1, Rfc2202Vectors)
{
    // The MACs are compared over all 20 bytes, also in the row whose data mentions truncation.
    const struct {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                     "\x18\x19",
                     25),
         std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // Keys longer than the block are hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hmac_hex(c.key, c.data), c.mac) << "data \"" << c.data << "\"";
}

TEST(Sha1, MatchesOpenSslOnRandomInputs)
{
    // The fixed seed gives the same sequence on each run with the same standard library, so a
    // failing round can be repeated.
    std::mt19937 rng(1801);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 1500);
    // Both ends are included: the empty key occurs, and 86 of the 151 lengths are above 64.
    std::uniform_int_distribution<size_t> key_length(0, 150);
    for (int round = 0; round < 2000; round++) {
        std::string in(length(rng), '\0');
        for (auto &b : in)
            b = static_cast<char>(byte(rng));
        std::string key(key_length(rng), '\0');
        for (auto &b : key)
            b = static_cast<char>(byte(rng));

        unsigned char ref[EVP_MAX_MD_SIZE];
        unsigned int ref_len = 0;
        ASSERT_EQ(EVP_Digest(in.data(), in.size(), ref, &ref_len, EVP_sha1(), nullptr), 1);
        ASSERT_EQ(sha1_hex(in), hex(ref, ref_len)) << "length " << in.size();

        ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char *>(in.data()), in.size(), ref, &ref_len),
                  nullptr);
        ASSERT_EQ(hmac_hex(key, in), hex(ref, ref_len)) << "key " << key.size() << ", data " << in.size();
    }
}

TEST(EqualCt, FindsADifferenceAnywhere)
{
    unsigned char a[20] = {}, b[20] = {};
    EXPECT_TRUE(equal_ct(a, b, sizeof a));
    for (int i : {0, 7, 19}) {
        b[i] = 1;
        EXPECT_FALSE(equal_ct(a, b, sizeof a)) << i;
        // Undone before the next round, so each comparison sees exactly one differing byte: first,
        // middle or last.
        b[i] = 0;
    }
}

} // namespace
