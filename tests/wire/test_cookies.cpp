// Cookie store: Set-Cookie and Set-Cookie2 values, the name rules, the
// replacement rule, the 20 slots and the store budget, and cookies as
// servers send them (long values, "=" padding, trailing ";", attributes in
// any case, HttpOnly, SameSite), oversized ones left out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/httparser.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

class Cookies : public testing::Test, protected WireSession {
protected:
    void SetUp() override
    {
        clear_session_cookies();
        cookie_discard_flag = 0;
    }
    int stored() const
    {
        int n = 0;
        while (n < MAX_COOKIE_NUM && session_cookie_array[n].name[0])
            n++;
        return n;
    }
    QuietLog quiet;
};

struct CookieCase {
    std::string value;
    int kind;
    int result;
    const char *name, *path, *domain, *port;
    std::string cookie_value;
};

// Cookies as servers send them: load-balancer values of hundreds of
// characters, Base64 padding, trailing ";", blanks, attributes in any case.
TEST_F(Cookies, SingleCookieTable)
{
    const std::string lb(400, 'L');
    const std::string max_value(sizeof(session_cookie::value) - 1, 'v');
    const std::string max_name(sizeof(session_cookie::name) - 1, 'n');
    const CookieCase cases[] = {
        // Without attributes: what many ACSs send (session=<hex>).
        {"sid=abc", 11, 0, "sid", "", "", "", "abc"},
        {"session=0123456789abcdef", 11, 0, "session", "", "", "", "0123456789abcdef"},
        {" sid=abc; Path=/", 11, 0, "sid", "/", "", "", "abc"},
        {"sid=abc;  path=/x;   HttpOnly", 11, 0, "sid", "/x", "", "", "abc"},
        {"JSESSIONID=ABC; Path=/acs; Secure; HttpOnly; SameSite=Lax", 11, 0, "JSESSIONID", "/acs", "", "", "ABC"},
        {"sid=abc; Domain=acs.example; Path=/; Port=\"80\"", 11, 0, "sid", "/", "acs.example", "\"80\"", "abc"},
        {"sid=abc; Path=/first; Path=/second", 11, 0, "sid", "/first", "", "", "abc"},
        {"sid=\"quoted\"; Path=/", 11, 0, "sid", "/", "", "", "\"quoted\""},
        {"sid=abc; expires=Wed, 09 Jun 2021 10:18:14 GMT", 11, 0, "sid", "", "", "", "abc"},
        {"sid=abc; Max-Age=60; Comment=x; CommentURL=y", 11, 0, "sid", "", "", "", "abc"},
        {"sid=abc ", 11, 0, "sid", "", "", "", "abc"},
        {"AWSALB=" + lb + "; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/", 11, 0, "AWSALB", "/", "", "", lb},
        {"tok=dGVzdA==", 11, 0, "tok", "", "", "", "dGVzdA=="},
        {"tok=dGVzdA==; path=/", 11, 0, "tok", "/", "", "", "dGVzdA=="},
        {"sid=abc;", 11, 0, "sid", "", "", "", "abc"},
        {"sid=abc; Path=/; ", 11, 0, "sid", "/", "", "", "abc"},
        {"sid = abc ; PATH = /x ; DOMAIN=d ; max-age=0 ; httponly ; samesite=Strict", 11, 0, "sid", "/x", "d", "",
         "abc"},
        {"sid=abc;;Path=/;;", 11, 0, "sid", "/", "", "", "abc"},
        {"sid=", 11, 0, "sid", "", "", "", ""},
        // Names that merely begin like an attribute are ordinary names.
        {"PortalSession=1", 11, 0, "PortalSession", "", "", "", "1"},
        {"Expires_at=1", 11, 0, "Expires_at", "", "", "", "1"},
        {max_name + "=" + max_value, 11, 0, max_name.c_str(), "", "", "", max_value},
        // Refused: malformed.
        {"Path=/", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"version=1; Path=/", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"noequals", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"=value", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"noequals; a=b", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {" ; ", 11, 7, nullptr, nullptr, nullptr, nullptr, ""},
        {"sid=abc", 13, 7, nullptr, nullptr, nullptr, nullptr, ""},
        // Well formed but too large for a slot: left out, never cut.
        {"sid=" + max_value + "v", 11, COOKIE_SKIPPED, nullptr, nullptr, nullptr, nullptr, ""},
        {max_name + "n=v", 11, COOKIE_SKIPPED, nullptr, nullptr, nullptr, nullptr, ""},
        {"sid=v; Path=/" + std::string(sizeof(session_cookie::path), 'p'), 11, COOKIE_SKIPPED, nullptr, nullptr,
         nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 80));
        clear_session_cookies();
        EXPECT_EQ(parse_cookie(c.value.c_str(), c.kind), c.result);
        if (c.result != 0) {
            EXPECT_EQ(stored(), 0);
            continue;
        }
        ASSERT_EQ(stored(), 1);
        const session_cookie &s = session_cookie_array[0];
        EXPECT_STREQ(s.name, c.name);
        EXPECT_EQ(std::string(s.value), c.cookie_value);
        EXPECT_STREQ(s.path, c.path);
        EXPECT_STREQ(s.domain, c.domain);
        EXPECT_STREQ(s.port, c.port);
    }
}

