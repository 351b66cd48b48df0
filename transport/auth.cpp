// HTTP authentication towards the ACS: reading 401 challenges, writing the
// Basic and Digest Authorization lines, and the RFC 2617 digest computations.
#include "transport/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/base64.h"
#include "transport/md5.h"


namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *s)
{
    while (is_blank(*s))
        s++;
    return s;
}

// One "name=value" parameter of a challenge. Values are kept whole in
// std::string: the decision whether a value fits its field is taken when it
// is stored, never by cutting it here.
struct Param {
    std::string name;
    std::string value;
    bool has_value = false;
};

enum class ParamRead { Got, End, Bad };

bool token_char(char c) { return c && !is_blank(c) && c != '=' && c != ',' && c != '"'; }

// Reads the next parameter at *s: blanks and empty list elements are
// skipped; blanks may stand around "=" and ","; a quoted value runs to its
// closing quote (commas and backslash escapes inside). End when the list is
// over, or when a bare word starts another scheme's challenge; Bad for an
// unterminated quote.
ParamRead next_param(const char **sp, Param *out)
{
    const char *s = *sp;
    out->name.clear();
    out->value.clear();
    out->has_value = false;
    while (is_blank(*s) || *s == ',')
        s++;
    if (!*s)
        return ParamRead::End;
    const char *n0 = s;
    while (token_char(*s))
        s++;
    out->name.assign(n0, static_cast<size_t>(s - n0));
    s = skip_blanks(s);
    if (*s != '=') {
        // "name" without "=": the start of another challenge on the same
        // line ("Digest ..., Basic realm=x"), or junk. This challenge ends.
        *sp = s;
        return out->name.empty() && *s == '"' ? ParamRead::Bad : ParamRead::End;
    }
    s = skip_blanks(s + 1);
    out->has_value = true;
    if (*s == '"') {
        s++;
        while (*s && *s != '"') {
            if (*s == '\\' && s[1])
                s++;
            out->value.push_back(*s++);
        }
        if (*s != '"')
            return ParamRead::Bad;
        s++;
        // Anything between the closing quote and the next comma is not ours.
        while (*s && *s != ',')
            s++;
    } else {
        const char *v0 = s;
        while (*s && *s != ',')
            s++;
        const char *v1 = s;
        while (v1 > v0 && is_blank(v1[-1]))
            v1--;
        out->value.assign(v0, static_cast<size_t>(v1 - v0));
    }
    *sp = s;
    return ParamRead::Got;
}

bool name_is(const Param &p, const char *name) { return strcasecmp(p.name.c_str(), name) == 0; }

// Picks the quality of protection from a (possibly comma-separated) list.
// Only "auth" can be answered: the Authorization line is written before the
// body, so auth-int would need a hash of a body not framed yet.
bool choose_qop(const std::string &list, char *qop, size_t cap)
{
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (is_blank(list[i]) || list[i] == ','))
            i++;
        size_t j = i;
        while (j < list.size() && list[j] != ',' && !is_blank(list[j]))
            j++;
        if (j - i == 4 && strncasecmp(list.c_str() + i, "auth", 4) == 0) {
            static const char kAuth[] = "auth";
            if (cap < sizeof kAuth)
                return false;
            memcpy(qop, kAuth, sizeof kAuth);
            return true;
        }
        i = j;
    }
    return false;
}

// Stores a value into its field, or refuses the challenge: a cut value
// would make every answer wrong. The value itself is not logged.
bool store_field(char *field, size_t cap, const std::string &value, const char *what)
{
    if (value.size() >= cap || memchr(value.data(), '\0', value.size())) {
        LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge: %s of %zu characters does not fit (at most %zu), challenge refused\n",
            what, value.size(), cap - 1);
        return false;
    }
    copy_text(field, cap, value.c_str());
    return true;
}

void format_nc(char nc[9], uint32_t count) { snprintf(nc, 9, "%08x", static_cast<unsigned>(count)); }

// Appends text to out[cap] at *len, as a quoted-string body when quoted
// (a quote or backslash in the value is escaped, as the challenge parser
// unescapes it). False when it did not fit.
bool put(char *out, size_t cap, size_t *len, const char *text, bool quoted = false)
{
    for (const char *t = text; *t; t++) {
        bool esc = quoted && (*t == '"' || *t == '\\');
        if (*len + (esc ? 2 : 1) >= cap)
            return false;
        if (esc)
            out[(*len)++] = '\\';
        out[(*len)++] = *t;
    }
    out[*len] = '\0';
    return true;
}

