// HTTP authentication towards the ACS: reading 401 challenges, writing the
// Basic and Digest Authorization lines, and the RFC 2617 digest computations.
#define LOG_FILE_TAG "auth.c"
#include "transport/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/base64.h"
#include "transport/comm.h"
#include "transport/md5.h"


int32_t auth_status = AUTH_NONE;
digest_auth_info digest_auth;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads one "name=value" parameter of a challenge starting at s. A quoted
// value is read whole, commas included, with backslash escapes resolved.
// Returns the position after the parameter's separating comma (or the end).
struct Param {
    char name[32];
    char value[256];
    bool quoted;
    bool cut; // value longer than the room kept
};

const char *next_param(const char *s, Param *out)
{
    out->name[0] = out->value[0] = '\0';
    out->quoted = out->cut = false;
    while (*s && (is_blank(*s) || *s == ','))
        s++;
    size_t n = 0;
    while (*s && *s != '=' && *s != ',') {
        if (n + 1 < sizeof out->name)
            out->name[n++] = *s;
        s++;
    }
    out->name[n] = '\0';
    if (*s != '=')
        return *s ? s + 1 : s;
    s++;
    size_t v = 0;
    auto put = [&](char c) {
        if (v + 1 < sizeof out->value)
            out->value[v++] = c;
        else
            out->cut = true;
    };
    if (*s == '"') {
        out->quoted = true;
        s++;
        while (*s && *s != '"') {
            if (*s == '\\' && s[1])
                s++;
            put(*s++);
        }
        if (*s == '"')
            s++;
        // Anything between the closing quote and the comma is not ours.
        while (*s && *s != ',')
            s++;
    } else {
        while (*s && *s != ',')
            put(*s++);
        while (v > 0 && is_blank(out->value[v - 1]))
            v--;
    }
    out->value[v] = '\0';
    return *s ? s + 1 : s;
}

// Picks the quality of protection from a (possibly comma-separated) list:
// "auth" when it is among several options, otherwise the single option.
void choose_qop(const char *list, char *qop, size_t cap)
{
    char first[16] = "";
    bool has_auth = false;
    int options = 0;
    const char *s = list;
    while (*s) {
        while (*s && (is_blank(*s) || *s == ','))
            s++;
        const char *start = s;
        while (*s && *s != ',' && !is_blank(*s))
            s++;
        size_t len = static_cast<size_t>(s - start);
        if (len == 0)
            continue;
        if (options == 0)
            copy_text_n(first, start, len);
        options++;
        if (len == 4 && strncmp(start, "auth", 4) == 0)
            has_auth = true;
    }
    if (options > 1 && has_auth)
        copy_text(qop, cap, "auth");
    else
        copy_text(qop, cap, first);
}

void store_field(char *field, size_t cap, const Param &prm, const char *what)
{
    if (!copy_text(field, cap, prm.value) || prm.cut)
        LOG(LOG_ERR, LOG_M_AUTH, "Digest challenge: %s value too long, cut\n", what);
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
        // No kernel randomness: fall back to hashing the clock and pid, which
        // still gives a client nonce that differs between requests.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, &ts, sizeof ts);
        pid_t pid = getpid();
        MD5Update(&ctx, &pid, sizeof pid);
        MD5Final(raw, &ctx);
    }
    CvtHex(raw, hex33);
}

void parse_digest_params(const char *params, digest_auth_info *rec)
{
    if (!params || !rec)
        return;
    const char *s = params;
    while (*s) {
        Param prm;
        s = next_param(s, &prm);
        // Only the quoted forms are read; an unquoted algorithm=MD5 is left
        // empty, and the request side always answers with MD5 anyway.
        if (!prm.quoted)
            continue;
        if (strcmp(prm.name, "realm") == 0)
            store_field(rec->realm, sizeof rec->realm, prm, "realm");
        else if (strcmp(prm.name, "nonce") == 0)
            store_field(rec->nonce, sizeof rec->nonce, prm, "nonce");
        else if (strcmp(prm.name, "algorithm") == 0)
            store_field(rec->algorithm, sizeof rec->algorithm, prm, "algorithm");
        else if (strcmp(prm.name, "qop") == 0)
            choose_qop(prm.value, rec->qop, sizeof rec->qop);
    }
}

int parse_auth_challenge(const char *value)
{
    if (!value)
        return 9;
    while (is_blank(*value))
        value++;
    memset(&digest_auth, 0, sizeof digest_auth);
    if (strncmp(value, "Digest", 6) == 0) {
        auth_status = AUTH_DIGEST;
        parse_digest_params(value + 6, &digest_auth);
        make_cnonce(digest_auth.cnonce);
        copy_text(digest_auth.nc, "00000001");
        copy_text(digest_auth.method, "POST");
        copy_text(digest_auth.uri, acs_path);
        LOG(LOG_DEBUG, LOG_M_AUTH, "Digest challenge: realm \"%s\" qop \"%s\"\n", digest_auth.realm,
            digest_auth.qop);
        return 1;
    }
    if (strncmp(value, "Basic", 5) == 0) {
        auth_status = AUTH_BASIC;
        return 1;
    }
    LOG(LOG_ERR, LOG_M_AUTH, "Unknown authentication scheme in challenge\n");
    return 9;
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
        LOG(LOG_ERR, LOG_M_AUTH, "Basic credentials longer than %zu characters, refused\n", BASIC_CRED_MAX);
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
    // is written; the entity hash is all zero bytes.
    HASHHEX entity;
    memset(entity, 0, sizeof entity);
    DigestCalcHA1(rec->algorithm, rec->username, rec->realm, rec->password, rec->nonce, rec->cnonce, ha1);
    DigestCalcResponse(ha1, rec->nonce, rec->nc, rec->cnonce, rec->qop, rec->method, rec->uri, entity,
                       response);
    LOG(LOG_DEBUG, LOG_M_AUTH, "The digest response string is %s\n", response);
    int n = snprintf(out, AUTH_LINE_SIZE,
                     "Authorization: Digest username=\"%s\", realm=\"%s\", qop=\"%s\", algorithm=\"%s\", "
                     "uri=\"%s\", nonce=\"%s\", nc=%s, cnonce=\"%s\", response=\"%s\"",
                     rec->username, rec->realm, rec->qop, rec->algorithm, rec->uri, rec->nonce, rec->nc,
                     rec->cnonce, response);
    memset(ha1, 0, sizeof ha1);
    if (n < 0 || static_cast<size_t>(n) >= AUTH_LINE_SIZE) {
        LOG(LOG_ERR, LOG_M_AUTH, "Digest Authorization line too long\n");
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
    if (algorithm && strcmp(algorithm, "md5-sess") == 0) {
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
