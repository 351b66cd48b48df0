// The ACS URL parser, the connect, the socket helpers and the retry back-off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "session/event.h"
#include "tests/session/env.h"
#include "tests/session/quiet.h"
#include "transport/comm.h"

namespace {

struct UrlCase {
    const char *url;
    int rc;
    const char *ip, *port, *path;
    int scheme, no_port;
};

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, Fields)
{
    QuietLog quiet;
    const UrlCase &c = GetParam();
    char name[ACS_NAME_SIZE] = "", ip[ACS_IP_SIZE] = "", port[HTTP_PORT_SIZE] = "", path[ACS_PATH_SIZE] = "";
    int scheme = 99, no_port = 99;
    ASSERT_EQ(dev_get_acs_ip_path(c.url, name, ip, port, path, &scheme, 1, &no_port), c.rc) << c.url;
    if (c.rc != 0)
        return;
    EXPECT_STREQ(ip, c.ip);
    EXPECT_STREQ(port, c.port);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(no_port, c.no_port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(UrlCase{"http://127.0.0.1:7547/acs/cwmp?x=1", 0, "127.0.0.1", "7547", "/acs/cwmp?x=1", 0, 0},
                      UrlCase{"http://localhost", 0, "127.0.0.1", "80", "/", 0, 1},
                      UrlCase{"127.0.0.1/ACS", 0, "127.0.0.1", "443", "/ACS", -1, 1},
                      UrlCase{"https://127.0.0.1:8443/", 0, "127.0.0.1", "8443", "/", 1, 0},
                      UrlCase{"", -1, "", "", "", 0, 0},
                      UrlCase{"http://no-such-host.invalid/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:http/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:70000/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:/acs", -1, "", "", "", 0, 0}));

TEST(UrlParse, OverlongUrlAndPathAreRefused)
{
    QuietLog quiet;
    char ip[ACS_IP_SIZE], port[HTTP_PORT_SIZE], path[ACS_PATH_SIZE];
    int scheme, no_port;
    std::string long_url = "http://127.0.0.1/" + std::string(120, 'a');
    EXPECT_EQ(dev_get_acs_ip_path(long_url.c_str(), nullptr, ip, port, path, &scheme, 0, &no_port), -1);
    std::string long_path = "http://127.0.0.1/" + std::string(100, 'a');
    EXPECT_EQ(dev_get_acs_ip_path(long_path.c_str(), nullptr, ip, port, path, &scheme, 0, &no_port), -1);
}

TEST(Connect, HttpsIsRefusedAndAClosedPortFails)
{
    QuietLog quiet;
    UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
    int mode = 7;
    EXPECT_EQ(connect_auth("127.0.0.1", 443, s.get(), 1, &mode, 0), -1);
    EXPECT_EQ(connect_auth("127.0.0.1", 80, s.get(), 5, &mode, 0), -1);

    // A port that nobody listens on: bind one, learn its number, close it.
    UniqueFd l(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    l.reset();
    EXPECT_EQ(connect_auth("127.0.0.1", port, s.get(), 0, &mode, 0), -1);
}

TEST(Connect, ConnectsToAListenerAndTheHelpersMoveText)
{
    QuietLog quiet;
    UniqueFd l(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l.get(), 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
    int mode = 7;
    ASSERT_EQ(connect_auth("127.0.0.1", ntohs(a.sin_port), c.get(), 0, &mode, 0), 0);
    EXPECT_EQ(mode, 0);
    UniqueFd peer(accept(l.get(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());

    char buf[16];
    EXPECT_EQ(sock_recv(c.get(), buf, sizeof buf - 1, 0, 0), -4); // nothing to read
    EXPECT_EQ(sock_send(peer.get(), "POST / HTTP/1.1", 1, 0), 0);
    EXPECT_EQ(sock_recv(c.get(), buf, 4, 1, 0), 4); // at most size bytes, NUL after them
    EXPECT_STREQ(buf, "POST");
    EXPECT_EQ(sock_send(peer.get(), "x", 1, 1), -2);
    EXPECT_EQ(sock_recv(c.get(), buf, 4, 1, 1), -2);
    peer.reset();
    int n;
    do
        n = sock_recv(c.get(), buf, sizeof buf - 1, 1, 0);
    while (n > 0);
    EXPECT_EQ(n, 0); // the peer closed
}

TEST(Backoff, RandomTimeStaysInItsRange)
{
    for (int i = 0; i < 2000; ++i) {
        int v = get_random_time(5, 10);
        ASSERT_GE(v, 5);
        ASSERT_LE(v, 10);
    }
    EXPECT_EQ(get_random_time(7, 7), 7);
    EXPECT_EQ(my_pow(2, 0), 1);
    EXPECT_EQ(my_pow(2, -3), 1);
    EXPECT_EQ(my_pow(2, 10), 1024);
}

TEST(Backoff, DoublesPerFailureAndStopsAfterTheLimit)
{
    QuietLog quiet;
    session_env_once();
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    clear_event_list();
    set_max_try_time(3);
    inform_retry = 0;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(post_retry(), 0);
        EXPECT_EQ(inform_retry.load(), n);
        int lo = 5 << (n - 1), hi = 10 << (n - 1);
        EXPECT_GE(retry_interval.load(), lo);
        EXPECT_LE(retry_interval.load(), hi);
        EXPECT_TRUE(find_event(EVENT_RETRY_CONNECT, nullptr));
        EXPECT_EQ(sem_trywait(&SEM_INFORM), 0); // one request to consider a session
    }
    EXPECT_EQ(post_retry(), -1); // the fourth failure schedules nothing
    EXPECT_EQ(inform_retry.load(), 0);
    EXPECT_FALSE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_NE(sem_trywait(&SEM_INFORM), 0);

    // A large limit must not overflow the wait.
    set_max_try_time(100);
    inform_retry = 60;
    ASSERT_EQ(post_retry(), 0);
    EXPECT_GT(retry_interval.load(), 0);
    clear_event_list();
    inform_retry = 0;
}

} // namespace
