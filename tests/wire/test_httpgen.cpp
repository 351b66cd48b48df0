// Request framing: exact header lines (Host from the URL), Content-Length
// fix-up, cookie lines in both forms, Basic and Digest Authorization (nc and
// client nonce across sessions, MD5-sess, no qop), the 9004 replacement
// fault, and credentials kept out of the log.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "soap/soapgen.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

const std::string kFixedHead = "POST /acs HTTP/1.1\r\nHost:192.0.2.10\r\nUser-Agent:TR069_AGENT/1.0\r\n";
const std::string kAfterLength = "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:";

class Framing : public testing::Test, protected WireSession {
protected:
    void SetUp() override
    {
        copy_text(acs_path, "/acs");
        copy_text(acs_ip, "192.0.2.10");
        copy_text(acs_host, "192.0.2.10");
        copy_text(http_port, "80");
        no_port_flag = 1;
        char tmpl[] = "/tmp/wire_gen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        copy_text(g_paths.agent_conf, (dir + "/agent.conf").c_str());
    }
    void TearDown() override
    {
        qbuf_release_data(&qb);
        qbuf_set_message_ceiling(QBUF_MESSAGE_CEILING_DEFAULT);
        unlink(g_paths.agent_conf);
        rmdir(dir.c_str());
    }
    void write_conf(const char *user, const char *password)
    {
        agent_conf c;
        default_agent_conf(&c);
        copy_text(c.acs_username, user);
        copy_text(c.acs_password, password);
        ASSERT_EQ(set_agent_conf(&c), 0);
    }
    // A document holding one envelope with a method element and text.
    mxml_node_t *envelope_doc(const std::string &text)
    {
        mxml_node_t *root = gen_xml_header();
        mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
        if (!text.empty())
            mxmlNewOpaque(m, text.c_str());
        return root;
    }
    int frame(mxml_node_t *root) { return save_to_sendbuf(root, &qb); }
    std::string msg() const { return std::string(qb.data ? qb.data : ""); }
    static std::string header_of(const std::string &m) { return m.substr(0, m.find("\r\n\r\n") + 4); }
    static std::string body_of(const std::string &m) { return m.substr(m.find("\r\n\r\n") + 4); }

    qbuf qb{};
    std::string dir;
    QuietLog quiet;
};

TEST_F(Framing, EmptyPostHasZeroLengthAndEndsWithEmptyLine)
{
    int n = frame(gen_xml_header()); // no envelope in the document
    EXPECT_EQ(msg(), kFixedHead + "Content-Length:0" + kAfterLength + "\r\n\r\n");
    EXPECT_EQ(n, static_cast<int>(msg().size()));
    EXPECT_EQ(xmlroot, nullptr);
    EXPECT_GT(frame(nullptr), 0);
    EXPECT_EQ(body_of(msg()), "");
}

