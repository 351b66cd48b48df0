// The ACS URL parser (IPv4, IPv6 literals), the connection with deadlines and
// the retry back-off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "session/event.h"
#include "tests/session/env.h"
#include "tests/session/loopback.h"
#include "tests/session/quiet.h"
#include "transport/comm.h"
#include "transport/net_conn.h"

namespace {

// One row of the URL table. The fields after rc are compared only when rc is 0, so a row for a
// refused URL fills them with values that are not checked.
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
    // Both start at 99, a value that no row expects, so a parser that returned 0 without setting
    // them would fail the comparisons below.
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
                      UrlCase{"127.0.0.1/ACS", 0, "127.0.0.1", "443", "/ACS", -1, 1},
                      UrlCase{"https://127.0.0.1:8443/", 0, "127.0.0.1", "8443", "/", 1, 0},
                      UrlCase{"http://[::1]:7547/acs", 0, "::1", "7547", "/acs", 0, 0},
                      UrlCase{"http://[::1]", 0, "::1", "80", "/", 0, 1},
                      UrlCase{"http://[::ffff:127.0.0.1]:80/", 0, "::ffff:127.0.0.1", "80", "/", 0, 0},
                      UrlCase{"", -1, "", "", "", 0, 0},
                      UrlCase{"http://no-such-host.invalid/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:http/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:70000/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://127.0.0.1:/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://[::1/acs", -1, "", "", "", 0, 0},          // no closing bracket
                      UrlCase{"http://[::1]x:80/acs", -1, "", "", "", 0, 0},     // text after it
                      UrlCase{"http://[localhost]:80/acs", -1, "", "", "", 0, 0}, // not an address
                      UrlCase{"http://[]:80/acs", -1, "", "", "", 0, 0},
                      UrlCase{"http://:80/acs", -1, "", "", "", 0, 0}));

TEST(UrlParse, OverlongUrlAndPathAreRefused)
{
    QuietLog quiet;
    char ip[ACS_IP_SIZE], port[HTTP_PORT_SIZE], path[ACS_PATH_SIZE];
    int scheme, no_port;
    // The fixed front is 17 characters, so this URL has 137 and the next one 117, of which the
    // path takes 101 with its slash. Here name is null, which the table test does not try.
    std::string long_url = "http://127.0.0.1/" + std::string(120, 'a');
    EXPECT_EQ(dev_get_acs_ip_path(long_url.c_str(), nullptr, ip, port, path, &scheme, 0, &no_port), -1);
    std::string long_path = "http://127.0.0.1/" + std::string(100, 'a');
    EXPECT_EQ(dev_get_acs_ip_path(long_path.c_str(), nullptr, ip, port, path, &scheme, 0, &no_port), -1);
}

// A listener on the loopback address of a family; port is 0 when the
// machine has no such address.
struct Listener {
    explicit Listener(int family) : fd(listen_loopback(family, &port)) {}
    std::string port_text() const { return std::to_string(port); }
    // port must stay declared before fd. Members are initialised in declaration order, so port
    // becomes 0 first and listen_loopback then stores the real port while fd is made. In the other
    // order the 0 would overwrite it.
    int port = 0;
    UniqueFd fd;
};

TEST(NetConnTest, MovesBytesBothWaysOverEitherFamily)
{
    for (int family : {AF_INET, AF_INET6}) {
        Listener l(family);
        if (!l.port)
            continue; // no IPv6 loopback on this machine
        const char *host = family == AF_INET6 ? "::1" : "127.0.0.1";
        SCOPED_TRACE(host);
        NetConn c;
        std::string why;
        // One thread can play both sides: the kernel completes the connection into the listen
        // queue, so open returns before accept is called.
        ASSERT_EQ(c.open(host, l.port_text().c_str(), 5, &why), NET_OK) << why;
        EXPECT_EQ(c.peer(), host);
        EXPECT_EQ(c.family(), family);
        UniqueFd peer(accept(l.fd.get(), nullptr, nullptr));
        ASSERT_TRUE(peer.valid());

        std::string got;
        // Nothing has been sent yet, so this read can only time out. It may wait 10 s by itself,
        // but the deadline lies 200 ms ahead. The limit of 2000 ms leaves room for a slow machine
        // and still tells the two apart.
        int64_t t0 = net_now_ms();
        EXPECT_EQ(c.read_some(&got, 64, 10, t0 + 200), NET_ERR_TIMEOUT); // the deadline, not the 10 s
        EXPECT_LT(net_now_ms() - t0, 2000);
        ASSERT_EQ(c.send_all("POST / HTTP/1.1", 15, 1), NET_OK);
        char buf[32] = {};
        ASSERT_EQ(recv(peer.get(), buf, sizeof buf - 1, 0), 15);
        EXPECT_STREQ(buf, "POST / HTTP/1.1");
        ASSERT_EQ(send(peer.get(), "reply", 5, 0), 5);
        // The five bytes of the reply arrive in two reads, "rep" and then "ly". The timed-out read
        // left got empty, so the joined text is exactly "reply".
        EXPECT_EQ(c.read_some(&got, 3, 1, 0), 3); // at most max bytes, appended
        EXPECT_EQ(c.read_some(&got, 64, 1, 0), 2);
        EXPECT_EQ(got, "reply");
        peer.reset();
        EXPECT_EQ(c.read_some(&got, 64, 1, 0), 0); // the peer closed
        EXPECT_EQ(got, "reply");
    }
}

