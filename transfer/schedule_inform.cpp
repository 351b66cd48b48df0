// The ScheduleInform RPC and its timer thread.
//
// One detached thread keeps every pending request in a fixed table and sleeps
// on a condition variable until the earliest is due, so requests of any
// number and order keep their own times: a short delay asked after a long
// one still fires first. The state is plain (no destructors), because the
// thread lives as long as the process.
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
#include "soap/soapgen.h"

#define LOG_FILE_TAG "schedule_inform.c"

namespace {

struct pending_inform {
    bool used;
    timespec due;      // CLOCK_MONOTONIC
    unsigned long seq; // order of arrival, for equal due times
    int delay_seconds;
    char command_key[EVENT_KEY_SIZE];
};

pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t timer_cond;                   // made with CLOCK_MONOTONIC when the thread starts
bool timer_started = false;                  // GUARDED_BY(timer_lock)
pending_inform pending[SCHEDULE_INFORM_MAX]; // GUARDED_BY(timer_lock)
unsigned long next_seq = 0;                  // GUARDED_BY(timer_lock)

bool earlier(const pending_inform &a, const pending_inform &b)
{
    if (a.due.tv_sec != b.due.tv_sec)
        return a.due.tv_sec < b.due.tv_sec;
    if (a.due.tv_nsec != b.due.tv_nsec)
        return a.due.tv_nsec < b.due.tv_nsec;
    return a.seq < b.seq;
}

int earliest() // REQUIRES: timer_lock held
{
    int best = -1;
    for (int i = 0; i < SCHEDULE_INFORM_MAX; i++)
        if (pending[i].used && (best < 0 || earlier(pending[i], pending[best])))
            best = i;
    return best;
}

bool reached(const timespec &due)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_nsec >= due.tv_nsec);
}

void fire(int delay_seconds, const char *key)
{
    LOG(LVL_DEBUG, LOG_M_EVENT, "time wait %d seconds success!\n", delay_seconds);
    if (add_event(EVENT_SCHEDULE_INFORM, key) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Add M ScheduleInform node in event list failed\n");
        return;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "POST INFORM\n");
    sem_post(&SEM_INFORM);
}

void *func_delay_seconds(void *)
{
    pthread_mutex_lock(&timer_lock);
    for (;;) {
        int i = earliest();
        if (i < 0) {
            pthread_cond_wait(&timer_cond, &timer_lock);
            continue;
        }
        if (!reached(pending[i].due)) {
            // Woken early by a new request (maybe due sooner) or by the time
            // itself: look again either way.
            timespec due = pending[i].due;
            pthread_cond_timedwait(&timer_cond, &timer_lock, &due);
            continue;
        }
        int delay = pending[i].delay_seconds;
        char key[EVENT_KEY_SIZE];
        copy_text(key, pending[i].command_key);
        pending[i].used = false;
        // The event list has its own lock: never hold both.
        pthread_mutex_unlock(&timer_lock);
        fire(delay, key);
        pthread_mutex_lock(&timer_lock);
    }
    return nullptr;
}

int start_timer_thread() // REQUIRES: timer_lock held
{
    pthread_condattr_t cattr;
    if (pthread_condattr_init(&cattr) != 0 || pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&timer_cond, &cattr) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "ScheduleInform timer: condition variable could not be made\n");
        return -1;
    }
    pthread_condattr_destroy(&cattr);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Thread attribute creation failed\n");
        LOG(LVL_ERR, LOG_M_EVENT, "time wait fail!\n");
        pthread_cond_destroy(&timer_cond);
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Set detached attribute failed\n");
        LOG(LVL_ERR, LOG_M_EVENT, "time wait fail!\n");
        pthread_attr_destroy(&attr);
        pthread_cond_destroy(&timer_cond);
        return -1;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, func_delay_seconds, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Create thread for ScheduleInform failed: %s\n", strerror(rc));
        pthread_cond_destroy(&timer_cond);
        return -1;
    }
    timer_started = true;
    return 0;
}

int fault(int code)
{
    return gen_method_fault(xmlroot, "ScheduleInform", code) ? 0 : -1;
}

// DelaySeconds: decimal digits only, no sign, no blanks, not empty.
int parse_delay(const char *text, int *out)
{
    if (!text || !*text) {
        LOG(LVL_ERR, LOG_M_SESSION, "argument DelaySeconds is empty\n");
        return -1;
    }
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
    memset(out, 0, sizeof *out);
    if (!xml_first_child_element(method)) {
        LOG(LVL_ERR, LOG_M_SESSION, "empty method body\n");
        return -1;
    }
    bool have_delay = false, have_key = false;
    for (mxml_node_t *c = xml_first_child_element(method); c && !(have_delay && have_key); c = xml_next_element(c)) {
        const char *name = rpc_local_name(c);
        if (strcmp(name, "DelaySeconds") == 0) {
            if (parse_delay(xml_element_text(c), &out->delay_seconds) != 0)
                return -1;
            have_delay = true;
        } else if (strcmp(name, "CommandKey") == 0) {
            const char *key = rpc_text_or_empty(c);
            size_t len = strlen(key);
            if (len > static_cast<size_t>(SCHEDULE_KEY_MAX)) {
                LOG(LVL_ERR, LOG_M_SESSION, "ScheduleInform CommandKey of %zu characters is longer than %d\n", len,
                    SCHEDULE_KEY_MAX);
                return -1;
            }
            copy_text(out->command_key, key);
            have_key = true;
        }
    }
    if (!have_delay || !have_key) {
        LOG(LVL_ERR, LOG_M_SESSION, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return 0;
}

int process_delay_time(const sch_inform *record)
{
    if (!record || record->delay_seconds < 0)
        return -1;
    pthread_mutex_lock(&timer_lock);
    if (!timer_started && start_timer_thread() != 0) {
        pthread_mutex_unlock(&timer_lock);
        return -1;
    }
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
    clock_gettime(CLOCK_MONOTONIC, &p.due);
    p.due.tv_sec += record->delay_seconds;
    p.seq = next_seq++;
    p.delay_seconds = record->delay_seconds;
    copy_text(p.command_key, record->command_key);
    p.used = true;
    pthread_cond_signal(&timer_cond);
    pthread_mutex_unlock(&timer_lock);
    LOG(LVL_DEBUG, LOG_M_SESSION, "ScheduleInform in %d seconds queued\n", record->delay_seconds);
    return 0;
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

int process_schedule_inform(mxml_node_t *method)
{
    sch_inform rec;
    if (parse_schedule_inform(method, &rec) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "parse schedule inform argument fail!\n");
        return fault(9003);
    }
    int rc = process_delay_time(&rec);
    if (rc == -2)
        return fault(9004);
    if (rc != 0)
        return fault(9002);
    if (!gen_soap_frame("ScheduleInformResponse")) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate Schedule inform respose fail!\n");
        return -1;
    }
    return 0;
}
