// Fuzzes the control-queue parser with whatever bytes a local process may
// send: the result is consistent, a refusal leaves nothing, names stay
// inside the message, numbers inside their ranges.
#include <cstring>

#include "control/mq_command.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    // Exactly what msgrcv hands over: at most one byte past the limit.
    if (size > MQ_RECEIVE_SIZE)
        size = MQ_RECEIVE_SIZE;
    mq_command c;
    const char *why = nullptr;
    int r = mq_parse_command(reinterpret_cast<const char *>(data), size, &c, &why);
    if (r == MQ_PARSE_OK) {
        if (why || c.code < 1 || c.code > 9 || c.count < 0 || c.count > CWMPD_MQ_MAX_NAMES)
            __builtin_trap();
        if (!memchr(c.text, '\0', sizeof c.text))
            __builtin_trap();
        for (int i = 0; i < c.count; ++i) {
            const char *n = mq_name(c, i);
            if (n < c.text || n >= c.text + sizeof c.text || !*n || strlen(n) >= sizeof c.text)
                __builtin_trap();
            if (strpbrk(n, " \t\r\n"))
                __builtin_trap();
            if (c.code == CWMPD_MQ_ADD_INSTANCE && c.instances[i] < 1)
                __builtin_trap();
        }
        if (c.code == CWMPD_MQ_PERIODIC_INTERVAL && c.numbers[0] < 1)
            __builtin_trap();
        if (c.code == CWMPD_MQ_PERIODIC_ENABLE && c.numbers[0] > 1)
            __builtin_trap();
        for (int v : c.numbers)
            if (v < 0)
                __builtin_trap();
    } else if (r == MQ_PARSE_BAD || r == MQ_PARSE_UNKNOWN) {
        if (!why || c.code != 0 || c.count != 0)
            __builtin_trap();
    } else {
        __builtin_trap();
    }
    char shown[2 * CWMPD_MQ_TEXT_SIZE];
    mq_printable(reinterpret_cast<const char *>(data), size, shown, sizeof shown);
    if (strlen(shown) >= sizeof shown)
        __builtin_trap();
    for (const char *p = shown; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            __builtin_trap();
    return 0;
}
