// Authentication: the RFC 2617 worked example, the 401 challenge step
// (including quoted lists), and the Basic and Digest Authorization lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "runtime/text.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "wire_test_util.h"

namespace {

bool lower_hex(const std::string &s, size_t len)
{
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Digest, Rfc2617WorkedExample)
{
    HASHHEX ha1, response, entity;
    memset(entity, 0, sizeof entity);
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", entity, response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

std::string openssl_md5_hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    HASHHEX hex;
    CvtHex(d, hex);
    return hex;
}

TEST(Digest, Md5SessAndNoQopFollowRfc2617)
{
    // md5-sess: HA1 = MD5(raw MD5(user:realm:pass) ":" nonce ":" cnonce).
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string a1 = "u:r:p";
    EVP_Digest(a1.data(), a1.size(), raw, &n, EVP_md5(), nullptr);
    std::string sess(reinterpret_cast<char *>(raw), 16);
    sess += ":N:C";
    HASHHEX ha1;
    DigestCalcHA1("md5-sess", "u", "r", "p", "N", "C", ha1);
    EXPECT_EQ(ha1, openssl_md5_hex(sess));

    // Without qop the response is MD5(HA1 ":" nonce ":" HA2).
    HASHHEX response, entity;
    memset(entity, 0, sizeof entity);
    DigestCalcResponse(ha1, "N", "00000001", "C", "", "POST", "/acs", entity, response);
    EXPECT_EQ(response, openssl_md5_hex(std::string(ha1) + ":N:" + openssl_md5_hex("POST:/acs")));
}

struct ChallengeCase {
    const char *value;
    int result;
    int status;
    const char *realm, *nonce, *qop, *algorithm;
};

class Challenge : public testing::Test {
protected:
    void SetUp() override
    {
        copy_text(acs_path, "/ACS/receiver");
        auth_status = AUTH_NONE;
    }
    QuietLog quiet;
};

TEST_F(Challenge, TableOfChallenges)
{
    const ChallengeCase cases[] = {
        {" Digest realm=\"acs\", qop=\"auth\", nonce=\"abc123\"", 1, AUTH_DIGEST, "acs", "abc123", "auth", ""},
        // A quoted list keeps its commas; several options are answered with auth.
        {"Digest realm=\"a,b\", nonce=\"n1\", qop=\"auth,auth-int\"", 1, AUTH_DIGEST, "a,b", "n1", "auth", ""},
        {"Digest qop=\"auth-int, auth\", realm=\"r\", nonce=\"n\"", 1, AUTH_DIGEST, "r", "n", "auth", ""},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 1, AUTH_DIGEST, "r", "n", "auth-int", ""},
        // Unquoted algorithm is not read; quoted one is.
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5, qop=\"auth\"", 1, AUTH_DIGEST, "r", "n", "auth", ""},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5-sess\"", 1, AUTH_DIGEST, "r", "n", "", "md5-sess"},
        // Other parameters (opaque, stale, domain) are ignored, even with commas.
        {"Digest realm=\"r\", domain=\"/a,/b\", opaque=\"x,y\", stale=false, nonce=\"n\"", 1, AUTH_DIGEST, "r", "n",
         "", ""},
        // Escaped quote inside a quoted value.
        {"Digest realm=\"say \\\"hi\\\"\", nonce=\"n\"", 1, AUTH_DIGEST, "say \"hi\"", "n", "", ""},
        // Hostile: unterminated quote, missing values.
        {"Digest realm=\"never closed, nonce=\"n", 1, AUTH_DIGEST, "never closed, nonce=", "", "", ""},
        {"Digest ,,,=,\"", 1, AUTH_DIGEST, "", "", "", ""},
        {"Digest", 1, AUTH_DIGEST, "", "", "", ""},
        {"Basic realm=\"acs\"", 1, AUTH_BASIC, "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        copy_text(digest_auth.realm, "stale");
        EXPECT_EQ(parse_auth_challenge(c.value), c.result);
        EXPECT_EQ(auth_status, c.status);
        EXPECT_STREQ(digest_auth.realm, c.realm);
        EXPECT_STREQ(digest_auth.nonce, c.nonce);
        EXPECT_STREQ(digest_auth.qop, c.qop);
        EXPECT_STREQ(digest_auth.algorithm, c.algorithm);
        if (c.status == AUTH_DIGEST) {
            EXPECT_STREQ(digest_auth.nc, "00000001");
            EXPECT_STREQ(digest_auth.method, "POST");
            EXPECT_STREQ(digest_auth.uri, "/ACS/receiver");
            EXPECT_TRUE(lower_hex(digest_auth.cnonce, 32)) << digest_auth.cnonce;
        }
    }
}

