// Reading and writing stun.conf: the STUN settings and the published UDP
// connection-request address. Only the STUN thread writes it at run time;
// start-up creates it with the defaults.
#include "connreq/stun_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

constexpr mode_t STUN_CONF_MODE = 0600; // holds the STUN password
constexpr size_t NUMBER_TEXT_MAX = 31;  // characters of a number line looked at

// Decimal value at the start of a line: blanks and a sign accepted, parsing
// stops at the first non-digit, no digits give 0; clamped to int.
int line_number(const char *text, size_t len)
{
    char buf[NUMBER_TEXT_MAX + 1];
    copy_text_n(buf, sizeof buf, text, len < NUMBER_TEXT_MAX ? len : NUMBER_TEXT_MAX);
    long long v = strtoll(buf, nullptr, 10);
    if (v > 2147483647LL)
        return 2147483647;
    if (v < -2147483647LL - 1)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

void fill_field(stun_conf *r, int n, const char *line, size_t len)
{
    switch (n) {
    case 1: copy_text_n(r->udp_cr_address, line, len); break;
    case 2: r->reserved_2 = line_number(line, len); break;
    // A 16-bit field: the value is kept modulo 65536.
    case 3: r->stun_enable = static_cast<uint16_t>(static_cast<unsigned>(line_number(line, len))); break;
    case 4: copy_text_n(r->server, line, len); break;
    case 5: r->server_port = line_number(line, len); break;
    case 6: copy_text_n(r->username, line, len); break;
    case 7: copy_text_n(r->password, line, len); break;
    case 8: r->reserved_8 = line_number(line, len); break;
    case 9: r->keepalive = line_number(line, len); break;
    case 10: r->nat_detected = line_number(line, len); break;
    case 11: r->max_repeat = line_number(line, len); break;
    case 12: r->wait_time = line_number(line, len); break;
    case 13: r->backoff = line_number(line, len); break;
    case 14: r->local_port = line_number(line, len); break;
    default: break;
    }
}

template <size_t N>
size_t field_len(const char (&f)[N])
{
    return strnlen(f, N - 1);
}

template <size_t N>
void append_text(std::string &out, const char (&f)[N])
{
    out.append(f, field_len(f));
    out.push_back('\n');
}

void append_number(std::string &out, long long v)
{
    out += std::to_string(v);
    out.push_back('\n');
}

} // namespace

void default_stun_conf(stun_conf *r)
{
    memset(r, 0, sizeof *r);
    r->reserved_2 = 10;
    r->stun_enable = 0;
    r->server_port = 3478;
    r->reserved_8 = 10;
    r->keepalive = 10;
    r->nat_detected = 0;
    r->max_repeat = 3;
    r->wait_time = 2;
    r->backoff = 30;
    r->local_port = 50001;
}

int parse_stun_conf_text(const char *text, unsigned long len, stun_conf *record)
{
    memset(record, 0, sizeof *record);
    size_t start = 0;
    int line = 0;
    while (start < len) {
        const void *nl = memchr(text + start, '\n', len - start);
        // A last line without its newline still counts (files edited by hand).
        size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : len;
        if (++line > STUN_CONF_LINES)
            return -1;
        fill_field(record, line, text + start, end - start);
        start = end + 1;
    }
    return 0;
}

int get_stun_conf(stun_conf *record)
{
    memset(record, 0, sizeof *record);
    struct stat st;
    if (stat(g_paths.stun_conf, &st) != 0 && errno == ENOENT) {
        LOG(LVL_ERR, LOG_M_STUN, "File %s not exist\n", g_paths.stun_conf);
        return -1;
    }
    std::string text;
    if (read_file_all(g_paths.stun_conf, text, STUN_CONF_READ_MAX) < 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Can't open file %s\n", g_paths.stun_conf);
        return -1;
    }
    if (text.empty()) {
        LOG(LVL_ERR, LOG_M_STUN, "Read file %s error\n", g_paths.stun_conf);
        return -1;
    }
    if (parse_stun_conf_text(text.data(), text.size(), record) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "get stun.conf ERROR!\n");
        memset(record, 0, sizeof *record);
        return -1;
    }
    return 0;
}

int set_stun_conf(const stun_conf *r)
{
    const struct {
        const char *text;
        size_t len;
    } texts[] = {{r->udp_cr_address, field_len(r->udp_cr_address)},
                 {r->server, field_len(r->server)},
                 {r->username, field_len(r->username)},
                 {r->password, field_len(r->password)}};
    for (const auto &t : texts) {
        if (memchr(t.text, '\n', t.len)) {
            LOG(LVL_ERR, LOG_M_STUN, "A value for %s holds a newline; file not written\n", g_paths.stun_conf);
            return -1;
        }
    }
    std::string out;
    append_text(out, r->udp_cr_address);
    append_number(out, r->reserved_2);
    append_number(out, r->stun_enable);
    append_text(out, r->server);
    append_number(out, r->server_port);
    append_text(out, r->username);
    append_text(out, r->password);
    append_number(out, r->reserved_8);
    append_number(out, r->keepalive);
    append_number(out, r->nat_detected);
    append_number(out, r->max_repeat);
    append_number(out, r->wait_time);
    append_number(out, r->backoff);
    append_number(out, r->local_port);
    int rc = write_file_atomic(g_paths.stun_conf, out.data(), out.size(), STUN_CONF_MODE);
    // The text held the password: wipe it before the memory goes back.
    volatile char *v = &out[0];
    for (size_t i = 0; i < out.size(); i++)
        v[i] = 0;
    if (rc != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Can't open file %s\n", g_paths.stun_conf);
        return -1;
    }
    return 0;
}

int init_stun_conf()
{
    struct stat st;
    if (stat(g_paths.stun_conf, &st) == 0)
        return 0;
    stun_conf record;
    default_stun_conf(&record);
    if (set_stun_conf(&record) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Set agent info error!\n");
        return -1;
    }
    return 0;
}
