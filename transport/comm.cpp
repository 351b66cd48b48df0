// The ACS connection: URL parsing and connect (IPv6 and IPv4), the blocking
// send and read with deadlines that the session's thread calls, and the
// retry back-off.
#include "transport/comm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "transport/net_conn.h"
#include "transport/tls_files.h"

// Turns the configured ACS URL into an open TCP or TLS connection inside the caller's AcsHttp,
// moves bytes over it under deadlines, and schedules another attempt when a start fails.
// start_comm and reconnect_comm both go through open_comm, but only start_comm continues to
// post_retry, so a failed reconnect leaves the retry series as it was. The retry state is shared
// by the whole process: post_retry advances inform_retry and stores the wait here before it calls
// the add hook and posts SEM_INFORM.
std::atomic<int> retry_interval{0};

namespace {

constexpr int URL_MAX = 127;
constexpr int CONNECT_TIMEOUT_S = 30;
constexpr int SEND_TIMEOUT_S = 30;
// One read takes at most this much; the session joins reads into a reply.
constexpr size_t READ_CHUNK = QBUF_DATA_SIZE - 1;

// How a retry is queued and withdrawn on the event list, registered once at
// start-up before the threads start.
struct RetryHooks {
    comm_event_fn add = nullptr;
    comm_del_event_fn del = nullptr;
} retry_hooks;

// The resolver's failure, in the words operators know from the log (they
// differ by whether the URL names a path).
void log_unresolved(const char *url)
{
    // The slashes of "://" are stepped over so that they do not count as a path; a lone trailing
    // "/" does count.
    const char *rest = strstr(url, "://");
    rest = rest ? rest + 3 : url;
    if (strchr(rest, '/'))
        LOG(LVL_ERR, LOG_M_COMM, "gethostname unsuccessfully.\n");
    else
        LOG(LVL_ERR, LOG_M_COMM, "gethostbyname unsuccessfully.\n");
}

// Opens the connection to the ACS of agent.conf; 0, or -1 with nothing open.
int open_comm(AcsHttp &http)
{
    AcsTarget &t = http.target;
    NetConn &acs_conn = http.conn;
    // Every buffer of the last session is back in the pool by now.
    LOG(LVL_DEBUG, LOG_M_COMM, "buf_queue_reset() ok.\n");
    empty_qbuf_list.op_display(&empty_qbuf_list);

    agent_conf conf;
    // An unreadable configuration becomes an empty URL, which split_acs_url refuses, so both cases
    // leave through the same error path.
    if (get_agent_conf(&conf) != 0)
        conf.acs_url[0] = '\0';
    t.http_port[0] = '\0';
    t.acs_ip[0] = '\0';
    if (split_acs_url(conf.acs_url, t.acs_host, t.http_port, t.acs_path, &t.conn_mode_flag, &t.no_port_flag) != 0) {
        LOG(LVL_ERR, LOG_M_COMM, "dev_get_acs_ip_path() failure.\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_COMM, "dev_get_acs_ip_path() ok. conn_mode_flag is %d.\n", t.conn_mode_flag);
    // A URL without a scheme is reached over http, on port 80 when it names none.
    const char *port = t.conn_mode_flag == -1 && t.no_port_flag ? "80" : t.http_port;
    std::string why;
    int rc = acs_conn.open(t.acs_host, port, CONNECT_TIMEOUT_S, &why);
    if (rc == NET_ERR_RESOLVE) {
        log_unresolved(conf.acs_url);
        LOG(LVL_ERR, LOG_M_COMM, "Cannot resolve the ACS host %s: %s\n", t.acs_host, why.c_str());
        return -1;
    }
    if (rc != NET_OK) {
        LOG(LVL_ERR, LOG_M_COMM, "Cannot connect to the ACS at host %s port %s: %s\n",
            acs_conn.peer().empty() ? t.acs_host : acs_conn.peer().c_str(), port, why.c_str());
        LOG(LVL_ERR, LOG_M_COMM, "init HTTP failure.\n");
        return -1;
    }
    copy_text(t.acs_ip, acs_conn.peer().c_str());
    LOG(LVL_DEBUG, LOG_M_COMM, "TCP connected to %s port %s\n", t.acs_ip, port);
    if (t.conn_mode_flag != 1)
        return 0;
    // An https:// ACS is never tried over plain HTTP: no session without a
    // verified server.
    int64_t deadline = net_now_ms() + static_cast<int64_t>(http.handshake_timeout_s) * 1000;
    rc = acs_conn.start_tls(t.acs_host, port, configured_tls_files(), http.resume, deadline, &why);
    if (rc != NET_OK) {
        LOG(LVL_ERR, LOG_M_COMM, "TLS with the ACS %s (%s port %s) failed: %s\n", t.acs_host, t.acs_ip, port,
            why.c_str());
        // Both callers run stop_comm_io after a failure, which closes whatever is still open at
        // this point.
        return -1;
    }
    const TlsLink &tls = acs_conn.tls_link();
    LOG(LVL_NOTICE, LOG_M_COMM, "TLS with the ACS %s: %s, %s handshake, certificate verified\n", t.acs_host,
        tls.description().c_str(), tls.resumed() ? "resumed" : "full");
    return 0;
}

} // namespace

void set_comm_event_hooks(comm_event_fn add, comm_del_event_fn del)
{
    // The pointers are stored without a lock and post_retry reads them without one, hence the
    // registration before the threads start. A null hook is allowed and simply skipped.
    retry_hooks.add = add;
    retry_hooks.del = del;
}

int split_acs_url(const char *url, char *name_out, char *port_out, char *path_out, int *scheme_out,
                  int *no_port_out)
{
    if (!url || !*url) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL is empty\n");
        return -1;
    }
    if (strlen(url) > URL_MAX) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL is longer than %d characters\n", URL_MAX);
        return -1;
    }
    const char *rest = url;
    int scheme;
    if (const char *h = strstr(url, "http://")) {
        rest = h + 7;
        scheme = 0;
    } else {
        LOG(LVL_DEBUG, LOG_M_COMM, "There is no \"http://\" in given url.\n");
        if (const char *hs = strstr(url, "https://")) {
            rest = hs + 8;
            scheme = 1;
        } else {
            LOG(LVL_DEBUG, LOG_M_COMM, "There is no \"https://\" in given url.\n");
            scheme = -1;
        }
    }
    const char *slash = strchr(rest, '/');
    size_t auth_len = slash ? static_cast<size_t>(slash - rest) : strlen(rest);
    char authority[URL_MAX + 1];
    copy_text_n(authority, rest, auth_len);
    if (strchr(authority, '@')) {
        // "user:password@host": never shown, not even in part (a colon would
        // make the password look like the port).
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL carries credentials before its host; they belong in agent.conf\n");
        return -1;
    }
    char host[URL_MAX + 1];
    char port[HTTP_PORT_SIZE];
    const char *port_text = nullptr; // after the host's colon, when there is one
    if (authority[0] == '[') {
        // An IPv6 literal: the colons inside the brackets are the address's.
        char *close = strchr(authority, ']');
        if (!close || (close[1] != '\0' && close[1] != ':')) {
            LOG(LVL_ERR, LOG_M_COMM, "The ACS URL's host %s is not a bracketed IPv6 address\n", authority);
            return -1;
        }
        *close = '\0';
        copy_text(host, authority + 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, host, &a6) != 1) {
            LOG(LVL_ERR, LOG_M_COMM, "The ACS URL's host [%s] is not an IPv6 address\n", host);
            return -1;
        }
        if (close[1] == ':')
            port_text = close + 2;
    } else {
        char *colon = strchr(authority, ':');
        if (colon) {
            *colon = '\0';
            port_text = colon + 1;
        }
        copy_text(host, authority);
    }
    int no_port = 0;
    if (port_text) {
        copy_text(port, port_text);
        char *end = nullptr;
        long pv = strtol(port, &end, 10);
        if (!*port || *end || pv < 1 || pv > 65535) {
            LOG(LVL_ERR, LOG_M_COMM, "The acs port %s is not a port number\n", port);
            return -1;
        }
    } else {
        no_port = 1;
        copy_text(port, scheme == 0 ? "80" : "443");
    }
    if (!*host) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL names no host\n");
        return -1;
    }
    if (!copy_text(name_out, ACS_NAME_SIZE, host)) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS host is longer than %d characters\n", ACS_NAME_SIZE - 1);
        return -1;
    }
    copy_text(port_out, HTTP_PORT_SIZE, port);
    if (!copy_text(path_out, ACS_PATH_SIZE, slash ? slash : "/")) {
        LOG(LVL_ERR, LOG_M_COMM, "The acs path is longer than %d characters\n", ACS_PATH_SIZE - 1);
        return -1;
    }
    *scheme_out = scheme;
    *no_port_out = no_port;
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs name is %s\n", name_out);
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs port is %s\n", port_out);
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs path is %s\n", path_out);
    return 0;
}