// Appends ", name=\"value\"" (first: without the leading ", ").
bool put_param(char *out, size_t cap, size_t *len, const char *name, const char *value, bool quoted, bool first = false)
{
    return put(out, cap, len, first ? "" : ", ") && put(out, cap, len, name) && put(out, cap, len, "=") &&
           (!quoted || put(out, cap, len, "\"")) && put(out, cap, len, value, quoted) &&
           (!quoted || put(out, cap, len, "\""));
}

} // namespace

void make_cnonce(char hex33[HASHHEXLEN + 1])
{
    unsigned char raw[HASHLEN];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t r = getrandom(raw + got, sizeof raw - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (got < sizeof raw) {
        // No kernel randomness: hash the clock, the pid and a counter, which
        // still gives a client nonce that differs between calls.
        static uint32_t calls = 0;
        calls++;
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, &ts, sizeof ts);
        pid_t pid = getpid();
        MD5Update(&ctx, &pid, sizeof pid);
        MD5Update(&ctx, &calls, sizeof calls);
        MD5Final(raw, &ctx);
    }
    CvtHex(raw, hex33);
}

int parse_digest_params(const char *params, digest_auth_info *rec)
{
    if (!params || !rec)
        return -1;
    bool have_nonce = false, have_qop = false, have_algorithm = false;
    rec->qop[0] = '\0';
    rec->opaque[0] = '\0';
    const char *s = params;
    Param prm;
    while (true) {
        ParamRead r = next_param(&s, &prm);
        if (r == ParamRead::End)
            break;
        if (r == ParamRead::Bad) {
            LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge: unterminated quoted value, challenge refused\n");
            return -1;
        }
        if (name_is(prm, "realm")) {
            if (!store_field(rec->realm, sizeof rec->realm, prm.value, "realm"))
                return -1;
        } else if (name_is(prm, "nonce")) {
            if (!store_field(rec->nonce, sizeof rec->nonce, prm.value, "nonce"))
                return -1;
            have_nonce = !prm.value.empty();
        } else if (name_is(prm, "opaque")) {
            if (!store_field(rec->opaque, sizeof rec->opaque, prm.value, "opaque"))
                return -1;
        } else if (name_is(prm, "qop")) {
            // An empty list offers nothing: answered as a challenge without qop.
            have_qop = prm.value.find_first_not_of(" \t,") != std::string::npos;
            if (have_qop && !choose_qop(prm.value, rec->qop, sizeof rec->qop)) {
                LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge: qop offers no \"auth\", challenge refused\n");
                return -1;
            }
        } else if (name_is(prm, "algorithm")) {
            have_algorithm = true;
            if (strcasecmp(prm.value.c_str(), "MD5") == 0) {
                copy_text(rec->algorithm, "MD5");
            } else if (strcasecmp(prm.value.c_str(), "MD5-sess") == 0) {
                copy_text(rec->algorithm, "MD5-sess");
            } else {
                LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge: algorithm %.40s not supported, challenge refused\n",
                    prm.value.c_str());
                return -1;
            }
        }
        // stale, domain, charset, userhash and the like need no answer.
    }
    if (!have_nonce) {
        LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge without a nonce, challenge refused\n");
        return -1;
    }
    if (!have_algorithm)
        copy_text(rec->algorithm, "MD5");
    if (strcmp(rec->algorithm, "MD5-sess") == 0 && !have_qop) {
        // The session key needs the client nonce, which a line without qop
        // must not carry: no correct answer exists.
        LOG(LVL_ERR, LOG_M_AUTH, "Digest challenge: MD5-sess without qop, challenge refused\n");
        return -1;
    }
    return 0;
}

void auth_peer_key(const char *host, const char *port, char out[AUTH_PEER_SIZE])
{
    // Host names are case-insensitive; the port is compared as written
    // (the URL parser gives it in decimal without leading zeros).
    std::string key = host ? host : "";
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    key += ':';
    key += port ? port : "";
    copy_text_n(out, AUTH_PEER_SIZE, key.c_str(), key.size());
}

bool auth_digest_peer(const AcsAuth &auth, const char *peer)
{
    if (!peer || !*peer)
        return false;
    for (const auto &known : auth.digest_peers)
        if (strcmp(known, peer) == 0)
            return true;
    return false;
}

