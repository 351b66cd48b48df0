// Reply framing: where one reply ends in the raw bytes of a connection, the
// decoded body and normalised text, and the replies that are refused; and
// the same body decoded in pieces, as a streamed transfer feeds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "transport/http_frame.h"
#include "transport/httparser.h"
#include "wire_test_util.h"

namespace {

// Kept above 16384, the most a head may take, so a case that runs with this default meets the head
// cap first. A case about the limit itself passes its own smaller number.
constexpr size_t LIMIT = 35840;

// One call's result: the return code, the normalised reply and what the framer reported about the
// raw bytes. info starts zeroed because frame() value-initialises the struct.
struct Framed {
    int rc;
    std::string out;
    http_frame_info info;
};

// Runs the framer once over the whole of raw. It passes data() and size(), so NUL bytes in raw
// reach the framer, and it keeps nothing between calls: a test that feeds more bytes has to pass
// the earlier ones again.
Framed frame(const std::string &raw, bool closed = false, size_t limit = LIMIT)
{
    Framed f{};
    // A marker rather than an empty string, so a test can tell that a refused reply left the
    // output alone. An output that had been cleared would show up as a difference.
    f.out = "untouched";
    f.rc = http_frame_reply(raw.data(), raw.size(), closed, limit, &f.out, &f.info);
    return f;
}

class HttpFrame : public testing::Test {
protected:
    QuietLog quiet;
};

// Every proper prefix of a reply must wait for more (and fail if the peer
// closes there); the whole reply gives the same text however it was split.
TEST_F(HttpFrame, SplitAtEveryByte)
{
    struct Case {
        const char *name;
        std::string raw;
        std::string text; // expected normalised reply
        int status;
        size_t body_len;
        bool chunked;
    };
    const std::string env = "<soap:Envelope>x</soap:Envelope>";
    // The chunked case carries the same 32-byte envelope as the first: a is 10 bytes and 16 is hex
    // for 22. Its expected text has lost Transfer-Encoding and gained a Content-Length line with
    // the decoded size at the end of the head. The other cases already have a length and come out
    // byte for byte, bare LF line ends included.
    const Case cases[] = {
        {"content-length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 32\r\n\r\n" + env,
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 32\r\n\r\n" + env, 200, 32, false},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/xml\r\n\r\n"
         "a\r\n<soap:Enve\r\n16\r\nlope>x</soap:Envelope>\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 32\r\n\r\n" + env, 200, 32, true},
        {"401 with body",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"n1\"\r\n"
         "Content-Length: 12\r\n\r\nUnauthorized",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"acs\", nonce=\"n1\"\r\n"
         "Content-Length: 12\r\n\r\nUnauthorized",
         401, 12, false},
        {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, 2,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 0, so an empty buffer must also wait, and must fail when the peer closes
        // without sending a byte. The full size is left out because that is the complete reply
        // tested below.
        for (size_t k = 0; k < c.raw.size(); k++) {
            std::string part = c.raw.substr(0, k);
            // ASSERT rather than EXPECT, so a broken framer reports the first bad prefix instead
            // of one failure per byte.
            ASSERT_EQ(frame(part).rc, HTTP_FRAME_MORE) << "prefix of " << k << " bytes";
            ASSERT_EQ(frame(part, true).rc, HTTP_FRAME_ERROR) << "closed after " << k << " bytes";
        }
        Framed f = frame(c.raw);
        ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
        EXPECT_EQ(f.out, c.text);
        EXPECT_EQ(f.info.status, c.status);
        EXPECT_EQ(f.info.body_len, c.body_len);
        // consumed counts raw bytes, not the length of out. The two differ for the chunked case,
        // whose chunk lines are consumed but not copied, and a caller drops this many bytes from
        // its buffer.
        EXPECT_EQ(f.info.consumed, c.raw.size());
        EXPECT_EQ(f.info.chunked, c.chunked);
        EXPECT_FALSE(f.info.close_delimited);
        EXPECT_EQ(frame(c.raw, true).out, c.text) << "a close after the end changes nothing";
    }
}

// Extensions, mixed-case hex, trailers and a Content-Length that the chunking
// overrides; the next reply's bytes are left alone.
TEST_F(HttpFrame, ChunkedWithExtensionsAndTrailers)
{
    const std::string data1(26, 'a'), data2(11, 'b');
    // The first chunk is 1A, or 26 bytes, and the second 0b, or 11 bytes, 37 in all. That sum must
    // replace the 999, so the output has a single Content-Length. The extensions after the
    // semicolons do not count towards a size, and the space before one is allowed.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 999\r\n"
                              "Transfer-Encoding: Chunked\r\n\r\n"
                              "1A;name=val\r\n" + data1 + "\r\n"
                              "0b ; x=\"y\"\r\n" + data2 + "\r\n"
                              "0;last\r\nX-Checksum: 1234\r\nX-More: t\r\n\r\n";
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    Framed f = frame(reply + next);
    ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
    EXPECT_EQ(f.out, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 37\r\n\r\n" + data1 + data2);
    EXPECT_EQ(f.info.body_len, 37u);
    // The two trailer lines and the blank line after them belong to this reply, so they are
    // consumed although they do not appear in out. Stopping at the last chunk would leave them in
    // front of the 204.
    EXPECT_EQ(f.info.consumed, reply.size());
    // head_len is an offset into the raw reply, not into the rewritten head. find() gives the
    // first blank line, which ends the head; the one after the trailer comes later.
    EXPECT_EQ(f.info.head_len, reply.find("\r\n\r\n") + 4);
    EXPECT_TRUE(f.info.chunked);

    // The length line it writes is one the reply parser reads as complete.
    AcsAuth auth;
    AcsHttp http(auth);
    // The parser answers "incomplete" when fewer body bytes follow than the length says, so this
    // would fail if the framer wrote a number larger than 37.
    EXPECT_EQ(parse_http_header(http, f.out.c_str()), HTTP_OK);
}

TEST_F(HttpFrame, CloseDelimitedAndNulBytes)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // NUL and hold 3 bytes instead of 8.
    const std::string body("<a>\0</a>", 8);
    // With neither a length nor chunking, even a body that looks finished gives MORE. The same
    // bytes with closed set are a complete reply.
    Framed open = frame(head + body);
    EXPECT_EQ(open.rc, HTTP_FRAME_MORE) << "the body runs until the close";
    Framed f = frame(head + body, true);
    ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
    EXPECT_TRUE(f.info.close_delimited);
    EXPECT_EQ(f.info.body_len, 8u);
    EXPECT_EQ(f.info.consumed, head.size() + 8);
    // The close is gone once the reply is handed on, so the framer writes the length it found,
    // here 8, into the head.
    EXPECT_EQ(f.out, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 8\r\n\r\n" + body);

    // A NUL inside a Content-Length body is one byte like any other.
    Framed n = frame("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + body);
    ASSERT_EQ(n.rc, HTTP_FRAME_DONE);
    EXPECT_EQ(n.info.body_len, 8u);
    // Compared by size from the end of out, since a C string comparison would stop at the NUL in
    // the body.
    EXPECT_EQ(n.out.substr(n.out.size() - 8), body);
    Framed c = frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n" + body + "\r\n0\r\n\r\n");
    ASSERT_EQ(c.rc, HTTP_FRAME_DONE);
    EXPECT_EQ(c.info.body_len, 8u);

    // Growing past the limit fails before the close.
    EXPECT_EQ(frame(head + std::string(200, 'x'), false, 200).rc, HTTP_FRAME_ERROR);
}

TEST_F(HttpFrame, BodylessReplies)
{
    struct Case {
        const char *name;
        std::string raw;
        int status;
        std::string text;
    };
    // The 304 keeps its Content-Length of 50 in the text although no body follows; a zero length
    // is added where there was none. A status code that is not a number is reported as 0, and such
    // a reply is treated as having no body.
    const Case cases[] = {
        {"204 gets a zero length", "HTTP/1.1 204 No Content\r\n\r\n", 204,
         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", 304,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"},
        {"1xx", "HTTP/1.1 100 Continue\r\n\r\n", 100, "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n"},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n"},
        {"unreadable code", "HTTP/1.1 2x0 OK\r\nServer: s\r\n\r\n", 0,
         "HTTP/1.1 2x0 OK\r\nServer: s\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes "more" stand for whatever comes next on the connection. They must be neither
        // taken as a body nor counted in consumed, even for the 304 that announces 50 bytes.
        Framed f = frame(c.raw + "more");
        ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
        EXPECT_EQ(f.info.status, c.status);
        EXPECT_EQ(f.info.body_len, 0u);
        EXPECT_EQ(f.info.consumed, c.raw.size());
        EXPECT_EQ(f.out, c.text);
    }
}

// A reply that must give HTTP_FRAME_ERROR while the connection is still open, with the limit to
// frame it under and a piece of the log line it must cause.
struct Refused {
    const char *name;
    std::string raw;
    size_t limit;
    const char *log; // what the log line must name
};

// Checks the three things a refusal promises: the error code, an output left as it was and a log
// line naming the cause. The peer has not closed, so the error must come from the bytes themselves
// and not from a missing end.
void expect_refused(const Refused &c)
{
    SCOPED_TRACE(c.name);
    // Created before the call to frame(), because the line to be checked is logged during that
    // call.
    CapturedLog log;
    Framed f = frame(c.raw, false, c.limit);
    EXPECT_EQ(f.rc, HTTP_FRAME_ERROR);
    EXPECT_EQ(f.out, "untouched");
    EXPECT_NE(log.take().find(c.log), std::string::npos) << log.take();
}

TEST_F(HttpFrame, BadChunkSizes)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The sizes must be plain hex digits; the C library's number functions would accept the sign
    // in "-5". 1F4 is 500, over the limit of 400. In the sum case each c8 is 200, so the two reach
    // exactly 400 and are still refused: a body cannot fill the whole limit. In the last case 3
    // bytes are taken and the "d" stands where the CRLF has to be.
    const Refused cases[] = {
        {"not hex", head + "zz\r\n", LIMIT, "\"zz\" unusable"},
        {"negative", head + "-5\r\nhello\r\n", LIMIT, "\"-5\" unusable"},
        {"empty", head + "\r\n", LIMIT, "\"\" unusable"},
        {"two numbers", head + "5 6\r\n", LIMIT, "\"5 6\" unusable"},
        {"overflowing", head + "FFFFFFFFFFFFFFFFFFFFFF\r\n", LIMIT, "\"FFFFFFFFFFFFFFFFFFFF\" makes the body larger"},
        {"over the limit", head + "1F4\r\n", 400, "\"1F4\" makes the body larger than the limit of 400"},
        {"sum over the limit", head + "c8\r\n" + std::string(200, 'x') + "\r\nc8\r\n", 400, "\"c8\" makes"},
        {"data without CRLF", head + "3\r\nabcd\r\n", LIMIT, "chunk of 3 bytes not followed by CRLF"},
    };
    for (const Refused &c : cases)
        expect_refused(c);
}

// A reply whose Content-Length exceeds the limit is judged from its head
// alone, before any of its body: the caller learns how many raw bytes to skip,
// so the connection stays usable. Without a known end it is refused outright.
TEST_F(HttpFrame, OversizedLengthIsSkippable)
{
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n";
    // No body yet, part of it, exactly all of it, and 1000 bytes beyond it. The answer must be the
    // same each time, since it may depend on the head alone.
    for (size_t body : {size_t{0}, size_t{10}, size_t{5000}, size_t{6000}}) {
        CapturedLog log;
        Framed f = frame(head + std::string(body, 'b'), false, 1000);
        ASSERT_EQ(f.rc, HTTP_FRAME_TOO_LARGE) << body;
        EXPECT_EQ(f.out, "untouched");
        EXPECT_EQ(f.info.head_len, head.size());
        // This can lie beyond the bytes received: with no body bytes in the buffer it is still the
        // head plus 5000. A caller has to go on discarding as more arrives and must not erase this
        // many bytes from a shorter buffer.
        EXPECT_EQ(f.info.consumed, head.size() + 5000);
        EXPECT_EQ(f.info.status, 200);
        // Reported for a skipped reply too, so the caller can tell whether the connection is worth
        // keeping after the 5000 bytes.
        EXPECT_TRUE(f.info.connection_close);
        EXPECT_NE(log.take().find("Content-Length 5000) larger than the limit of 1000"), std::string::npos);
    }
    // A body that ends with the connection offers no count to skip, so the result is ERROR here
    // and not TOO_LARGE.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'b'), true, 1000).rc, HTTP_FRAME_ERROR)
        << "close-delimited";
}

TEST_F(HttpFrame, RefusedHeads)
{
    // The head may take 16384 bytes or the limit, whichever is smaller, so the two unfinished
    // heads name different numbers, 16384 and 200. Removing the chunking from "gzip, chunked"
    // would still leave a compressed body, so that is refused like gzip alone. The 27 given for
    // the last case carries the string past its NUL.
    const Refused cases[] = {
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", LIMIT,
         "differing Content-Length"},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", LIMIT, "\"+5\" unusable"},
        {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", LIMIT, "\"gzip\" not supported"},
        {"gzip under chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", LIMIT,
         "\"gzip\" not supported"},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n", LIMIT,
         "does not end in chunked"},
        {"head never ends", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), LIMIT, "not ended within 16384"},
        {"head longer than the limit", "HTTP/1.1 200 OK\r\nServer: " + std::string(300, 's'), 200,
         "not ended within 200"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", LIMIT, "does not begin with an HTTP status line"},
        {"NUL in the head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), LIMIT, "NUL"},
    };
    for (const Refused &c : cases)
        expect_refused(c);
}

// A body that never ends waits while the connection is open, fails when it
// closes, and cannot grow the buffer without bound through chunk overhead.
TEST_F(HttpFrame, UnfinishedChunkedBody)
{
    // Head and one complete chunk, but no zero chunk. The tests below add to this string, so each
    // continues the same unfinished body.
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    EXPECT_EQ(frame(raw).rc, HTTP_FRAME_MORE);
    EXPECT_EQ(frame(raw, true).rc, HTTP_FRAME_ERROR);
    EXPECT_EQ(frame(raw + "0\r\nX-Trailer: 1\r\n").rc, HTTP_FRAME_MORE) << "trailer not ended yet";

    const size_t limit = 1000;
    // Each chunk costs 107 raw bytes for one body byte. The body limit of 1000 would let about 107
    // KB through, so it cannot be what stops the loop.
    const std::string chunk = "1;" + std::string(100, 'e') + "\r\nA\r\n"; // one body byte each
    int rc = HTTP_FRAME_MORE;
    // The second condition ends the loop at 64 KB if the framer never refuses, so a missing cap
    // shows as a failed check and not as a test that hangs. By then the body has well under 1000
    // bytes.
    while (rc == HTTP_FRAME_MORE && raw.size() < 4 * 16384) {
        raw += chunk;
        rc = frame(raw, false, limit).rc;
    }
    EXPECT_EQ(rc, HTTP_FRAME_ERROR);
    // The raw cap is 2 * 1000 + 16384 = 18384 bytes. The size is tested after each chunk is added,
    // so it may pass the cap by at most one chunk. From 57 bytes, the 172nd chunk takes it to
    // 18461, with a body of only 177 bytes.
    EXPECT_LE(raw.size(), 2 * limit + 16384 + chunk.size());
}

// The raw-size cap holds for a complete reply too: otherwise a reply heavy
// with chunk overhead was refused when read in pieces yet taken when it
// arrived in one read.
TEST_F(HttpFrame, ChunkOverheadCapIndependentOfSplit)
{
    const size_t limit = 1000; // raw cap 2 * 1000 + 16384
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "1;" + std::string(3000, 'e') + "\r\nA\r\n";
    // Builds a complete reply of the given number of one-byte chunks, each 3007 bytes on the wire.
    // Five make 15087 bytes in all and seven make 21101, on either side of the cap of 18384.
    auto reply = [&](int chunks) {
        std::string r = head;
        for (int k = 0; k < chunks; k++)
            r += chunk;
        return r + "0\r\n\r\n";
    };

    Framed under = frame(reply(5), false, limit);
    ASSERT_EQ(under.rc, HTTP_FRAME_DONE) << "15 KB of overhead is within the cap";
    EXPECT_EQ(under.info.body_len, 5u);

    const std::string over = reply(7);
    // Guards the setup: if the chunk or the cap were changed so that this reply fitted, the
    // refusals expected below would mean nothing.
    ASSERT_GT(over.size(), 2 * limit + 16384);
    {
        // The inner block ends the capture before the loop below, which checks the result code and
        // not the log.
        CapturedLog log;
        EXPECT_EQ(frame(over, false, limit).rc, HTTP_FRAME_ERROR) << "whole reply at once";
        EXPECT_NE(log.take().find("more than 18384"), std::string::npos) << log.take();
    }
    int rc = HTTP_FRAME_MORE;
    size_t k = 0;
    // Each call gets everything read so far, as from a caller that appends to one buffer. Four
    // pieces give 16384 bytes, still under the cap; the fifth gives 20480 and must be refused
    // although the end of the reply has not been seen.
    while (rc == HTTP_FRAME_MORE && k < over.size()) {
        k = std::min(k + 4096, over.size());
        rc = frame(over.substr(0, k), false, limit).rc;
    }
    EXPECT_EQ(rc, HTTP_FRAME_ERROR) << "read in pieces, after " << k << " bytes";
}

TEST_F(HttpFrame, BackToBackReplies)
{
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "HTTP/1.1 204 No Content\r\n\r\n";
    std::string buf = first + second;
    Framed a = frame(buf);
    ASSERT_EQ(a.rc, HTTP_FRAME_DONE);
    EXPECT_EQ(a.info.consumed, first.size());
    EXPECT_EQ(a.out, first);
    // The step a caller takes between replies: drop exactly the consumed bytes and frame again
    // from the start of the buffer. One byte too few or too many would spoil the next status line.
    buf.erase(0, a.info.consumed);
    Framed b = frame(buf);
    ASSERT_EQ(b.rc, HTTP_FRAME_DONE);
    EXPECT_EQ(b.info.status, 204);
    EXPECT_EQ(b.info.consumed, second.size());
}

TEST_F(HttpFrame, ConnectionClose)
{
    struct Case {
        const char *name;
        std::string head;
        bool close;
    };
    // The default depends on the version: 1.1 stays open and 1.0 closes unless the Connection
    // field says otherwise. Tokens are compared whole and without regard to case, so "closed" and
    // "x-close" do not count although both contain the word.
    const Case cases[] = {
        {"1.1 default", "HTTP/1.1 204 No Content\r\n", false},
        {"close", "HTTP/1.1 204 No Content\r\nConnection: close\r\n", true},
        {"token list, any case", "HTTP/1.1 204 No Content\r\nConnection: keep-alive, Close\r\n", true},
        {"not a close token", "HTTP/1.1 204 No Content\r\nConnection: closed, x-close\r\n", false},
        {"1.0 default", "HTTP/1.0 204 No Content\r\n", true},
        {"1.0 keep-alive", "HTTP/1.0 204 No Content\r\nConnection: Keep-Alive\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The heads in the table lack their blank line, which is added here. As a 204 has no body,
        // the reply is then complete.
        Framed f = frame(c.head + "\r\n");
        ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
        EXPECT_EQ(f.info.connection_close, c.close);
    }
}

// ---------------------------------------------------------------- in pieces

bool append_to(void *ctx, const char *p, size_t n)
{
    // ctx is the std::string passed next to this function in http_body_feed. Appending by length
    // keeps NUL bytes, and successive calls join the pieces in order.
    static_cast<std::string *>(ctx)->append(p, n);
    return true;
}

// What a streamed decode left behind. rc starts as MORE because the feeding loop runs while it has
// that value; d is kept so that tests can read the fault, the state and the body length
// afterwards.
struct Streamed {
    int rc = HTTP_FRAME_MORE;
    std::string body;
    size_t taken = 0;       // raw body bytes the decoder took
    size_t max_pending = 0; // most bytes a feed that wanted more left to be fed again
    http_body_decoder d{};
};

// Decodes the body of raw (the bytes after head) fed as a first piece of
// `first` bytes, then pieces of `step`; what a feed leaves is fed again in
// front of the next piece. The peer closes with the last piece when closed.
Streamed stream(const std::string &head, int status, const std::string &raw, size_t first, size_t step,
                bool closed = false, size_t max_body = SIZE_MAX)
{
    Streamed s;
    // When the head is refused nothing is fed, so body and taken stay empty and the reason is in
    // s.d.fault.
    if (http_body_begin(&s.d, head.data(), head.size(), status, max_body) != 0) {
        s.rc = HTTP_FRAME_ERROR;
        return s;
    }
    // Bytes given to the decoder but not taken by it. A feed may leave an unfinished line, and
    // those bytes must come first in the next feed or the line would be torn.
    std::string pending;
    size_t fed = 0;
    // first may be 0, which makes the first feed an empty one. step has to be above 0 while bytes
    // remain, or the loop would never reach the end of raw.
    for (size_t n = first; s.rc == HTTP_FRAME_MORE; n = step) {
        n = std::min(n, raw.size() - fed);
        pending.append(raw, fed, n);
        fed += n;
        size_t used = 0;
        // closed is passed on once the last byte of raw is in this feed. Reporting it earlier
        // would make a body look cut short although more of it was still to come.
        s.rc = http_body_feed(&s.d, pending.data(), pending.size(), closed && fed == raw.size(), append_to,
                              &s.body, &used);
        s.taken += used;
        pending.erase(0, used);
        // Leaves before max_pending is updated: after the end of the body, what is pending belongs
        // to the next reply and is not held back by the decoder.
        if (s.rc != HTTP_FRAME_MORE)
            break;
        s.max_pending = std::max(s.max_pending, pending.size());
        // All the input is used and the decoder still wants more. Leaving here returns MORE, which
        // is how an unfinished body on an open connection appears to the tests.
        if (fed == raw.size())
            break;
    }
    return s;
}

const std::string CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// However the bytes arrive, the body is the same, the decoder takes exactly
// the body's bytes and leaves the next reply's, and it holds back no more
// than an unfinished line: never body data.
TEST_F(HttpFrame, BodyFedInPiecesAtEveryByte)
{
    struct Case {
        const char *name;
        std::string head;
        std::string raw; // the body as sent, then what follows it
        size_t body_raw; // raw bytes of the body itself
        bool closed;
        std::string body;
        size_t max_pending; // the longest line, less its "\n"
    };
    const std::string a26(26, 'a'), b11(11, 'b'), ext(3000, 'e');
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    // Mixes CRLF and bare LF line ends, after a size line and after chunk data, so both endings
    // are met at every split.
    const std::string chunked_body = "1A;name=val\r\n" + a26 + "\r\n0b ; x=\"y\"\n" + b11 +
                                     "\n0;last\r\nX-Checksum: 1234\r\n\r\n";
    const std::string long_ext = "3;" + ext + "\r\nabc\r\n0\r\n\r\n";
    // The longest line in the first case is the checksum trailer, 16 characters and its CR, hence
    // 17. The long size line is "3;", 3000 bytes and a CR, hence 3003. The last two cases allow
    // nothing to be held back, since they have no lines. The last body contains what would be a
    // final chunk, which must come through as data.
    const Case cases[] = {
        {"chunked: extensions, bare LF, trailer", CHUNKED, chunked_body + next, chunked_body.size(), false,
         a26 + b11, 17},
        {"chunk-size line of 3 KB", CHUNKED, long_ext, long_ext.size(), false, "abc", 3003},
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world" + next, 11, false,
         "hello world", 0},
        {"to the close", "HTTP/1.0 200 OK\r\n\r\n", "hello\r\n0\r\n\r\n", 12, true, "hello\r\n0\r\n\r\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both ends are included: k = 0 begins with an empty feed, and k equal to the size
        // delivers everything at once. The rest always comes as one second piece.
        for (size_t k = 0; k <= c.raw.size(); k++) {
            Streamed s = stream(c.head, 200, c.raw, k, c.raw.size(), c.closed);
            ASSERT_EQ(s.rc, HTTP_FRAME_DONE) << "split at " << k;
            ASSERT_EQ(s.body, c.body) << "split at " << k;
            ASSERT_EQ(s.taken, c.body_raw) << "split at " << k;
            ASSERT_LE(s.max_pending, c.max_pending) << "split at " << k;
        }
        // Feeding single bytes stops the decoder in each of its states in turn, which a single
        // split cannot do within one run.
        Streamed one = stream(c.head, 200, c.raw, 1, 1, c.closed);
        ASSERT_EQ(one.rc, HTTP_FRAME_DONE) << "a byte at a time";
        EXPECT_EQ(one.body, c.body);
        EXPECT_EQ(one.taken, c.body_raw);
        EXPECT_EQ(one.d.body_len, c.body.size());

        // The reply framer reads the same body from the whole reply.
        Framed f = frame(c.head + c.raw, c.closed);
        ASSERT_EQ(f.rc, HTTP_FRAME_DONE);
        EXPECT_EQ(f.out.substr(f.out.size() - f.info.body_len), c.body);
        // The two decoders must agree on where the body ends as well as on its content, or
        // switching between them would lose the start of the next reply.
        EXPECT_EQ(f.info.consumed, c.head.size() + c.body_raw);
    }
}

// What stops a body fed in pieces, and what the caller learns for its log
// line. Bytes arrive in pieces of 7, the close (when any) with the last.
TEST_F(HttpFrame, BodyFedInPiecesRefused)
{
    struct Case {
        const char *name;
        std::string head;
        std::string raw;
        bool closed;
        size_t max_body;
        int rc;
        int fault;
        // Its meaning depends on the fault: the limit passed for an overlong line or trailer, the
        // chunk's size when its end is wrong, the total reached for a body that is too large, and
        // the bytes still owed when data is cut short. It is 0 for the other faults here.
        size_t size; // fault.size
        const char *text;
        int state; // where the decoder stopped
        std::string body;
    };
    const std::string cl10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string to_close = "HTTP/1.0 200 OK\r\n\r\n";
    // Limits apply before data is delivered: 6 + 5 passes a max_body of 10 at the second size
    // line, so only "abcdef" comes out, while 6 + 4 is allowed. To the close, 7 bytes are
    // delivered and the next 4 would make 11, so none of those are. A size line may have 4096
    // bytes with its CRLF, here 2 + 4092 + 2. Overflow is judged by value, so 22 digits that are
    // mostly zeros still mean 3.
    const Case cases[] = {
        {"chunk size overflows", CHUNKED, "FFFFFFFFFFFFFFFFFFFFFF;x\r\n", false, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_CHUNK_TOO_LARGE, 0, "FFFFFFFFFFFFFFFFFFFFFF", HTTP_AT_CHUNK_SIZE, ""},
        {"leading zeros are no overflow", CHUNKED, "0000000000000000000003\r\nabc\r\n0\r\n\r\n", false,
         SIZE_MAX, HTTP_FRAME_DONE, HTTP_FAULT_NONE, 0, "", HTTP_AT_END, "abc"},
        {"chunk over max_body", CHUNKED, "b\r\n", false, 10, HTTP_FRAME_ERROR, HTTP_FAULT_CHUNK_TOO_LARGE, 0, "b",
         HTTP_AT_CHUNK_SIZE, ""},
        {"chunks adding up past max_body", CHUNKED, "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n", false, 10,
         HTTP_FRAME_ERROR, HTTP_FAULT_CHUNK_TOO_LARGE, 0, "5", HTTP_AT_CHUNK_SIZE, "abcdef"},
        {"chunks adding up to max_body", CHUNKED, "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n", false, 10,
         HTTP_FRAME_DONE, HTTP_FAULT_NONE, 0, "", HTTP_AT_END, "abcdefghij"},
        {"to the close past max_body", to_close, "abcdefghijk", false, 10, HTTP_FRAME_ERROR,
         HTTP_FAULT_BODY_TOO_LARGE, 11, "", HTTP_IN_DATA, "abcdefg"},
        {"to the close at max_body", to_close, "abcdefghij", true, 10, HTTP_FRAME_DONE, HTTP_FAULT_NONE, 0, "",
         HTTP_AT_END, "abcdefghij"},
        {"chunk-size line of 4 KiB with its CRLF", CHUNKED, "1;" + std::string(4092, 'e') + "\r\nA\r\n0\r\n\r\n",
         false, SIZE_MAX, HTTP_FRAME_DONE, HTTP_FAULT_NONE, 0, "", HTTP_AT_END, "A"},
        {"chunk-size line one byte longer", CHUNKED, "1;" + std::string(4093, 'e') + "\r\nA\r\n0\r\n\r\n", false,
         SIZE_MAX, HTTP_FRAME_ERROR, HTTP_FAULT_CHUNK_LINE_LONG, 4096, "", HTTP_AT_CHUNK_SIZE, ""},
        {"chunk-size line that never ends", CHUNKED, "1;" + std::string(5000, 'e'), false, SIZE_MAX,
         HTTP_FRAME_ERROR, HTTP_FAULT_CHUNK_LINE_LONG, 4096, "", HTTP_AT_CHUNK_SIZE, ""},
        {"chunk size with a sign", CHUNKED, "+3\r\nabc\r\n", false, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_CHUNK_SIZE, 0, "+3", HTTP_AT_CHUNK_SIZE, ""},
        {"trailer over 16 KiB", CHUNKED, "0\r\nX: 1\r\nY: " + std::string(16380, 'y') + "\r\n\r\n", false,
         SIZE_MAX, HTTP_FRAME_ERROR, HTTP_FAULT_TRAILER_LONG, 16384, "", HTTP_IN_TRAILER, ""},
        {"data longer than its chunk", CHUNKED, "3\r\nabcd\r\n", false, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_CHUNK_END, 3, "", HTTP_AT_DATA_END, "abc"},
        {"CR then no LF", CHUNKED, "3\r\nabc\rX\n0\r\n\r\n", false, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_CHUNK_END, 3, "", HTTP_AT_DATA_LF, "abc"},
        {"closed inside a chunk", CHUNKED, "5\r\nab", true, SIZE_MAX, HTTP_FRAME_ERROR, HTTP_FAULT_TRUNCATED, 3,
         "", HTTP_IN_DATA, "ab"},
        {"closed before the last chunk", CHUNKED, "2\r\nab\r\n", true, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_TRUNCATED, 0, "", HTTP_AT_CHUNK_SIZE, "ab"},
        {"closed inside the trailer", CHUNKED, "0\r\nX: 1\r\n", true, SIZE_MAX, HTTP_FRAME_ERROR,
         HTTP_FAULT_TRUNCATED, 0, "", HTTP_IN_TRAILER, ""},
        {"closed short of Content-Length", cl10, "hello", true, SIZE_MAX, HTTP_FRAME_ERROR, HTTP_FAULT_TRUNCATED,
         5, "", HTTP_IN_DATA, "hello"},
        {"open short of Content-Length", cl10, "hello", false, SIZE_MAX, HTTP_FRAME_MORE, HTTP_FAULT_NONE, 0, "",
         HTTP_IN_DATA, "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Streamed s = stream(c.head, 200, c.raw, 7, 7, c.closed, c.max_body);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.d.fault.code, c.fault);
        EXPECT_EQ(s.d.fault.size, c.size);
        EXPECT_STREQ(s.d.fault.text, c.text);
        // The state separates failures that share a code: both HTTP_FAULT_CHUNK_END cases report
        // size 3, but one stopped before any CR and the other after it. Likewise a close between
        // chunks differs from one inside the trailer.
        EXPECT_EQ(s.d.state, c.state);
        EXPECT_EQ(s.body, c.body);
    }
}

// The head decides the framing before any body byte; the status is the
// caller's, so a bodyless one needs no usable framing at all.
TEST_F(HttpFrame, BodyDecoderFromTheHead)
{
    struct Case {
        const char *name;
        std::string fields;
        int status;
        size_t max_body;
        int rc;
        // Holds a fault code when rc is -1 and a body mode when it is 0, so it means nothing
        // without rc.
        int what; // the fault, or when rc is 0 the body's mode
        const char *text;
    };
    // A length that chunking overrides is not held against max_body: 5 passes a max_body of 1
    // there, while 11 against 10 is refused when it does decide the body. Repeated lengths are
    // accepted if they agree, whether in one field or several, so 5, 5, 5 passes and 5, 5, 6 does
    // not.
    const Case cases[] = {
        {"gzip", "Transfer-Encoding: gzip, chunked\r\n", 200, SIZE_MAX, -1, HTTP_FAULT_CODING, "gzip"},
        {"chunked not last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 200, SIZE_MAX, -1,
         HTTP_FAULT_CODING_ORDER, "identity"},
        {"identity then chunked", "Transfer-Encoding: identity, chunked\r\n", 200, SIZE_MAX, 0,
         HTTP_BODY_CHUNKED, ""},
        {"chunked over a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 200, 1, 0,
         HTTP_BODY_CHUNKED, ""},
        {"length not digits", "Content-Length: 12x\r\n", 200, SIZE_MAX, -1, HTTP_FAULT_LENGTH, "12x"},
        {"differing lengths", "Content-Length: 5\r\nContent-Length: 5, 6\r\n", 200, SIZE_MAX, -1,
         HTTP_FAULT_LENGTHS_DIFFER, ""},
        {"repeated length", "Content-Length: 5\r\nContent-Length: 5, 5\r\n", 200, SIZE_MAX, 0, HTTP_BODY_LENGTH,
         ""},
        {"length over max_body", "Content-Length: 11\r\n", 200, 10, -1, HTTP_FAULT_BODY_TOO_LARGE, ""},
        {"no length", "Server: s\r\n", 200, SIZE_MAX, 0, HTTP_BODY_TO_CLOSE, ""},
        {"204 with an unusable coding", "Transfer-Encoding: gzip\r\n", 204, SIZE_MAX, 0, HTTP_BODY_NONE, ""},
        {"1xx", "Content-Length: 5\r\n", 100, SIZE_MAX, 0, HTTP_BODY_NONE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The status line says 200 in each case, so the 204 and 1xx cases pass only if the decoder
        // goes by the status it is given and not by this text.
        const std::string head = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
        // Left uninitialised on purpose of the check: http_body_begin must itself set whatever is
        // read below, the mode on success and the fault on failure.
        http_body_decoder d;
        ASSERT_EQ(http_body_begin(&d, head.data(), head.size(), c.status, c.max_body), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(d.mode, c.what);
        } else {
            EXPECT_EQ(d.fault.code, c.what);
            EXPECT_STREQ(d.fault.text, c.text);
        }
    }
}

} // namespace
