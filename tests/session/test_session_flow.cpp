// Whole sessions against a fake ACS on 127.0.0.1 or ::1, run on the test's
// thread as the event thread runs them: after every session, normal or
// failed, the six buffers are back in the pool and the connection is closed;
// retries only where they belong.
// No device library is loaded here, so every Inform turns into the 9002
// fault that the agent sends when it cannot gather its device data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "runtime/agent_conf.h"
#include "runtime/handles.h"
#include "session/handler.h"
#include "transport/session.h"
#include "tests/session/env.h"
#include "tests/session/loopback.h"
#include "tests/session/quiet.h"
#include "transport/auth.h"
#include "transport/comm.h"

namespace {

enum class AcsMode { Reply204, Close, Oversized, NoRequest, ChallengeKeepAlive, ChallengeClose };

constexpr char kChallenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                              "nonce=\"0123abcd\", qop=\"auth\"\r\nContent-Length: 5\r\n";

// A one-connection ACS: reads the first request (unless NoRequest), acts,
// then waits until the agent closes the connection.
class FakeAcs {
public:
    explicit FakeAcs(AcsMode mode, int family = AF_INET) : mode_(mode)
    {
        listener_ = listen_loopback(family, &port_);
        ok_ = listener_.valid();
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    bool ok() const { return ok_; }
    ~FakeAcs()
    {
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }
    void join() { thread_.join(); }
    std::string request;
    std::string second_request; // the challenge's answer
    int connections = 0;
    bool saw_close = false;
    double close_ms = -1; // from the final reply written to the agent's close

private:
    bool readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void read_request(int fd)
    {
        char buf[4096];
        for (;;) {
            size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t cl = request.find("Content-Length:");
                size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 15));
                if (request.size() >= head + 4 + want)
                    return;
            }
            if (!readable(fd, 20000))
                return;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
    }
    void send_all(int fd, const std::string &s)
    {
        send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
    static double now_ms()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    UniqueFd accept_one()
    {
        if (!readable(listener_.get(), 20000))
            return UniqueFd();
        connections++;
        return UniqueFd(accept(listener_.get(), nullptr, nullptr));
    }
    void run()
    {
        UniqueFd c = accept_one();
        if (!c.valid())
            return;
        if (mode_ != AcsMode::NoRequest)
            read_request(c.get());
        if (mode_ == AcsMode::Close)
            return; // closes without an answer
        if (mode_ == AcsMode::ChallengeKeepAlive || mode_ == AcsMode::ChallengeClose) {
            bool close = mode_ == AcsMode::ChallengeClose;
            send_all(c.get(), std::string(kChallenge) + (close ? "Connection: close\r\n" : "") + "\r\nnope!");
            std::string first = request;
            request.clear();
            if (close)
                c = accept_one();
            if (!c.valid())
                return;
            read_request(c.get());
            second_request = request;
            request = first;
        }
        double sent = 0;
        if (mode_ != AcsMode::Oversized && mode_ != AcsMode::NoRequest) {
            send_all(c.get(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            sent = now_ms();
        }
        if (mode_ == AcsMode::Oversized)
            send_all(c.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 40000\r\n\r\n" +
                                  std::string(40000, 'a'));
        char buf[4096];
        while (readable(c.get(), 30000)) {
            ssize_t n = recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                saw_close = true;
                if (sent > 0)
                    close_ms = now_ms() - sent;
                return;
            }
        }
    }
    AcsMode mode_;
    bool ok_ = false;
    UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
};

class SessionFlow : public ::testing::Test {
protected:
    QuietLog quiet;
    std::string dir;
    void SetUp() override
    {
        session_env_once();
        char tmpl[] = "/tmp/sessflowXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        snprintf(g_paths.agent_conf, sizeof g_paths.agent_conf, "%s/agent.conf", dir.c_str());
        clear_event_list();
        clear_request_list();
        set_max_try_time(3);
        inform_retry = 0;
        while (sem_trywait(&SEM_INFORM) == 0) {
        }
    }
    void TearDown() override
    {
        clear_event_list();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void point_at(int port, const char *host = "127.0.0.1")
    {
        agent_conf c;
        default_agent_conf(&c);
        snprintf(c.acs_url, sizeof c.acs_url, "http://%s:%d/acs", host, port);
        ASSERT_EQ(set_agent_conf(&c), 0);
    }
    // One whole session, as the event thread runs it; kept for a look at it.
    void session()
    {
        last = std::make_unique<Session>(auth);
        ASSERT_EQ(start_comm(last->http), 0);
        run_acs_session(*last);
        EXPECT_FALSE(last->http.conn.valid());
    }
    AcsAuth auth; // outlives each session, as on the event thread
    std::unique_ptr<Session> last;
    static void expect_pool_whole() { EXPECT_EQ(empty_qbuf_list.op_count(&empty_qbuf_list), QBUF_POOL_SIZE); }
};

TEST_F(SessionFlow, EmptyReplyEndsTheSessionCleanly)
{
    FakeAcs acs(AcsMode::Reply204);
    point_at(acs.port());
    session();
    acs.join();
    EXPECT_EQ(acs.request.rfind("POST /acs HTTP/1.1\r\n", 0), 0u) << acs.request;
    EXPECT_NE(acs.request.find("<FaultCode>9002</FaultCode><FaultString>Internal error</FaultString>"),
              std::string::npos)
        << acs.request;
    EXPECT_TRUE(acs.saw_close);
    // Closed at once after the final reply, not after fixed pauses (before,
    // two one-second sleeps); the bound leaves room for a loaded machine.
    EXPECT_GE(acs.close_ms, 0);
    EXPECT_LT(acs.close_ms, 500);
    expect_pool_whole();
    EXPECT_FALSE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_EQ(inform_retry.load(), 0);
}

// A challenge is answered at once: on the same connection when the ACS keeps
// it open, on a new one when it closes it; no retry back-off either way, and
// the challenge's body is not taken for the next reply.
TEST_F(SessionFlow, ChallengeAnsweredAtOnce)
{
    for (AcsMode mode : {AcsMode::ChallengeKeepAlive, AcsMode::ChallengeClose}) {
        SCOPED_TRACE(mode == AcsMode::ChallengeClose ? "close" : "keep-alive");
        auth = AcsAuth(); // no challenge seen yet
        FakeAcs acs(mode);
        point_at(acs.port());
        session();
        acs.join();
        EXPECT_EQ(acs.request.find("Authorization:"), std::string::npos);
        EXPECT_NE(acs.second_request.find("Authorization: Digest "), std::string::npos) << acs.second_request;
        EXPECT_NE(acs.second_request.find("nonce=\"0123abcd\""), std::string::npos);
        EXPECT_EQ(acs.connections, mode == AcsMode::ChallengeClose ? 2 : 1);
        EXPECT_TRUE(acs.saw_close);
        expect_pool_whole();
        EXPECT_FALSE(find_event(EVENT_RETRY_CONNECT, nullptr));
        EXPECT_EQ(inform_retry.load(), 0);
    }
}

TEST_F(SessionFlow, LostConnectionSchedulesARetry)
{
    FakeAcs acs(AcsMode::Close);
    point_at(acs.port());
    session();
    acs.join();
    expect_pool_whole();
    EXPECT_TRUE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_EQ(inform_retry.load(), 1);
    EXPECT_EQ(sem_trywait(&SEM_INFORM), 0);
}

TEST_F(SessionFlow, ReplyLongerThanOneBufferEndsTheSessionWithARetry)
{
    FakeAcs acs(AcsMode::Oversized);
    point_at(acs.port());
    session();
    acs.join();
    EXPECT_TRUE(acs.saw_close);
    expect_pool_whole();
    // Refused before its InformResponse: the boot events wait for the retry.
    EXPECT_TRUE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_EQ(inform_retry.load(), 1);
}

TEST_F(SessionFlow, ClosedConnectionIsClosedOnTheWire)
{
    FakeAcs acs(AcsMode::NoRequest);
    point_at(acs.port());
    Session s(auth);
    ASSERT_EQ(start_comm(s.http), 0);
    EXPECT_TRUE(s.http.conn.valid());
    stop_comm_io(s.http);
    EXPECT_FALSE(s.http.conn.valid());
    acs.join();
    EXPECT_TRUE(acs.saw_close);
    expect_pool_whole();
}

// An ACS on an IPv6 address: the URL writes it in brackets, the Host line
// too, and the session runs as over IPv4.
TEST_F(SessionFlow, SessionToAnIpv6Acs)
{
    FakeAcs acs(AcsMode::Reply204, AF_INET6);
    if (!acs.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    point_at(acs.port(), "[::1]");
    session();
    acs.join();
    EXPECT_EQ(acs.request.rfind("POST /acs HTTP/1.1\r\n", 0), 0u) << acs.request;
    EXPECT_NE(acs.request.find("Host:[::1]:" + std::to_string(acs.port()) + "\r\n"), std::string::npos)
        << acs.request;
    EXPECT_STREQ(last->http.target.acs_ip, "::1");
    EXPECT_TRUE(acs.saw_close);
    EXPECT_FALSE(find_event(EVENT_RETRY_CONNECT, nullptr));
}

TEST_F(SessionFlow, RefusedConnectionRetriesAndLeavesNothingBehind)
{
    int port;
    {
        FakeAcs probe(AcsMode::NoRequest); // learn a free port, then free it
        port = probe.port();
        UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    point_at(port);
    Session s(auth);
    EXPECT_NE(start_comm(s.http), 0);
    EXPECT_FALSE(s.http.conn.valid());
    expect_pool_whole();
    EXPECT_TRUE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_EQ(inform_retry.load(), 1);
}

} // namespace
