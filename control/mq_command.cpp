// Parsing of control-queue messages: the message's bytes in, a complete
// command or a refusal with its reason out.
#include "control/mq_command.h"

#include <climits>
#include <cstring>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Plain unsigned decimal that fits an int: no sign, no blanks, no suffix.
bool parse_number(const char *t, int *out)
{
    if (!*t)
        return false;
    long long v = 0;
    for (const char *p = t; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return false;
    }
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int mq_parse_command(const char *data, size_t len, mq_command *out, const char **reason)
{
    *out = mq_command{};
    *reason = nullptr;
    auto refuse = [&](const char *why) {
        *reason = why;
        return MQ_PARSE_BAD;
    };
    if (!data || len == 0)
        return refuse("empty message");
    if (len > CWMPD_MQ_TEXT_SIZE)
        return refuse("message longer than 256 bytes");
    const void *end = memchr(data, '\0', len);
    if (!end)
        return refuse("message text without its terminating NUL");
    size_t n = static_cast<const char *>(end) - data;

    // Split in place in the copy: every separator becomes a NUL.
    memcpy(out->text, data, n);
    out->text[n] = '\0';
    int starts[CWMPD_MQ_TEXT_SIZE / 2 + 1];
    int tokens = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_space(out->text[i])) {
            out->text[i] = '\0';
        } else if (i == 0 || out->text[i - 1] == '\0') {
            starts[tokens++] = static_cast<int>(i);
        }
    }
    if (tokens == 0)
        return refuse("empty command");

    const char *cmd = out->text + starts[0];
    if (cmd[0] < '1' || cmd[0] > '9' || cmd[1] != '\0') {
        *reason = "unknown command";
        return MQ_PARSE_UNKNOWN;
    }
    out->code = cmd[0] - '0';
    const int args = tokens - 1;
    auto tok = [&](int i) { return out->text + starts[1 + i]; };

    auto numbers = [&](int want) {
        if (args < want)
            return refuse("a number is missing");
        if (args > want)
            return refuse("more arguments than the command takes");
        for (int i = 0; i < want; ++i)
            if (!parse_number(tok(i), &out->numbers[i]))
                return refuse("a number is not plain decimal or too large");
        return MQ_PARSE_OK;
    };
    auto names = [&](int per_name) {
        if (args % per_name != 0)
            return refuse("an instance number is missing");
        if (args / per_name > CWMPD_MQ_MAX_NAMES)
            return refuse("more than 100 names");
        for (int i = 0; i < args / per_name; ++i) {
            out->name_at[i] = static_cast<uint8_t>(starts[1 + i * per_name]);
            if (per_name == 2 && (!parse_number(tok(i * 2 + 1), &out->instances[i]) || out->instances[i] < 1))
                return refuse("an instance number is not a decimal number from 1");
        }
        out->count = args / per_name;
        return MQ_PARSE_OK;
    };

    int rc;
    switch (out->code) {
    case CWMPD_MQ_BOOTSTRAP:
        rc = numbers(0);
        break;
    case CWMPD_MQ_VALUE_CHANGE:
    case CWMPD_MQ_DELETE_INSTANCE:
        rc = names(1);
        break;
    case CWMPD_MQ_ADD_INSTANCE:
        rc = names(2);
        break;
    case CWMPD_MQ_LOG:
        rc = numbers(4);
        break;
    case CWMPD_MQ_PERIODIC_INTERVAL:
        rc = numbers(1);
        if (rc == MQ_PARSE_OK && out->numbers[0] < 1)
            rc = refuse("a periodic inform interval of 0");
        break;
    case CWMPD_MQ_PERIODIC_ENABLE:
        rc = numbers(1);
        if (rc == MQ_PARSE_OK && out->numbers[0] > 1)
            rc = refuse("periodic inform enable is neither 0 nor 1");
        break;
    default: // 4, 9
        rc = numbers(1);
        break;
    }
    if (rc != MQ_PARSE_OK) {
        // Nothing of a refused message may be used by mistake.
        const char *why = *reason;
        *out = mq_command{};
        *reason = why;
    }
    return rc;
}

void mq_printable(const char *data, size_t len, char *out, size_t out_size)
{
    size_t n = 0;
    bool cut = false;
    for (size_t i = 0; data && i < len && data[i] != '\0'; ++i) {
        if (n + 4 >= out_size) { // room for "..." and the terminator
            cut = true;
            break;
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        out[n++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (cut) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}
