// MD5 and Base64: the RFC 1321 test suite, the RFC 4648 vectors, and a
// differential check against OpenSSL on many random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/md5.h"

namespace {

// Turns MD5 and Base64 output into text that the tests compare with known answers or with
// OpenSSL's. The hash helpers run a fresh context through init, update and final, in that order,
// then convert the 16 digest bytes to hex. The Base64 helper checks the returned length and the
// terminator on each call, so a test that uses it gets those checks as well. The random tests seed
// their generator with a constant, so a failing input comes up again on the next run.
std::string md5_hex(const void *data, size_t len)
{
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    unsigned char d[16];
    MD5Final(d, &ctx);
    HASHHEX hex;
    CvtHex(d, hex);
    return hex;
}

std::string md5_hex(const std::string &s) { return md5_hex(s.data(), s.size()); }

std::string b64(const std::string &s)
{
    // The buffer is one byte longer than the encoding, for the terminator. The 'X' fill gives the
    // out[n] check its force: for one input byte n is 4, and out[4] stays 'X' unless the encoder
    // writes the NUL.
    std::vector<char> out(base64_encoded_len(s.size()) + 1, 'X');
    int n = Base64Enc(out.data(), reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
    EXPECT_EQ(static_cast<size_t>(n), base64_encoded_len(s.size()));
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data());
}

TEST(Md5, Rfc1321TestSuite)
{
    const struct {
        const char *in, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_hex(c.in), c.digest) << "input \"" << c.in << "\"";
}

TEST(Md5, UpdateInPiecesEqualsOneShotAcrossBlockBoundaries)
{
    std::string msg(200, '\0');
    // Since 7 is odd and 200 is below 256, no two bytes of the message are equal, so a byte taken
    // from a wrong offset changes the input.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<char>(i * 7 + 3);
    const std::string whole = md5_hex(msg);
    // MD5 works in 64-byte blocks, and these splits leave different amounts waiting in the context
    // between the calls. At 65 the first call completes one block and holds back 1 byte; the
    // second call's 135 bytes must join it, giving two more blocks and 8 bytes over.
    for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 199u}) {
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, msg.data(), split);
        MD5Update(&ctx, msg.data() + split, msg.size() - split);
        unsigned char d[16];
        MD5Final(d, &ctx);
        HASHHEX hex;
        CvtHex(d, hex);
        EXPECT_EQ(whole, hex) << "split at " << split;
    }
}

TEST(Md5, MatchesOpenSslOnRandomInputs)
{
    std::mt19937 rng(1321);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 1500);
    for (int round = 0; round < 3000; round++) {
        std::vector<unsigned char> in(length(rng));
        for (auto &b : in)
            b = static_cast<unsigned char>(byte(rng));
        unsigned char ref[EVP_MAX_MD_SIZE];
        unsigned int ref_len = 0;
        ASSERT_EQ(EVP_Digest(in.data(), in.size(), ref, &ref_len, EVP_md5(), nullptr), 1);
        ASSERT_EQ(ref_len, 16u);
        HASHHEX ref_hex;
        // Both sides go through CvtHex, so a mistake there would cancel out here; the literal
        // digests in Rfc1321TestSuite are what pin it down.
        CvtHex(ref, ref_hex);
        ASSERT_EQ(md5_hex(in.data(), in.size()), ref_hex) << "length " << in.size();
    }
}

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(b64(c.in), c.out) << "input \"" << c.in << "\"";
}

TEST(Base64, HighBytesUseTheWholeAlphabet)
{
    // The 24 bits split into the six-bit values 62, 63, 62, 63, the last two characters of the
    // alphabet.
    EXPECT_EQ(b64(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(b64(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64, MatchesOpenSslOnRandomInputs)
{
    std::mt19937 rng(4648);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 700);
    for (int round = 0; round < 3000; round++) {
        std::string in(length(rng), '\0');
        for (auto &b : in)
            b = static_cast<char>(byte(rng));
        // EVP_EncodeBlock also writes a NUL that its return value leaves out, hence the extra
        // byte.
        std::vector<unsigned char> ref(base64_encoded_len(in.size()) + 1);
        int ref_len = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(in.data()),
                                      static_cast<int>(in.size()));
        ASSERT_EQ(b64(in), std::string(reinterpret_cast<char *>(ref.data()), static_cast<size_t>(ref_len)))
            << "length " << in.size();
    }
}

} // namespace
