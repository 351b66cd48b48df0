// TlsLink through NetConn against `openssl s_server`, with the throw-away
// certificates of tools/make-test-certs.sh: trusted servers by address and by
// name, refused certificates and their reasons, files that cannot be used,
// client certificates, protocol versions, deadlines, resumption, and reads
// of bytes the library already holds. The same tests run on every TLS
// build; tls_library() tells them apart only where the libraries differ.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/handles.h"
#include "transport/net_conn.h"
#include "transport/tls.h"
#include "transport/tls_files.h"
#include "test_util.h"
#include "wire_test_util.h"

namespace {

// The full path of prog found on PATH, or "".
std::string on_path(const char *prog)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = dirs.substr(at, end - at) + "/" + prog;
        if (access(file.c_str(), X_OK) == 0)
            return file;
        at = end + 1;
    }
    return "";
}

bool mbed_tls()
{
    return std::string(tls_library()).rfind("Mbed TLS", 0) == 0;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binds addr:0 to learn a port nobody uses (a listener may take it before
// s_server does; the start then fails and says so). 0 when addr cannot be
// bound (no IPv6 loopback).
int free_port(const std::string &addr, UniqueFd *keep_listening = nullptr)
{
    bool v6 = addr.find(':') != std::string::npos;
    UniqueFd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return 0;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return 0;
    if (getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return 0;
    int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (keep_listening) {
        if (listen(s.get(), 8) != 0)
            return 0;
        *keep_listening = std::move(s);
    }
    return port;
}

bool can_connect(const std::string &addr, int port)
{
    NetConn c;
    std::string why;
    return c.open(addr.c_str(), std::to_string(port).c_str(), 1, &why) == NET_OK;
}

// One `openssl s_server` on a port of its own, stopped (by its pid) at the
// end of the test.
class SServer {
public:
    SServer() = default;
    SServer(const SServer &) = delete;
    SServer &operator=(const SServer &) = delete;
    ~SServer() { stop(); }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Starts s_server on addr (and port, 0: a free one) with args after
    // -accept, its output in log_path; true once it accepts connections.
    bool start(const std::string &addr, const std::vector<std::string> &args, const std::string &log_path,
               int port = 0)
    {
        addr_ = addr;
        log_path_ = log_path;
        port_ = port ? port : free_port(addr);
        if (port_ == 0)
            return false;
        std::string accept = addr.find(':') != std::string::npos ? "[" + addr + "]:" : addr + ":";
        accept += std::to_string(port_);
        std::string openssl = on_path("openssl");
        std::vector<std::string> all = {openssl, "s_server", "-accept", accept};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            // A test that crashes must not leave its server listening.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1; // it gave up: bad options for this OpenSSL, or the port was taken
                return false;
            }
            if (can_connect(addr, port_))
                return true;
            usleep(50000);
        }
        return false;
    }
    std::string port() const { return std::to_string(port_); }
    int port_number() const { return port_; }
    std::string log() const { return slurp(log_path_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string addr_;
    std::string log_path_;
};

class TlsLinkTest : public ::testing::Test {
protected:
    static std::unique_ptr<TempDir> certs_; // made once per test program
    static bool made_;

    void SetUp() override
    {
        if (on_path("openssl").empty())
            GTEST_SKIP() << "openssl is not on PATH: no test server";
        if (!certs_) {
            certs_ = std::make_unique<TempDir>();
            std::string cmd =
                std::string("sh '") + CWMP_TEST_CERTS_SCRIPT + "' '" + certs_->path() + "' >/dev/null 2>&1";
            made_ = system(cmd.c_str()) == 0;
        }
        ASSERT_TRUE(made_) << "make-test-certs.sh failed";
    }
    static void TearDownTestSuite() { certs_.reset(); }

    static std::string file(const std::string &name) { return certs_->file(name); }
    static TlsFiles trusting(const std::string &ca = "ca.pem") { return TlsFiles{file(ca), "", ""}; }

    // s_server with certificate NAME.pem and NAME.key plus extra options.
    static bool serve(SServer &s, const std::string &name, std::vector<std::string> extra = {},
                      const std::string &addr = "127.0.0.1", int port = 0)
    {
        std::vector<std::string> args = {"-cert", file(name + ".pem"), "-key", file(name + ".key")};
        args.insert(args.end(), extra.begin(), extra.end());
        static int n = 0;
        return s.start(addr, args, file("s_server." + std::to_string(++n) + ".log"), port);
    }

    // Connects to addr:port and runs the handshake for host.
    static int connect(NetConn &c, const std::string &addr, const std::string &port, const char *host,
                       const TlsFiles &files, TlsResume *resume, std::string *why, int64_t deadline_ms = 0)
    {
        int rc = c.open(addr.c_str(), port.c_str(), 5, why);
        if (rc != NET_OK)
            return rc;
        if (deadline_ms == 0)
            deadline_ms = net_now_ms() + 10000;
        return c.start_tls(host, port.c_str(), files, resume, deadline_ms, why);
    }

    // One request to s_server -www, its answer read to the connection's end.
    static std::string http_get(NetConn &c)
    {
        static const char req[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(c.send_all(req, sizeof req - 1, 5), NET_OK) << c.tls_link().error();
        std::string answer;
        int64_t deadline = net_now_ms() + 10000;
        for (;;) {
            int n = c.read_some(&answer, 4096, 5, deadline);
            if (n <= 0) {
                EXPECT_EQ(n, 0) << c.tls_link().error();
                break;
            }
        }
        return answer;
    }
};

std::unique_ptr<TempDir> TlsLinkTest::certs_;
bool TlsLinkTest::made_ = false;

#define EXPECT_HAS(text, word) EXPECT_NE((text).find(word), std::string::npos) << "in: " << (text)

// ---- trusted servers ----

struct Trusted {
    const char *addr; // where the server listens and the agent connects
    const char *host; // the URL's host, checked against the certificate
    const char *cert;
};

void PrintTo(const Trusted &t, std::ostream *os)
{
    *os << t.cert << " as " << t.host << " at " << t.addr;
}

class TlsTrustedServer : public TlsLinkTest, public ::testing::WithParamInterface<Trusted> {};

TEST_P(TlsTrustedServer, HandshakesAndAnswersARequest)
{
    const Trusted &t = GetParam();
    SServer s;
    if (!serve(s, t.cert, {"-www"}, t.addr)) {
        if (free_port(t.addr) == 0)
            GTEST_SKIP() << "no " << t.addr << " here";
        FAIL() << "s_server did not start: " << s.log();
    }
    NetConn c;
    std::string why;
    ASSERT_EQ(connect(c, t.addr, s.port(), t.host, trusting(), nullptr, &why), NET_OK) << why;
    EXPECT_TRUE(c.tls());
    EXPECT_FALSE(c.tls_link().resumed());
    EXPECT_EQ(c.tls_link().description().rfind("TLSv1.", 0), 0u) << c.tls_link().description();
    std::string answer = http_get(c);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_HAS(answer, "</HTML>");
}

INSTANTIATE_TEST_SUITE_P(Hosts, TlsTrustedServer,
                         ::testing::Values(Trusted{"127.0.0.1", "127.0.0.1", "server"},
                                           Trusted{"::1", "::1", "server"},
                                           Trusted{"127.0.0.1", "localhost", "server"},
                                           Trusted{"127.0.0.1", "a.example.test", "wildcard"},
                                           Trusted{"127.0.0.1", "A.Example.TEST", "wildcard"}));

// ---- refused certificates ----

struct Refused {
    const char *cert;
    const char *ca;
    const char *host;
    std::vector<const char *> words; // each in the reason
};

void PrintTo(const Refused &r, std::ostream *os)
{
    *os << r.cert << " as " << r.host << " trusting " << r.ca;
}

class TlsRefusedServer : public TlsLinkTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(TlsRefusedServer, FailsVerificationWithTheReasonInWords)
{
    const Refused &r = GetParam();
    SServer s;
    ASSERT_TRUE(serve(s, r.cert, {"-www"})) << s.log();
    NetConn c;
    std::string why;
    EXPECT_EQ(connect(c, "127.0.0.1", s.port(), r.host, trusting(r.ca), nullptr, &why), TLS_ERR_VERIFY) << why;
    for (const char *w : r.words)
        EXPECT_HAS(why, w);
    EXPECT_FALSE(c.valid()) << "a failed handshake leaves the connection open";
    EXPECT_FALSE(c.tls());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusedServer,
    ::testing::Values(Refused{"server", "other-ca.pem", "127.0.0.1", {"issuer"}},
                      Refused{"self", "ca.pem", "127.0.0.1", {"issuer"}},
                      Refused{"expired", "ca.pem", "127.0.0.1", {"expired"}},
                      Refused{"future", "ca.pem", "127.0.0.1", {"not yet valid"}},
                      // Name checks: the reason lists what the certificate is for.
                      Refused{"other", "ca.pem", "127.0.0.1", {"does not name 127.0.0.1", "other.example.test"}},
                      Refused{"other", "ca.pem", "localhost", {"does not name localhost", "other.example.test"}},
                      Refused{"server", "ca.pem", "127.0.0.2", {"does not name 127.0.0.2", "127.0.0.1"}},
                      Refused{"server", "ca.pem", "::2", {"does not name ::2"}},
                      Refused{"wildcard", "ca.pem", "a.b.example.test", {"does not name", "*.example.test"}},
                      Refused{"wildcard", "ca.pem", "example.test", {"does not name", "*.example.test"}},
                      Refused{"wildcard", "ca.pem", "a.example.test.evil", {"does not name"}}));

TEST_F(TlsLinkTest, WithoutCaFileTheSystemStoreDecidesAndDoesNotKnowTheTestCa)
{
    if (access(CWMP_SYSTEM_CA_FILE, R_OK) != 0 && access("/etc/ssl/certs", R_OK) != 0)
        GTEST_SKIP() << "no system CA store here";
    SServer s;
    ASSERT_TRUE(serve(s, "server", {"-www"})) << s.log();
    NetConn c;
    std::string why;
    EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", TlsFiles{}, nullptr, &why), TLS_ERR_VERIFY) << why;
    EXPECT_HAS(why, "issuer");
}

// ---- files that cannot be used ----

TEST_F(TlsLinkTest, UnusableFilesFailBeforeTheHandshakeWithoutShowingTheKey)
{
    // A listener that never answers: setup errors must not depend on a peer.
    UniqueFd silent;
    int port = free_port("127.0.0.1", &silent);
    ASSERT_NE(port, 0);
    std::string key_text = slurp(file("server.key"));
    size_t nl = key_text.find('\n');
    std::string key_line = key_text.substr(nl + 1, 40); // a line of the key itself
    struct Case {
        TlsFiles files;
        const char *names; // the file the reason must name
    } cases[] = {
        {{file("missing.pem"), "", ""}, "missing.pem"},
        {{file("server.key"), "", ""}, "server.key"},                          // no certificate in it
        {{file("ca.pem"), file("client.pem"), file("server.key")}, "server.key"}, // not the certificate's key
        {{file("ca.pem"), file("client.pem"), file("missing.key")}, "missing.key"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.names);
        NetConn c;
        std::string why;
        EXPECT_EQ(connect(c, "127.0.0.1", std::to_string(port), "127.0.0.1", k.files, nullptr, &why), TLS_ERR_SETUP)
            << why;
        EXPECT_HAS(why, k.names);
        EXPECT_EQ(why.find(key_line), std::string::npos) << "the key's contents reached the reason";
    }
}

// ---- client certificates ----

TEST_F(TlsLinkTest, ServerDemandingAClientCertificate)
{
    SServer s;
    // TLS 1.2: the server refuses inside the handshake (with TLS 1.3 the
    // refusal comes after it, at the first read).
    ASSERT_TRUE(serve(s, "server", {"-www", "-tls1_2", "-Verify", "1", "-CAfile", file("ca.pem")})) << s.log();
    {
        NetConn c;
        std::string why;
        EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), nullptr, &why), TLS_ERR_HANDSHAKE);
        EXPECT_HAS(why, "certificate"); // the reason points at the missing client certificate
    }
    {
        NetConn c;
        std::string why;
        TlsFiles f{file("ca.pem"), file("client.pem"), file("client.key")};
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", f, nullptr, &why), NET_OK) << why;
        EXPECT_EQ(http_get(c).rfind("HTTP/1.0 200 ok", 0), 0u);
    }
    {
        // A key others can read still works, with a warning.
        std::string lax = file("lax.key");
        write_text(lax, slurp(file("client.key")));
        ASSERT_EQ(chmod(lax.c_str(), 0644), 0);
        CapturedLog log;
        NetConn c;
        std::string why;
        TlsFiles f{file("ca.pem"), file("client.pem"), lax};
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", f, nullptr, &why), NET_OK) << why;
        EXPECT_EQ(http_get(c).rfind("HTTP/1.0 200 ok", 0), 0u);
        std::string logged = log.take();
        EXPECT_HAS(logged, "lax.key");
        EXPECT_HAS(logged, "644");
    }
}

// ---- protocol versions ----

TEST_F(TlsLinkTest, ServerWithOnlyTls11IsRefused)
{
    SServer s;
    // OpenSSL 3 needs security level 0 to offer TLS 1.1 at all.
    if (!serve(s, "server", {"-www", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}))
        GTEST_SKIP() << "this s_server cannot offer TLS 1.1 only: " << s.log();
    NetConn c;
    std::string why;
    EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), nullptr, &why), TLS_ERR_HANDSHAKE);
    EXPECT_HAS(why, "protocol version");
}