TEST_F(Framing, EnvelopeBodyIsCompactAndCounted)
{
    int n = frame(envelope_doc("x < y"));
    std::string m = msg();
    EXPECT_EQ(n, static_cast<int>(m.size()));
    std::string body = body_of(m);
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=", 0), 0u);
    EXPECT_NE(body.find("<cwmp:GetParameterValuesResponse>x &lt; y</cwmp:GetParameterValuesResponse>"),
              std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_EQ(header_of(m), kFixedHead + "Content-Length:" + std::to_string(body.size()) + kAfterLength + "\r\n\r\n");
}

TEST_F(Framing, ContentLengthFixUpMovesTheRestUp)
{
    std::string m = "POST / HTTP/1.1\r\nHost:h\r\nContent-Length:         \r\nConnection:keep-alive\r\n\r\n123456789";
    std::vector<char> b(m.begin(), m.end());
    b.push_back('\0');
    ASSERT_EQ(revise_http_cnt_len(b.data(), 9), 0);
    EXPECT_STREQ(b.data(), "POST / HTTP/1.1\r\nHost:h\r\nContent-Length:9\r\nConnection:keep-alive\r\n\r\n123456789");
    ASSERT_EQ(revise_http_cnt_len(b.data(), 9), -1); // placeholder gone
    char spaced[] = "POST /      HTTP/1.1\r\nContent-Length:         \r\n\r\n";
    ASSERT_EQ(revise_http_cnt_len(spaced, 4194304), 0); // spaces elsewhere are not the placeholder
    EXPECT_STREQ(spaced, "POST /      HTTP/1.1\r\nContent-Length:4194304\r\n\r\n");
}

TEST_F(Framing, SetCookieFormSendsTwoLines)
{
    ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: sid=A1B2; Path=/\r\nSet-Cookie: lang=en\r\n\r\n"), 0);
    frame(gen_xml_header());
    EXPECT_EQ(header_of(msg()), kFixedHead + "Content-Length:0" + kAfterLength +
                                    "\r\nCookie2: $Version=\"1\"\r\nCookie: sid=A1B2;lang=en\r\n\r\n");
}

TEST_F(Framing, SetCookie2FormSendsOneLineWithAttributes)
{
    ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie2: a=1; Version=1; Path=/p; Domain=d; Port=\"80\", "
                                "b=2; Version=1\r\n\r\n"),
              0);
    frame(gen_xml_header());
    EXPECT_NE(msg().find("SOAPAction:\r\nCookie: $Version=\"1\";a=1;$Path=/p;$Domain=d;$Port=\"80\";b=2\r\n\r\n"),
              std::string::npos);
}

TEST_F(Framing, TwentyCookiesSentAndEmptySlotEndsTheList)
{
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        ASSERT_EQ(parse_cookie(("c" + std::to_string(i) + "=v").c_str(), 11), 0);
    have_cookie_flag = 1;
    set_cookie = 1;
    frame(gen_xml_header());
    std::string all;
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        all += (i ? ";c" : "c") + std::to_string(i) + "=v";
    EXPECT_NE(msg().find("\r\nCookie: " + all + "\r\n\r\n"), std::string::npos);

    session_cookie_array[5].name[0] = '\0';
    frame(gen_xml_header());
    EXPECT_NE(msg().find("\r\nCookie: c0=v;c1=v;c2=v;c3=v;c4=v\r\n\r\n"), std::string::npos);
}

TEST_F(Framing, BasicAuthorizationLineAndNoCredentialsInTheLog)
{
    write_conf("cpe-user", "S3cretPw");
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"), 1);
    CapturedLog log;
    int n = frame(gen_xml_header());
    std::string logged = log.take();
    ASSERT_GT(n, 0);
    EXPECT_EQ(header_of(msg()), kFixedHead + "Content-Length:0" + kAfterLength +
                                    "\r\nAuthorization: Basic Y3BlLXVzZXI6UzNjcmV0UHc=\r\n\r\n");
    EXPECT_NE(logged.find("Content-Length:0"), std::string::npos); // the message is logged ...
    EXPECT_EQ(logged.find("Y3BlLXVzZXI6UzNjcmV0UHc="), std::string::npos); // ... without the credentials
    EXPECT_EQ(logged.find("S3cretPw"), std::string::npos);
}

std::string md5hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    HASHHEX h;
    CvtHex(d, h);
    return h;
}