// A cookie that does not fit is left out with a log line; the rest of the
// reply is still read and the session goes on.
TEST_F(Cookies, OversizedCookieSkippedRestOfReplyKept)
{
    const std::string huge_line = "Set-Cookie: big=" + std::string(10 * 1024, 'B') + "; Path=/\r\n";
    const std::string huge_value = "Set-Cookie: big=" + std::string(5000, 'B') + "; Path=/\r\n";
    for (const std::string &big : {huge_line, huge_value}) {
        clear_session_cookies();
        const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: first=1\r\n" + big +
                                  "Set-Cookie: last=2; path=/\r\nContent-Type: text/plain\r\n\r\n";
        CapturedLog log;
        // The Content-Type line after the cookies is still examined.
        EXPECT_EQ(parse_http_header(reply.c_str()), HTTP_BAD_TYPE);
        ASSERT_EQ(stored(), 2);
        EXPECT_STREQ(session_cookie_array[0].name, "first");
        EXPECT_STREQ(session_cookie_array[1].name, "last");
        EXPECT_NE(log.take().find("skipped"), std::string::npos);

        const std::string ok = "HTTP/1.1 200 OK\r\n" + big + "Set-Cookie: after=3\r\nContent-Length: 4\r\n\r\n<a/>";
        EXPECT_EQ(parse_http_header(ok.c_str()), HTTP_OK);
        EXPECT_STREQ(session_cookie_array[2].name, "after");
        EXPECT_EQ(set_cookie, 1);
    }
    // In a Set-Cookie2 list the cookie that does not fit is left out, the others kept.
    clear_session_cookies();
    std::string list = "a=" + std::string(5000, 'x') + "; Version=1, b=2; Version=1";
    EXPECT_EQ(parse_cookie(list.c_str(), 12), COOKIE_SKIPPED);
    ASSERT_EQ(stored(), 1);
    EXPECT_STREQ(session_cookie_array[0].name, "b");
}

// The store holds at most COOKIE_STORE_BUDGET bytes so the cookie lines
// always fit a request; a replaced cookie gives its bytes back.
TEST_F(Cookies, StoreBudget)
{
    const std::string v3000(3000, 'v');
    EXPECT_EQ(parse_cookie(("a=" + v3000).c_str(), 11), 0);
    EXPECT_EQ(parse_cookie(("b=" + v3000).c_str(), 11), 0);
    EXPECT_EQ(parse_cookie(("c=" + v3000).c_str(), 11), COOKIE_SKIPPED);
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(parse_cookie(("a=" + v3000 + "w").c_str(), 11), 0); // replaces a
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(strlen(session_cookie_array[0].value), 3001u);
    EXPECT_EQ(parse_cookie("small=1", 11), 0);
    EXPECT_EQ(stored(), 3);
}

