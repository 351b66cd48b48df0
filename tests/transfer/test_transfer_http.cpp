// The file-transfer HTTP client: URL split, reply head parsing, body framing
// against a scripted peer on 127.0.0.1, bounded waits (the TLS handshake's
// too), and the Authorization lines (the Digest answer checked against an MD5
// computed with OpenSSL).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transfer/transfer_http.h"
#include "transport/tls.h"

namespace {

struct QuietLog {
    int saved;
    QuietLog() : saved(log_settings.level.load()) { log_settings.level = 0; }
    ~QuietLog() { log_settings.level = saved; }
};

// Everything logged at debug level goes to a temporary file the test reads.
struct CapturedLog {
    int saved_level, saved_mode, saved_module;
    std::string path;
    CapturedLog()
        : saved_level(log_settings.level.load()), saved_mode(log_settings.out_mode.load()),
          saved_module(log_settings.module.load())
    {
        char tmpl[] = "/tmp/transfer_log_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path = tmpl;
        copy_text(g_paths.log_file, path.c_str());
        copy_text(g_paths.log_file_bak, (path + ".bak").c_str());
        EXPECT_EQ(init_logger(), 0);
        log_settings.level = 4;
        log_settings.out_mode = 1;
        log_settings.module = 0;
        log_settings.size_kb = 100000;
    }
    std::string take() const
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ~CapturedLog()
    {
        log_settings.level = saved_level;
        log_settings.out_mode = saved_mode;
        log_settings.module = saved_module;
        unlink(path.c_str());
        unlink((path + ".bak").c_str());
    }
};

// ---------------------------------------------------------------- URL split

struct UrlCase {
    const char *url;
    int rc;
    const char *host = nullptr, *port = nullptr, *path = nullptr;
    bool default_port = false, ipv6 = false;
    const char *host_value = nullptr;
    bool tls = false;
};

TEST(SplitTransferUrl, Table)
{
    QuietLog quiet;
    const std::string host256(256, 'h'), host257(257, 'h');
    const std::string path256 = "/" + std::string(255, 'p'), path257 = "/" + std::string(256, 'p');
    const std::string url_host256 = "http://" + host256 + "/x", url_host257 = "http://" + host257 + "/x";
    const std::string url_path256 = "http://h" + path256, url_path257 = "http://h" + path257;
    const UrlCase cases[] = {
        {"http://files.example/fw.bin", 0, "files.example", "80", "/fw.bin", true, false, "files.example"},
        {"http://files.example:8080/a/b", 0, "files.example", "8080", "/a/b", false, false, "files.example:8080"},
        {"HTTP://h:80/x", 0, "h", "80", "/x", true, false, "h"},
        {"http://h:0080/x", 0, "h", "80", "/x", true, false, "h"},
        {"http://h:/x", 0, "h", "80", "/x", true, false, "h"}, // empty port: the default
        {"files.example/fw.bin", 0, "files.example", "80", "/fw.bin", true, false, "files.example"},
        {"http://h", 0, "h", "80", "/", true, false, "h"},
        {"http://h?x=1", 0, "h", "80", "/?x=1", true, false, "h"},
        {"http://h/p?x=1&y=2", 0, "h", "80", "/p?x=1&y=2", true, false, "h"},
        {"http://h/p#frag", 0, "h", "80", "/p", true, false, "h"},
        {"http://h/p?q=1#frag", 0, "h", "80", "/p?q=1", true, false, "h"},
        {"http://h/mail/a@b.example/f", 0, "h", "80", "/mail/a@b.example/f", true, false, "h"},
        // "://" inside the query of a URL without a scheme is no scheme.
        {"h/p?next=ftp://x/y", 0, "h", "80", "/p?next=ftp://x/y", true, false, "h"},
        {"http://[::1]/x", 0, "::1", "80", "/x", true, true, "[::1]"},
        {"http://[fe80::1]:8080/x", 0, "fe80::1", "8080", "/x", false, true, "[fe80::1]:8080"},
        {"http://h:1/", 0, "h", "1", "/", false, false, "h:1"},
        {"http://h:65535/", 0, "h", "65535", "/", false, false, "h:65535"},
        {url_host256.c_str(), 0, host256.c_str(), "80", "/x", true, false, host256.c_str()},
        {url_path256.c_str(), 0, "h", "80", path256.c_str(), true, false, "h"},
        // https: its own default port, left out of the Host line as 80 is for http.
        {"https://files.example/fw.bin", 0, "files.example", "443", "/fw.bin", true, false, "files.example", true},
        {"HTTPS://h:443/x", 0, "h", "443", "/x", true, false, "h", true},
        {"https://h:/x", 0, "h", "443", "/x", true, false, "h", true},
        {"https://h:8443/x?y=1", 0, "h", "8443", "/x?y=1", false, false, "h:8443", true},
        {"https://h:80/x", 0, "h", "80", "/x", false, false, "h:80", true},
        {"http://h:443/x", 0, "h", "443", "/x", false, false, "h:443", false},
        {"https://h", 0, "h", "443", "/", true, false, "h", true},
        {"https://[::1]/x", 0, "::1", "443", "/x", true, true, "[::1]", true},
        {"https://[::1]:/x", 0, "::1", "443", "/x", true, true, "[::1]", true},
        {"https://[::1]:8443/x", 0, "::1", "8443", "/x", false, true, "[::1]:8443", true},
        {"https://user:pw@h/x", -1},
        {"https://h:0/x", -1},
        {"httpss://h/x", -1},
        {"shttp://h/x", -1},
        {"ftp://h/x", -1},
        {"file:///etc/passwd", -1},
        {"http://user:pw@h/x", -1},
        {"http://user@h/x", -1},
        {"user@h:8080/x", -1},
        {"http:///x", -1},
        {"http://:80/x", -1},
        {"", -1},
        {"http://[::1/x", -1},
        {"http://[::1]x/", -1},
        {"http://h:0/", -1},
        {"http://h:65536/", -1},
        {"http://h:8x/", -1},
        {"http://h:-80/", -1},
        {"http://h:123456/", -1},
        {url_host257.c_str(), -1},
        {url_path257.c_str(), -1},
        // A blank or a line end would split the request line or the Host line.
        {"http://h/a b", -1},
        {"http://h/a\r\nX-Injected: 1", -1},
        {"http://h\tx/", -1},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(std::string("url: ") + c.url);
        transfer_url u;
        memset(&u, 'z', sizeof u);
        ASSERT_EQ(split_transfer_url(c.url, &u), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(u.host, c.host);
        EXPECT_STREQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
        EXPECT_EQ(u.default_port, c.default_port);
        EXPECT_EQ(u.ipv6_literal, c.ipv6);
        EXPECT_EQ(transfer_host_value(u), c.host_value);
        EXPECT_EQ(u.tls, c.tls);
    }
    EXPECT_EQ(split_transfer_url(nullptr, nullptr), -1);
}

TEST(SplitTransferUrl, CredentialsInTheUrlNeverReachTheLog)
{
    // The second URL's password holds a '/', so its user:password looks like
    // host:port to a reader that stops at the first '/'.
    const char *urls[] = {
        "http://fsuser:S3cretPw@files.example/fw.bin",
        "http://fsuser:S3cr/etPw@files.example/fw.bin",
        "http://fsuser@files.example/fw.bin",
        "https://fsuser:S3cretPw@files.example/fw.bin",
    };
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        CapturedLog log;
        transfer_url u;
        EXPECT_EQ(split_transfer_url(url, &u), -1);
        std::string text = log.take();
        EXPECT_FALSE(text.empty()) << "the refusal is logged";
        EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
        EXPECT_EQ(text.find("fsuser"), std::string::npos) << text;
        EXPECT_EQ(text.find("files.example"), std::string::npos) << text; // nothing of the authority
    }
}

// ---------------------------------------------------------------- reply head

TEST(ReplyHead, Status)
{
    const struct {
        const char *head;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.1 401\r\n\r\n", 401},
        {"HTTP/1.1 204", 204},
        {"HTTP/1.1 302 Found\nLocation: /x\n\n", 302},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2x0 OK\r\n", 0},
        {"HTTP/1.1  200 OK\r\n", 0},
        {"http/1.1 200 OK\r\n", 0},
        {"ICY 200 OK\r\n", 0},
        {"HTTP/1.1\r\n", 0},
        {"HTTP/", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(reply_status(c.head), c.status);
    }
}

TEST(ReplyHead, HeaderValue)
{
    const std::string head = "HTTP/1.1 200 OK\r\n"
                             "Content-Length2: 9\r\n"
                             "content-length: \t42 \r\n"
                             "Content-Length: 7\r\n"
                             "X-Empty:\r\n"
                             "X-Colon: a: b\r\n"
                             "\r\n"
                             "Content-Type: text/plain\r\n"; // after the head: body bytes
    const struct {
        const char *name;
        bool found;
        const char *value;
    } cases[] = {
        {"Content-Length", true, "42"}, // first occurrence, any case, blanks trimmed
        {"CONTENT-LENGTH2", true, "9"},
        {"Content", false, ""},         // a prefix of a header's name is not that header
        {"Content-Length22", false, ""},
        {"X-Empty", true, ""},
        {"X-Colon", true, "a: b"},
        {"Content-Type", false, ""},    // past the blank line
        {"HTTP/1.1 200 OK", false, ""}, // the status line is no header
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string v = "unchanged";
        EXPECT_EQ(header_value(head, c.name, &v), c.found);
        if (c.found) {
            EXPECT_EQ(v, c.value);
        }
    }
    std::string v;
    EXPECT_TRUE(header_value("HTTP/1.1 200 OK\nContent-Length: 3\n\n", "Content-Length", &v));
    EXPECT_EQ(v, "3");
}

// ---------------------------------------------------------------- timeouts

TEST(TransferTimeouts, EnvironmentOverridesWithinBounds)
{
    QuietLog quiet;
    const struct {
        const char *value; // nullptr: unset
        int read_s, total_s;
    } cases[] = {
        {nullptr, 15, 3600}, {"", 15, 3600},    {"1", 1, 3600},   {"600", 600, 600},
        {"10", 10, 10},      {"0", 15, 3600},   {"601", 15, 601},  {"5s", 15, 3600},
        {"-3", 15, 3600},    {"86401", 15, 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("CWMPD_TRANSFER_READ_TIMEOUT", c.value, 1);
            setenv("CWMPD_TRANSFER_TIMEOUT", c.value, 1);
        } else {
            unsetenv("CWMPD_TRANSFER_READ_TIMEOUT");
            unsetenv("CWMPD_TRANSFER_TIMEOUT");
        }
        EXPECT_EQ(transfer_read_timeout(15), c.read_s);
        EXPECT_EQ(transfer_total_timeout(), c.total_s);
    }
    unsetenv("CWMPD_TRANSFER_READ_TIMEOUT");
    unsetenv("CWMPD_TRANSFER_TIMEOUT");
}

// ---------------------------------------------------------------- loopback peer

// A file server on 127.0.0.1 that accepts one connection, reads the request
// head, then writes its script: each step's bytes after the step's pause.
// After the script it closes, or (hold) waits until the client goes.
class Peer {
public:
    struct Step {
        std::string bytes;
        int pause_ms = 0;
    };

    // read_request false: the script starts as soon as the client connects.
    Peer(std::vector<Step> script, bool hold = false, bool read_request = true)
        : script_(std::move(script)), hold_(hold), read_request_(read_request)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(lfd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(lfd_, 4), 0);
        EXPECT_EQ(getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    std::string url(const char *path = "/f") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string request() const { return request_; } // valid once the client has gone

private:
    void run()
    {
        pollfd p{lfd_, POLLIN, 0};
        // Wait for the client, but give up when the test ends without one.
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_ && !(p.revents & POLLIN))
            return;
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char tmp[4096];
        while (read_request_ && request_.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 2000) != 1)
                break;
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0)
                break;
            request_.append(tmp, static_cast<size_t>(n));
        }
        for (const Step &s : script_) {
            if (s.pause_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
            if (send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        if (hold_) {
            // Until the client closes (readable with EOF) or 10 s.
            for (int i = 0; i < 200 && !stop_; i++) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) == 1 && recv(c, tmp, sizeof tmp, 0) <= 0)
                    break;
            }
        }
        close(c);
    }

    int lfd_ = -1;
    int port_ = 0;
    std::vector<Step> script_;
    bool hold_;
    bool read_request_;
    std::atomic<bool> stop_{false};
    std::string request_;
    std::thread thread_;
};

