// The event list: what the agent owes the ACS (why the next session is
// opened), its lock, the periodic-inform settings that services change, and
// the retry back-off's due time. Every service may add events here.
#include "events/event.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/comm.h"
#include "transport/net_conn.h"

event_list_node event_list_head;
pthread_mutex_t event_list_lock;

namespace {

// The periodic-inform settings: written at start-up (init_iv) and by the
// control channel's thread (a change by the ACS reaches it through the device
// library's queue command), read by the event thread. One lock for all: they
// describe one schedule, and none is read on a hot path.
struct PeriodicSettings {
    std::mutex lock;
    int enable = 0;  // GUARDED_BY(lock): PeriodicInformEnable
    int iv = 300;    // GUARDED_BY(lock): PeriodicInformInterval, seconds
    int time = 0;    // GUARDED_BY(lock): PeriodicInformTime, seconds since the epoch
    int changed = 0; // GUARDED_BY(lock): 1 until the event thread placed the schedule anew
};
PeriodicSettings periodic;

// When the retry back-off ends (CLOCK_MONOTONIC milliseconds); 0 when none
// runs. Armed and read by the event thread (check_event), cleared by tests.
std::atomic<int64_t> retry_due{0};

// Posts of SEM_INFORM that only woke the event thread for its timers and
// ask for no session.
std::atomic<int> timer_wakes{0};

void unlink_node(event_list_node *n) // REQUIRES: event_list_lock held
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    free(n);
}

event_list_node *find_node(const char *code) // REQUIRES: event_list_lock held
{
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        if (strcmp(n->event_code, code) == 0)
            return n;
    return nullptr;
}

// Codes whose events are told apart by their CommandKey: each answers one
// RPC of the ACS (a ScheduleInform, a Download, an Upload), several may be due
// at once, and the ACS matches each by its own key.
bool keyed_code(const char *code)
{
    return strcmp(code, EVENT_SCHEDULE_INFORM) == 0 || strcmp(code, EVENT_M_DOWNLOAD) == 0 ||
           strcmp(code, EVENT_M_UPLOAD) == 0;
}

// The node an add_event of (code, command_key) joins. One node per code,
// except for the keyed codes, which match on the code and the key as it
// would be stored.
event_list_node *find_node_for_add(const char *code, const char *command_key) // REQUIRES: event_list_lock held
{
    if (!keyed_code(code))
        return find_node(code);
    char key[EVENT_KEY_SIZE];
    copy_text(key, command_key);
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        if (strcmp(n->event_code, code) == 0 && strcmp(n->command_key, key) == 0)
            return n;
    return nullptr;
}

int get_periodic(const int PeriodicSettings::*field)
{
    std::lock_guard<std::mutex> hold(periodic.lock);
    return periodic.*field;
}

void set_periodic(int PeriodicSettings::*field, int value)
{
    std::lock_guard<std::mutex> hold(periodic.lock);
    periodic.*field = value;
}

} // namespace

// Any periodic setting that changes moves the schedule at once: the event
// thread is woken and computes the next expiry on the new grid.
void periodic_settings_changed()
{
    set_flag_periodtime_change(1);
    wake_event_thread_for_timers();
}

void wake_event_thread_for_timers()
{
    timer_wakes++;
    sem_post(&SEM_INFORM);
}