TEST_F(Cookies, VersionAndDiscardAttributes)
{
    cookie_version = 0;
    EXPECT_EQ(parse_cookie("a=1; Version=12; Discard", 12), 0);
    EXPECT_EQ(cookie_version, 12);
    EXPECT_EQ(cookie_discard_flag, 1);
    EXPECT_EQ(parse_cookie("b=1; Version=\"1\"", 12), 0); // quoted version reads as 0
    EXPECT_EQ(cookie_version, 0);
}

TEST_F(Cookies, SetCookie2SplitsOnCommasOutsideQuotes)
{
    EXPECT_EQ(parse_cookie("a=1; Version=1, b=2; Version=1", 12), 0);
    ASSERT_EQ(stored(), 2);
    EXPECT_STREQ(session_cookie_array[0].name, "a");
    EXPECT_STREQ(session_cookie_array[1].name, "b");

    clear_session_cookies();
    EXPECT_EQ(parse_cookie("a=\"x,y\"; Version=1, b=2; Version=1", 12), 0);
    ASSERT_EQ(stored(), 2);
    EXPECT_STREQ(session_cookie_array[0].value, "\"x,y\"");
    EXPECT_STREQ(session_cookie_array[1].name, "b");

    // An unterminated quote leaves the last piece unparsed; nothing parsed gives 7.
    clear_session_cookies();
    EXPECT_EQ(parse_cookie("a=\"open; Version=1", 12), 7);
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(parse_cookie("a=1, b=\"open", 12), 0);
    EXPECT_EQ(stored(), 1);
    // The first failing cookie ends the parse.
    clear_session_cookies();
    EXPECT_EQ(parse_cookie("a=1, Path=2, c=3", 12), 7);
    EXPECT_EQ(stored(), 1);
}

TEST_F(Cookies, ReplacementRule)
{
    ASSERT_EQ(parse_cookie("sid=1; Domain=d; Path=/ACS", 11), 0);
    ASSERT_EQ(parse_cookie("sid=2; Domain=d; Path=/acs", 11), 0); // path compared case-insensitively
    EXPECT_EQ(stored(), 1);
    EXPECT_STREQ(session_cookie_array[0].value, "2");
    ASSERT_EQ(parse_cookie("sid=3; Domain=other; Path=/acs", 11), 0); // another domain: new slot
    EXPECT_EQ(stored(), 2);
    ASSERT_EQ(parse_cookie("SID=4; Domain=d; Path=/acs", 11), 0); // name compared exactly
    EXPECT_EQ(stored(), 3);
    ASSERT_EQ(parse_cookie("sid=5", 11), 0); // no domain/path: a different cookie
    EXPECT_EQ(stored(), 4);
    ASSERT_EQ(parse_cookie("sid=6", 11), 0);
    EXPECT_EQ(stored(), 4);
    EXPECT_STREQ(session_cookie_array[3].value, "6");
}

TEST_F(Cookies, TwentyFirstCookieRefusedStoreUnchanged)
{
    for (int i = 0; i < MAX_COOKIE_NUM; i++)
        ASSERT_EQ(parse_cookie(("c" + std::to_string(i) + "=v").c_str(), 11), 0);
    session_cookie before[MAX_COOKIE_NUM];
    memcpy(before, session_cookie_array, sizeof before);
    EXPECT_EQ(parse_cookie("c20=v", 11), 7);
    EXPECT_EQ(memcmp(before, session_cookie_array, sizeof before), 0);
    // Replacing an existing one still works when the store is full.
    EXPECT_EQ(parse_cookie("c7=new", 11), 0);
    EXPECT_STREQ(session_cookie_array[7].value, "new");
}

} // namespace
