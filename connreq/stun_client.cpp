// The STUN client thread: binding requests, the keep-alive cycle, MESSAGE-
// INTEGRITY after a challenge, the published address and its value change,
// the StunError event with its capped back-off, and the UDP connection
// requests received on the binding's socket.
#include "connreq/stun_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connreq/stun_conf.h"
#include "connreq/udp.h"
#include "control/changed_param.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "datamodel/tree_lock.h"
#include "events/event.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/thread_start.h"
#include "runtime/text.h"
#include "transport/comm.h"

namespace {

// Below the tree's root: the results are reported under the model's own
// ManagementServer.
constexpr char PARAM_UDP_ADDR[] = "ManagementServer.UDPConnectionRequestAddress";
constexpr char PARAM_NAT[] = "ManagementServer.NATDetected";
// Transaction IDs of the latest requests that a response may answer: a
// request and its repetitions, so a late answer to a repeated request counts.
constexpr int RECENT_TIDS = 8;

// Everything the thread keeps between datagrams.
struct StunState {
    stun_conf conf;
    sockaddr_in server{};
    sockaddr_in local{};
    UniqueFd fd;
    stun_request req{};
    unsigned char recent[RECENT_TIDS][STUN_TID_LEN]{};
    int recent_count = 0;
    int recent_next = 0;
    int repeat = 0;     // unanswered requests in this cycle
    int resends = 0;    // requests sent again at once since the last confirmed binding
    int backoff = 0;    // next pause after a StunError, seconds
    unsigned char dgram[STUN_MSG_MAX + 1]{};
    size_t dlen = 0;
    sockaddr_in from{};
};

enum class Next { Confirmed, SendNow, Keep, Fatal };

// The longest pause after a StunError, whatever the keep-alive period.
constexpr int BACKOFF_MAX = 3600;

// The first pause after a StunError: line 13, at least a second (with no
// pause every cycle would raise an event, and so a session).
int first_backoff(const stun_conf &c)
{
    return c.backoff > 0 ? c.backoff : 1;
}

// The back-off doubles up to the keep-alive period (a silent server is then
// asked no more often than a healthy binding is kept alive) or an hour,
// whichever is smaller; a first pause above that is kept as it is.
int backoff_cap(const stun_conf &c)
{
    int cap = c.keepalive < BACKOFF_MAX ? c.keepalive : BACKOFF_MAX;
    int first = first_backoff(c);
    return cap > first ? cap : first;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string addr_text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Transaction IDs come from the system's cryptographic source: an ID that
// can be guessed lets anyone forge the server's answer.
bool random_tid(unsigned char tid[STUN_TID_LEN])
{
    size_t got = 0;
    while (got < STUN_TID_LEN) {
        ssize_t n = getrandom(tid + got, STUN_TID_LEN - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG(LVL_ERR, LOG_M_STUN, "getrandom failed: %s\n", strerror(errno));
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The first interface, in the system's order, that is up and not loopback.
bool local_address(in_addr *out)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        *out = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
        found = true;
        break;
    }
    freeifaddrs(list);
    return found;
}

int send_request(StunState &s)
{
    unsigned char tid[STUN_TID_LEN];
    if (!random_tid(tid))
        return -1;
    LOG(LVL_DEBUG, LOG_M_STUN, "stun username: %s\n", s.conf.username);
    if (encode_binding_request(&s.req, tid, s.conf.username, s.conf.password) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "The binding request does not fit in %d bytes\n", STUN_MSG_MAX);
        return -1;
    }
    memcpy(s.recent[s.recent_next], tid, STUN_TID_LEN);
    s.recent_next = (s.recent_next + 1) % RECENT_TIDS;
    if (s.recent_count < RECENT_TIDS)
        s.recent_count++;
    ssize_t n;
    do {
        n = sendto(s.fd.get(), s.req.msg, s.req.len, 0, reinterpret_cast<const sockaddr *>(&s.server),
                   sizeof s.server);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(s.req.len)) {
        LOG(LVL_ERR, LOG_M_STUN, "send bing req msg error!\n");
        return -1;
    }
    return 0;
}

// Waits until deadline (monotonic ms) for a datagram: 1 one is readable, 0
// the time ran out, -1 the wait failed.
int wait_readable(int fd, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (rc > 0)
            return 1;
        if (rc == 0)
            continue; // re-check the clock
        if (errno == EINTR)
            continue;
        return -1;
    }
}

// Receives one datagram into s.dgram: 1 received, 0 dropped (too large),
// -1 the receive failed.
int receive(StunState &s)
{
    socklen_t flen = sizeof s.from;
    ssize_t n;
    do {
        flen = sizeof s.from;
        n = recvfrom(s.fd.get(), s.dgram, STUN_MSG_MAX, MSG_TRUNC, reinterpret_cast<sockaddr *>(&s.from), &flen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        LOG(LVL_ERR, LOG_M_STUN, "receive message error!\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "destination ip is :%s\n", addr_text(s.from).c_str());
    if (n > STUN_MSG_MAX) {
        LOG(LVL_ERR, LOG_M_STUN, "Datagram of %ld bytes from %s is longer than %d bytes; dropped\n",
            static_cast<long>(n), addr_text(s.from).c_str(), STUN_MSG_MAX);
        return 0;
    }
    s.dlen = static_cast<size_t>(n);
    return 1;
}

void add_stunserver_event()
{
    char oui[DEVLIB_ID_SIZE] = {};
    if (call_dev_func(dev_funcs.oui, DEVLIB_OP_GET, oui, nullptr) == -1) {
        LOG(LVL_ERR, LOG_M_STUN, "Invoke dev_func failed.\n");
    } else {
        oui[sizeof oui - 1] = '\0';
        char code[EVENT_CODE_SIZE];
        std::string text = std::string("X ") + oui + " StunError";
        if (!copy_text(code, text.c_str())) {
            LOG(LVL_ERR, LOG_M_STUN, "The OUI is too long for the StunError event\n");
        } else if (add_event(code, "") == 0) {
            LOG(LVL_DEBUG, LOG_M_STUN, "Add \"%s\" node in event_list success!\n", code);
        } else {
            LOG(LVL_ERR, LOG_M_STUN, "Add \"%s\" node in event_list failed!\n", code);
        }
    }
    sem_post(&SEM_INFORM);
}

// Publishes the mapped address: 1 the address text changed, 0 nothing
// changed, -1 failure.
int set_stun_value(const stun_address &mapped, stun_conf *record, int nat)
{
    stun_conf file;
    if (get_stun_conf(&file) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Get STUN info failed\n");
        return -1;
    }
    in_addr a;
    a.s_addr = htonl(mapped.ip);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    char text[STUN_TEXT_SIZE];
    snprintf(text, sizeof text, "%s:%d", ip, mapped.port);
    copy_text(record->udp_cr_address, text);
    record->nat_detected = nat;

    // Both names fit: the root prefix is at most 22 characters.
    char udp_addr_name[TR_PATH_SIZE];
    char nat_name[TR_PATH_SIZE];
    tree_root_path(udp_addr_name, sizeof udp_addr_name, PARAM_UDP_ADDR);
    tree_root_path(nat_name, sizeof nat_name, PARAM_NAT);
    const char *names[2];
    int count = 0;
    bool addr_changed = strcmp(text, file.udp_cr_address) != 0;
    if (addr_changed) {
        LOG(LVL_DEBUG, LOG_M_STUN, "Connection requst ip/port value changed!\n");
        names[count++] = udp_addr_name;
    }
    if (nat != file.nat_detected) {
        LOG(LVL_DEBUG, LOG_M_STUN, "Nat detected value changed!\n");
        names[count++] = nat_name;
    }
    if (count == 0)
        return 0;
    // The file keeps the other lines as they are now (they may have been
    // edited); only the two published values come from the thread.
    copy_text(file.udp_cr_address, text);
    file.nat_detected = nat;
    if (set_stun_conf(&file) != 0)
        return -1;
    pthread_mutex_lock(&tree_lock);
    int level = val_changed(names, count);
    pthread_mutex_unlock(&tree_lock);
    if (level == -1) {
        LOG(LVL_ERR, LOG_M_STUN, "call val_changed() failed.\n");
        return -1;
    }
    if (level == 2) {
        LOG(LVL_DEBUG, LOG_M_STUN, "call value change!\n");
        sem_post(&SEM_INFORM);
    }
    return addr_changed ? 1 : 0;
}

int check_HMAC_from_server(const stun_decoded &d, const StunState &s)
{
    stun_conf file;
    if (get_stun_conf(&file) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "get stun.conf vaule fail!\n");
        return -1;
    }
    int rc = 0;
    if (strlen(file.password) % 4 != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Password is not the moudle 4!\n");
        rc = -1;
    } else if (!stun_integrity_ok(s.dgram, s.dlen, &d, file.password)) {
        LOG(LVL_ERR, LOG_M_STUN, "MessageIntegrity is bad. Sending !\n");
        rc = -1;
    } else {
        LOG(LVL_DEBUG, LOG_M_STUN, "MessageIntegrity is SUCCESS!\n");
    }
    volatile char *pw = file.password;
    for (size_t i = 0; i < sizeof file.password; i++)
        pw[i] = 0;
    return rc;
}

// 0 binding confirmed, 1 send again now, -1 refused.
int handle_stun_response(StunState &s, const stun_decoded &d)
{
    // Only the server we asked may answer: anyone else could move the
    // published address.
    if (s.from.sin_addr.s_addr != s.server.sin_addr.s_addr || s.from.sin_port != s.server.sin_port) {
        LOG(LVL_ERR, LOG_M_STUN, "STUN message from %s, not from the STUN server; refused\n",
            addr_text(s.from).c_str());
        return -1;
    }
    bool known = false;
    for (int i = 0; i < s.recent_count && !known; i++)
        known = memcmp(s.recent[i], d.tid, STUN_TID_LEN) == 0;
    if (!known) {
        LOG(LVL_DEBUG, LOG_M_STUN, "id is fail!\n");
        return -1;
    }
    if (d.type == STUN_BINDING_ERROR) {
        LOG(LVL_DEBUG, LOG_M_STUN, "number: %d\n", d.error_number);
        if (d.error_class == 4) {
            if (d.error_number == 1 || d.error_number == 32) {
                s.req.integrity = true;
                return 1;
            }
            return d.error_number == 20 ? 1 : -1;
        }
        if (d.error_class == 5)
            sleep(5);
        return 1;
    }
    if (s.req.integrity) {
        if (!d.has_integrity) {
            LOG(LVL_ERR, LOG_M_STUN, "doesn't have msg integrity!\n");
            return -1;
        }
        if (check_HMAC_from_server(d, s) != 0) {
            LOG(LVL_ERR, LOG_M_STUN, "check HMAC-SHA1 from binding response fail!\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_STUN, "check HMAC-SHA1 from binding response success!\n");
    }
    if (!d.mapped.present) {
        LOG(LVL_ERR, LOG_M_STUN, "The binding response has no MAPPED-ADDRESS\n");
        return -1;
    }
    bool same = d.mapped.ip == ntohl(s.local.sin_addr.s_addr) && d.mapped.port == ntohs(s.local.sin_port);
    if (same) {
        LOG(LVL_DEBUG, LOG_M_STUN, "no mapping ip/port exist!\n");
        if (set_stun_value(d.mapped, &s.conf, 0) == -1) {
            LOG(LVL_ERR, LOG_M_STUN, "set local ip/port to stun conf fail!\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_STUN, "set local ip/port to stun conf success!\n");
        return 0;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "mapping exist!\n");
    int rc = set_stun_value(d.mapped, &s.conf, 1);
    if (rc == -1) {
        LOG(LVL_ERR, LOG_M_STUN, "set extern ip/port fail!\n");
        return -1;
    }
    if (rc == 1) {
        LOG(LVL_DEBUG, LOG_M_STUN, "set extern ip/port success and ip/port have changed!\n");
        s.req.binding_change = true;
        return 1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "set extern ip/port success!\n");
    return 0;
}

// One received datagram, in either phase.
Next on_datagram(StunState &s, bool requesting)
{
    int r = receive(s);
    if (r < 0)
        return Next::Fatal;
    if (r == 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Parse msg error!\n");
        return Next::Keep;
    }
    stun_decoded d;
    int kind = parse_msg(s.dgram, s.dlen, &d);
    if (kind == -1) {
        LOG(LVL_ERR, LOG_M_STUN, "Parse msg error!\n");
        return Next::Keep;
    }
    if (kind == 1) {
        LOG(LVL_DEBUG, LOG_M_STUN, "Parse connection request success!\n");
        return Next::Keep;
    }
    int h = handle_stun_response(s, d);
    if (h == -1) {
        LOG(LVL_ERR, LOG_M_STUN, "Handle stun message fail!\n");
        return Next::Keep;
    }
    // An answer from the server: the binding is alive.
    s.repeat = 0;
    if (h == 1) {
        LOG(LVL_DEBUG, LOG_M_STUN, requesting ? "handler stun response return 1, and need retransmit!\n"
                                              : "Need retransmit!\n");
        return Next::SendNow;
    }
    // A confirmed binding: the next StunError starts again from the first pause.
    s.backoff = first_backoff(s.conf);
    LOG(LVL_DEBUG, LOG_M_STUN, requesting ? "handler stun response return 0!\n" : "Handle stun message return 0!\n");
    return Next::Confirmed;
}

// The pause after a StunError; false when it was cut short.
bool stun_error_pause(StunState &s)
{
    add_stunserver_event();
    LOG(LVL_DEBUG, LOG_M_STUN, "wait to retry send message!\n");
    timespec t{s.backoff, 0};
    if (nanosleep(&t, nullptr) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "wait to retry send message fail!\n");
        return false;
    }
    long long next = 2LL * s.backoff;
    int cap = backoff_cap(s.conf);
    s.backoff = next < cap ? static_cast<int>(next) : cap;
    s.repeat = 1;
    s.resends = 0;
    return true;
}

// Reads the settings, resolves the server, binds the socket. 0 ready, 1
// STUN disabled, -1 failed.
int setup(StunState &s)
{
    if (get_stun_conf(&s.conf) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Get STUN info failed\n");
        return -1;
    }
    if (s.conf.stun_enable != 1) {
        LOG(LVL_DEBUG, LOG_M_STUN, "STUN is disabled\n");
        return 1;
    }
    agent_conf ac;
    if (get_agent_conf(&ac) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Get Agent info failed\n");
        return -1;
    }
    char name[ACS_NAME_SIZE], ip[ACS_IP_SIZE], port[HTTP_PORT_SIZE], path[ACS_PATH_SIZE];
    int scheme = 0, no_port = 0;
    if (dev_get_acs_ip_path(ac.acs_url, name, ip, port, path, &scheme, 1, &no_port) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Get file server ip and name unsuccessfully\n");
        return -1;
    }
    const char *host = s.conf.server[0] ? s.conf.server : name;
    int server_port = s.conf.server[0] ? s.conf.server_port : atoi(port);
    if (server_port < 1 || server_port > 65535) {
        LOG(LVL_ERR, LOG_M_STUN, "The STUN server port %d is not a port number\n", server_port);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        LOG(LVL_ERR, LOG_M_STUN, "get host error\n");
        return -1;
    }
    s.server = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    s.server.sin_port = htons(static_cast<uint16_t>(server_port));
    freeaddrinfo(res);

    s.fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.fd.valid()) {
        LOG(LVL_ERR, LOG_M_STUN, "Set socket error!\n");
        return -1;
    }
    in_addr local;
    if (!local_address(&local)) {
        // No interface but loopback is up: the binding can only be local.
        LOG(LVL_ERR, LOG_M_STUN, "No network interface but loopback is up; the STUN socket uses 127.0.0.1\n");
        local.s_addr = htonl(INADDR_LOOPBACK);
    }
    int on = 1;
    if (setsockopt(s.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        LOG(LVL_DEBUG, LOG_M_STUN, "set port reuse fail!\n");
    if (s.conf.local_port < 0 || s.conf.local_port > 65535) {
        LOG(LVL_ERR, LOG_M_STUN, "The local STUN port %d is not a port number\n", s.conf.local_port);
        return -1;
    }
    s.local.sin_family = AF_INET;
    s.local.sin_addr = local;
    s.local.sin_port = htons(static_cast<uint16_t>(s.conf.local_port));
    while (bind(s.fd.get(), reinterpret_cast<const sockaddr *>(&s.local), sizeof s.local) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Bind STUN socket error!\n");
        sleep(3);
    }
    // Port 0 in stun.conf: the system's choice is the local port.
    socklen_t len = sizeof s.local;
    getsockname(s.fd.get(), reinterpret_cast<sockaddr *>(&s.local), &len);
    LOG(LVL_DEBUG, LOG_M_STUN, "Bind STUN socket success!\n");
    LOG(LVL_DEBUG, LOG_M_STUN, "STUN socket %s, server %s\n", addr_text(s.local).c_str(), addr_text(s.server).c_str());

    // The replay state of UDP connection requests, kept across restarts.
    init_udp_cr_state();

    s.req.cr_binding = true;
    s.req.username_on = true;
    s.req.binding_change = false;
    s.req.integrity = false;
    s.repeat = 0;
    s.backoff = first_backoff(s.conf);
    return 0;
}

// The thread's body; returns when the client ends (a fatal failure).
void stun_client(StunState &s)
{
    for (;;) {
        // Phase A: a request, then its answer.
        if (send_request(s) != 0)
            return;
        long long deadline = now_ms() + static_cast<long long>(s.conf.wait_time) * 1000;
        Next next = Next::Keep;
        while (next == Next::Keep) {
            int w = wait_readable(s.fd.get(), deadline);
            if (w < 0) {
                LOG(LVL_ERR, LOG_M_STUN, "Select error!\n");
                break; // send again
            }
            if (w == 0)
                break;
            next = on_datagram(s, true);
        }
        if (next == Next::Fatal)
            return;
        if (next == Next::Keep) {
            LOG(LVL_DEBUG, LOG_M_STUN, "No response from STUN Server!\n");
            if (s.repeat < s.conf.max_repeat) {
                s.repeat++;
                continue;
            }
            s.repeat++;
            if (!stun_error_pause(s))
                return;
            continue;
        }
        if (next == Next::SendNow) {
            // A server that keeps asking for another request (errors, an
            // address that never settles) is treated as one that does not
            // answer, so the agent never floods it.
            if (++s.resends > s.conf.max_repeat) {
                LOG(LVL_ERR, LOG_M_STUN, "The STUN server asked %d times in a row for a new request\n", s.resends);
                if (!stun_error_pause(s))
                    return;
            }
            continue;
        }
        s.resends = 0;

        // Phase B: keep-alive period, serving whatever arrives.
        deadline = now_ms() + static_cast<long long>(s.conf.keepalive) * 1000;
        for (;;) {
            int w = wait_readable(s.fd.get(), deadline);
            if (w < 0) {
                LOG(LVL_ERR, LOG_M_STUN, "Select error!\n");
                return;
            }
            if (w == 0) {
                LOG(LVL_DEBUG, LOG_M_STUN, "Time out need send request for keep alive.\n");
                break;
            }
            Next n = on_datagram(s, false);
            if (n == Next::Fatal)
                return;
            if (n == Next::SendNow)
                break;
        }
    }
}

void *stun_thread(void *)
{
    // About 6 KB: fits the smallest thread stacks of the gateways.
    StunState s;
    int rc = setup(s);
    if (rc == 1)
        return nullptr;
    if (rc == 0)
        stun_client(s);
    LOG(LVL_ERR, LOG_M_STUN, "STUN client ended; no UDP connection requests until the agent restarts\n");
    return nullptr;
}

} // namespace

int init_stun()
{
    // A disabled client gets no thread: one started only to end at once
    // would leave its stack behind, kept resident by the C library for a
    // thread that never comes. The thread reads the settings again itself.
    stun_conf conf;
    if (get_stun_conf(&conf) == 0 && conf.stun_enable != 1) {
        LOG(LVL_DEBUG, LOG_M_STUN, "STUN is disabled\n");
        return 0;
    }
    if (start_detached_thread("p_stun", stun_thread, nullptr, LOG_M_STUN) != 0)
        return -1;
    LOG(LVL_DEBUG, LOG_M_STUN, "Init stun client successful\n");
    return 0;
}

int parse_msg(const unsigned char *datagram, size_t len, stun_decoded *decoded)
{
    if (len > 0 && isalpha(datagram[0])) {
        // An HTTP request line: its bytes as text, up to the first NUL.
        std::string text(reinterpret_cast<const char *>(datagram), len);
        if (check_udp_request(text.c_str()) == 0) {
            LOG(LVL_DEBUG, LOG_M_STUN, "process udp connection request success!\n");
            return 1;
        }
        LOG(LVL_ERR, LOG_M_STUN, "process udp connection request fail!\n");
        return -1;
    }
    return decode_stun_message(datagram, len, decoded) == 0 ? 0 : -1;
}