// Resolves the host without connecting and reports the first address the resolver lists, of either
// family. The outputs are written only once everything has succeeded, and the name only if
// want_name is set.
int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out)
{
    char name[ACS_NAME_SIZE];
    char port[HTTP_PORT_SIZE];
    char path[ACS_PATH_SIZE];
    int scheme = 0, no_port = 0;
    if (split_acs_url(url, name, port, path, &scheme, &no_port) != 0)
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        log_unresolved(url);
        return -1;
    }
    char ip[INET6_ADDRSTRLEN] = "";
    // The address sits at a different offset in the two socket structures, so the family decides
    // which one is read.
    const void *addr = res->ai_family == AF_INET6
                           ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(res->ai_addr)->sin6_addr)
                           : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr);
    // addr points into the resolver's list, so the text has to be made before freeaddrinfo.
    bool ok = inet_ntop(res->ai_family, addr, ip, sizeof ip) != nullptr;
    freeaddrinfo(res);
    if (!ok)
        return -1;
    if (want_name && name_out)
        copy_text(name_out, ACS_NAME_SIZE, name);
    copy_text(ip_out, ACS_IP_SIZE, ip);
    copy_text(port_out, HTTP_PORT_SIZE, port);
    copy_text(path_out, ACS_PATH_SIZE, path);
    *scheme_out = scheme;
    *no_port_out = no_port;
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs ip is %s\n", ip_out);
    return 0;
}

