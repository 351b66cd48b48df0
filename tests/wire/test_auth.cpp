// Authentication: the RFC 2617 worked example, the 401 challenge step
// (spellings, refused challenges, several challenge lines, client nonce and
// nonce count), and the Basic and Digest Authorization lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "runtime/text.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "wire_session.h"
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
    int status;
    const char *realm, *nonce, *qop, *algorithm, *opaque;
};

class Challenge : public testing::Test, protected WireSession {
protected:
    void SetUp() override { copy_text(acs_path, "/ACS/receiver"); }
    QuietLog quiet;
};

TEST_F(Challenge, TableOfUsableChallenges)
{
    const ChallengeCase cases[] = {
        {" Digest realm=\"acs\", qop=\"auth\", nonce=\"abc123\"", AUTH_DIGEST, "acs", "abc123", "auth", "MD5", ""},
        // A quoted list keeps its commas; a list is answered with auth.
        {"Digest realm=\"a,b\", nonce=\"n1\", qop=\"auth,auth-int\"", AUTH_DIGEST, "a,b", "n1", "auth", "MD5", ""},
        {"Digest qop=\"auth-int, auth\", realm=\"r\", nonce=\"n\"", AUTH_DIGEST, "r", "n", "auth", "MD5", ""},
        // Algorithm quoted or not, in any case; MD5-sess kept as such.
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5, qop=auth", AUTH_DIGEST, "r", "n", "auth", "MD5", ""},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5-sess\", qop=\"auth\"", AUTH_DIGEST, "r", "n", "auth",
         "MD5-sess", ""},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-SESS, qop=\"auth\"", AUTH_DIGEST, "r", "n", "auth", "MD5-sess",
         ""},
        // Scheme and parameter names in any case, blanks around "=" and ",".
        {"digest REALM = \"r\" ,Nonce= n2 , QOP =\"auth\"", AUTH_DIGEST, "r", "n2", "auth", "MD5", ""},
        {"DIGEST realm=r,nonce=n3", AUTH_DIGEST, "r", "n3", "", "MD5", ""},
        // opaque is kept verbatim (commas too); stale and domain need no answer.
        {"Digest realm=\"r\", domain=\"/a,/b\", opaque=\"x, y\", stale=false, nonce=\"n\"", AUTH_DIGEST, "r", "n", "",
         "MD5", "x, y"},
        // Escaped quote inside a quoted value.
        {"Digest realm=\"say \\\"hi\\\"\", nonce=\"n\"", AUTH_DIGEST, "say \"hi\"", "n", "", "MD5", ""},
        {"Basic realm=\"acs\"", AUTH_BASIC, "", "", "", "", ""},
        {"basic", AUTH_BASIC, "", "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        copy_text(digest_auth.realm, "stale");
        EXPECT_EQ(parse_auth_challenge(c.value), 1);
        EXPECT_EQ(auth_status, c.status);
        EXPECT_STREQ(digest_auth.realm, c.realm);
        EXPECT_STREQ(digest_auth.nonce, c.nonce);
        EXPECT_STREQ(digest_auth.qop, c.qop);
        EXPECT_STREQ(digest_auth.algorithm, c.algorithm);
        EXPECT_STREQ(digest_auth.opaque, c.opaque);
        if (c.status == AUTH_DIGEST) {
            EXPECT_STREQ(digest_auth.nc, "00000001");
            EXPECT_STREQ(digest_auth.method, "POST");
            EXPECT_STREQ(digest_auth.uri, "/ACS/receiver");
            EXPECT_TRUE(lower_hex(digest_auth.cnonce, 32)) << digest_auth.cnonce;
        }
    }
}

TEST_F(Challenge, ValuesAtCapacityFitOneMoreIsRefused)
{
    std::string nonce(sizeof digest_auth.nonce - 1, 'n');
    std::string realm(sizeof digest_auth.realm - 1, 'r');
    std::string v = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
    ASSERT_EQ(parse_auth_challenge(v.c_str()), 1);
    EXPECT_EQ(digest_auth.nonce, nonce);
    EXPECT_EQ(digest_auth.realm, realm);
    EXPECT_EQ(parse_auth_challenge(("Digest realm=\"r\", nonce=\"" + nonce + "n\"").c_str()), 9);
    EXPECT_EQ(digest_auth.nonce, nonce); // the refused challenge changed nothing
}

