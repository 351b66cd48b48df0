// Server nonces checked by their MAC instead of looked up, and the bounded
// set that keeps each one single-use. Pure apart from the secret's random
// source: the clock comes in as an argument, so expiry is tested without
// waiting.
#include "connreq/conn_req.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "runtime/log.h"
#include "transport/base64.h"
#include "transport/sha1.h"

namespace {

constexpr size_t FIELDS_LEN = 16; // issue time and counter
constexpr size_t RAW_LEN = FIELDS_LEN + SHA1_DIGEST_LEN;
static_assert(base64_encoded_len(RAW_LEN) == CR_NONCE_TEXT_LEN, "36 bytes make 48 characters, no padding");

void put_be64(unsigned char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

uint64_t get_be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// The value of one Base64 letter, or -1.
int letter_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes a nonce text of exactly CR_NONCE_TEXT_LEN letters into raw.
bool decode(const char *text, unsigned char (&raw)[RAW_LEN])
{
    if (strnlen(text, CR_NONCE_TEXT_LEN + 1) != CR_NONCE_TEXT_LEN)
        return false;
    for (size_t i = 0, o = 0; i < CR_NONCE_TEXT_LEN; i += 4, o += 3) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            int d = letter_value(text[i + k]);
            if (d < 0)
                return false;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        raw[o] = static_cast<unsigned char>(v >> 16);
        raw[o + 1] = static_cast<unsigned char>(v >> 8);
        raw[o + 2] = static_cast<unsigned char>(v);
    }
    return true;
}

struct Parsed {
    uint64_t issued;
    uint64_t counter;
};

// The nonce's time and counter when its MAC is right under ns's secret.
bool parse(const cr_nonces *ns, const char *nonce, Parsed *out)
{
    unsigned char raw[RAW_LEN];
    if (!nonce || !decode(nonce, raw))
        return false;
    unsigned char mac[SHA1_DIGEST_LEN];
    hmac_sha1(raw, FIELDS_LEN, ns->key, sizeof ns->key, mac);
    if (!equal_ct(mac, raw + FIELDS_LEN, sizeof mac))
        return false;
    out->issued = get_be64(raw);
    out->counter = get_be64(raw + 8);
    return true;
}

int classify(const cr_nonces *ns, const Parsed &p, long now_s)
{
    // A nonce from the future cannot be made by this clock: treated as
    // unknown rather than trusted for longer.
    if (now_s < 0 || p.issued > static_cast<uint64_t>(now_s))
        return CR_NONCE_UNKNOWN;
    if (static_cast<uint64_t>(now_s) - p.issued >= static_cast<uint64_t>(CR_NONCE_TTL_S))
        return CR_NONCE_EXPIRED;
    if (p.counter <= ns->floor)
        return CR_NONCE_USED;
    for (int i = 0; i < ns->used_count; i++)
        if (ns->used[i].counter == p.counter)
            return CR_NONCE_USED;
    return CR_NONCE_GOOD;
}

void remove_used(cr_nonces *ns, int i)
{
    ns->used[i] = ns->used[ns->used_count - 1];
    ns->used_count--;
}

} // namespace

int cr_nonces_init(cr_nonces *ns)
{
    memset(ns, 0, sizeof *ns);
    size_t got = 0;
    while (got < sizeof ns->key) {
        ssize_t n = getrandom(ns->key + got, sizeof ns->key - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOG(LVL_ERR, LOG_M_CRS, "getrandom failed: %s\n", strerror(errno));
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

void cr_nonce_make(cr_nonces *ns, long now_s, char *nonce)
{
    unsigned char raw[RAW_LEN];
    put_be64(raw, now_s < 0 ? 0 : static_cast<uint64_t>(now_s));
    put_be64(raw + 8, ++ns->last);
    hmac_sha1(raw, FIELDS_LEN, ns->key, sizeof ns->key, raw + FIELDS_LEN);
    Base64Enc(nonce, raw, static_cast<int>(RAW_LEN));
}

int cr_nonce_check(const cr_nonces *ns, const char *nonce, long now_s)
{
    Parsed p;
    if (!parse(ns, nonce, &p))
        return CR_NONCE_UNKNOWN;
    return classify(ns, p, now_s);
}

int cr_nonce_spend(cr_nonces *ns, const char *nonce, long now_s)
{
    Parsed p;
    if (!parse(ns, nonce, &p))
        return CR_NONCE_UNKNOWN;
    int state = classify(ns, p, now_s);
    if (state != CR_NONCE_GOOD)
        return state;
    // Entries of expired nonces are no longer needed: expiry refuses those.
    for (int i = ns->used_count - 1; i >= 0; i--)
        if (now_s - ns->used[i].issued >= CR_NONCE_TTL_S)
            remove_used(ns, i);
    if (ns->used_count == CR_USED_NONCES) {
        int lowest = 0;
        for (int i = 1; i < ns->used_count; i++)
            if (ns->used[i].counter < ns->used[lowest].counter)
                lowest = i;
        if (ns->used[lowest].counter > ns->floor)
            ns->floor = ns->used[lowest].counter;
        LOG(LVL_NOTICE, LOG_M_CRS,
            "%d nonces used within %ld s: older unused nonces now count as used\n", CR_USED_NONCES,
            CR_NONCE_TTL_S);
        remove_used(ns, lowest);
    }
    ns->used[ns->used_count++] = cr_used_nonce{p.counter, static_cast<long>(p.issued)};
    return CR_NONCE_GOOD;
}
