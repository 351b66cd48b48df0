// The ScheduleInform RPC: answers at once and, after DelaySeconds, queues
// "M ScheduleInform" with the request's CommandKey and starts a session.
// Pending requests wait in a table, each with its own key and due time; the
// event thread keeps them with the agent's other timers.
#pragma once

struct Session;

#include <cstdint>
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
// pending; fault 9003 for bad arguments, 9004 when SCHEDULE_INFORM_MAX
// requests are already pending. 0, or -1 when the answer could not be built.
int process_schedule_inform(Session &s, mxml_node_t *method);

// Adds a pending request and wakes the event thread for it: 0; -1 for
// a negative delay; -2 when the table is full.
int process_delay_time(const sch_inform *record);

// When the earliest pending request is due (CLOCK_MONOTONIC milliseconds),
// or 0 when none is pending.
int64_t schedule_inform_next_due();
// Queues "M ScheduleInform" with the key of every request that is due and
// drops them: how many were queued. The event thread calls it.
int schedule_inform_fire_due();

// Requests waiting for their time (tests and diagnostics).
int schedule_inform_pending();
// Drops every pending request (tests: a run must not leave timers behind).
void schedule_inform_clear();