// Challenges the agent cannot answer correctly: refused with a log line and
// class 9, the state of the last usable challenge kept as it was.
TEST_F(Challenge, BadChallengesAreRefusedAndChangeNothing)
{
    const std::string big(4096, 'A');
    const std::string cases[] = {
        "Digest realm=\"never closed, nonce=\"n",
        "Digest realm=\"r\", nonce=\"" + big + "\", qop=\"auth\"",
        "Digest realm=\"" + big + "\", nonce=\"n\"",
        "Digest realm=\"r\", nonce=\"n\", opaque=\"" + big + "\"",
        "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\"",
        "Digest realm=\"r\", nonce=\"n\", algorithm=\"SHA-512-256-sess\"",
        "Digest realm=\"r\", qop=\"auth\"", // no nonce
        "Digest realm=\"r\", nonce=\"\"",
        "Digest",
        "Digest ,,,=,\"",
        "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", // body not hashed: no correct answer
        "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", // session key needs a cnonce, no qop forbids one
        "Negotiate abc",
        "Digestive realm=\"r\", nonce=\"n\"",
    };
    ASSERT_EQ(parse_auth_challenge("Digest realm=\"good\", nonce=\"kept\", qop=\"auth\", opaque=\"o\""), 1);
    nonce_count = 5;
    digest_auth_info before = digest_auth;
    for (const std::string &c : cases) {
        SCOPED_TRACE(c.substr(0, 80));
        CapturedLog log;
        EXPECT_EQ(parse_auth_challenge(c.c_str()), 9);
        EXPECT_EQ(auth_status, AUTH_DIGEST);
        EXPECT_EQ(memcmp(&before, &digest_auth, sizeof before), 0);
        EXPECT_EQ(nonce_count, 5u);
        std::string logged = log.take();
        EXPECT_NE(logged.find("auth.c"), std::string::npos) << "no log line for a refused challenge";
        EXPECT_EQ(logged.find(big.substr(0, 64)), std::string::npos) << "a 4 kB value reached the log";

        // The same challenge in a 401 reply is a malformed reply.
        std::string reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + c + "\r\n\r\n";
        EXPECT_EQ(parse_http_header(reply.c_str()), 9);
    }
}

TEST_F(Challenge, FirstUsableOfSeveralChallengeLinesIsTaken)
{
    const std::string reply = "HTTP/1.1 401 Unauthorized\r\n"
                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256, qop=\"auth\"\r\n"
                              "WWW-Authenticate: Negotiate\r\n"
                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"m\", algorithm=MD5, qop=\"auth\"\r\n"
                              "WWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
    EXPECT_EQ(parse_http_header(reply.c_str()), 1);
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    EXPECT_STREQ(digest_auth.nonce, "m");
    EXPECT_STREQ(digest_auth.algorithm, "MD5");

    const std::string basic_after_bad = "HTTP/1.1 401 Unauthorized\r\n"
                                        "WWW-Authenticate: Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256\r\n"
                                        "WWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
    EXPECT_EQ(parse_http_header(basic_after_bad.c_str()), 1);
    EXPECT_EQ(auth_status, AUTH_BASIC);
}

TEST_F(Challenge, ClientNonceFreshPerChallengeAndSession)
{
    ASSERT_EQ(parse_auth_challenge("Digest nonce=\"n\""), 1);
    std::string first = digest_auth.cnonce;
    ASSERT_EQ(parse_auth_challenge("Digest nonce=\"n\""), 1);
    std::string second = digest_auth.cnonce;
    EXPECT_NE(first, second);
    nonce_count = 7;
    auth_session_start();
    EXPECT_TRUE(lower_hex(digest_auth.cnonce, 32));
    EXPECT_NE(second, digest_auth.cnonce);
    EXPECT_EQ(nonce_count, 7u); // the count goes on with the same nonce
    EXPECT_STREQ(digest_auth.nonce, "n");
}

TEST_F(Challenge, NonceCountRestartsOnlyForANewNonce)
{
    ASSERT_EQ(parse_auth_challenge("Digest realm=\"r\", nonce=\"one\", qop=\"auth\""), 1);
    nonce_count = 3;
    ASSERT_EQ(parse_auth_challenge("Digest realm=\"r\", nonce=\"one\", qop=\"auth\""), 1);
    EXPECT_EQ(nonce_count, 3u); // (one, 1..3) already sent: go on at 4
    EXPECT_STREQ(digest_auth.nc, "00000004");
    ASSERT_EQ(parse_auth_challenge("Digest realm=\"r\", nonce=\"two\", qop=\"auth\""), 1);
    EXPECT_EQ(nonce_count, 0u);
    EXPECT_STREQ(digest_auth.nc, "00000001");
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
    rec.opaque[sizeof rec.opaque - 1] = '\0';
    rec.realm[0] = rec.opaque[0] = '"'; // escaped when echoed: still fits
    char line[AUTH_LINE_SIZE];
    QuietLog quiet;
    EXPECT_EQ(get_digest_auth_info(&rec, line), 0);
    EXPECT_LT(strlen(line), AUTH_LINE_SIZE);
}