TEST_F(Framing, DigestLineCountsRequestsAndAnswersCorrectly)
{
    write_conf("cpe", "pw");
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                                "nonce=\"N0nce\", qop=\"auth,auth-int\", algorithm=MD5\r\n\r\n"),
              1);
    const std::string fixed = "\r\nAuthorization: Digest username=\"cpe\", realm=\"acs\", qop=\"auth\", "
                              "algorithm=\"MD5\", uri=\"/acs\", nonce=\"N0nce\", nc=";
    for (const char *expect_nc : {"00000001", "00000002"}) {
        ASSERT_GT(frame(gen_xml_header()), 0);
        std::string text = msg();
        size_t at = text.find(fixed);
        ASSERT_NE(at, std::string::npos) << text;
        // Rest of the line: <nc>, cnonce="<32 hex>", response="<32 hex>"\r\n\r\n
        std::string rest = text.substr(at + fixed.size());
        ASSERT_EQ(rest.size(), 8 + 10 + 32 + 13 + 32 + 5u) << rest;
        std::string nc = rest.substr(0, 8);
        EXPECT_EQ(nc, expect_nc);
        EXPECT_EQ(rest.substr(8, 10), ", cnonce=\"");
        std::string cnonce = rest.substr(18, 32);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(rest.substr(50, 13), "\", response=\"");
        std::string response = rest.substr(63, 32);
        EXPECT_EQ(rest.substr(95), "\"\r\n\r\n");
        std::string ha1 = md5hex("cpe:acs:pw");
        std::string ha2 = md5hex("POST:/acs");
        EXPECT_EQ(response, md5hex(ha1 + ":N0nce:" + nc + ":" + cnonce + ":auth:" + ha2));
    }
    nonce_count = 65535; // the counter is 32 bits wide
    frame(gen_xml_header());
    EXPECT_NE(msg().find("nc=00010000,"), std::string::npos);
    nonce_count = UINT32_MAX; // and never reads 0
    frame(gen_xml_header());
    EXPECT_NE(msg().find("nc=00000001,"), std::string::npos);
}

// One Authorization line out of the current message.
std::string auth_line(const std::string &m)
{
    size_t at = m.find("\r\nAuthorization: ");
    if (at == std::string::npos)
        return "";
    return m.substr(at + 2, m.find("\r\n", at + 2) - at - 2);
}

std::string param_of(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find(',', at) - at);
}

// A Digest session with cookies: what is logged on the way (the challenge,
// the cookies stored, the framed message) holds neither the Digest response
// nor the client nonce beside it, nor a cookie value; the cookie names and
// the rest of the head stay readable.
TEST_F(Framing, DigestSessionWithCookiesLogsNoResponseAndNoCookieValue)
{
    write_conf("cpe", "pw");
    CapturedLog log;
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                                "nonce=\"N0nce\", qop=\"auth\"\r\n\r\n"),
              1);
    const std::string long_line = "Set-Cookie: big=Ck-Val-3" + std::string(HTTP_LINE_SIZE, 'x') + "\r\n";
    ASSERT_EQ(parse_http_header(("HTTP/1.1 200 OK\r\nSet-Cookie2: s2=\"Ck-Val-2\"; Version=1; Path=/acs, "
                                 "s3=Ck-Val-4; Version=1\r\n" + long_line +
                                 "Set-Cookie: sid=Ck-Val-1; Path=/acs; Domain=acs.example\r\n\r\n")
                                    .c_str()),
              0);
    ASSERT_GT(frame(gen_xml_header()), 0);
    const std::string line = auth_line(msg());
    const std::string response = param_of(line, "response"), cnonce = param_of(line, "cnonce");
    ASSERT_EQ(response.size(), 32u) << line;
    ASSERT_EQ(cnonce.size(), 32u) << line;
    ASSERT_NE(msg().find("sid=Ck-Val-1"), std::string::npos); // the cookies went out
    std::string logged = log.take();
    EXPECT_NE(logged.find("Authorization: Digest ***"), std::string::npos) << logged;
    EXPECT_NE(logged.find("sid=***"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Path=/acs"), std::string::npos) << logged;
    for (const std::string &secret : {response, cnonce, std::string("Ck-Val")}) {
        size_t at = logged.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " logged: " << logged.substr(at > 200 ? at - 200 : 0, 400);
    }
}

// Once an ACS (host and port) has been answered with Digest, its Basic
// challenge over plain HTTP is a downgrade: refused (the reply is
// malformed, the Digest state stays) and logged. The same challenge is
// answered over https, from an ACS on another port, or before any Digest
// answer; a 401 offering both is answered with Digest whatever the order.
TEST_F(Framing, BasicAfterDigestOverPlainHttpIsRefused)
{
    write_conf("cpe", "pw");
    copy_text(acs_host, "Acs.Example");
    const char *basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\n\r\n";
    const char *digest = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                         "nonce=\"N0nce\", qop=\"auth\"\r\n\r\n";
    // Never answered with Digest: Basic is still answered over plain HTTP.
    ASSERT_EQ(parse_http_header(basic), 1);
    EXPECT_EQ(auth_status, AUTH_BASIC);
    // Both offered, Basic first: Digest is taken.
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"acs\"\r\n"
                                "WWW-Authenticate: Digest realm=\"acs\", nonce=\"N0nce\", qop=\"auth\"\r\n\r\n"),
              1);
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    // A Digest challenge alone, not yet answered, marks nothing.
    ASSERT_EQ(parse_http_header(basic), 1);
    ASSERT_EQ(parse_http_header(digest), 1);
    ASSERT_GT(frame(gen_xml_header()), 0); // answered with Digest
    ASSERT_EQ(auth_line(msg()).rfind("Authorization: Digest ", 0), 0u);
    {
        CapturedLog log;
        EXPECT_EQ(parse_http_header(basic), HTTP_MALFORMED);
        std::string logged = log.take();
        EXPECT_NE(logged.find("Basic challenge from the ACS acs.example:80 over plain HTTP refused"), std::string::npos)
            << logged;
        EXPECT_NE(logged.find("downgrade"), std::string::npos);
    }
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    EXPECT_STREQ(digest_auth.nonce, "N0nce");
    ASSERT_GT(frame(gen_xml_header()), 0);
    EXPECT_EQ(auth_line(msg()).find("Basic"), std::string::npos) << msg();
    // The host is compared in any case; the port tells two ACSs apart.
    copy_text(acs_host, "acs.EXAMPLE");
    EXPECT_EQ(parse_http_header(basic), HTTP_MALFORMED);
    copy_text(http_port, "8080");
    EXPECT_EQ(parse_http_header(basic), 1);
    EXPECT_EQ(auth_status, AUTH_BASIC);
    // Over https the same ACS's Basic is answered: TLS protects it.
    copy_text(http_port, "80");
    http.target.conn_mode_flag = 1;
    EXPECT_EQ(parse_http_header(basic), 1);
    EXPECT_EQ(auth_status, AUTH_BASIC);
}

