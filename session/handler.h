// The session handler: sends the Inform, frames and classifies the ACS's
// replies, dispatches their envelopes, sends the answers and queued
// requests, and ends the session. It runs on the event thread, which reads
// and writes the ACS connection itself.
#pragma once

#include <cstdint>

struct Session;

// Default time the ACS has to deliver a whole reply after the agent's
// message went out; the environment variable CWMPD_REPLY_TIMEOUT (seconds,
// 1 to 3600) overrides it.
constexpr int REPLY_TIMEOUT_DEFAULT_S = 60;
// The time-out in force (reads the environment on every call).
int reply_timeout_s();

// Runs session s on the connection start_comm opened into s.http, to its
// end (s.end says how it ended): the retry is scheduled when one is due,
// the connection closed and the deferred tasks run before it returns.
void run_acs_session(Session &s);
// Logs the "Session ended: <outcome> after <n> ms" notice line.
void log_session_end(const char *outcome, int64_t started_ms);
// Frames the session's outgoing document and sends it: 0, or -1 when no
// message could be made (the caller ends the session). A send that fails
// leaves the connection marked as gone, which the wait for the reply
// reports.
int save_send_data(Session &s);
// Puts queued CPE requests into messages and sends them: 0 or -1.
int handle_hold_req(Session &s);
// Ends the connection at once and runs the deferred tasks.
void handle_termination(Session &s);