struct Fetch {
    int head_rc = 1, body_rc = 1;
    std::string head, body;
    int64_t body_ms = 0; // time read_body took
};

// GET of peer's URL: open, send, read the head (at most max_head bytes) and
// the body into Fetch::body; the sink refuses once the body would pass
// sink_limit bytes. read_body's deadline is deadline_ms from its start
// (0: none).
Fetch fetch(const Peer &peer, int timeout_s = 5, size_t max_head = 4096, size_t sink_limit = SIZE_MAX,
            int64_t deadline_ms = 0)
{
    Fetch f;
    transfer_url u;
    EXPECT_EQ(split_transfer_url(peer.url().c_str(), &u), 0);
    TransferConn conn;
    EXPECT_EQ(conn.open(u, 5), TRANSFER_OK);
    const std::string req = "GET /f HTTP/1.1\r\nHost: " + transfer_host_value(u) + "\r\n\r\n";
    EXPECT_EQ(conn.send_all(req.data(), req.size(), 5), TRANSFER_OK);
    f.head_rc = conn.read_head(max_head, timeout_s, &f.head);
    if (f.head_rc != TRANSFER_OK)
        return f;
    int64_t t0 = transfer_now_ms();
    f.body_rc = conn.read_body(f.head, reply_status(f.head), timeout_s, deadline_ms ? t0 + deadline_ms : 0,
                               [&](const char *p, size_t n) {
                                   if (f.body.size() + n > sink_limit)
                                       return false;
                                   f.body.append(p, n);
                                   return true;
                               });
    f.body_ms = transfer_now_ms() - t0;
    return f;
}