void auth_note_digest_peer(AcsAuth &auth, const char *peer)
{
    if (!peer || !*peer || auth_digest_peer(auth, peer))
        return;
    int slot = auth.digest_peers_next;
    if (slot < 0 || slot >= AUTH_DIGEST_PEERS)
        slot = 0;
    copy_text(auth.digest_peers[slot], peer);
    auth.digest_peers_next = (slot + 1) % AUTH_DIGEST_PEERS;
}

int parse_auth_challenge(AcsAuth &auth, const char *uri, const char *value, const char *plain_peer)
{
    if (!value)
        return 9;
    value = skip_blanks(value);
    const char *end = value;
    while (*end && !is_blank(*end))
        end++;
    size_t scheme_len = static_cast<size_t>(end - value);
    if (scheme_len == 6 && strncasecmp(value, "Digest", 6) == 0) {
        digest_auth_info rec;
        memset(&rec, 0, sizeof rec);
        if (parse_digest_params(end, &rec) != 0)
            return 9; // logged; the state of the last usable challenge stays
        // A new server nonce starts its count again; the same nonce offered
        // again keeps counting, so no (nonce, nc) pair is ever repeated.
        if (strcmp(rec.nonce, auth.digest_auth.nonce) != 0)
            auth.nonce_count = 0;
        make_cnonce(rec.cnonce);
        format_nc(rec.nc, auth.nonce_count + 1);
        copy_text(rec.method, "POST");
        copy_text(rec.uri, uri ? uri : "/");
        auth.digest_auth = rec;
        auth.auth_status = AUTH_DIGEST;
        LOG(LVL_DEBUG, LOG_M_AUTH, "Digest challenge: realm \"%s\" qop \"%s\" algorithm %s\n", auth.digest_auth.realm,
            auth.digest_auth.qop, auth.digest_auth.algorithm);
        return 1;
    }
    if (scheme_len == 5 && strncasecmp(value, "Basic", 5) == 0) {
        if (plain_peer && auth_digest_peer(auth, plain_peer)) {
            // A server that took Digest has no reason to want the password
            // itself; someone between it and the agent may.
            LOG(LVL_ERR, LOG_M_AUTH,
                "Basic challenge from the ACS %s over plain HTTP refused: it was answered with Digest "
                "before (downgrade), no credentials sent\n",
                plain_peer);
            return 9;
        }
        memset(&auth.digest_auth, 0, sizeof auth.digest_auth);
        auth.nonce_count = 0;
        auth.auth_status = AUTH_BASIC;
        return 1;
    }
    LOG(LVL_ERR, LOG_M_AUTH, "Unknown authentication scheme in challenge: %.20s\n", value);
    return 9;
}

void auth_session_start(AcsAuth &auth)
{
    make_cnonce(auth.digest_auth.cnonce);
}

int get_basic_auth_info(char *out, const char *user, const char *password)
{
    if (!out)
        return -1;
    out[0] = '\0';
    if (!user)
        user = "";
    if (!password)
        password = "";
    char joined[BASIC_CRED_MAX + 2];
    int n = snprintf(joined, sizeof joined, "%s:%s", user, password);
    if (n < 0 || static_cast<size_t>(n) > BASIC_CRED_MAX) {
        memset(joined, 0, sizeof joined);
        LOG(LVL_ERR, LOG_M_AUTH, "Basic credentials longer than %zu characters, refused\n", BASIC_CRED_MAX);
        return -1;
    }
    char encoded[base64_encoded_len(BASIC_CRED_MAX) + 1];
    Base64Enc(encoded, reinterpret_cast<const unsigned char *>(joined), n);
    snprintf(out, AUTH_LINE_SIZE, "Authorization: Basic %s", encoded);
    memset(joined, 0, sizeof joined);
    memset(encoded, 0, sizeof encoded);
    return 0;
}

