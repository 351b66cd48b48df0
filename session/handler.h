// The session handler thread: sends the Inform, frames and classifies the
// ACS's replies, dispatches their envelopes, sends the answers and queued
// requests, and ends the session.
#pragma once

#include <pthread.h>

// Session state, used by the handler thread only (reset at session start).
extern int ACS_MAX_ENVELOPES;
extern int cpe_env_num;
extern int inform_flag;
extern int req_num;
extern pthread_t p_handler;

// Default time the ACS has to deliver a whole reply after the agent's
// message went out; the environment variable CWMPD_REPLY_TIMEOUT (seconds,
// 1 to 3600) overrides it.
constexpr int REPLY_TIMEOUT_DEFAULT_S = 60;
// The time-out in force (reads the environment on every call).
int reply_timeout_s();

int init_handler();
void *handle_recv_data(void *);
// Frames `xmlroot` into a free buffer and queues it: 0, or -1 (the caller
// ends the session).
int save_send_data();
// Puts queued CPE requests into messages and queues them: 0 or -1.
int handle_hold_req();
// Ends the connection at once, runs the deferred tasks, and gives the
// connection slot back. The thread body returns right after it.
void handle_termination();