bool take_timer_wake()
{
    int n = timer_wakes.load();
    while (n > 0 && !timer_wakes.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

int get_g_period_enable() { return get_periodic(&PeriodicSettings::enable); }
void set_g_period_enable(int v)
{
    set_periodic(&PeriodicSettings::enable, v);
    periodic_settings_changed();
}
int get_g_period_iv() { return get_periodic(&PeriodicSettings::iv); }
void set_g_period_iv(int v)
{
    set_periodic(&PeriodicSettings::iv, v);
    periodic_settings_changed();
}
int get_g_period_time() { return get_periodic(&PeriodicSettings::time); }
void set_g_period_time(int v)
{
    set_periodic(&PeriodicSettings::time, v);
    periodic_settings_changed();
}
int get_flag_periodtime_change() { return get_periodic(&PeriodicSettings::changed); }
void set_flag_periodtime_change(int v) { set_periodic(&PeriodicSettings::changed, v); }

int init_event_list()
{
    event_list_head.next = &event_list_head;
    event_list_head.prev = &event_list_head;
    if (pthread_mutex_init(&event_list_lock, nullptr) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Mutex event_list_lock initialization failed.\n");
        return -1;
    }
    // The connection layer queues and withdraws the retry event through these.
    set_comm_event_hooks(add_event, del_event);
    return 0;
}

int add_event(const char *code, const char *command_key)
{
    if (!code)
        return -1;
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = find_node_for_add(code, command_key);
    if (n) {
        if (n->status == 1) {
            n->status = 0;
            LOG(LVL_DEBUG, LOG_M_EVENT, "Add %s success\n", code);
        } else {
            LOG(LVL_DEBUG, LOG_M_EVENT, "node %s already exists in event_list\n", code);
        }
        pthread_mutex_unlock(&event_list_lock);
        return 0;
    }
    n = static_cast<event_list_node *>(calloc(1, sizeof(event_list_node)));
    if (!n) {
        pthread_mutex_unlock(&event_list_lock);
        LOG(LVL_ERR, LOG_M_EVENT, "malloc for event_list_node failed\n");
        return -1;
    }
    copy_text(n->event_code, code);
    copy_text(n->command_key, command_key);
    n->status = 0;
    n->next = &event_list_head;
    n->prev = event_list_head.prev;
    event_list_head.prev->next = n;
    event_list_head.prev = n;
    pthread_mutex_unlock(&event_list_lock);
    return 0;
}

int del_event(const char *code)
{
    if (!code)
        return -1;
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = find_node(code);
    if (n)
        unlink_node(n);
    pthread_mutex_unlock(&event_list_lock);
    return n ? 0 : -1;
}

void modify_event_list()
{
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = event_list_head.next;
    while (n != &event_list_head) {
        event_list_node *next = n->next;
        if (n->status == 1)
            unlink_node(n);
        n = next;
    }
    for (n = event_list_head.next; n != &event_list_head; n = n->next)
        LOG(LVL_DEBUG, LOG_M_EVENT, "%s existed in event_list\n", n->event_code);
    pthread_mutex_unlock(&event_list_lock);
}

int check_event()
{
    int result = -1;
    pthread_mutex_lock(&event_list_lock);
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->event_code, EVENT_RETRY_CONNECT) == 0) {
            // The back-off is a timer of the event thread: until it has run
            // out, no session starts, and whatever other threads add
            // meanwhile is carried by the retry session.
            int64_t now = net_now_ms();
            int64_t due = retry_due.load();
            if (due == 0) {
                int wait = retry_interval.load();
                LOG(LVL_DEBUG, LOG_M_EVENT, "RETRY_CONNECT event existed in the event_list.\n");
                LOG(LVL_DEBUG, LOG_M_EVENT, "retry_interval = %d\n", wait);
                if (wait > 0) {
                    retry_due = now + static_cast<int64_t>(wait) * 1000;
                    pthread_mutex_unlock(&event_list_lock);
                    return -1;
                }
            } else if (now < due) {
                pthread_mutex_unlock(&event_list_lock);
                return -1;
            }
            retry_due = 0;
            pthread_mutex_unlock(&event_list_lock);
            return 0;
        }
        LOG(LVL_DEBUG, LOG_M_EVENT, "event_code = %s is in event list\n", n->event_code);
        if (n->status == 0)
            result = 0;
    }
    // No retry owed: a back-off left armed would count as due for ever.
    retry_due = 0;
    pthread_mutex_unlock(&event_list_lock);
    return result;
}

int count_event_list()
{
    int c = 0;
    pthread_mutex_lock(&event_list_lock);
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        ++c;
    pthread_mutex_unlock(&event_list_lock);
    return c;
}

bool find_event(const char *code, event_list_node *out)
{
    pthread_mutex_lock(&event_list_lock);
    event_list_node *n = find_node(code);
    if (n && out)
        *out = *n;
    pthread_mutex_unlock(&event_list_lock);
    return n != nullptr;
}

void clear_event_list()
{
    pthread_mutex_lock(&event_list_lock);
    while (event_list_head.next != &event_list_head)
        unlink_node(event_list_head.next);
    pthread_mutex_unlock(&event_list_lock);
}

int64_t retry_due_ms()
{
    return retry_due.load();
}

void retry_backoff_clear()
{
    retry_due = 0;
}

