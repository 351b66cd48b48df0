// The connection-request parser and Digest check on plain bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <set>
#include <string>

#include "connreq/conn_req.h"
#include "runtime/log.h"

namespace {

// Exercises the connection-request parser, the Digest check, the nonce maker and the search for
// the end of a request head on literal bytes, with no socket involved. The table-driven tests put
// the failing case into their messages, so a new case is one more row. Expected Digest responses
// come from answer(), which hashes through md5_hex() and OpenSSL, so an error in the agent's own
// computation cannot cancel itself out. Parser tests go through parse(), and the fixture turns the
// log level down before each test.
std::string md5_hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte goes first, so 0x4f becomes "4f". The 16 bytes of an MD5 give 32
    // lower-case digits, the form the upper-case response case below departs from.
    for (unsigned i = 0; i < n; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// RFC 2617 qop=auth answer, computed independently of the agent's code.
std::string answer(const std::string &user, const std::string &realm, const std::string &pw,
                   const std::string &nonce, const std::string &nc, const std::string &cnonce,
                   const std::string &uri)
{
    // One hash covers user, realm and password, one covers method and URI, and the last joins both
    // with the nonce fields. The method is fixed to GET because the tests expect no other method
    // to be accepted.
    std::string ha1 = md5_hex(user + ":" + realm + ":" + pw);
    std::string ha2 = md5_hex("GET:" + uri);
    return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

// Hands over the string's own size, so a text with a NUL inside reaches the parser whole and the
// parser has to find the end itself.
int parse(const std::string &text, conn_req *req)
{
    return parse_conn_req(text.data(), text.size(), req);
}

class ConnReq : public ::testing::Test {
protected:
    void SetUp() override { log_settings.level = 0; } // refusals log; keep the output short
};

TEST_F(ConnReq, ParsesDigestLinesAsClientsWriteThem)
{
    // An empty expected string stands for a parameter the header does not carry: the third case
    // sends no qop, uri or cnonce, and those fields must come back as empty strings.
    struct Case {
        const char *what;
        std::string head;
        const char *user, *nc, *qop, *uri, *cnonce;
    };
    // The third case also holds a comma inside the quoted opaque value. A parser that split at
    // every comma would lose its place there and miss the username that follows.
    const Case cases[] = {
        {"curl",
         "GET /0 HTTP/1.1\r\nHost: 127.0.0.1:8099\r\nAuthorization: Digest username=\"acs\", realm=\"DigAuth\", "
         "nonce=\"abc\", uri=\"/0\", cnonce=\"Y2Nv\", nc=00000001, qop=auth, response=\"0123\", "
         "algorithm=MD5\r\nUser-Agent: curl/8\r\n\r\n",
         "acs", "00000001", "auth", "/0", "Y2Nv"},
        {"blanks around = and an unquoted qop, bare LF lines, lower-case header name",
         "  GET   /0   HTTP/1.0\nauthorization:   Digest  username = \"acs\" ,realm=DigAuth, nc = 00000002 ,"
         "qop = auth , uri=\"/0\", cnonce = \"c\"\n\n",
         "acs", "00000002", "auth", "/0", "c"},
        {"escaped quote and backslash in a quoted value; unknown parameters skipped",
         "GET /0 HTTP/1.1\r\nAuthorization: Digest opaque=\"x,y\", username=\"a\\\"b\\\\c\", foo=bar, nc=1\r\n\r\n",
         "a\"b\\c", "1", "", "", ""},
    };
    for (const Case &c : cases) {
        conn_req req;
        // A wrong result ends the test here, since the fields compared below are only expected to
        // be filled after CR_PARSE_DIGEST.
        ASSERT_EQ(parse(c.head, &req), CR_PARSE_DIGEST) << c.what;
        EXPECT_STREQ(req.method, "GET") << c.what;
        EXPECT_STREQ(req.target, "/0") << c.what;
        EXPECT_STREQ(req.auth.username, c.user) << c.what;
        EXPECT_STREQ(req.auth.nc, c.nc) << c.what;
        EXPECT_STREQ(req.auth.qop, c.qop) << c.what;
        EXPECT_STREQ(req.auth.uri, c.uri) << c.what;
        EXPECT_STREQ(req.auth.cnonce, c.cnonce) << c.what;
    }
}

TEST_F(ConnReq, ResultForEachKindOfRequest)
{
    // The two sides of the size limit: a field of CR_PARAM_SIZE bytes holds one character less
    // plus its terminator, so the first value must be refused and the second must fit.
    const std::string long_value(CR_PARAM_SIZE, 'n');
    const std::string fits(CR_PARAM_SIZE - 1, 'n');
    struct Case {
        const char *what;
        std::string head;
        int result;
    };
    // Lengths matter in two rows. The NUL case gives an explicit 46, because building the string
    // from the literal alone would stop at the NUL. The long request line is 15 characters of "GET
    // /0 HTTP/1.1" plus 497 blanks, which makes 512.
    const Case cases[] = {
        {"no Authorization line", "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n", CR_PARSE_NO_AUTH},
        {"Authorization after the blank line does not count",
         "GET /0 HTTP/1.1\r\n\r\nAuthorization: Digest username=\"acs\"\r\n", CR_PARSE_NO_AUTH},
        {"a NUL ends the text", std::string("GET /0 HTTP/1.1\r\n\0Authorization: Digest a=b\r\n\r\n", 46),
         CR_PARSE_NO_AUTH},
        {"a value of 99 characters fits", "GET /0 HTTP/1.1\r\nAuthorization: Digest nonce=\"" + fits + "\"\r\n\r\n",
         CR_PARSE_DIGEST},
        {"POST", "POST /0 HTTP/1.1\r\n\r\n", CR_PARSE_REFUSED},
        {"lower-case get", "get /0 HTTP/1.1\r\n\r\n", CR_PARSE_REFUSED},
        {"another path", "GET /1 HTTP/1.1\r\n\r\n", CR_PARSE_REFUSED},
        {"a longer path", "GET /0/x HTTP/1.1\r\n\r\n", CR_PARSE_REFUSED},
        {"no version", "GET /0\r\n\r\n", CR_PARSE_REFUSED},
        {"empty request line", "\r\n\r\n", CR_PARSE_REFUSED},
        {"empty text", "", CR_PARSE_REFUSED},
        {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", CR_PARSE_REFUSED},
        {"method of 10 characters", "GETGETGETG /0 HTTP/1.1\r\n\r\n", CR_PARSE_REFUSED},
        {"request line of 512 characters", "GET /0 HTTP/1.1" + std::string(497, ' ') + "\r\n\r\n", CR_PARSE_REFUSED},
        {"Basic", "GET /0 HTTP/1.1\r\nAuthorization: Basic YWNzOmFjcw==\r\n\r\n", CR_PARSE_REFUSED},
        {"lower-case digest", "GET /0 HTTP/1.1\r\nAuthorization: digest username=\"acs\"\r\n\r\n", CR_PARSE_REFUSED},
        {"scheme glued to more text", "GET /0 HTTP/1.1\r\nAuthorization: DigestX a=b\r\n\r\n", CR_PARSE_REFUSED},
        {"unterminated quote", "GET /0 HTTP/1.1\r\nAuthorization: Digest username=\"acs\r\n\r\n", CR_PARSE_REFUSED},
        {"a value of 100 characters is refused, not cut",
         "GET /0 HTTP/1.1\r\nAuthorization: Digest nonce=\"" + long_value + "\"\r\n\r\n", CR_PARSE_REFUSED},
        {"the same parameter twice",
         "GET /0 HTTP/1.1\r\nAuthorization: Digest username=\"a\", username=\"b\"\r\n\r\n", CR_PARSE_REFUSED},
        {"a name without a value", "GET /0 HTTP/1.1\r\nAuthorization: Digest username, realm=x\r\n\r\n",
         CR_PARSE_REFUSED},
    };
    for (const Case &c : cases) {
        conn_req req;
        EXPECT_EQ(parse(c.head, &req), c.result) << c.what;
    }
}

TEST_F(ConnReq, DigestCheck)
{
    const std::string nonce = "N0nce+/abc";
    // Builds a complete, correct answer for user acs and password pw:1. The {} empties every field
    // first, and the response is computed from the same values as the fields, so a case that
    // spoils one item has only that item to be refused for.
    auto good = [&] {
        conn_req_auth a{};
        strcpy(a.username, "acs");
        strcpy(a.realm, "DigAuth");
        strcpy(a.qop, "auth");
        strcpy(a.algorithm, "MD5");
        strcpy(a.uri, "/0");
        strcpy(a.nonce, nonce.c_str());
        strcpy(a.nc, "00000001");
        strcpy(a.cnonce, "cn1");
        strcpy(a.response, answer("acs", "DigAuth", "pw:1", nonce, "00000001", "cn1", "/0").c_str());
        return a;
    };
    conn_req_auth a = good();
    // The unspoiled answer must pass first; otherwise the refusals further down would prove
    // nothing.
    EXPECT_TRUE(conn_req_authentic(&a, nonce.c_str(), "acs", "pw:1"));
    a.algorithm[0] = '\0'; // no algorithm means MD5
    EXPECT_TRUE(conn_req_authentic(&a, nonce.c_str(), "acs", "pw:1"));

    // spoil changes the client's fields after the response was computed, while password and
    // server_nonce change what the server side compares with. A null server_nonce means the nonce
    // the client used.
    struct Wrong {
        const char *what;
        void (*spoil)(conn_req_auth &);
        const char *password;
        const char *server_nonce;
    };
    // In the row without a server nonce both sides hold an empty nonce, so they are equal and must
    // still be refused. The cut response loses index 31, the last of its 32 digits. In the nc and
    // uri rows the response stays as computed for the old value.
    const Wrong wrong[] = {
        {"password", [](conn_req_auth &) {}, "pw:2", nullptr},
        {"user", [](conn_req_auth &x) { strcpy(x.username, "acs2"); }, "pw:1", nullptr},
        {"realm", [](conn_req_auth &x) { strcpy(x.realm, "digauth"); }, "pw:1", nullptr},
        {"qop", [](conn_req_auth &x) { strcpy(x.qop, "auth-int"); }, "pw:1", nullptr},
        {"no qop", [](conn_req_auth &x) { x.qop[0] = '\0'; }, "pw:1", nullptr},
        {"algorithm", [](conn_req_auth &x) { strcpy(x.algorithm, "MD5-sess"); }, "pw:1", nullptr},
        {"another nonce", [](conn_req_auth &) {}, "pw:1", "other"},
        {"no server nonce yet", [](conn_req_auth &x) { x.nonce[0] = '\0'; }, "pw:1", ""},
        {"response in upper case", [](conn_req_auth &x) {
             for (char *p = x.response; *p; p++) *p = static_cast<char>(toupper(*p)); }, "pw:1", nullptr},
        {"response cut", [](conn_req_auth &x) { x.response[31] = '\0'; }, "pw:1", nullptr},
        {"nc changed", [](conn_req_auth &x) { strcpy(x.nc, "00000002"); }, "pw:1", nullptr},
        {"uri changed", [](conn_req_auth &x) { strcpy(x.uri, "/1"); }, "pw:1", nullptr},
    };
    for (const Wrong &w : wrong) {
        conn_req_auth x = good();
        w.spoil(x);
        // Tests the pointer and not the text, so the "" of the row without a server nonce is
        // passed on instead of being replaced by the good nonce.
        const char *sn = w.server_nonce ? w.server_nonce : nonce.c_str();
        EXPECT_FALSE(conn_req_authentic(&x, sn, "acs", w.password)) << w.what;
    }
}

TEST_F(ConnReq, NonceIsFreshBase64Text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::set<std::string> seen;
    std::set<char> letters;
    for (int i = 0; i < 200; i++) {
        // One byte more than CR_NONCE_LEN for the terminator, which the strlen() check below
        // depends on.
        char n[CR_NONCE_LEN + 1];
        ASSERT_EQ(make_server_nonce(n), 0);
        ASSERT_EQ(strlen(n), CR_NONCE_LEN);
        for (const char *p = n; *p; p++) {
            ASSERT_NE(alphabet.find(*p), std::string::npos);
            letters.insert(*p);
        }
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The 12600 are 200 nonces of 63 characters. With even draws a given letter is missed with a
    // chance of (63/64)^12600, about 10^-86, so a missing letter means a skewed generator and not
    // bad luck.
    EXPECT_EQ(letters.size(), 64u); // 12600 draws reach every letter
}

TEST_F(ConnReq, HeadEndsAtItsBlankLine)
{
    struct Case {
        std::string text;
        bool complete;
        size_t len;
    };
    // The length includes the blank line and nothing after it. In the first row 15 + 2 + 4 + 2 + 2
    // gives 25, and "extra" is not counted. CRLF and bare LF may be mixed, but a final CR without
    // its LF leaves the head incomplete.
    const Case cases[] = {
        {"GET /0 HTTP/1.1\r\nA: b\r\n\r\nextra", true, 25},
        {"GET /0 HTTP/1.1\n\n", true, 17},
        {"GET /0 HTTP/1.1\n\r\n", true, 18},
        {"GET /0 HTTP/1.1\r\nA: b\r\n", false, 0},
        {"GET /0 HTTP/1.1\r\n\r", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        size_t len = 0;
        EXPECT_EQ(cr_head_complete(c.text.data(), c.text.size(), &len), c.complete) << c.text;
        if (c.complete) {
            EXPECT_EQ(len, c.len) << c.text;
        }
    }
}

} // namespace