using Script = std::vector<Peer::Step>;

TEST(TransferConnBody, Framing)
{
    QuietLog quiet;
    const std::string big(70000, 'b'); // larger than one read
    // The same in chunks of 999 bytes: chunk lines fall across reads.
    std::string big_chunked;
    for (size_t at = 0; at < big.size(); at += 999)
        big_chunked += "3e7;n=1\r\n" + std::string(std::min<size_t>(999, big.size() - at), 'b') + "\r\n";
    big_chunked.replace(big_chunked.rfind("3e7"), 3, "46"); // the last chunk holds 70 bytes
    const struct {
        const char *name;
        Script script;
        int head_rc, body_rc;
        std::string body;
    } cases[] = {
        {"content-length whole", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, TRANSFER_OK, TRANSFER_OK,
         "hello"},
        {"content-length in pieces, head split inside a line",
         {{"HTTP/1.1 200 OK\r\nCont"}, {"ent-Length: 10\r\n\r\nhel", 50}, {"lowor", 50}, {"ld", 50}},
         TRANSFER_OK, TRANSFER_OK, "helloworld"},
        {"bytes past content-length are not body",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}}, TRANSFER_OK, TRANSFER_OK, "abc"},
        {"large content-length body", {{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big}}, TRANSFER_OK,
         TRANSFER_OK, big},
        {"content-length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, TRANSFER_OK, TRANSFER_OK, ""},
        {"cut short of content-length", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}}, TRANSFER_OK,
         TRANSFER_ERR_CLOSED, "hello"},
        {"content-length not a number", {{"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n12"}}, TRANSFER_OK,
         TRANSFER_ERR_FRAMING, ""},
        {"content-length negative", {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}}, TRANSFER_OK,
         TRANSFER_ERR_FRAMING, ""},
        {"chunked with extension and trailer",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: a\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_OK, "hello world"},
        {"chunked in pieces, coding named in capitals, upper-case hex",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n01234"}, {"56789\r", 50}, {"\n0\r\n\r\n", 50}},
         TRANSFER_OK, TRANSFER_OK, "0123456789"},
        {"chunked wins over content-length",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_OK, "abc"},
        {"chunk size not hex", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"chunk size with 0x", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nab\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"chunk size signed", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"chunk size empty", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nab\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"chunk longer than its size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, "ab"},
        {"chunked cut before the last chunk",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}}, TRANSFER_OK, TRANSFER_ERR_CLOSED,
         "abc"},
        {"chunked cut inside a chunk", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}},
         TRANSFER_OK, TRANSFER_ERR_CLOSED, "ab"},
        {"unknown transfer coding", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"identity then chunked",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}}, TRANSFER_OK,
         TRANSFER_OK, "abc"},
        {"large chunked body", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunked + "0\r\n\r\n"}},
         TRANSFER_OK, TRANSFER_OK, big},
        {"differing content-lengths", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"}},
         TRANSFER_OK, TRANSFER_ERR_FRAMING, ""},
        {"body to the close", {{"HTTP/1.0 200 OK\r\n\r\nabc"}, {"def", 50}}, TRANSFER_OK, TRANSFER_OK, "abcdef"},
        {"204 has no body", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, TRANSFER_OK, TRANSFER_OK, ""},
        {"head with bare line ends", {{"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}}, TRANSFER_OK, TRANSFER_OK, "ok"},
        {"closed before the head ends", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, TRANSFER_ERR_CLOSED, 1, ""},
        {"closed at once", {}, TRANSFER_ERR_CLOSED, 1, ""},
        {"reply not HTTP", {{"SSH-2.0-OpenSSH\r\n\r\n"}}, TRANSFER_ERR_HEAD, 1, ""},
        {"NUL in the head", {{std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\nok", 48)}},
         TRANSFER_ERR_HEAD, 1, ""},
        {"head over the limit",
         {{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'p') + "\r\nContent-Length: 2\r\n\r\nok"}},
         TRANSFER_ERR_HEAD, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script);
        Fetch f = fetch(peer);
        EXPECT_EQ(f.head_rc, c.head_rc);
        EXPECT_EQ(f.body_rc, c.body_rc);
        EXPECT_EQ(f.body, c.body);
    }
}

TEST(TransferConnBody, HeadLimitCountsTheBlankLine)
{
    QuietLog quiet;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    {
        Peer peer({{head + "ok"}});
        Fetch f = fetch(peer, 5, head.size());
        EXPECT_EQ(f.head_rc, TRANSFER_OK);
        EXPECT_EQ(f.head, head);
        EXPECT_EQ(f.body, "ok");
    }
    {
        Peer peer({{head + "ok"}});
        EXPECT_EQ(fetch(peer, 5, head.size() - 1).head_rc, TRANSFER_ERR_HEAD);
    }
}

TEST(TransferConnBody, RequestReachesThePeer)
{
    Peer peer({{"HTTP/1.1 204 No Content\r\n\r\n"}});
    EXPECT_EQ(fetch(peer).body_rc, TRANSFER_OK);
    EXPECT_EQ(peer.request().rfind("GET /f HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << peer.request();
}

TEST(TransferConnBody, SinkRefusalStopsTheRead)
{
    QuietLog quiet;
    const Script framings[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"}},
        {{"HTTP/1.0 200 OK\r\n\r\n0123"}, {"456789", 50}},
    };
    for (const Script &s : framings) {
        SCOPED_TRACE(s[0].bytes);
        Peer peer(s);
        Fetch f = fetch(peer, 5, 4096, 4);
        EXPECT_EQ(f.body_rc, TRANSFER_ERR_SINK);
        EXPECT_LE(f.body.size(), 4u);
    }
}

// A peer that stops sending within the body: the read gives up after the
// read wait taken from the environment, not after the default.
TEST(TransferConnBody, StalledPeerTimesOut)
{
    QuietLog quiet;
    setenv("CWMPD_TRANSFER_READ_TIMEOUT", "1", 1);
    const int wait_s = transfer_read_timeout(15);
    unsetenv("CWMPD_TRANSFER_READ_TIMEOUT");
    ASSERT_EQ(wait_s, 1);
    const Script stalls[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}},
        {{"HTTP/1.0 200 OK\r\n\r\nhello"}},
    };
    for (const Script &s : stalls) {
        SCOPED_TRACE(s[0].bytes);
        Peer peer(s, /*hold=*/true);
        Fetch f = fetch(peer, wait_s);
        EXPECT_EQ(f.head_rc, TRANSFER_OK);
        EXPECT_EQ(f.body_rc, TRANSFER_ERR_TIMEOUT);
        EXPECT_GE(f.body_ms, 900);
        EXPECT_LT(f.body_ms, 2500);
    }
    // The head stalls too.
    Peer peer({{"HTTP/1.1 200 OK\r\n"}}, true);
    int64_t t0 = transfer_now_ms();
    Fetch f = fetch(peer, wait_s);
    EXPECT_EQ(f.head_rc, TRANSFER_ERR_TIMEOUT);
    EXPECT_LT(transfer_now_ms() - t0, 2500);
}

// A peer that sends a byte every 200 ms never trips the read wait; the
// deadline of the whole body ends it.
TEST(TransferConnBody, TricklingPeerHitsTheDeadline)
{
    QuietLog quiet;
    Script s{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}};
    for (int i = 0; i < 20; i++)
        s.push_back({"x", 200});
    Peer peer(s, true);
    Fetch f = fetch(peer, 2, 4096, SIZE_MAX, 1000);
    EXPECT_EQ(f.body_rc, TRANSFER_ERR_TIMEOUT);
    EXPECT_GE(f.body_ms, 900);
    EXPECT_LT(f.body_ms, 1800);
    EXPECT_GT(f.body.size(), 0u);
    EXPECT_LT(f.body.size(), 100u);
}

TEST(TransferConnOpen, RefusedPortAndUnresolvableName)
{
    QuietLog quiet;
    // A port that was just free: bound, then closed without listening.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    transfer_url u;
    ASSERT_EQ(split_transfer_url(("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/").c_str(), &u), 0);
    TransferConn conn;
    EXPECT_EQ(conn.open(u, 2), TRANSFER_ERR_CONNECT);
    EXPECT_LT(conn.fd(), 0);

    ASSERT_EQ(split_transfer_url("http://no-such-host.invalid/fw.bin", &u), 0);
    EXPECT_EQ(conn.open(u, 2), TRANSFER_ERR_RESOLVE);
    EXPECT_LT(conn.fd(), 0);
}

// https to peers that never finish a handshake: a silent one costs the read
// wait given to open, not more; one that answers in plain HTTP fails at once.
// Neither is a certificate refusal, and the log says why. A build without
// TLS refuses both before connecting.
TEST(TransferConnOpen, HandshakeFailuresAreBoundedAndNamed)
{
    const bool have_tls = *tls_library() != '\0';
    const struct {
        const char *name;
        Script script;
        bool hold;
        const char *reason; // in the log line's reason, with a TLS library
        int64_t min_ms, max_ms;
    } cases[] = {
        {"silent", {}, true, "deadline", 900, 2500},
        // The words differ between TLS libraries; that there are some is checked.
        {"plain HTTP", {{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}}, true, "", 0, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        Peer peer(c.script, c.hold, /*read_request=*/false);
        std::string url = peer.url();
        url.replace(0, 4, "https");
        transfer_url u;
        ASSERT_EQ(split_transfer_url(url.c_str(), &u), 0);
        TransferConn conn;
        int64_t t0 = transfer_now_ms();
        EXPECT_EQ(conn.open(u, 1), TRANSFER_ERR_TLS);
        int64_t ms = transfer_now_ms() - t0;
        EXPECT_LT(conn.fd(), 0);
        const std::string text = log.take();
        const size_t at = text.find("TLS with the file server 127.0.0.1");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (have_tls) {
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LT(ms, c.max_ms);
            const size_t why = line.find(") failed: ");
            ASSERT_NE(why, std::string::npos) << line;
            EXPECT_GT(line.size(), why + strlen(") failed: ")) << "no reason: " << line;
            EXPECT_NE(line.find(c.reason, why), std::string::npos) << line;
        } else {
            EXPECT_LT(ms, 500);
            EXPECT_NE(line.find("without TLS"), std::string::npos) << line;
        }
    }
}

// ---------------------------------------------------------------- Authorization lines

std::string md5_hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; i++) {
        hex += digits[d[i] >> 4];
        hex += digits[d[i] & 15];
    }
    return hex;
}