// Across sessions nc goes on for one server nonce (a (nonce, nc) pair is
// never sent twice), the client nonce is fresh in every session, and a new
// server nonce starts the count again.
TEST_F(Framing, DigestCountAndClientNonceAcrossSessions)
{
    write_conf("cpe", "pw");
    const char *challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                            "nonce=\"first\", qop=\"auth\", opaque=\"op4\"\r\n\r\n";
    ASSERT_EQ(parse_http_header(challenge), 1);
    std::vector<std::string> lines;
    auto send = [&]() {
        ASSERT_GT(frame(gen_xml_header()), 0);
        lines.push_back(auth_line(msg()));
    };
    send();
    send();               // session 1: nc 1, 2
    auth_session_start(); // session 2
    send();
    auth_session_start(); // session 3 after a re-challenge with the same nonce
    ASSERT_EQ(parse_http_header(challenge), 1);
    send();
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                                "nonce=\"second\", qop=\"auth\"\r\n\r\n"),
              1);
    send();
    const char *want_nc[] = {"00000001", "00000002", "00000003", "00000004", "00000001"};
    const char *want_nonce[] = {"first", "first", "first", "first", "second"};
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(param_of(lines[i], "nc"), want_nc[i]);
        EXPECT_EQ(param_of(lines[i], "nonce"), want_nonce[i]);
        EXPECT_EQ(param_of(lines[i], "opaque"), i < 4 ? "op4" : "");
        std::string cnonce = param_of(lines[i], "cnonce");
        std::string ha1 = md5hex("cpe:acs:pw");
        EXPECT_EQ(param_of(lines[i], "response"), md5hex(ha1 + ":" + want_nonce[i] + ":" + want_nc[i] + ":" + cnonce +
                                                         ":auth:" + md5hex("POST:/acs")));
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(lines[i], lines[j]);
    }
    // Within a session the client nonce stays; each session has its own.
    EXPECT_EQ(param_of(lines[0], "cnonce"), param_of(lines[1], "cnonce"));
    EXPECT_NE(param_of(lines[1], "cnonce"), param_of(lines[2], "cnonce"));
    EXPECT_NE(param_of(lines[2], "cnonce"), param_of(lines[3], "cnonce"));
    EXPECT_EQ(digest_auth.password[0], '\0'); // not kept between messages
}

