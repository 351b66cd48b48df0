// UDP connection requests: the request line, the query values, the replay
// rules (a timestamp of the same length and greater, a new message ID and a
// new signature), the state file that keeps them across restarts, and the
// HMAC-SHA1 signature made with the connection-request password.
#include "connreq/udp.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>

#include "events/event.h"
#include "runtime/agent_conf.h"
#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/sha1.h"

namespace {

// Network text made safe for one log line: control bytes become '?'.
template <size_t N>
const char *printable(char (&buf)[N], const char *text)
{
    // The bound i + 1 < N keeps one byte for the terminator, so longer text is cut. The source
    // text is untouched: only the copy meant for the log is altered, and parsing goes on with the
    // real bytes.
    size_t i = 0;
    for (; i + 1 < N && text[i]; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        buf[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    buf[i] = '\0';
    return buf;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// As printable, with the signature's value (after "&sig=", up to a blank)
// shown as "***": the signature together with the signed text, which the
// debug lines show, would let the password be guessed offline.
template <size_t N>
const char *printable_unsigned(char (&buf)[N], const char *text)
{
    printable(buf, text);
    char *sig = strstr(buf, "&sig=");
    if (!sig)
        return buf;
    sig += 5;
    char *end = sig;
    while (*end && !is_blank(*end))
        ++end;
    std::string rest = "***";
    rest += end;
    copy_text_n(sig, N - static_cast<size_t>(sig - buf), rest.c_str(), rest.size());
    return buf;
}

// One value of the query: the text from `from` up to `to` (empty when `to`
// comes first). Refused when longer than the field.
bool take_value(char *dst, size_t cap, const char *from, const char *to, const char *what)
{
    // A marker found before the value's start, when the query values are out of order, would make
    // the difference negative. It gives an empty value instead of a huge size_t.
    size_t len = to > from ? static_cast<size_t>(to - from) : 0;
    // Equality is refused too, since the terminator needs a byte: a timestamp field of 20 takes 19
    // characters.
    if (len >= cap) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ %s value is longer than %d characters\n", what,
            static_cast<int>(cap - 1));
        return false;
    }
    copy_text_n(dst, cap, from, len);
    return true;
}

const char HEX_UPPER[] = "0123456789ABCDEF";

constexpr mode_t STATE_FILE_MODE = 0600;
// Bytes of the state file looked at: more than the longest valid text, so
// that a longer file is seen as malformed rather than cut.
constexpr size_t STATE_READ_MAX = UDP_CR_STATE_TEXT_SIZE;

// n characters, each a decimal digit (n may be 0).
bool all_digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The value of a text of at most 19 digits: fits an unsigned 64-bit number
// (the largest, 19 nines, is below 2^64).
uint64_t digits_value(const char *s)
{
    uint64_t v = 0;
    for (; *s; s++)
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    return v;
}

bool is_upper_hex(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

// One line of the state file at text[*pos]: its characters up to the
// newline, which must come within cap - 1 characters; false otherwise.
bool take_line(const char *text, size_t len, size_t *pos, char *out, size_t cap)
{
    const void *nl = memchr(text + *pos, '\n', len - *pos);
    if (!nl)
        return false;
    size_t n = static_cast<size_t>(static_cast<const char *>(nl) - (text + *pos));
    if (n >= cap)
        return false;
    copy_text_n(out, cap, text + *pos, n);
    *pos += n + 1;
    return true;
}

// The replay state of the agent's UDP connection requests. Touched by the
// STUN thread only.
udp_cr_state g_state;
bool g_state_loaded = false;

} // namespace

void udp_cr_state_init(udp_cr_state *st)
{
    memset(st, 0, sizeof *st);
    st->last_id = -1;
}

int format_udp_cr_state(const udp_cr_state *st, char *out, size_t size)
{
    size_t ts_len = strnlen(st->time_stamp, sizeof st->time_stamp);
    size_t sig_len = strnlen(st->last_sig, sizeof st->last_sig);
    if (st->unusable || ts_len == 0 || ts_len >= sizeof st->time_stamp || !all_digits(st->time_stamp, ts_len) ||
        st->last_id < 0 || st->last_id > 999999999999999LL || sig_len != UDP_SIG_HEX_LEN ||
        !is_upper_hex(st->last_sig, sig_len))
        return -1;
    int n = snprintf(out, size, "%s\n%lld\n%s\n", st->time_stamp, st->last_id, st->last_sig);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int parse_udp_cr_state(const char *text, size_t len, udp_cr_state *st)
{
    udp_cr_state_init(st);
    udp_cr_state r;
    udp_cr_state_init(&r);
    char id[UDP_ID_SIZE];
    size_t pos = 0;
    bool ok = take_line(text, len, &pos, r.time_stamp, sizeof r.time_stamp) &&
              take_line(text, len, &pos, id, sizeof id) &&
              take_line(text, len, &pos, r.last_sig, sizeof r.last_sig) && pos == len;
    if (ok) {
        size_t ts_len = strlen(r.time_stamp), id_len = strlen(id);
        ok = ts_len > 0 && all_digits(r.time_stamp, ts_len) && id_len > 0 && all_digits(id, id_len) &&
             strlen(r.last_sig) == UDP_SIG_HEX_LEN && is_upper_hex(r.last_sig, UDP_SIG_HEX_LEN);
    }
    if (!ok) {
        st->unusable = true;
        return -1;
    }
    r.last_id = static_cast<long long>(digits_value(id)); // at most 15 digits
    *st = r;
    return 0;
}

int load_udp_cr_state(const char *path, udp_cr_state *st)
{
    udp_cr_state_init(st);
    // Not blocking: a FIFO put in the file's place must not stop the thread.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() && errno == ENOENT)
        return 1;
    int err = fd.valid() ? 0 : errno;
    struct stat sb;
    if (!err && fstat(fd.get(), &sb) != 0)
        err = errno;
    if (!err && !S_ISREG(sb.st_mode))
        err = EINVAL; // a directory, a FIFO, a device
    std::string text;
    while (!err && text.size() < STATE_READ_MAX) {
        char buf[STATE_READ_MAX];
        ssize_t n = read(fd.get(), buf, STATE_READ_MAX - text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (err) {
        LOG(LVL_ERR, LOG_M_STUN,
            "Can't read the UDP connection request state %s: %s; UDP connection requests are refused\n", path,
            err == EINVAL ? "not a regular file" : strerror(err));
        st->unusable = true;
        return -1;
    }
    if (parse_udp_cr_state(text.data(), text.size(), st) != 0) {
        LOG(LVL_ERR, LOG_M_STUN,
            "The UDP connection request state %s is malformed; UDP connection requests are refused until it "
            "is removed\n",
            path);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP connection request state: timestamp %s, message ID %lld\n", st->time_stamp,
        st->last_id);
    return 0;
}

int save_udp_cr_state(const char *path, const udp_cr_state *st)
{
    char text[UDP_CR_STATE_TEXT_SIZE];
    int n = format_udp_cr_state(st, text, sizeof text);
    if (n < 0) {
        LOG(LVL_ERR, LOG_M_STUN, "The UDP connection request state is not one to save\n");
        return -1;
    }
    if (write_file_atomic(path, text, static_cast<size_t>(n), STATE_FILE_MODE) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Can't write the UDP connection request state %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int get_http_header(char *out, size_t size, const char *text)
{
    if (size == 0)
        return -1;
    // When there is no line end, strcspn returns the length of the whole text, so a datagram
    // without "\r\n" is accepted as one line.
    size_t n = strcspn(text, "\r\n");
    copy_text_n(out, size, text, n);
    if (n == 0) {
        LOG(LVL_ERR, LOG_M_STUN, "get http packet first line fail!\n");
        return -1;
    }
    return 0;
}

int check_http_header(const char *line, char target[UDP_TARGET_SIZE])
{
    char shown[UDP_FIRST_LINE_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "first line: %s\n", printable_unsigned(shown, line));
    const char *p = line;
    while (is_blank(*p))
        p++;
    const char *m = p;
    while (*p && !is_blank(*p))
        p++;
    size_t mlen = static_cast<size_t>(p - m);
    if (mlen >= UDP_METHOD_SIZE || mlen != 3 || memcmp(m, "GET", 3) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "NOT GET request.\n");
        LOG(LVL_ERR, LOG_M_STUN, "Paser http fail!\n");
        return -1;
    }
    while (is_blank(*p))
        p++;
    const char *t = p;
    while (*p && !is_blank(*p))
        p++;
    size_t tlen = static_cast<size_t>(p - t);
    if (tlen >= UDP_TARGET_SIZE) {
        LOG(LVL_ERR, LOG_M_STUN, "path is too longer!\n");
        LOG(LVL_ERR, LOG_M_STUN, "Paser http fail!\n");
        return -1;
    }
    if (tlen == 0 || !*p) {
        LOG(LVL_ERR, LOG_M_STUN, "The UDP request line has no target or no HTTP version\n");
        LOG(LVL_ERR, LOG_M_STUN, "Paser http fail!\n");
        return -1;
    }
    copy_text_n(target, UDP_TARGET_SIZE, t, tlen);
    char shown_t[UDP_TARGET_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP Connection request path is : %s\n", printable_unsigned(shown_t, target));
    return 0;
}

int paser_oui_path(const char *target, udp_cr_request *req)
{
    memset(req, 0, sizeof *req);
    const char *ts = strstr(target, "?ts=");
    const char *id = strstr(target, "&id=");
    const char *un = strstr(target, "&un=");
    const char *cn = strstr(target, "&cn=");
    const char *sig = strstr(target, "&sig=");
    if (!ts || !id || !un || !cn || !sig) {
        LOG(LVL_ERR, LOG_M_STUN, "Paser path fail!\n");
        return -1;
    }
    if (!take_value(req->ts, sizeof req->ts, ts + 4, id, "timestamp") ||
        !take_value(req->id, sizeof req->id, id + 4, un, "message ID") ||
        !take_value(req->un, sizeof req->un, un + 4, cn, "user name") ||
        !take_value(req->cn, sizeof req->cn, cn + 4, sig, "client nonce")) {
        LOG(LVL_ERR, LOG_M_STUN, "Paser path fail!\n");
        return -1;
    }
    // Only the first 40 characters are compared; the rest is not looked at.
    copy_text_n(req->sig, sizeof req->sig, sig + 5, strnlen(sig + 5, UDP_SIG_HEX_LEN));
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP CON REQ from ACS HAMC-SHA1 vaule is :*** (%zu characters)\n",
        strlen(req->sig));
    return 0;
}

int check_sig_digest(const unsigned char hmac20[20], const char *sig)
{
    // Makes sure that 40 characters can be read below. This early return depends only on the
    // length of the sender's text, not on the expected digest.
    if (strnlen(sig, UDP_SIG_HEX_LEN) < UDP_SIG_HEX_LEN)
        return -1;
    unsigned char diff = 0;
    // Each digest byte is checked against two characters, high half first: 0x3A must appear as '3'
    // then 'A'. Differences are gathered in diff without leaving the loop, so the time does not
    // show how many characters matched. A lower-case 'a' differs from 'A' and is refused.
    for (int i = 0; i < 20; i++) {
        diff |= static_cast<unsigned char>(sig[2 * i] ^ HEX_UPPER[hmac20[i] >> 4]);
        diff |= static_cast<unsigned char>(sig[2 * i + 1] ^ HEX_UPPER[hmac20[i] & 0x0f]);
    }
    return diff == 0 ? 0 : -1;
}

int udp_parse_request(const char *text, udp_cr_request *req)
{
    char line[UDP_FIRST_LINE_SIZE];
    char target[UDP_TARGET_SIZE];
    if (get_http_header(line, sizeof line, text) != 0)
        return -1;
    if (check_http_header(line, target) != 0)
        return -1;
    return paser_oui_path(target, req);
}

int udp_verify_request(udp_cr_state *st, const char *text, const char *cr_username, const char *cr_password)
{
    if (st->unusable) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ refused: the saved replay state could not be read\n");
        return -1;
    }
    udp_cr_request req;
    if (udp_parse_request(text, &req) != 0)
        return -1;

    char shown_ts[UDP_TS_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "New Timestamp :%s, Old Timestamp :%s\n", printable(shown_ts, req.ts),
        st->time_stamp);
    size_t ts_len = strlen(req.ts);
    if (ts_len == 0 || !all_digits(req.ts, ts_len)) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ timestamp \"%s\" is not a decimal number\n",
            printable(shown_ts, req.ts));
        return -1;
    }
    // Timestamp and message ID are signed as one run of digits: moving
    // digits from the ID to the timestamp makes it longer and so greater,
    // moving them back makes it shorter. Once a request has been accepted,
    // only a timestamp of the same length is taken (a count of seconds keeps
    // its 10 digits until 2286), so each signed text has one reading.
    size_t last_len = strlen(st->time_stamp);
    if (last_len > 0 && ts_len != last_len) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ timestamp has %d digits, the last accepted one %d; refused\n",
            static_cast<int>(ts_len), static_cast<int>(last_len));
        return -1;
    }
    if (last_len > 0 && digits_value(req.ts) <= digits_value(st->time_stamp)) {
        LOG(LVL_ERR, LOG_M_STUN, "Timestamp is not greater than old Timestamp!\n");
        return -1;
    }
    size_t id_len = strlen(req.id);
    if (id_len == 0) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ message ID is empty\n");
        return -1;
    }
    if (!all_digits(req.id, id_len)) {
        LOG(LVL_ERR, LOG_M_STUN, "Message is not conist of digit!\n");
        return -1;
    }
    long long id = static_cast<long long>(digits_value(req.id)); // at most 15 digits
    LOG(LVL_DEBUG, LOG_M_STUN, "Old message ID:%lld, New message ID:%lld\n", st->last_id, id);
    if (id == st->last_id) {
        LOG(LVL_ERR, LOG_M_STUN, "Message ID is equal to the recently recevied Message ID!\n");
        return -1;
    }
    if (strcmp(req.un, cr_username) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "check UDP CON REQ name is fail!\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "check UDP CON REQ name is success!\n");
    // A second guard beside the timestamp rules: the signature of the last
    // accepted request never opens another session.
    if (st->last_sig[0] && strcmp(req.sig, st->last_sig) == 0) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ signature is the last accepted one; refused as a replay\n");
        return -1;
    }