TEST_F(TlsLinkTest, ServerWithOnlyTls13)
{
    SServer s;
    ASSERT_TRUE(serve(s, "server", {"-www", "-tls1_3"})) << s.log();
    NetConn c;
    std::string why;
    int rc = connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), nullptr, &why);
    if (mbed_tls()) { // Mbed TLS 2.28 has no TLS 1.3
        EXPECT_EQ(rc, TLS_ERR_HANDSHAKE);
        EXPECT_HAS(why, "protocol version");
        EXPECT_HAS(why, "TLS 1.2");
    } else {
        ASSERT_EQ(rc, NET_OK) << why;
        EXPECT_EQ(c.tls_link().description().rfind("TLSv1.3 ", 0), 0u) << c.tls_link().description();
        EXPECT_EQ(http_get(c).rfind("HTTP/1.0 200 ok", 0), 0u);
    }
}

// ---- deadlines and closed connections ----

TEST_F(TlsLinkTest, SilentServerCostsTheDeadlineAtMost)
{
    UniqueFd silent; // accepts TCP (the kernel does) and never says a word
    int port = free_port("127.0.0.1", &silent);
    ASSERT_NE(port, 0);
    NetConn c;
    std::string why;
    int64_t start = net_now_ms();
    EXPECT_EQ(connect(c, "127.0.0.1", std::to_string(port), "127.0.0.1", trusting(), nullptr, &why, start + 1000),
              NET_ERR_TIMEOUT);
    int64_t took = net_now_ms() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    EXPECT_HAS(why, "deadline");
}

