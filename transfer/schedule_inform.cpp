// The ScheduleInform RPC and its pending requests.
//
// Every pending request waits in a fixed table with its own due time; the
// event thread, which keeps all the agent's timers, waits for the earliest
// (schedule_inform_next_due) and queues the event of each that is due
// (schedule_inform_fire_due), so requests of any number and order keep their
// own times: a short delay asked after a long one still fires first.
#include "transfer/schedule_inform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "rpc/rpc_xml.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transport/net_conn.h"
#include "soap/cwmp_fault.h"

namespace {

// Turns a request to be called back later into an event at the right time. The RPC side parses and
// checks the arguments, claims a free slot of the table and wakes the event thread; that thread
// asks for the earliest due time, sleeps, then empties the slots whose time has come into the
// event list. The table and the arrival counter are shared by both threads and are touched only
// under timer_lock. A slot's other fields mean something only while used is true.
struct pending_inform {
    bool used;
    int64_t due;       // CLOCK_MONOTONIC milliseconds
    unsigned long seq; // order of arrival, for equal due times
    int delay_seconds;
    char command_key[EVENT_KEY_SIZE];
};

// The RPC handler adds, the event thread fires, tests clear.
pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
pending_inform pending[SCHEDULE_INFORM_MAX]; // GUARDED_BY(timer_lock)
unsigned long next_seq = 0;                  // GUARDED_BY(timer_lock)

// Orders by due time, then by arrival: two requests due at 5000 with seq 3 and 4 fire as 3, then
// 4.
bool earlier(const pending_inform &a, const pending_inform &b)
{
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
}

// Scans the whole table, since slots are reused in no order. Returns an index, or -1 when nothing
// is pending; the index holds only until the lock is released.
int earliest() // REQUIRES: timer_lock held
{
    int best = -1;
    for (int i = 0; i < SCHEDULE_INFORM_MAX; i++)
        if (pending[i].used && (best < 0 || earlier(pending[i], pending[best])))
            best = i;
    return best;
}

// Returns 0 when the fault was built, because a fault is also an answer to the request; -1 means
// there is nothing to send.
int fault(Session &s, int code)
{
    return gen_method_fault(s.out, "ScheduleInform", code) ? 0 : -1;
}

// DelaySeconds: decimal digits only, no sign, no blanks, not empty.
int parse_delay(const char *text, int *out)
{
    if (!text || !*text) {
        LOG(LVL_ERR, LOG_M_SESSION, "argument DelaySeconds is empty\n");
        return -1;
    }
    // Leading zeros are accepted: "007" gives 7.
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') {
            LOG(LVL_ERR, LOG_M_SESSION, "ScheduleInform request argument is invalid!\n");
            LOG(LVL_ERR, LOG_M_SESSION, "DelaySeconds \"%.40s\" is not a decimal number\n", text);
            return -1;
        }
        v = v * 10 + (*p - '0');
        if (v > SCHEDULE_DELAY_MAX) {
            LOG(LVL_ERR, LOG_M_SESSION, "ScheduleInform request argument is invalid!\n");
            LOG(LVL_ERR, LOG_M_SESSION, "DelaySeconds \"%.40s\" is beyond %ld\n", text, SCHEDULE_DELAY_MAX);
            return -1;
        }
    }
    *out = static_cast<int>(v);
    return 0;
}

} // namespace

