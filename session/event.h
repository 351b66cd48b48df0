// The event list (why the next session is opened), the periodic-inform timer
// and the event thread that decides when a session starts.
#pragma once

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
extern pthread_mutex_t event_session_lock;

// Reboot marker loaded from agent.conf by init_iv.
extern int flag_reboot;
extern char reboot_cmd_key[EVENT_KEY_SIZE];

// Event codes used by more than one module.
#define EVENT_RETRY_CONNECT "M RETRY CONNECT"

int init_event_list();
int add_event(const char *code, const char *command_key);
int del_event(const char *code);
void modify_event_list();
int check_event();
int event_session();
int init_event();
int init_iv();
int init_timer();
int set_timer(int seconds);

// Periodic-inform settings, each under its own lock.
int get_g_period_enable();
void set_g_period_enable(int v);
int get_g_period_iv();
void set_g_period_iv(int v);
int get_g_period_time();
void set_g_period_time(int v);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int v);

// First expiry of the periodic grid T + n*iv as seen at time `now` (absolute
// seconds). Pure function; iv must be at least 1.
long periodic_first_expiry(long now, long T, long iv);
// The same with the current clock and settings.
long init_first_time();

// Test helpers: number of nodes, and copy of the node with that code.
int count_event_list();
bool find_event(const char *code, event_list_node *out);
// Frees every node (tests; the agent never empties the list wholesale).
void clear_event_list();