TEST_F(TlsLinkTest, ServerClosingDuringTheHandshake)
{
    UniqueFd listener;
    int port = free_port("127.0.0.1", &listener);
    ASSERT_NE(port, 0);
    NetConn c;
    std::string why;
    ASSERT_EQ(c.open("127.0.0.1", std::to_string(port).c_str(), 5, &why), NET_OK) << why;
    UniqueFd peer(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());
    // Half-closed: the hello still lands (no reset), the answer is the end.
    ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
    EXPECT_EQ(c.start_tls("127.0.0.1", std::to_string(port).c_str(), trusting(), nullptr, net_now_ms() + 5000, &why),
              TLS_ERR_HANDSHAKE);
    EXPECT_HAS(why, "closed the connection during the handshake");
}

// ---- reads and writes ----

// s_server -rev answers each line reversed and keeps the connection open, so
// a read that waits on the socket for bytes the library already decrypted
// waits for nothing.
TEST_F(TlsLinkTest, SmallReadsDrainWhatTheLibraryHoldsAndWaitsStayBounded)
{
    SServer s;
    ASSERT_TRUE(serve(s, "server", {"-rev"})) << s.log();
    NetConn c;
    std::string why;
    ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), nullptr, &why), NET_OK) << why;

    // Several records' worth, so writes span records and may wait for room.
    std::string sent, expect;
    for (int i = 0; i < 64; ++i) {
        std::string line;
        for (int j = 0; j < 999; ++j)
            line += static_cast<char>('a' + (i + j * 7) % 26);
        sent += line + "\n";
        expect += std::string(line.rbegin(), line.rend()) + "\n";
    }
    ASSERT_EQ(c.send_all(sent.data(), sent.size(), 5), NET_OK) << c.tls_link().error();
    std::string got;
    int64_t deadline = net_now_ms() + 20000;
    while (got.size() < expect.size()) {
        int n = c.read_some(&got, 7, 3, deadline);
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes: " << n << " " << c.tls_link().error();
        ASSERT_LE(n, 7);
    }
    EXPECT_EQ(got, expect);

    // Nothing more comes: the wait ends at timeout_s, or earlier at the deadline.
    int64_t start = net_now_ms();
    EXPECT_EQ(c.read_some(&got, 100, 1, 0), NET_ERR_TIMEOUT);
    int64_t took = net_now_ms() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
    start = net_now_ms();
    EXPECT_EQ(c.read_some(&got, 100, 30, start + 300), NET_ERR_TIMEOUT);
    took = net_now_ms() - start;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);
}

