// UDP connection requests: the request line, the query values, the replay
// rules (a greater timestamp and a new message ID) and the HMAC-SHA1
// signature made with the connection-request password.
#include "connreq/udp.h"

#include <cstdio>
#include <cstring>
#include <semaphore.h>
#include <string>

#include "events/event.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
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

} // namespace

void udp_cr_state_init(udp_cr_state *st)
{
    st->time_stamp[0] = '\0';
    // Parsed IDs are never negative, so -1 cannot equal one and the first request may carry any
    // ID, 0 included.
    st->last_id = -1;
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

// Splits the line at blanks by hand. For "GET /?ts=1 HTTP/1.1" it takes "GET", then "/?ts=1", and
// checks only that something follows the target, not what the version says. The target is written
// only on success.
int check_http_header(const char *line, char target[UDP_TARGET_SIZE])
{
    char shown[UDP_FIRST_LINE_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "first line: %s\n", printable(shown, line));
    const char *p = line;
    while (is_blank(*p))
        p++;
    const char *m = p;
    while (*p && !is_blank(*p))
        p++;
    size_t mlen = static_cast<size_t>(p - m);
    // The length is tested before memcmp, so a method shorter than three characters is never read
    // past its end. The match is case-sensitive.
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
    // When *p is the terminator, the target ran to the end of the line and no blank came after it.
    if (tlen == 0 || !*p) {
        LOG(LVL_ERR, LOG_M_STUN, "The UDP request line has no target or no HTTP version\n");
        LOG(LVL_ERR, LOG_M_STUN, "Paser http fail!\n");
        return -1;
    }
    copy_text_n(target, UDP_TARGET_SIZE, t, tlen);
    char shown_t[UDP_TARGET_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP Connection request path is : %s\n", printable(shown_t, target));
    return 0;
}

// Looks for each marker from the start of the target, so its first occurrence counts. Each value
// runs from its own marker to the next one in the order ts, id, un, cn, sig. In
// "?ts=100&id=7&un=bob&cn=ab&sig=..." the timestamp is the text between "?ts=" and "&id=", that is
// "100". The values are taken as they stand, with no percent-decoding.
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
    char shown[UDP_SIG_HEX_LEN + 1];
    LOG(LVL_DEBUG, LOG_M_STUN, "UDP CON REQ from ACS HAMC-SHA1 vaule is :%s\n", printable(shown, req->sig));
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

// Cheap checks run first and the HMAC last. The state is written only after the signature matches,
// so an unsigned datagram cannot push the stored timestamp forward and block later genuine
// requests.
int udp_verify_request(udp_cr_state *st, const char *text, const char *cr_username, const char *cr_password)
{
    udp_cr_request req;
    if (udp_parse_request(text, &req) != 0)
        return -1;

    char shown_ts[UDP_TS_SIZE];
    LOG(LVL_DEBUG, LOG_M_STUN, "New Timestamp :%s, Old Timestamp :%s\n", printable(shown_ts, req.ts),
        st->time_stamp);
    // Compared as text, byte by byte, as the ACS's timestamps are meant to be.
    if (strcmp(req.ts, st->time_stamp) <= 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Timestamp is not greater than old Timestamp!\n");
        return -1;
    }
    // The comparison is by number, so "007" and "7" are the same ID. An empty ID reads as 0.
    long long id = 0;
    for (const char *p = req.id; *p; p++) {
        if (*p < '0' || *p > '9') {
            LOG(LVL_ERR, LOG_M_STUN, "Message is not conist of digit!\n");
            return -1;
        }
        id = id * 10 + (*p - '0'); // at most 15 digits: no overflow
    }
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

    // The four values are joined with no separator, in this order. For ts "100", id "7", un "bob"
    // and cn "ab" the signed text is "1007bobab"; the sender must build the same bytes. The ID
    // goes in as received, leading zeros included.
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
    // Timestamp and ID are updated together, and only on this path. Both are needed for the next
    // request's replay checks.
    copy_text(st->time_stamp, req.ts);
    st->last_id = id;
    return 0;
}

int check_udp_request(const char *text)
{
    // Touched by the STUN thread only.
    static udp_cr_state state = {"", -1};
    // The settings are read again for each datagram, so changed credentials apply from the next
    // request on.
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    int rc = udp_verify_request(&state, text, conf.cr_username, conf.cr_password);
    // Clears the password from the stack whether or not the request was accepted. The volatile
    // pointer keeps the compiler from dropping the writes as dead stores.
    volatile char *pw = conf.cr_password;
    for (size_t i = 0; i < sizeof conf.cr_password; i++)
        pw[i] = 0;
    if (rc != 0)
        return -1;
    if (add_event("6 CONNECTION REQUEST", "") != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "Add \"6 CONNECTION REQUEST\" node in event_list failed!\n");
        return -1;
    }
    // Posted after the event is queued, so that a thread woken by the semaphore finds the event
    // already there.
    sem_post(&SEM_INFORM);
    return 0;
}