int start_comm(AcsHttp &http)
{
    int rc = open_comm(http);
    if (rc == 0)
        return 0;
    // Closing comes before post_retry, so whoever SEM_INFORM wakes cannot find this connection
    // still open. The result of post_retry is dropped: the caller gets -1 whether or not another
    // attempt was queued.
    stop_comm_io(http);
    post_retry();
    return rc;
}

int reconnect_comm(AcsHttp &http)
{
    // The old connection goes first, since open_comm opens a new one in the same http.conn and
    // fills the target again from the configuration.
    stop_comm_io(http);
    if (open_comm(http) == 0)
        return 0;
    stop_comm_io(http);
    return -1;
}

void stop_comm_io(AcsHttp &http)
{
    // Makes a second call harmless, which the failure paths above rely on.
    if (!http.conn.valid())
        return;
    http.conn.close();
    LOG(LVL_DEBUG, LOG_M_COMM, "comm stop.\n");
}

int comm_send(AcsHttp &http, const char *data, size_t len)
{
    // A failure is reported but the connection stays open; closing it is left to the caller.
    int rc = http.conn.send_all(data, len, SEND_TIMEOUT_S);
    if (rc == NET_OK) {
        LOG(LVL_DEBUG, LOG_M_COMM, "send data successful.\n");
        return 0;
    }
    if (rc == NET_ERR_TIMEOUT)
        LOG(LVL_ERR, LOG_M_COMM, "send timeout\n");
    else if (http.conn.tls())
        LOG(LVL_ERR, LOG_M_COMM, "TLS write to the ACS failed: %s\n", http.conn.tls_link().error().c_str());
    LOG(LVL_ERR, LOG_M_COMM, "send data error.\n");
    return -1;
}