// A record as the challenge step and framing leave it.
digest_auth_info make_record(const std::string &qop, const std::string &algorithm, const std::string &opaque)
{
    digest_auth_info rec;
    memset(&rec, 0, sizeof rec);
    copy_text(rec.username, "cpe");
    copy_text(rec.realm, "acs");
    copy_text(rec.password, "pw");
    copy_text(rec.nonce, "N0nce");
    copy_text(rec.cnonce, "c0ffee");
    copy_text(rec.nc, "0000000a");
    copy_text(rec.qop, qop.c_str());
    copy_text(rec.method, "POST");
    copy_text(rec.uri, "/acs");
    copy_text(rec.algorithm, algorithm.c_str());
    copy_text(rec.opaque, opaque.c_str());
    return rec;
}

TEST(DigestLine, Md5SessAnswerMatchesAnIndependentComputation)
{
    digest_auth_info rec = make_record("auth", "MD5-sess", "");
    char line[AUTH_LINE_SIZE];
    QuietLog quiet;
    ASSERT_EQ(get_digest_auth_info(&rec, line), 0);
    // HA1 = MD5(MD5raw(user:realm:pw) ":" nonce ":" cnonce), RFC 2617 3.2.2.2.
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string a1 = "cpe:acs:pw";
    EVP_Digest(a1.data(), a1.size(), raw, &n, EVP_md5(), nullptr);
    std::string ha1 = openssl_md5_hex(std::string(reinterpret_cast<char *>(raw), 16) + ":N0nce:c0ffee");
    std::string response = openssl_md5_hex(ha1 + ":N0nce:0000000a:c0ffee:auth:" + openssl_md5_hex("POST:/acs"));
    EXPECT_EQ(std::string(line), "Authorization: Digest username=\"cpe\", realm=\"acs\", qop=\"auth\", "
                                 "algorithm=\"MD5-sess\", uri=\"/acs\", nonce=\"N0nce\", nc=0000000a, "
                                 "cnonce=\"c0ffee\", response=\"" + response + "\"");
}

TEST(DigestLine, WithoutQopIsTheRfc2069FormAndOpaqueIsEchoed)
{
    digest_auth_info rec = make_record("", "MD5", "5ccc,\"x\"");
    char line[AUTH_LINE_SIZE];
    QuietLog quiet;
    ASSERT_EQ(get_digest_auth_info(&rec, line), 0);
    std::string response = openssl_md5_hex(openssl_md5_hex("cpe:acs:pw") + ":N0nce:" + openssl_md5_hex("POST:/acs"));
    EXPECT_EQ(std::string(line), "Authorization: Digest username=\"cpe\", realm=\"acs\", algorithm=\"MD5\", "
                                 "uri=\"/acs\", nonce=\"N0nce\", response=\"" + response +
                                     "\", opaque=\"5ccc,\\\"x\\\"\"");
}

// Neither the password nor the response (which with the nonce, cnonce and
// nc beside it lets the password be guessed offline) is logged.
TEST(DigestLine, PasswordAndResponseNeverLogged)
{
    digest_auth_info rec = make_record("auth", "MD5", "");
    copy_text(rec.password, "Pw-0f-Secrets");
    char line[AUTH_LINE_SIZE];
    CapturedLog log;
    ASSERT_EQ(get_digest_auth_info(&rec, line), 0);
    std::string logged = log.take();
    const std::string l = line;
    size_t at = l.find("response=\"");
    ASSERT_NE(at, std::string::npos) << l;
    const std::string response = l.substr(at + 10, 32);
    EXPECT_NE(logged.find("The digest response string is"), std::string::npos);
    EXPECT_EQ(logged.find("Pw-0f-Secrets"), std::string::npos);
    EXPECT_EQ(logged.find(response), std::string::npos) << logged;
}

// An ACS URL with "user:password@" before the host is refused, and no part
// of it is logged (the password after the colon would read as the port).
TEST(AcsUrl, CredentialsInTheUrlAreRefusedUnlogged)
{
    char ip[ACS_IP_SIZE], port[HTTP_PORT_SIZE], path[ACS_PATH_SIZE];
    int scheme, no_port;
    CapturedLog log;
    EXPECT_EQ(dev_get_acs_ip_path("http://cpe:Url-Pw-9@127.0.0.1:7547/acs", nullptr, ip, port, path, &scheme, 0,
                                  &no_port),
              -1);
    EXPECT_EQ(dev_get_acs_ip_path("http://Url-Pw-9@127.0.0.1/acs", nullptr, ip, port, path, &scheme, 0, &no_port),
              -1);
    std::string logged = log.take();
    EXPECT_NE(logged.find("carries credentials"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Url-Pw-9"), std::string::npos) << logged;
}

} // namespace
