// Reading and writing agent.conf. Messages go to standard output (callers use
// these functions from several threads and tools without a log), except a
// number line that is not a number, which is logged: it is found only once the
// log is open and an operator looks for it there.
#include "runtime/agent_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/atomic_file.h"
#include "runtime/build_config.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

constexpr int AGENT_CONF_LINES = 13;
constexpr size_t NUMBER_TEXT_MAX = 31; // characters of a number line looked at
constexpr mode_t AGENT_CONF_MODE = 0600; // the file holds credentials

int clamp_int(long long v)
{
    if (v > 2147483647LL)
        return 2147483647;
    if (v < -2147483647LL - 1)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

// The decimal value of a number line: leading blanks and a sign are accepted,
// then digits, then nothing but blanks (a CR from a DOS editor included).
// Only the first 31 characters are looked at. Anything else ("five minutes",
// "300s", an empty line) is not a number: false, and the caller keeps its
// default, so a typo cannot silently turn a setting such as periodic informs
// off by reading as 0.
bool parse_number_line(const char *text, size_t len, long long *out)
{
    char buf[NUMBER_TEXT_MAX + 1];
    copy_text_n(buf, sizeof buf, text, len < NUMBER_TEXT_MAX ? len : NUMBER_TEXT_MAX);
    const char *p = buf;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char *sign_end = (*p == '+' || *p == '-') ? p + 1 : p;
    if (*sign_end < '0' || *sign_end > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    for (const char *q = end; *q; ++q) {
        if (*q != ' ' && *q != '\t' && *q != '\r')
            return false;
    }
    *out = v; // out of range: strtoll saturates and the caller clamps
    return true;
}

// A number line that is not a number: named with its line and value, and the
// default used instead. The value is cut to what was looked at.
long long number_or_default(int n, const char *line, size_t len, long long dflt)
{
    long long v;
    if (parse_number_line(line, len, &v))
        return v;
    char shown[NUMBER_TEXT_MAX + 1];
    copy_text_n(shown, sizeof shown, line, len < NUMBER_TEXT_MAX ? len : NUMBER_TEXT_MAX);
    LOG(LVL_ERR, LOG_M_INIT, "agent.conf line %d: \"%s\" is not a number, using %lld\n", n, shown, dflt);
    return dflt;
}

// Stores line n (1-based) of the file into its field.
void fill_field(agent_conf *r, int n, const char *line, size_t len)
{
    agent_conf d;
    default_agent_conf(&d);
    switch (n) {
    case 1: copy_text_n(r->acs_url, line, len); break;
    case 2: copy_text_n(r->acs_username, line, len); break;
    case 3: copy_text_n(r->acs_password, line, len); break;
    // A 16-bit field: the value is kept modulo 65536 (65537 reads as 1).
    case 4:
        r->period_enable = static_cast<uint16_t>(
            static_cast<unsigned long long>(number_or_default(n, line, len, d.period_enable)));
        break;
    case 5: r->period_interval = clamp_int(number_or_default(n, line, len, d.period_interval)); break;
    case 6: copy_text_n(r->period_time, line, len); break;
    case 7: copy_text_n(r->reserved, line, len); break;
    case 8:
        r->cr_port = clamp_int(number_or_default(n, line, len, d.cr_port));
        printf("connection request port = %d\n", r->cr_port);
        break;
    case 9: copy_text_n(r->cr_username, line, len); break;
    case 10: copy_text_n(r->cr_password, line, len); break;
    case 11: r->max_try_time = clamp_int(number_or_default(n, line, len, d.max_try_time)); break;
    case 12: copy_text_n(r->reboot_cmd_key, line, len); break;
    case 13: r->flag_reboot = clamp_int(number_or_default(n, line, len, d.flag_reboot)); break;
    default: break;
    }
}

// A field of a caller's record: bounded by its capacity even when the caller
// left it unterminated.
struct Field {
    const char *text;
    size_t len;
};

template <size_t N>
Field field(const char (&f)[N])
{
    return Field{f, strnlen(f, N - 1)};
}

void append_text(std::string &out, Field f)
{
    out.append(f.text, f.len);
    out.push_back('\n');
}

void append_number(std::string &out, long long v)
{
    out += std::to_string(v);
    out.push_back('\n');
}

// len random characters of letters and digits into out[len + 1]; 0 or -1.
// Bytes at or above the largest multiple of the alphabet's size are drawn
// again, so that every character is equally likely.
int random_alnum(char *out, size_t len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned n = sizeof alphabet - 1;
    constexpr unsigned limit = 256 / n * n;
    size_t done = 0;
    while (done < len) {
        unsigned char raw[64];
        ssize_t got = getrandom(raw, sizeof raw, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        for (ssize_t i = 0; i < got && done < len; ++i) {
            if (raw[i] < limit)
                out[done++] = alphabet[raw[i] % n];
        }
        explicit_bzero(raw, sizeof raw);
    }
    out[len] = '\0';
    return 0;
}

} // namespace

void default_agent_conf(agent_conf *r)
{
    memset(r, 0, sizeof *r);
    copy_text(r->acs_url, CWMP_DEFAULT_ACS_URL);
    copy_text(r->acs_username, CWMP_DEFAULT_ACS_USERNAME);
    copy_text(r->acs_password, CWMP_DEFAULT_ACS_PASSWORD);
    r->period_enable = 1;
    r->period_interval = 300;
    copy_text(r->period_time, "0000-00-00T00:00:00");
    r->cr_port = 8099;
    copy_text(r->cr_username, CWMP_DEFAULT_CR_USERNAME);
    copy_text(r->cr_password, CWMP_DEFAULT_CR_PASSWORD);
    r->max_try_time = 3;
    r->flag_reboot = 0;
}

int get_agent_conf(agent_conf *record)
{
    memset(record, 0, sizeof *record);
    struct stat st;
    if (stat(g_paths.agent_conf, &st) != 0 && errno == ENOENT) {
        printf("File %s not exist\n", g_paths.agent_conf);
        return -1;
    }
    UniqueFd fd(open(g_paths.agent_conf, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        printf("Can't open file %s\n", g_paths.agent_conf);
        return -1;
    }
    std::string text;
    char buf[AGENT_CONF_READ_MAX];
    while (text.size() < sizeof buf) {
        ssize_t n = read(fd.get(), buf, sizeof buf - text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear();
            break;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.empty()) {
        printf("Read file %s error\n", g_paths.agent_conf);
        return -1;
    }
    // Only complete lines count: a last line without its newline is ignored.
    size_t start = 0;
    for (int line = 1; line <= AGENT_CONF_LINES; ++line) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            break;
        fill_field(record, line, text.data() + start, nl - start);
        start = nl + 1;
    }
    return 0;
}

int set_agent_conf(const agent_conf *r)
{
    // A newline inside a value would shift every later line (and put a
    // password where the agent expects a number); such a record is refused.
    const Field texts[] = {field(r->acs_url),     field(r->acs_username), field(r->acs_password),
                           field(r->period_time), field(r->reserved),     field(r->cr_username),
                           field(r->cr_password), field(r->reboot_cmd_key)};
    for (const Field &f : texts) {
        if (memchr(f.text, '\n', f.len)) {
            printf("A value for %s holds a newline; file not written\n", g_paths.agent_conf);
            return -1;
        }
    }
    std::string out;
    append_text(out, field(r->acs_url));
    append_text(out, field(r->acs_username));
    append_text(out, field(r->acs_password));
    append_number(out, r->period_enable);
    append_number(out, r->period_interval);
    append_text(out, field(r->period_time));
    append_text(out, field(r->reserved));
    append_number(out, r->cr_port);
    append_text(out, field(r->cr_username));
    append_text(out, field(r->cr_password));
    append_number(out, r->max_try_time);
    append_text(out, field(r->reboot_cmd_key));
    append_number(out, r->flag_reboot);
    // Replaced atomically: a failed write or a power loss leaves the old file.
    if (write_file_atomic(g_paths.agent_conf, out.data(), out.size(), AGENT_CONF_MODE) != 0) {
        printf("Can't open file %s\n", g_paths.agent_conf);
        return -1;
    }
    return 0;
}

int init_agent_conf()
{
    struct stat st;
    if (stat(g_paths.agent_conf, &st) == 0)
        return 0;
    printf("File %s is not exist\n", g_paths.agent_conf);
    agent_conf record;
    default_agent_conf(&record);
    if (set_agent_conf(&record) != 0) {
        printf("Set agent info error\n");
        return -1;
    }
    return 0;
}

int ensure_cr_password()
{
    agent_conf record;
    if (get_agent_conf(&record) != 0)
        return -1;
    if (record.cr_password[0] != '\0') {
        explicit_bzero(&record, sizeof record);
        return 0;
    }
    int rc = -1;
    if (random_alnum(record.cr_password, AGENT_CR_PASSWORD_LEN) != 0)
        printf("No random source for a connection-request password\n");
    else if (set_agent_conf(&record) == 0)
        rc = 1;
    explicit_bzero(&record, sizeof record);
    return rc;
}
