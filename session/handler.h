// The session handler thread: sends the Inform, joins and classifies the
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

int init_handler();
void *handle_recv_data(void *);
// Frames `xmlroot` into a free buffer and queues it: 0, or -1 (the caller
// ends the session).
int save_send_data();
// Puts queued CPE requests into messages and queues them: 0 or -1.
int handle_hold_req();
// Runs the deferred tasks and stops the I/O threads. The thread body returns
// right after it.
void handle_termination();

// A reply, joined from several reads, must fit into one buffer; this says
// whether `add` more characters still fit behind `have`.
bool reply_fits(size_t have, size_t add);