// The name=value pairs of a Digest Authorization line, quotes removed.
std::map<std::string, std::string> digest_fields(const std::string &line)
{
    std::map<std::string, std::string> m;
    const std::string lead = "Authorization: Digest ";
    if (line.compare(0, lead.size(), lead) != 0)
        return m;
    size_t i = lead.size();
    while (i < line.size()) {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 1;
        if (j < line.size() && line[j] == '"') {
            size_t close = line.find('"', j + 1);
            value = line.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            size_t comma = line.find(',', j);
            value = line.substr(j, comma == std::string::npos ? std::string::npos : comma - j);
            j = comma == std::string::npos ? line.size() : comma;
        }
        m[name] = value;
        while (j < line.size() && (line[j] == ',' || line[j] == ' '))
            j++;
        i = j;
    }
    return m;
}

TEST(TransferChallenge, DigestAnswerMatchesAnIndependentComputation)
{
    const char *user = "fsuser", *pass = "Dl-Pa55word";
    const struct {
        const char *name, *challenges, *method, *url;
        const char *realm, *qop, *algorithm; // expected in the answer (qop "": absent)
    } cases[] = {
        {"qop auth, opaque, Basic offered first",
         "WWW-Authenticate: Basic realm=\"basic-area\"\r\n"
         "WWW-Authenticate: Digest realm=\"files\", nonce=\"n0nce-1\", qop=\"auth,auth-int\", algorithm=MD5, "
         "opaque=\"0paque\"\r\n",
         "GET", "http://127.0.0.1:8080/img/fw.bin?v=2", "files", "auth", "MD5"},
        {"no qop (RFC 2069 answer), header name in lower case",
         "www-authenticate: Digest realm=\"up\", nonce=\"abc\"\r\n", "POST", "http://h/cgi-bin/store", "up", "", "MD5"},
        {"MD5-sess", "WWW-Authenticate: Digest realm=\"r\", nonce=\"nn\", qop=\"auth\", algorithm=MD5-sess\r\n",
         "GET", "http://h/f", "r", "auth", "MD5-sess"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        transfer_url u;
        ASSERT_EQ(split_transfer_url(c.url, &u), 0);
        const std::string head = std::string("HTTP/1.1 401 Unauthorized\r\n") + c.challenges + "\r\n";
        std::string line;
        ASSERT_EQ(transfer_challenge_line(head, c.method, u, user, pass, true, &line), CHALLENGE_DIGEST);
        const auto f = digest_fields(line);
        ASSERT_FALSE(f.empty()) << line;
        auto field = [&f](const char *name) {
            auto it = f.find(name);
            return it == f.end() ? std::string() : it->second;
        };
        EXPECT_EQ(field("username"), user);
        EXPECT_EQ(field("uri"), u.path);
        EXPECT_EQ(field("algorithm"), c.algorithm);
        const std::string realm = field("realm"), nonce = field("nonce"), cnonce = field("cnonce"), nc = field("nc");
        EXPECT_EQ(realm, c.realm);
        std::string ha1 = md5_hex(std::string(user) + ":" + realm + ":" + pass);
        if (strcmp(c.algorithm, "MD5-sess") == 0) {
            // The session key hashes the raw digest, not its hex form.
            unsigned char raw[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            std::string a1 = std::string(user) + ":" + realm + ":" + pass;
            EVP_Digest(a1.data(), a1.size(), raw, &n, EVP_md5(), nullptr);
            ha1 = md5_hex(std::string(reinterpret_cast<char *>(raw), n) + ":" + nonce + ":" + cnonce);
        }
        const std::string ha2 = md5_hex(std::string(c.method) + ":" + u.path);
        std::string expect;
        if (*c.qop) {
            EXPECT_EQ(field("qop"), c.qop);
            EXPECT_EQ(nc, "00000001");
            EXPECT_EQ(cnonce.size(), 32u);
            expect = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + c.qop + ":" + ha2);
        } else {
            EXPECT_EQ(f.count("qop"), 0u);
            EXPECT_EQ(f.count("cnonce"), 0u);
            EXPECT_EQ(f.count("nc"), 0u);
            expect = md5_hex(ha1 + ":" + nonce + ":" + ha2);
        }
        EXPECT_EQ(field("response"), expect) << line;
        if (strstr(c.challenges, "opaque")) {
            EXPECT_EQ(field("opaque"), "0paque");
        }
        EXPECT_EQ(log.take().find(pass), std::string::npos);

        // Each answer carries a fresh client nonce.
        std::string again;
        ASSERT_EQ(transfer_challenge_line(head, c.method, u, user, pass, true, &again), CHALLENGE_DIGEST);
        if (*c.qop) {
            EXPECT_NE(digest_fields(again)["cnonce"], cnonce);
        }
    }
}

TEST(TransferChallenge, OtherAnswers)
{
    QuietLog quiet;
    transfer_url u;
    ASSERT_EQ(split_transfer_url("http://h/f", &u), 0);
    const std::string digest = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n";
    const std::string basic = "WWW-Authenticate: Basic realm=\"files\"\r\n";
    const std::string pw47(47, 'p'), pw48(48, 'p');
    const struct {
        const char *name;
        std::string challenges;
        const char *password;
        bool basic_ok; // the request carried no credentials yet
        int rc;
    } cases[] = {
        // Basic is answered only as the first word on credentials.
        {"Basic, nothing sent yet", basic, "pw", true, CHALLENGE_BASIC},
        {"Basic in lower case, nothing sent yet", "WWW-Authenticate: basic realm=\"files\"\r\n", "pw", true,
         CHALLENGE_BASIC},
        {"Basic after Basic was sent", basic, "pw", false, CHALLENGE_BASIC_REFUSED},
        {"Digest preferred to Basic offered first", basic + digest, "pw", true, CHALLENGE_DIGEST},
        {"no challenge", "Content-Length: 0\r\n", "pw", true, CHALLENGE_UNUSABLE},
        {"challenge after the head", "\r\nWWW-Authenticate: Basic realm=\"x\"\r\n", "pw", true, CHALLENGE_UNUSABLE},
        {"another scheme only", "WWW-Authenticate: Negotiate\r\n", "pw", true, CHALLENGE_OTHER},
        {"Digest without a nonce", "WWW-Authenticate: Digest realm=\"r\", qop=\"auth\"\r\n", "pw", true,
         CHALLENGE_UNUSABLE},
        {"Digest with an unknown algorithm", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512\r\n",
         "pw", true, CHALLENGE_UNUSABLE},
        {"DigestX is not Digest", "WWW-Authenticate: DigestX realm=\"r\", nonce=\"n\"\r\n", "pw", true,
         CHALLENGE_OTHER},
        {"empty password", digest, "", true, CHALLENGE_UNUSABLE},
        {"password as long as the record holds", digest, pw47.c_str(), true, CHALLENGE_DIGEST},
        {"password longer than the record holds", digest, pw48.c_str(), true, CHALLENGE_UNUSABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "unchanged";
        EXPECT_EQ(transfer_challenge_line("HTTP/1.1 401 Unauthorized\r\n" + c.challenges + "\r\n", "GET", u, "user",
                                          c.password, c.basic_ok, &line),
                  c.rc);
        if (c.rc == CHALLENGE_DIGEST)
            EXPECT_EQ(line.rfind("Authorization: Digest ", 0), 0u) << line;
        else if (c.rc == CHALLENGE_BASIC)
            EXPECT_EQ(line, basic_auth_line("user", c.password));
        else
            EXPECT_TRUE(line.empty()) << line;
    }
}

// A server answered with Digest that asks for Basic next is named a
// downgrade over plain HTTP; over https, or when it asks for Digest
// again, nothing is said.
TEST(TransferChallenge, BasicAfterDigestIsLoggedAsADowngradeOverPlainHttp)
{
    const std::string basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"f\"\r\n\r\n";
    const std::string digest = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"f\", nonce=\"n\"\r\n\r\n";
    const struct {
        const char *url;
        const std::string &head;
        bool named;
    } cases[] = {
        {"http://files.example/f", basic, true},
        {"https://files.example/f", basic, false},
        {"http://files.example/f", digest, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.head.substr(0, 40));
        transfer_url u;
        ASSERT_EQ(split_transfer_url(c.url, &u), 0);
        CapturedLog log;
        transfer_log_downgrade(c.head, u);
        EXPECT_EQ(log.take().find("downgrade refused, no credentials sent") != std::string::npos, c.named);
    }
}

TEST(TransferChallenge, BasicLine)
{
    EXPECT_EQ(basic_auth_line("u", ""), "Authorization: Basic dTo=");
    EXPECT_EQ(basic_auth_line("u", nullptr), "Authorization: Basic dTo=");
    EXPECT_EQ(basic_auth_line("Aladdin", "open sesame"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Credentials far longer than the ACS's Basic line allows still encode whole.
    const std::string pw(256, 'x');
    std::string line = basic_auth_line("u", pw.c_str());
    EXPECT_EQ(line.size(), strlen("Authorization: Basic ") + (pw.size() + 2 + 2) / 3 * 4);
}

} // namespace