    std::string signed_text = std::string(req.ts) + req.id + req.un + req.cn;
    char shown[UDP_TS_SIZE + UDP_ID_SIZE + UDP_UN_SIZE + UDP_CN_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "signed text: %s\n", printable(shown, signed_text.c_str()));
    size_t key_len = strlen(cr_password);
    LOG(LVL_DEBUG, LOG_M_STUN, "key_len is :%d\ndata_len is :%d\n", static_cast<int>(key_len),
        static_cast<int>(signed_text.size()));
    unsigned char mac[SHA1_DIGEST_LEN];
    hmac_sha1(signed_text.data(), signed_text.size(), cr_password, key_len, mac);
    if (check_sig_digest(mac, req.sig) != 0) {
        LOG(LVL_DEBUG, LOG_M_STUN, "UDP CON REQ HMAC SHA1 authenticate failed!\n");
        LOG(LVL_ERR, LOG_M_STUN, "check HMAC-SHM1 fail!\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP CON REQ HMAC SHA1 authenticate success!\n");
    copy_text(st->time_stamp, req.ts);
    st->last_id = id;
    copy_text(st->last_sig, req.sig);
    return 0;
}

int init_udp_cr_state()
{
    g_state_loaded = true;
    return load_udp_cr_state(g_paths.udp_cr_conf, &g_state) < 0 ? -1 : 0;
}

int check_udp_request(const char *text)
{
    // A file that could not be read is tried again: it may have been
    // repaired or removed since.
    if (!g_state_loaded || g_state.unusable)
        init_udp_cr_state();
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    udp_cr_state next = g_state;
    int rc = udp_verify_request(&next, text, conf.cr_username, conf.cr_password);
    volatile char *pw = conf.cr_password;
    for (size_t i = 0; i < sizeof conf.cr_password; i++)
        pw[i] = 0;
    if (rc != 0)
        return -1;
    // Saved before the event is queued: a request accepted but not saved
    // would be accepted again after a restart.
    if (save_udp_cr_state(g_paths.udp_cr_conf, &next) != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "UDP CON REQ refused: its replay state could not be saved\n");
        return -1;
    }
    g_state = next;
    if (add_event("6 CONNECTION REQUEST", "") != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Add \"6 CONNECTION REQUEST\" node in event_list failed!\n");
        return -1;
    }
    sem_post(&SEM_INFORM);
    return 0;
}
