// The event list: what the agent owes the ACS, i.e. why the next session is
// opened. Every service (RPCs, transfers, the control channel, connection
// requests, the connection code) may add to it; the session engine reports
// and acknowledges it. Also the periodic-inform settings that services
// change, each under its own lock.
#pragma once

#include <cstdint>
#include <pthread.h>

constexpr int EVENT_CODE_SIZE = 65;
constexpr int EVENT_KEY_SIZE = 33; // 32 characters of CommandKey at most

// One pending or reported event. Circular doubly-linked list with the
// sentinel `event_list_head`, in order of first addition.
struct event_list_node {
    char event_code[EVENT_CODE_SIZE];
    char command_key[EVENT_KEY_SIZE];
    int status; // 0 pending, 1 carried by the Inform in flight
    event_list_node *next;
    event_list_node *prev;
};

extern event_list_node event_list_head; // GUARDED_BY(event_list_lock)
extern pthread_mutex_t event_list_lock;

// Event codes used by more than one module.
#define EVENT_RETRY_CONNECT "M RETRY CONNECT"
#define EVENT_TRANSFER_COMPLETE "7 TRANSFER COMPLETE"
// The codes with a node per CommandKey (see add_event): each names one RPC
// of the ACS by its key, and several may be due at once.
#define EVENT_SCHEDULE_INFORM "M ScheduleInform"
#define EVENT_M_DOWNLOAD "M Download"
#define EVENT_M_UPLOAD "M Upload"

// Empties the list and makes its locks (and the periodic-setting locks).
int init_event_list();
// Queues an event. An event already queued (same code; for the codes with a
// node per CommandKey, EVENT_SCHEDULE_INFORM, EVENT_M_DOWNLOAD and
// EVENT_M_UPLOAD, same code and CommandKey) is not queued twice: its node
// keeps its key and becomes pending again if an Inform carried it.
int add_event(const char *code, const char *command_key);
int del_event(const char *code);
// Removes every node the acknowledged Inform carried (status 1).
void modify_event_list();
// 0: a session is due; -1: nothing to report yet. A pending retry first
// arms the back-off (retry_interval seconds) and gives -1 until it has run
// out (retry_due_ms says when).
int check_event();
// When the running retry back-off ends (CLOCK_MONOTONIC milliseconds), or 0.
int64_t retry_due_ms();
// Drops a running back-off (tests).
void retry_backoff_clear();

// Wakes the event thread to look at its timers again (a setting or a
// ScheduleInform changed them) without asking for a session: SEM_INFORM is
// posted and the post marked as a timer wake-up.
void wake_event_thread_for_timers();
// For the event thread, after it took a post of SEM_INFORM: true when a
// timer wake-up was owed (and is now taken), so the post asks for no session.
bool take_timer_wake();

// Periodic-inform settings, under one lock of their own. Setting any of them
// marks the periodic schedule as changed and wakes the event thread
// (wake_event_thread_for_timers), which moves the next periodic Inform to
// the new grid.
int get_g_period_enable();
void set_g_period_enable(int v);
int get_g_period_iv();
void set_g_period_iv(int v);
int get_g_period_time();
void set_g_period_time(int v);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int v);

// Test helpers: number of nodes, and copy of the node with that code.
int count_event_list();
bool find_event(const char *code, event_list_node *out);
// Frees every node (tests; the agent never empties the list wholesale).
void clear_event_list();