// ---- resumption ----

class TlsResumption : public TlsLinkTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TlsResumption, SecondConnectionResumesTheSavedSession)
{
    std::vector<std::string> options = GetParam();
    options.push_back("-www");
    SServer s;
    ASSERT_TRUE(serve(s, "server", options)) << s.log();
    TlsResume resume;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        NetConn c;
        std::string why;
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), &resume, &why), NET_OK) << why;
        EXPECT_EQ(c.tls_link().resumed(), i > 0);
        EXPECT_EQ(http_get(c).rfind("HTTP/1.0 200 ok", 0), 0u);
        c.close();
        c.close();
        EXPECT_TRUE(resume.saved);
        EXPECT_EQ(resume.key, "127.0.0.1 " + s.port());
    }
    {
        // Another CA file: the saved session was verified under the old one
        // and is not offered, so the server is checked (and refused) anew.
        NetConn c;
        std::string why;
        EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting("other-ca.pem"), &resume, &why),
                  TLS_ERR_VERIFY)
            << why;
        EXPECT_FALSE(resume.saved);
    }
    {
        NetConn c;
        std::string why;
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), &resume, &why), NET_OK) << why;
        EXPECT_FALSE(c.tls_link().resumed());
        http_get(c);
    }
    {
        // A server that no longer knows the session: a full handshake, no error.
        int port = s.port_number();
        s.stop();
        ASSERT_TRUE(serve(s, "server", options, "127.0.0.1", port)) << s.log();
        NetConn c;
        std::string why;
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), &resume, &why), NET_OK) << why;
        EXPECT_FALSE(c.tls_link().resumed());
        http_get(c);
    }
    {
        // Another host of the same server: its own session, not the saved one.
        NetConn c;
        std::string why;
        ASSERT_EQ(connect(c, "127.0.0.1", s.port(), "localhost", trusting(), &resume, &why), NET_OK) << why;
        EXPECT_FALSE(c.tls_link().resumed());
        http_get(c);
    }
    EXPECT_EQ(resume.key, "localhost " + s.port());
    {
        // A failed handshake for the key drops its session: here a server in
        // the old one's place with a certificate for another name.
        int port = s.port_number();
        s.stop();
        ASSERT_TRUE(serve(s, "other", options, "127.0.0.1", port)) << s.log();
        NetConn c;
        std::string why;
        EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "localhost", trusting(), &resume, &why), TLS_ERR_VERIFY) << why;
        EXPECT_FALSE(resume.saved);
    }
}