TEST_F(Framing, DigestAnswersTheChallengedAlgorithmAndQop)
{
    write_conf("cpe", "pw");
    // Lower-case scheme, MD5-sess: the line names MD5-sess and the session key is used.
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: digest realm=\"acs\", "
                                "nonce=\"N\", qop=\"auth\", algorithm=MD5-sess\r\n\r\n"),
              1);
    ASSERT_GT(frame(gen_xml_header()), 0);
    std::string line = auth_line(msg());
    EXPECT_EQ(param_of(line, "algorithm"), "MD5-sess");
    HASHHEX sess_ha1;
    DigestCalcHA1("MD5-sess", "cpe", "acs", "pw", "N", param_of(line, "cnonce").c_str(), sess_ha1);
    EXPECT_NE(std::string(sess_ha1), md5hex("cpe:acs:pw"));
    EXPECT_EQ(param_of(line, "response"), md5hex(std::string(sess_ha1) + ":N:00000001:" + param_of(line, "cnonce") +
                                                 ":auth:" + md5hex("POST:/acs")));

    // No qop offered: no qop, nc or cnonce, RFC 2069 response.
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", "
                                "nonce=\"M\"\r\n\r\n"),
              1);
    ASSERT_GT(frame(gen_xml_header()), 0);
    line = auth_line(msg());
    EXPECT_EQ(line.find("qop="), std::string::npos) << line;
    EXPECT_EQ(line.find("nc="), std::string::npos) << line;
    EXPECT_EQ(line.find("cnonce="), std::string::npos) << line;
    EXPECT_EQ(line, "Authorization: Digest username=\"cpe\", realm=\"acs\", algorithm=\"MD5\", uri=\"/acs\", "
                    "nonce=\"M\", response=\"" +
                        md5hex(md5hex("cpe:acs:pw") + ":M:" + md5hex("POST:/acs")) + "\"");
}

TEST_F(Framing, HostLineNamesTheUrlHostAndAnyPortButEighty)
{
    const struct {
        const char *host, *port;
        int no_port;
        const char *line;
    } cases[] = {
        {"acs.example.net", "7547", 0, "Host:acs.example.net:7547"},
        {"127.0.0.1", "80", 1, "Host:127.0.0.1"},
        {"acs.example.net", "80", 0, "Host:acs.example.net"}, // ":80" written in the URL
        {"ACS.Example.NET", "8080", 0, "Host:ACS.Example.NET:8080"},
        {"", "80", 1, "Host:192.0.2.10"}, // host not known: the address stands in
        {"::1", "7547", 0, "Host:[::1]:7547"},
        {"2001:db8::10", "80", 1, "Host:[2001:db8::10]"},
    };
    for (const auto &c : cases) {
        copy_text(acs_host, c.host);
        copy_text(http_port, c.port);
        no_port_flag = c.no_port;
        ASSERT_GT(frame(gen_xml_header()), 0);
        EXPECT_NE(msg().find(std::string("POST /acs HTTP/1.1\r\n") + c.line + "\r\nUser-Agent:"), std::string::npos)
            << msg();
    }
}

TEST_F(Framing, LongCookiesAreSentWhole)
{
    const std::string lb(400, 'L');
    ASSERT_EQ(parse_http_header(("HTTP/1.1 200 OK\r\nSet-Cookie: AWSALB=" + lb +
                                 "; Path=/; HttpOnly\r\nSet-Cookie: tok=dGVzdA==;\r\n\r\n")
                                    .c_str()),
              0);
    ASSERT_GT(frame(gen_xml_header()), 0);
    EXPECT_NE(msg().find("\r\nCookie2: $Version=\"1\"\r\nCookie: AWSALB=" + lb + ";tok=dGVzdA==\r\n\r\n"),
              std::string::npos);

    // A reply whose only cookie was left out: no empty Cookie line.
    clear_session_cookies();
    ASSERT_EQ(parse_http_header(("HTTP/1.1 200 OK\r\nSet-Cookie: big=" + std::string(5000, 'B') + "\r\n\r\n").c_str()),
              0);
    ASSERT_GT(frame(gen_xml_header()), 0);
    EXPECT_EQ(msg().find("Cookie"), std::string::npos) << msg();
}