TEST_F(Challenge, UnknownSchemeGives9AndKeepsStatus)
{
    ASSERT_EQ(parse_auth_challenge("Digest realm=\"r\", nonce=\"n\""), 1);
    EXPECT_EQ(parse_auth_challenge("Negotiate abc"), 9);
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    EXPECT_EQ(parse_auth_challenge("digest realm=\"r\""), 9); // scheme word is case-sensitive
    EXPECT_EQ(auth_status, AUTH_DIGEST);
}

TEST_F(Challenge, FreshClientNonceEachChallenge)
{
    parse_auth_challenge("Digest nonce=\"n\"");
    std::string first = digest_auth.cnonce;
    parse_auth_challenge("Digest nonce=\"n\"");
    EXPECT_NE(first, digest_auth.cnonce);
}

TEST_F(Challenge, OverlongValuesAreCutInsideTheirFields)
{
    std::string v = "Digest realm=\"" + std::string(5000, 'r') + "\", nonce=\"" + std::string(5000, 'n') +
                    "\", qop=\"" + std::string(300, 'q') + "\"";
    EXPECT_EQ(parse_auth_challenge(v.c_str()), 1);
    EXPECT_EQ(strlen(digest_auth.realm), sizeof digest_auth.realm - 1);
    EXPECT_EQ(strlen(digest_auth.nonce), sizeof digest_auth.nonce - 1);
    EXPECT_LT(strlen(digest_auth.qop), sizeof digest_auth.qop);
}

TEST(BasicLine, EncodesUserColonPassword)
{
    char line[AUTH_LINE_SIZE];
    ASSERT_EQ(get_basic_auth_info(line, "Aladdin", "open sesame"), 0);
    EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(BasicLine, RefusesOverlongCredentialsWithoutLoggingThem)
{
    char line[AUTH_LINE_SIZE];
    std::string user(50, 'u');
    std::string pass = "SECRETPW" + std::string(40, 'p'); // 50 + 1 + 48 > 93
    CapturedLog log;
    EXPECT_EQ(get_basic_auth_info(line, user.c_str(), pass.c_str()), -1);
    std::string out = log.take();
    EXPECT_NE(out.find("refused"), std::string::npos);
    EXPECT_EQ(out.find("SECRETPW"), std::string::npos);
    // 93 characters joined is the limit that still fits.
    std::string p42(42, 'p');
    EXPECT_EQ(get_basic_auth_info(line, user.c_str(), p42.c_str()), 0);
}

TEST(DigestLine, ExactFormatAndResponse)
{
    digest_auth_info rec;
    memset(&rec, 0, sizeof rec);
    copy_text(rec.username, "Mufasa");
    copy_text(rec.realm, "testrealm@host.com");
    copy_text(rec.password, "Circle Of Life");
    copy_text(rec.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    copy_text(rec.cnonce, "0a4f113b");
    copy_text(rec.nc, "00000001");
    copy_text(rec.qop, "auth");
    copy_text(rec.method, "GET");
    copy_text(rec.uri, "/dir/index.html");
    copy_text(rec.algorithm, "MD5");
    char line[AUTH_LINE_SIZE];
    QuietLog quiet;
    ASSERT_EQ(get_digest_auth_info(&rec, line), 0);
    EXPECT_STREQ(line, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", "
                       "algorithm=\"MD5\", uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                       "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"");
}

TEST(DigestLine, FullFieldsStillFit)
{
    digest_auth_info rec;
    memset(&rec, 'x', sizeof rec);
    // Every field at its capacity.
    rec.nonce[sizeof rec.nonce - 1] = rec.cnonce[sizeof rec.cnonce - 1] = '\0';
    rec.username[sizeof rec.username - 1] = rec.realm[sizeof rec.realm - 1] = '\0';
    rec.password[sizeof rec.password - 1] = rec.algorithm[sizeof rec.algorithm - 1] = '\0';
    rec.nc[sizeof rec.nc - 1] = rec.method[sizeof rec.method - 1] = '\0';
    rec.qop[sizeof rec.qop - 1] = rec.uri[sizeof rec.uri - 1] = '\0';
    char line[AUTH_LINE_SIZE];
    QuietLog quiet;
    EXPECT_EQ(get_digest_auth_info(&rec, line), 0);
    EXPECT_LT(strlen(line), AUTH_LINE_SIZE);
}

} // namespace
