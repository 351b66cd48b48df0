// Reply parsing: the result class of parse_http_header for well-formed and
// hostile replies, replies counted in bytes and cut heads, get_line, and the
// 401 and 307 paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/text.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "wire_session.h"
#include "wire_test_util.h"

namespace {

// Inherits the session, so the tests call parse_http_header with just the text and read fields
// such as digest_auth directly. Each test gets a new fixture object; within one test, successive
// replies act on the same session.
class HttpParse : public testing::Test, protected WireSession {
protected:
    void SetUp() override
    {
        // The cookie test looks at fixed slots of the cookie array, so it has to start from an
        // empty one.
        clear_session_cookies();
        // The digest test expects this path to turn up as the uri of the stored challenge.
        copy_text(acs_path, "/acs");
    }
    QuietLog quiet;
};

struct Case {
    const char *name;
    std::string reply;
    // As the cases show: 0 is a usable reply, 1 a 401 with a challenge that can be answered, 2 a
    // 307 with a Location, 3 a reply without a body, 4 an unwanted content type, 6 another status,
    // 7 a bad cookie line, 8 a reply still arriving and 9 one that cannot be used.
    int result;
};

std::string body(size_t n) { return std::string(n, 'b'); }

TEST_F(HttpParse, ResultClasses)
{
    // Several cases fix the order of the checks. A 204 or a zero length gives 3 before a broken
    // cookie line can give 7. A Location after the blank line is body text and does not rescue a
    // 307. A missing blank line gives 8 even when the challenge has not been seen, since it may
    // still come. 4194305 is one byte over 4 MiB and is refused outright, not waited for.
    const Case cases[] = {
        {"200 with xml body", "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 4\r\n\r\n<a/>", 0},
        {"200 text/html passes", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 0},
        {"200 without Content-Length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 0},
        {"200 with LF only lines", "HTTP/1.1 200 OK\nContent-Type: text/xml\n\n", 0},
        {"header names case-insensitive", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 3},
        {"status line of two fields", "HTTP/1.1 200\r\n\r\n", 9},
        {"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n", 9},
        {"empty text", "", 9},
        // Text that ends before the blank line is a head still arriving.
        {"no newline after status", "HTTP/1.1 200 OK", 8},
        {"204", "HTTP/1.1 204 No Content\r\nSet-Cookie: =broken\r\n\r\n", 3},
        {"Content-Length 0 before bad cookie", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: ;;;\r\n\r\n", 3},
        {"text/plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 4},
        {"content type search is case-sensitive", "HTTP/1.1 200 OK\r\nContent-Type: TEXT/XML\r\n\r\n", 4},
        {"body shorter than length", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body(1500), 8},
        {"body complete", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body(2000), 0},
        {"length without header end", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n", 8},
        {"header line without newline", "HTTP/1.1 200 OK\r\nServer: x", 8},
        {"header cut at a line end", "HTTP/1.1 200 OK\r\nServer: x\r\n", 8},
        {"307 with Location", "HTTP/1.1 307 Temporary Redirect\r\nlocation: http://x/\r\n\r\n", 2},
        {"307 without Location", "HTTP/1.1 307 Temporary Redirect\r\nServer: x\r\n\r\nLocation: late", 9},
        {"301", "HTTP/1.1 301 Moved\r\nLocation: x\r\n\r\n", 9},
        {"302", "HTTP/1.1 302 Found\r\n\r\n", 9},
        {"303", "HTTP/1.1 303 See Other\r\n\r\n", 6},
        {"100", "HTTP/1.1 100 Continue\r\n\r\n", 6},
        {"308", "HTTP/1.1 308 Permanent\r\n\r\n", 6},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", 6},
        {"non-numeric status", "HTTP/1.1 abc OK\r\n\r\n", 6},
        {"huge status number", "HTTP/1.1 99999999999999999999 X\r\n\r\n", 6},
        {"401 without challenge", "HTTP/1.1 401 Unauthorized\r\nServer: x\r\n\r\n", 9},
        {"401 other scheme", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", 9},
        {"401 challenge not arrived yet", "HTTP/1.1 401 Unauthorized\r\nServer: x\r\n", 8},
        {"401 basic", "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"x\"\r\n\r\n", 1},
        {"401 negotiate then digest", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
                                      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n", 1},
        // Absurd Content-Length values.
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", 9},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 9},
        {"length beyond the message ceiling", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\nabc", 9},
        {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", 9},
        {"length missing", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 9},
        {"header line without colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", 0},
        {"huge header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n", 0},
        {"huge status line", "HTTP/1.1 200 " + std::string(20000, 'x') + "\r\n\r\n", 0},
    };
    // EXPECT keeps the loop going, so one run lists every case that fails, by name.
    for (const auto &c : cases)
        EXPECT_EQ(parse_http_header(c.reply.c_str()), c.result) << c.name;
}

TEST_F(HttpParse, IncompleteBodyCompletesAfterJoining)
{
    // The parser gets the whole text again after the join and must count from its start: 1500 of
    // 2000 bytes gives 8, and another 500 completes it. The first, incomplete answer must not
    // spoil the second.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2000\r\n\r\n";
    std::string text = head + body(1500);
    EXPECT_EQ(parse_http_header(text.c_str()), 8);
    text += body(500);
    EXPECT_EQ(parse_http_header(text.c_str()), 0);
}

// The framer hands over whole replies by length: the body may hold any
// byte, NUL included, and its length is never a string length.
TEST_F(HttpParse, BodyLengthIsCountedInBytes)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 10\r\n\r\n";
    // The length 10 is needed to carry the string past its two NULs; from the literal alone it
    // would hold 3 bytes. The next check confirms the count before the results rely on it.
    const std::string reply = head + std::string("<a>\0\0bcd/>", 10);
    ASSERT_EQ(reply.size(), head.size() + 10);
    EXPECT_EQ(parse_http_header(reply.data(), reply.size()), 0);
    // With 9 of the 10 body bytes the reply is still incomplete, so the size passed in decides and
    // not the bytes that lie beyond it.
    EXPECT_EQ(parse_http_header(reply.data(), reply.size() - 1), 8);
    EXPECT_EQ(parse_http_header(reply.c_str()), 8); // as a string it ends at the NUL
    // The same with LF-only line ends, where no "\r\n\r\n" exists.
    const std::string lf = "HTTP/1.1 200 OK\nContent-Length: 3\n\n" + std::string("x\0y", 3);
    EXPECT_EQ(parse_http_header(lf.data(), lf.size()), 0);
    // Only the head must be NUL-free.
    const std::string nul_head = std::string("HTTP/1.1 200 OK\r\nServer: a\0b\r\n\r\n", 31);
    EXPECT_EQ(parse_http_header(nul_head.data(), nul_head.size()), 9);
    // A NUL in the status line is refused in the same way as one in a header field; 18 is the full
    // length of the literal with its NUL.
    const std::string nul_status = std::string("HTTP/1.1 2\0 OK\r\n\r\n", 18);
    EXPECT_EQ(parse_http_header(nul_status.data(), nul_status.size()), 9);
}

// A head cut anywhere before its blank line (a read that ended early) asks
// for more, whatever the status, and gives its real class once complete.
TEST_F(HttpParse, EveryCutOfTheHeadGivesIncomplete)
{
    // One reply for each status whose answer depends on its header lines: 200, 401 and 307. The
    // complete value is what the uncut reply gives.
    const struct {
        std::string reply;
        int complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nSet-Cookie: sid=1; Path=/\r\nContent-Length: 4\r\n\r\n<a/>",
         0},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n", 1},
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://x/\r\n\r\n", 2},
    };
    for (const auto &c : cases) {
        // The cuts stop one byte short of this offset, so the longest still lacks the final LF.
        // They begin at 1 because empty text gives 9 and not 8.
        size_t head_end = c.reply.find("\r\n\r\n") + 4;
        // 200, 307 and 401 need their header lines; the cut text is not
        // NUL-terminated where it ends, as a real read is not.
        for (size_t cut = 1; cut < head_end; cut++)
            EXPECT_EQ(parse_http_header(c.reply.data(), cut), 8) << "cut at " << cut << " of " << c.reply;
        EXPECT_EQ(parse_http_header(c.reply.data(), c.reply.size()), c.complete) << c.reply;
    }
    // Statuses that need no header line are known from the status line.
    EXPECT_EQ(parse_http_header("HTTP/1.1 204 No Content\r\n"), 3);
    // Neither of these two texts has a blank line. A caller must therefore not take any result
    // other than 8 as proof that the whole head has arrived.
    EXPECT_EQ(parse_http_header("HTTP/1.1 500 Oops\r\n"), 6);
}

TEST_F(HttpParse, DigestChallengeIsStored)
{
    // Reset first, so that AUTH_DIGEST below can have come from nowhere but this reply.
    auth_status = AUTH_NONE;
    // The zero length comes before the challenge and must not end the matter with 3, as it does
    // for a 200. The server offers two qop values and the one stored is "auth".
    const char *reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                        "WWW-Authenticate: Digest realm=\"acs\", qop=\"auth,auth-int\", nonce=\"XYZ\"\r\n\r\n";
    EXPECT_EQ(parse_http_header(reply), 1);
    EXPECT_EQ(auth_status, AUTH_DIGEST);
    EXPECT_STREQ(digest_auth.realm, "acs");
    EXPECT_STREQ(digest_auth.nonce, "XYZ");
    EXPECT_STREQ(digest_auth.qop, "auth");
    EXPECT_STREQ(digest_auth.uri, "/acs");
}

TEST_F(HttpParse, CookieLinesSetFlags)
{
    // Cleared so that the 1 expected below is set by the first reply.
    set_cookie = 0;
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\n\r\n"), 0);
    EXPECT_EQ(have_cookie_flag, 1);
    EXPECT_EQ(set_cookie, 1);
    EXPECT_STREQ(session_cookie_array[0].name, "sid");
    EXPECT_STREQ(session_cookie_array[0].path, "/");

    // A Set-Cookie2 line takes set_cookie back to 0 and records version 1, so these flags follow
    // the latest reply, while the cookies themselves add up from one reply to the next.
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie2: a=1; Version=1\r\n\r\n"), 0);
    EXPECT_EQ(set_cookie, 0);
    EXPECT_EQ(cookie_version, 1);

    // A reply that fails in its cookie lines keeps the cookies stored before.
    EXPECT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nSet-Cookie: Path=x; a=b\r\n\r\n"), 7);
    // Slot 2 because sid and a already fill 0 and 1. The cookie b comes from the failing reply
    // itself: its first line was stored before the second was refused, and it is not taken back.
    EXPECT_STREQ(session_cookie_array[2].name, "b");
}

TEST(GetLine, StopsAtLineEndAndSize)
{
    // Eight bytes leave room for 7 characters and the NUL, so "0123456789" is cut to "0123456" and
    // the result is 7, the characters stored and not the length of the line. The line end is
    // neither stored nor counted. An empty line and empty text both give 0, so a caller cannot
    // tell them apart by the result.
    char out[8];
    EXPECT_EQ(get_line(out, sizeof out, "abc\r\ndef"), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(get_line(out, sizeof out, "abc\ndef"), 3);
    EXPECT_EQ(get_line(out, sizeof out, "\r\n"), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(get_line(out, sizeof out, "0123456789"), 7);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(get_line(out, sizeof out, ""), 0);
}

} // namespace
