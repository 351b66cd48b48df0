// The ScheduleInform RPC: answers at once and, after DelaySeconds, queues
// "M ScheduleInform" with the request's CommandKey and starts a session.
// One timer thread serves every pending request, each with its own key and
// due time.
#pragma once

#include <mxml.h>

#include "events/event.h"

constexpr int SCHEDULE_KEY_MAX = EVENT_KEY_SIZE - 1; // 32 characters
constexpr long SCHEDULE_DELAY_MAX = 2147483647L;     // seconds (about 68 years)
constexpr int SCHEDULE_INFORM_MAX = 64;              // requests pending at once

// The arguments of one request.
struct sch_inform {
    int delay_seconds;
    char command_key[EVENT_KEY_SIZE];
};

// Reads DelaySeconds (decimal digits only, at most SCHEDULE_DELAY_MAX) and
// CommandKey (at most SCHEDULE_KEY_MAX characters, may be empty) into *out.
// 0, or -1 with the reason logged when either is missing or invalid.
int parse_schedule_inform(mxml_node_t *method, sch_inform *out);

// ScheduleInform handler: an empty ScheduleInformResponse once the request is
// with the timer; fault 9003 for bad arguments, 9004 when
// SCHEDULE_INFORM_MAX requests are already pending, 9002 when the timer
// thread cannot be started. 0, or -1 when the answer could not be built.
int process_schedule_inform(mxml_node_t *method);

// Hands a request to the timer thread (started on first use): 0; -1 when the
// thread could not be started; -2 when the timer is full.
int process_delay_time(const sch_inform *record);

// Requests waiting for their time (tests and diagnostics).
int schedule_inform_pending();
// Drops every pending request (tests: a run must not leave timers behind).
void schedule_inform_clear();