int parse_schedule_inform(mxml_node_t *method, sch_inform *out)
{
    if (!out)
        return -1;
    // Clears the record first, so that command_key is a terminated string even when parsing stops
    // early.
    memset(out, 0, sizeof *out);
    if (!xml_first_child_element(method)) {
        LOG(LVL_ERR, LOG_M_SESSION, "empty method body\n");
        return -1;
    }
    bool have_delay = false, have_key = false;
    // Elements may come in either order and unknown ones are skipped. The walk ends once both are
    // found, so a repeated element counts only if it comes before the other one: of delay, delay,
    // key the second delay is used.
    for (mxml_node_t *c = xml_first_child_element(method); c && !(have_delay && have_key); c = xml_next_element(c)) {
        const char *name = rpc_local_name(c);
        if (strcmp(name, "DelaySeconds") == 0) {
            if (parse_delay(xml_element_text(c), &out->delay_seconds) != 0)
                return -1;
            have_delay = true;
        } else if (strcmp(name, "CommandKey") == 0) {
            const char *key = rpc_text_or_empty(c);
            size_t len = strlen(key);
            // A key that is too long is refused rather than cut, because the event must carry the
            // key exactly as it was sent: 32 characters pass, 33 do not.
            if (len > static_cast<size_t>(SCHEDULE_KEY_MAX)) {
                LOG(LVL_ERR, LOG_M_SESSION, "ScheduleInform CommandKey of %zu characters is longer than %d\n", len,
                    SCHEDULE_KEY_MAX);
                return -1;
            }
            copy_text(out->command_key, key);
            have_key = true;
        }
    }
    // Presence is tracked apart from content, so an empty CommandKey element passes while an
    // absent one is refused.
    if (!have_delay || !have_key) {
        LOG(LVL_ERR, LOG_M_SESSION, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return 0;
}

// Finds a free slot and fills it under one hold of the lock, so the event thread cannot see a
// half-written request. The table is fixed, so a full one is reported as -2 and nothing already
// pending is displaced.
int process_delay_time(const sch_inform *record)
{
    if (!record || record->delay_seconds < 0)
        return -1;
    pthread_mutex_lock(&timer_lock);
    int slot = -1;
    for (int i = 0; i < SCHEDULE_INFORM_MAX && slot < 0; i++)
        if (!pending[i].used)
            slot = i;
    if (slot < 0) {
        pthread_mutex_unlock(&timer_lock);
        LOG(LVL_ERR, LOG_M_SESSION, "ScheduleInform refused: %d requests are already pending\n", SCHEDULE_INFORM_MAX);
        return -2;
    }
    pending_inform &p = pending[slot];
    // Widened before multiplying: the largest delay, 2147483647 s, is 2147483647000 ms and would
    // overflow an int.
    p.due = net_now_ms() + static_cast<int64_t>(record->delay_seconds) * 1000;
    p.seq = next_seq++;
    p.delay_seconds = record->delay_seconds;
    copy_text(p.command_key, record->command_key);
    p.used = true;
    pthread_mutex_unlock(&timer_lock);
    LOG(LVL_DEBUG, LOG_M_SESSION, "ScheduleInform in %d seconds queued\n", record->delay_seconds);
    // The event thread may be asleep until a later due time, or with none at all; without this
    // wake a shorter delay would fire late. It comes after the unlock because the woken thread
    // takes the same lock.
    wake_event_thread_for_timers();
    return 0;
}

int64_t schedule_inform_next_due()
{
    pthread_mutex_lock(&timer_lock);
    int i = earliest();
    int64_t due = i < 0 ? 0 : pending[i].due;
    pthread_mutex_unlock(&timer_lock);
    return due;
}

// Takes one request per pass and searches again each time, because the table can change while the
// lock is released for add_event. Requests therefore leave in due order, and one that falls due
// during the loop is still handled in this call.
int schedule_inform_fire_due()
{
    int fired = 0;
    for (;;) {
        pthread_mutex_lock(&timer_lock);
        int i = earliest();
        if (i < 0 || pending[i].due > net_now_ms()) {
            pthread_mutex_unlock(&timer_lock);
            return fired;
        }
        // Copied out before the slot is freed: once the lock is released, the RPC handler may fill
        // the same slot with another request.
        int delay = pending[i].delay_seconds;
        char key[EVENT_KEY_SIZE];
        copy_text(key, pending[i].command_key);
        pending[i].used = false;
        // The event list has its own lock: never hold both.
        pthread_mutex_unlock(&timer_lock);
        LOG(LVL_DEBUG, LOG_M_EVENT, "time wait %d seconds success!\n", delay);
        if (add_event(EVENT_SCHEDULE_INFORM, key) != 0)
            LOG(LVL_ERR, LOG_M_EVENT, "Add M ScheduleInform node in event list failed\n");
        else
            fired++;
    }
}

int schedule_inform_pending()
{
    pthread_mutex_lock(&timer_lock);
    int n = 0;
    for (const pending_inform &p : pending)
        n += p.used ? 1 : 0;
    pthread_mutex_unlock(&timer_lock);
    return n;
}

void schedule_inform_clear()
{
    pthread_mutex_lock(&timer_lock);
    for (pending_inform &p : pending)
        p.used = false;
    pthread_mutex_unlock(&timer_lock);
}

// The request is made pending before the response is built, so that a full table can still be
// answered with a fault instead of a success.
int process_schedule_inform(Session &s, mxml_node_t *method)
{
    sch_inform rec;
    if (parse_schedule_inform(method, &rec) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "parse schedule inform argument fail!\n");
        return fault(s, CWMP_FAULT_INVALID_ARGUMENTS);
    }
    int rc = process_delay_time(&rec);
    if (rc == -2)
        return fault(s, CWMP_FAULT_RESOURCES_EXCEEDED);
    if (rc != 0)
        return fault(s, CWMP_FAULT_INTERNAL_ERROR);
    if (!gen_soap_frame(s.out, "ScheduleInformResponse")) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate Schedule inform respose fail!\n");
        return -1;
    }
    return 0;
}
