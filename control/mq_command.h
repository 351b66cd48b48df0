// Parsing of one control-queue message into a command, with no side effect:
// a message is either wholly understood or refused, so nothing is ever done
// on a half-read value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cwmpd/mq.h"

// Bytes p_CLI asks msgrcv for: one more than a message may hold, so that a
// longer message shows as too long instead of being silently cut.
constexpr size_t MQ_RECEIVE_SIZE = CWMPD_MQ_TEXT_SIZE + 1;

struct mq_command {
    int code;                          // 1..9 (cwmpd_mq_command)
    int count;                         // names (2, 7) or name/instance pairs (6)
    int numbers[4];                    // 3: level mode size module; 4, 5, 8, 9: numbers[0]
    int instances[CWMPD_MQ_MAX_NAMES]; // 6: the instance of each name
    // The message's text with a NUL after every token; names point into it
    // by offset, so the record can be copied freely.
    char text[CWMPD_MQ_TEXT_SIZE];
    uint8_t name_at[CWMPD_MQ_MAX_NAMES];
};

inline const char *mq_name(const mq_command &c, int i)
{
    return c.text + c.name_at[i];
}

enum {
    MQ_PARSE_OK = 0,
    MQ_PARSE_UNKNOWN = 1, // the first token is no command number
    MQ_PARSE_BAD = -1,    // refused; *reason says why
};

// Parses len bytes as received from the queue. Tokens are separated by runs
// of spaces (tabs and line ends count as spaces, so `echo` output works);
// bytes after the terminator are ignored. *reason is a static text on
// MQ_PARSE_BAD and MQ_PARSE_UNKNOWN, nullptr on MQ_PARSE_OK.
int mq_parse_command(const char *data, size_t len, mq_command *out, const char **reason);

// The text of a message made safe for one log line: at most the message's
// bytes up to its terminator, control characters shown as '?', a cut text
// ending in "...". out_size >= 4.
void mq_printable(const char *data, size_t len, char *out, size_t out_size);