TEST_F(Framing, AuthWithoutReadableConfigurationFails)
{
    auth_status = AUTH_BASIC; // no agent.conf written
    EXPECT_EQ(frame(envelope_doc("x")), -1);
}

TEST_F(Framing, OverlongCredentialsFailTheMessage)
{
    write_conf(std::string(100, 'u').c_str(), "p");
    auth_status = AUTH_DIGEST;
    EXPECT_EQ(frame(gen_xml_header()), -1);
    auth_status = AUTH_BASIC;
    EXPECT_EQ(frame(gen_xml_header()), -1);
}

// An envelope larger than one buffer is framed whole, up to the ceiling,
// with the Content-Length of the whole body.
TEST_F(Framing, LargeEnvelopeGrowsTheBuffer)
{
    for (size_t size : {size_t{QBUF_DATA_SIZE}, size_t{1000000}, size_t{3u << 20}}) {
        int n = frame(envelope_doc(std::string(size, 'v')));
        ASSERT_GT(n, 0) << size;
        std::string m = msg();
        EXPECT_EQ(static_cast<size_t>(n), m.size());
        std::string body = body_of(m);
        EXPECT_NE(m.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos) << size;
        EXPECT_NE(body.find(std::string(size, 'v') + "</cwmp:GetParameterValuesResponse>"), std::string::npos);
        EXPECT_EQ(body.find("9004"), std::string::npos);
        qbuf_release_data(&qb);
    }
}

TEST_F(Framing, EnvelopeTooLargeBecomesFault9004)
{
    have_soap_head = 1;
    copy_text(header_id_val, "42");
    qbuf_set_message_ceiling(200000);
    int n = frame(envelope_doc(std::string(200000, 'x')));
    ASSERT_GT(n, 0);
    std::string m = msg();
    EXPECT_EQ(n, static_cast<int>(m.size()));
    std::string body = body_of(m);
    EXPECT_NE(m.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">42</cwmp:ID>"), std::string::npos);
    EXPECT_NE(body.find("<FaultCode>9004</FaultCode><FaultString>Resources exceeded</FaultString>"),
              std::string::npos);
    EXPECT_EQ(body.find("xxxx"), std::string::npos);
    EXPECT_EQ(xmlroot, nullptr);
}

TEST_F(Framing, OtherSerialisationFailureBecomesFault9001)
{
    mxml_node_t *root = envelope_doc("");
    // A custom node without a save callback makes the writer fail.
    mxml_node_t *m = mxmlFindElement(root, root, "cwmp:GetParameterValuesResponse", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(mxmlNewCustom(m, const_cast<char *>("x"), nullptr), nullptr);
    int n = frame(root);
    ASSERT_GT(n, 0);
    std::string body = body_of(msg());
    EXPECT_NE(msg().find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("<FaultCode>9001</FaultCode><FaultString>Request denied</FaultString>"), std::string::npos);
    EXPECT_EQ(body.find("GetParameterValuesResponse"), std::string::npos);
}

TEST_F(Framing, SerialiserTellsNoRoomFromSuccess)
{
    mxml_node_t *doc = envelope_doc("abc");
    char big[2048];
    int full = save_xml_bounded(doc, big, sizeof big);
    ASSERT_GT(full, 0);
    std::vector<char> exact(static_cast<size_t>(full) + 1);
    EXPECT_EQ(save_xml_bounded(doc, exact.data(), exact.size()), full); // exactly enough room
    EXPECT_STREQ(exact.data(), big);
    std::vector<char> short_by_one(static_cast<size_t>(full));
    EXPECT_EQ(save_xml_bounded(doc, short_by_one.data(), short_by_one.size()), XML_SAVE_NO_ROOM);
    EXPECT_EQ(save_xml_bounded(nullptr, big, sizeof big), XML_SAVE_FAILED);
    mxmlDelete(doc);
    xmlroot = nullptr;
}

} // namespace