int get_digest_auth_info(const digest_auth_info *rec, char *out)
{
    if (!rec || !out)
        return -1;
    HASHHEX ha1;
    HASHHEX response;
    // auth-int would hash the body, which is not framed yet when this line
    // is written; the entity hash is all zero bytes (the challenge step
    // never chooses auth-int for the ACS).
    HASHHEX entity;
    memset(entity, 0, sizeof entity);
    const bool with_qop = rec->qop[0] != '\0';
    DigestCalcHA1(rec->algorithm, rec->username, rec->realm, rec->password, rec->nonce, rec->cnonce, ha1);
    DigestCalcResponse(ha1, rec->nonce, rec->nc, rec->cnonce, with_qop ? rec->qop : "", rec->method, rec->uri,
                       entity, response);
    memset(ha1, 0, sizeof ha1);
    // The response with the nonce, cnonce and nc beside it is enough to
    // guess the password offline: it never reaches the log.
    LOG(LVL_DEBUG, LOG_M_AUTH, "The digest response string is ***\n");

    const size_t cap = AUTH_LINE_SIZE;
    size_t len = 0;
    out[0] = '\0';
    bool ok = put(out, cap, &len, "Authorization: Digest ") &&
              put_param(out, cap, &len, "username", rec->username, true, true) &&
              put_param(out, cap, &len, "realm", rec->realm, true) &&
              (!with_qop || put_param(out, cap, &len, "qop", rec->qop, true)) &&
              put_param(out, cap, &len, "algorithm", rec->algorithm[0] ? rec->algorithm : "MD5", true) &&
              put_param(out, cap, &len, "uri", rec->uri, true) && put_param(out, cap, &len, "nonce", rec->nonce, true) &&
              (!with_qop || (put_param(out, cap, &len, "nc", rec->nc, false) &&
                             put_param(out, cap, &len, "cnonce", rec->cnonce, true))) &&
              put_param(out, cap, &len, "response", response, true) &&
              (!rec->opaque[0] || put_param(out, cap, &len, "opaque", rec->opaque, true));
    if (!ok) {
        LOG(LVL_ERR, LOG_M_AUTH, "Digest Authorization line too long\n");
        out[0] = '\0';
        return -1;
    }
    return 0;
}

void CvtHex(const HASH bytes16, HASHHEX hex33)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; i++) {
        hex33[2 * i] = digits[(bytes16[i] >> 4) & 0xf];
        hex33[2 * i + 1] = digits[bytes16[i] & 0xf];
    }
    hex33[HASHHEXLEN] = '\0';
}

namespace {
void md5_add(MD5Context *ctx, const char *s)
{
    if (s)
        MD5Update(ctx, s, strlen(s));
}
} // namespace

void DigestCalcHA1(const char *algorithm, const char *username, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1_hex)
{
    MD5Context ctx;
    HASH h1;
    MD5Init(&ctx);
    md5_add(&ctx, username);
    md5_add(&ctx, ":");
    md5_add(&ctx, realm);
    md5_add(&ctx, ":");
    md5_add(&ctx, password);
    MD5Final(h1, &ctx);
    if (algorithm && strcasecmp(algorithm, "MD5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, h1, HASHLEN);
        md5_add(&ctx, ":");
        md5_add(&ctx, nonce);
        md5_add(&ctx, ":");
        md5_add(&ctx, cnonce);
        MD5Final(h1, &ctx);
    }
    CvtHex(h1, ha1_hex);
    memset(h1, 0, sizeof h1);
}

void DigestCalcResponse(const HASHHEX ha1_hex, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity_hex,
                        HASHHEX response_hex)
{
    MD5Context ctx;
    HASH ha2;
    HASHHEX ha2_hex;
    MD5Init(&ctx);
    md5_add(&ctx, method);
    md5_add(&ctx, ":");
    md5_add(&ctx, uri);
    if (qop && strcmp(qop, "auth-int") == 0) {
        md5_add(&ctx, ":");
        MD5Update(&ctx, entity_hex, HASHHEXLEN);
    }
    MD5Final(ha2, &ctx);
    CvtHex(ha2, ha2_hex);

    HASH resp;
    MD5Init(&ctx);
    MD5Update(&ctx, ha1_hex, HASHHEXLEN);
    md5_add(&ctx, ":");
    md5_add(&ctx, nonce);
    md5_add(&ctx, ":");
    if (qop && *qop) {
        md5_add(&ctx, nc);
        md5_add(&ctx, ":");
        md5_add(&ctx, cnonce);
        md5_add(&ctx, ":");
        md5_add(&ctx, qop);
        md5_add(&ctx, ":");
    }
    MD5Update(&ctx, ha2_hex, HASHHEXLEN);
    MD5Final(resp, &ctx);
    CvtHex(resp, response_hex);
}