// Tickets, and session ids alone; TLS 1.2 and the newest both ends speak.
INSTANTIATE_TEST_SUITE_P(Servers, TlsResumption,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-tls1_2"},
                                           std::vector<std::string>{"-tls1_2", "-no_ticket"}));

// The ACS session and a file transfer may handshake at the same time, on
// threads of their own (a race detector build sees what they share).
TEST_F(TlsLinkTest, HandshakesOnTwoThreadsAtOnce)
{
    SServer s;
    ASSERT_TRUE(serve(s, "server", {"-www"})) << s.log();
    auto run = [&s]() {
        for (int i = 0; i < 3; ++i) {
            NetConn c;
            std::string why;
            EXPECT_EQ(connect(c, "127.0.0.1", s.port(), "127.0.0.1", trusting(), nullptr, &why), NET_OK) << why;
            if (c.tls()) {
                EXPECT_EQ(http_get(c).rfind("HTTP/1.0 200 ok", 0), 0u);
            }
        }
    };
    std::thread other(run);
    run();
    other.join();
}

TEST_F(TlsLinkTest, CloseWithoutAHandshakeAndTwiceIsHarmless)
{
    TlsLink link;
    link.close();
    link.close();
    EXPECT_FALSE(link.active());
    EXPECT_EQ(link.description(), "");
    char buf[8];
    EXPECT_EQ(link.read_some(buf, sizeof buf, 1, 0), NET_ERR_READ);
    EXPECT_EQ(link.send_all("x", 1, 1), NET_ERR_SEND);
}

} // namespace