// Returns the positive byte count or one of the COMM_ codes. The seconds argument is INT_MAX /
// 1000, about 24 days, the largest whole number of seconds whose milliseconds still fit an int.
int comm_recv(AcsHttp &http, std::string *into, int64_t deadline_ms)
{
    // The deadline is the only bound: the wait below never passes it.
    int n = http.conn.read_some(into, READ_CHUNK, INT_MAX / 1000, deadline_ms);
    if (n > 0)
        return n;
    if (n == 0) {
        LOG(LVL_DEBUG, LOG_M_COMM, "the ACS closed the connection%s%s\n", http.conn.tls_link().error().empty() ? "" : ": ",
            http.conn.tls_link().error().c_str());
        return COMM_CLOSED;
    }
    // A timeout is returned without an error line, unlike a failed read.
    if (n == NET_ERR_TIMEOUT)
        return COMM_TIMEOUT;
    if (http.conn.tls())
        LOG(LVL_ERR, LOG_M_COMM, "TLS read from the ACS failed: %s\n", http.conn.tls_link().error().c_str());
    LOG(LVL_ERR, LOG_M_COMM, "read from the ACS failed\n");
    return COMM_FAILED;
}

int my_pow(int base, int exp)
{
    // The product is checked after each step, so it never exceeds INT_MAX times an int and fits a
    // long long. my_pow(2, 31) gives INT_MAX, and an exponent of 0 or less gives 1.
    long long r = 1;
    for (int i = 0; i < exp; ++i) {
        r *= base;
        if (r > INT_MAX)
            return INT_MAX; // saturate: a long retry series must not overflow
    }
    return static_cast<int>(r);
}

int get_random_time(int lo, int hi)
{
    // One generator for the whole run, seeded once from the kernel: agents
    // that boot together (a power cut over a whole street) spread their
    // retries instead of drawing the same numbers from the clock.
    static std::mutex lock;
    static std::mt19937 gen{std::random_device{}()};
    // The distribution below requires lo <= hi; both ends can be drawn.
    if (hi <= lo)
        return lo;
    // Each draw changes the generator's state, so threads must take turns.
    std::lock_guard<std::mutex> hold(lock);
    return std::uniform_int_distribution<int>(lo, hi)(gen);
}

int post_retry()
{
    // n is the number of the retry about to be queued. With a limit of 3, three failures queue
    // retries; the fourth resets the count, withdraws the event and returns -1 without posting the
    // semaphore.
    int n = inform_retry + 1;
    if (n > get_max_try_time()) {
        inform_retry = 0;
        if (retry_hooks.del)
            retry_hooks.del("M RETRY CONNECT");
        return -1;
    }
    inform_retry = n;
    // The range doubles with each retry: n = 1 draws from 5 to 10, n = 2 from 10 to 20, n = 4 from
    // 40 to 80.
    long long p = my_pow(2, n - 1);
    long long lo = 5 * p;
    long long hi = 10 * p;
    // At n = 29 only hi passes INT_MAX and is cut; from n = 30 both are, and get_random_time then
    // returns INT_MAX itself.
    if (hi > INT_MAX)
        hi = INT_MAX;
    if (lo > INT_MAX)
        lo = INT_MAX;
    // Stored before the hook and the semaphore, so that a thread woken by them reads the new wait
    // and not the previous one.
    retry_interval = get_random_time(static_cast<int>(lo), static_cast<int>(hi));
    if (retry_hooks.add)
        retry_hooks.add("M RETRY CONNECT", "");
    sem_post(&SEM_INFORM);
    return 0;
}
