// Cookie store: Set-Cookie and Set-Cookie2 values, the name rules, the
// replacement rule, the 20 slots, and cookies as widely deployed ACSs send
// them (no attributes, HttpOnly, SameSite).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/httparser.h"
#include "wire_test_util.h"

namespace {

class Cookies : public testing::Test {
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
    const char *value;
    int kind;
    int result;
    const char *name, *cookie_value, *path, *domain, *port;
};

TEST_F(Cookies, SingleCookieTable)
{
    const CookieCase cases[] = {
        // Without attributes: what many ACSs send (session=<hex>).
        {"sid=abc", 11, 0, "sid", "abc", "", "", ""},
        {"session=0123456789abcdef", 11, 0, "session", "0123456789abcdef", "", "", ""},
        {" sid=abc; Path=/", 11, 0, "sid", "abc", "/", "", ""},
        {"sid=abc;  path=/x;   HttpOnly", 11, 0, "sid", "abc", "/x", "", ""},
        {"JSESSIONID=ABC; Path=/acs; Secure; HttpOnly; SameSite=Lax", 11, 0, "JSESSIONID", "ABC", "/acs", "", ""},
        {"sid=abc; Domain=acs.example; Path=/; Port=\"80\"", 11, 0, "sid", "abc", "/", "acs.example", "\"80\""},
        {"sid=abc; Path=/first; Path=/second", 11, 0, "sid", "abc", "/first", "", ""},
        {"sid=\"quoted\"; Path=/", 11, 0, "sid", "\"quoted\"", "/", "", ""},
        {"sid=abc; expires=Wed, 09 Jun 2021 10:18:14 GMT", 11, 0, "sid", "abc", "", "", ""},
        {"sid=abc; Max-Age=60; Comment=x; CommentURL=y", 11, 0, "sid", "abc", "", "", ""},
        {"sid=abc ", 11, 0, "sid", "abc", "", "", ""},
        // Refused.
        {"Path=/", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"version=1; Path=/", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"Expires_at=1", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"noequals", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"=value", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"sid=abc;", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr}, // must end in letter/digit/quote/slash
        {"sid=abc=", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"", 11, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"sid=abc", 13, 7, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        clear_session_cookies();
        EXPECT_EQ(parse_cookie(c.value, c.kind), c.result);
        if (c.result != 0) {
            EXPECT_EQ(stored(), 0);
            continue;
        }
        ASSERT_EQ(stored(), 1);
        const session_cookie &s = session_cookie_array[0];
        EXPECT_STREQ(s.name, c.name);
        EXPECT_STREQ(s.value, c.cookie_value);
        EXPECT_STREQ(s.path, c.path);
        EXPECT_STREQ(s.domain, c.domain);
        EXPECT_STREQ(s.port, c.port);
    }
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

TEST_F(Cookies, OverlongFieldsRefused)
{
    std::string long_name(64, 'n'), long_value(64, 'v'), long_path(128, 'p');
    EXPECT_EQ(parse_cookie((long_name + "=v").c_str(), 11), 7);
    EXPECT_EQ(parse_cookie(("n=" + long_value).c_str(), 11), 7);
    EXPECT_EQ(parse_cookie(("n=v; Path=/" + long_path).c_str(), 11), 7);
    EXPECT_EQ(stored(), 0);
    std::string name63(63, 'n'), value63(63, 'v');
    EXPECT_EQ(parse_cookie((name63 + "=" + value63).c_str(), 11), 0);
    EXPECT_EQ(stored(), 1);
}

} // namespace