TEST(NetConnTest, FailuresSayWhy)
{
    std::string why;
    NetConn c;
    EXPECT_EQ(c.open("no-such-host.invalid", "80", 2, &why), NET_ERR_RESOLVE);
    EXPECT_FALSE(why.empty());
    // The port comes from a real listener, so it is a valid number that was free a moment ago. The
    // inner block ends the listener's life before the connection is tried, and loopback then
    // refuses at once instead of timing out.
    int port;
    {
        Listener l(AF_INET); // a port nobody listens on once this is closed
        port = l.port;
    }
    EXPECT_EQ(c.open("127.0.0.1", std::to_string(port).c_str(), 2, &why), NET_ERR_CONNECT);
    EXPECT_EQ(c.peer(), "127.0.0.1");
    EXPECT_EQ(why, strerror(ECONNREFUSED));
    EXPECT_FALSE(c.valid());
}

TEST(Backoff, RandomTimeStaysInItsRange)
{
    for (int i = 0; i < 2000; ++i) {
        int v = get_random_time(5, 10);
        ASSERT_GE(v, 5);
        ASSERT_LE(v, 10);
    }
    // A range of one value returns that value, and an exponent of zero or below gives 1.
    EXPECT_EQ(get_random_time(7, 7), 7);
    EXPECT_EQ(my_pow(2, 0), 1);
    EXPECT_EQ(my_pow(2, -3), 1);
    EXPECT_EQ(my_pow(2, 10), 1024);
}

TEST(Backoff, DoublesPerFailureAndStopsAfterTheLimit)
{
    QuietLog quiet;
    session_env_once();
    // The semaphore belongs to the whole process. Posts left over from earlier code would satisfy
    // the sem_trywait checks below, so they are used up first.
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    clear_event_list();
    set_max_try_time(3);
    inform_retry = 0;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(post_retry(), 0);
        EXPECT_EQ(inform_retry.load(), n);
        // The range doubles with each failure: 5 to 10 for the first, 10 to 20 for the second, 20
        // to 40 for the third.
        int lo = 5 << (n - 1), hi = 10 << (n - 1);
        EXPECT_GE(retry_interval.load(), lo);
        EXPECT_LE(retry_interval.load(), hi);
        EXPECT_TRUE(find_event(EVENT_RETRY_CONNECT, nullptr));
        EXPECT_EQ(sem_trywait(&SEM_INFORM), 0); // one request to consider a session
    }
    // Giving up also sets the counter back to 0, removes the retry event and leaves the semaphore
    // unposted, so nothing starts another session.
    EXPECT_EQ(post_retry(), -1); // the fourth failure schedules nothing
    EXPECT_EQ(inform_retry.load(), 0);
    EXPECT_FALSE(find_event(EVENT_RETRY_CONNECT, nullptr));
    EXPECT_NE(sem_trywait(&SEM_INFORM), 0);

    // A large limit must not overflow the wait.
    set_max_try_time(100);
    // The next failure is number 61. Plain doubling would ask for at least 5 * 2^60, far beyond a
    // 32-bit int, so the test only demands that the wait stays positive.
    inform_retry = 60;
    ASSERT_EQ(post_retry(), 0);
    EXPECT_GT(retry_interval.load(), 0);
    clear_event_list();
    inform_retry = 0;
}

} // namespace
