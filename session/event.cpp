// The event thread: it keeps the agent's timers (the periodic inform,
// pending ScheduleInforms, the retry back-off), opens sessions and runs
// them; and the boot events.
#include "session/event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "datamodel/TRF_param.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "session/handler.h"
#include "transport/session.h"
#include "transfer/fr_conf.h"
#include "transfer/schedule_inform.h"
#include "transport/comm.h"
#include "transport/net_conn.h"

int flag_reboot = 0;
char reboot_cmd_key[EVENT_KEY_SIZE];

namespace {

// How long the event thread waits before looking again at a periodic
// interval below one second (periodic informs are then off).
constexpr int INVALID_IV_RECHECK_S = 60;

// The periodic timer: computed anew from the settings whenever one changed
// (or at the first look), then kept on its grid.
void periodic_refresh(EventThread &et)
{
    if (et.periodic_next != 0 && get_flag_periodtime_change() != 1)
        return;
    set_flag_periodtime_change(0);
    et.invalid_iv_until = 0;
    et.periodic_next = init_first_time();
    LOG(LVL_DEBUG, LOG_M_EVENT, "Periodic time is changed. first period time is :%u\n",
        static_cast<unsigned>(et.periodic_next));
}

// Fires the periodic timer when it is due; true when it queued an event.
bool fire_periodic(EventThread &et, long now)
{
    int iv = get_g_period_iv();
    if (iv < 1) {
        // Outside the settings' range: periodic informs are off until a
        // valid interval is set; look again after a while.
        if (now >= et.invalid_iv_until) {
            LOG(LVL_ERR, LOG_M_EVENT, "Periodic inform interval %d is invalid, periodic inform is off\n", iv);
            et.invalid_iv_until = now + INVALID_IV_RECHECK_S;
        }
        return false;
    }
    if (now < et.periodic_next)
        return false;
    bool fired = false;
    if (get_g_period_enable() == 1) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Periodic inform is enabled\n");
        if (add_event("2 PERIODIC", "") == 0) {
            LOG(LVL_DEBUG, LOG_M_EVENT, "Add periodic node in event_list success\n");
            fired = true;
        } else {
            LOG(LVL_ERR, LOG_M_EVENT, "Add periodic node in event_list failed\n");
        }
    } else {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Time out, but priodic is disable.\n");
    }
    // The next expiry on the grid; expiries missed meanwhile (a long
    // session, a suspended device) are one Inform, not a burst.
    long missed = (now - et.periodic_next) / iv;
    et.periodic_next += (missed + 1) * iv;
    return fired;
}

// Fires what is due: the periodic timer, pending ScheduleInforms, the end
// of the retry back-off. True when a session may be due now.
bool fire_due_timers(EventThread &et)
{
    periodic_refresh(et);
    bool due = fire_periodic(et, static_cast<long>(time(nullptr)));
    if (schedule_inform_fire_due() > 0)
        due = true;
    int64_t retry = retry_due_ms();
    if (retry != 0 && net_now_ms() >= retry)
        due = true;
    return due;
}

// Milliseconds until the earliest timer, at most one minute (the wall clock
// may be set meanwhile), at least 0.
int64_t next_timer_wait_ms(const EventThread &et)
{
    int64_t now = net_now_ms();
    int64_t wait = 60000;
    long wall = static_cast<long>(time(nullptr));
    if (get_g_period_iv() >= 1) {
        int64_t w = (static_cast<int64_t>(et.periodic_next) - wall) * 1000;
        if (w < wait)
            wait = w;
    }
    for (int64_t due : {schedule_inform_next_due(), retry_due_ms()}) {
        if (due != 0 && due - now < wait)
            wait = due - now;
    }
    return wait < 0 ? 0 : wait;
}

// Waits for a post of SEM_INFORM or the earliest timer: true for a post.
bool wait_inform_or_timer(const EventThread &et)
{
    int64_t wait = next_timer_wait_ms(et);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(wait / 1000);
    until.tv_nsec += static_cast<long>(wait % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    for (;;) {
        if (sem_clockwait(&SEM_INFORM, CLOCK_MONOTONIC, &until) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

int event_session(EventThread &et)
{
    LOG(LVL_DEBUG, LOG_M_EVENT, "Wait SEM......\n");
    // The agent's timers are this thread's: a pass starts when one fires or
    // when another thread posts SEM_INFORM (an event, a changed setting).
    while (!fire_due_timers(et)) {
        if (wait_inform_or_timer(et)) {
            if (take_timer_wake())
                continue; // the timers moved: wait anew
            fire_due_timers(et);
            break;
        }
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "SEM POST.\n");
    if (check_event() == -1) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "check event_list and determine not to send inform\n");
        return 0;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "check event_list and determine to send inform\n");
    Session s(et.auth);
    s.http.resume = &et.tls_resume;
    // A server that stalls the TLS handshake is cut at the reply deadline.
    s.http.handshake_timeout_s = reply_timeout_s();
    s.started_ms = net_now_ms();
    if (start_comm(s.http) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Initialize comm failed.\n");
        LOG(LVL_ERR, LOG_M_EVENT, "Start session failed.\n");
        log_session_end("no connection to the ACS", s.started_ms);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "Initialize comm success.\n");
    // The session runs here, to its end: sessions never overlap, and the
    // next pass looks at the events that arrived meanwhile.
    run_acs_session(s);
    return 0;
}

int init_event()
{
    if (read_fr_conf(g_paths.fr_conf) == 1) {
        if (add_event("0 BOOTSTRAP", "") != 0)
            return -1;
        if (write_fr_conf(g_paths.fr_conf, 0) != 0)
            return -1;
    }
    int installed = dev_func(dev_funcs.install);
    if (installed == 1) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Device is not first install.\n");
    } else if (installed == 0) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Device is first install. Add 0 BOOTSTRAP event to event_list\n");
        if (add_event("0 BOOTSTRAP", "") != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Add BOOTSTRAP node in event list failed\n");
            return -1;
        }
    } else {
        LOG(LVL_ERR, LOG_M_EVENT, "First-install check %s gave %d, expected 0 or 1\n", dev_funcs.install, installed);
        return -1;
    }
    if (flag_reboot == 1) {
        if (add_event("M Reboot", reboot_cmd_key) != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Add Reboot node in event list failed\n");
            return -1;
        }
        agent_conf conf;
        if (get_agent_conf(&conf) != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Invoke get_agent_conf failed.\n");
            return -1;
        }
        conf.flag_reboot = 0;
        if (set_agent_conf(&conf) != 0)
            return -1;
        flag_reboot = 0;
    }
    if (add_event("1 BOOT", "") != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Add BOOT node in event_list failed\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "Post Inform.\n");
    sem_post(&SEM_INFORM);
    EventThread et;
    for (;;) {
        if (event_session(et) == 0)
            LOG(LVL_DEBUG, LOG_M_EVENT, "call event_session() success and wait for timer interval to timeout.\n");
        else
            LOG(LVL_ERR, LOG_M_EVENT, "call event_session() failed.\n");
    }
}

int init_iv()
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    set_g_period_iv(conf.period_interval);
    set_g_period_enable(conf.period_enable);
    char when[AGENT_TIME_SIZE];
    if (strcmp(conf.period_time, "0000-00-00T00:00:00") == 0)
        copy_text(when, "2001-01-01T00:00:00");
    else
        copy_text(when, conf.period_time);
    LOG(LVL_DEBUG, LOG_M_EVENT, "time:%s\n", when);
    int t = strtimetosec(when);
    if (t == -1)
        return -1;
    set_g_period_time(t);
    copy_text(reboot_cmd_key, conf.reboot_cmd_key);
    set_max_try_time(conf.max_try_time);
    flag_reboot = conf.flag_reboot;
    LOG(LVL_DEBUG, LOG_M_EVENT, "max_try_time = %d\n", conf.max_try_time);
    LOG(LVL_DEBUG, LOG_M_EVENT, "g_period_iv = %d\tg_period_enable = %d\tg_period_time = %d\n", get_g_period_iv(),
        get_g_period_enable(), get_g_period_time());
    LOG(LVL_DEBUG, LOG_M_EVENT, "flag_reboot = %d\t reboot_cmd_key = %s\n", flag_reboot, reboot_cmd_key);
    return 0;
}

long periodic_first_expiry(long now, long T, long iv)
{
    if (iv < 1)
        iv = 1;
    if (T == now)
        return T;
    if (T > now) {
        long d = T - now;
        if (d == iv)
            return now;
        if (d < iv)
            return T;
        long m = (d + iv - 1) / iv; // smallest m >= 1 with d - m*iv <= 0
        return T - (m - 1) * iv;
    }
    long k = (now - T + iv - 1) / iv; // smallest k >= 1 with T + k*iv >= now
    if (k < 1)
        k = 1;
    return T + k * iv;
}

long init_first_time()
{
    long now = static_cast<long>(time(nullptr));
    long T = get_g_period_time();
    long iv = get_g_period_iv();
    long first = periodic_first_expiry(now, T, iv);
    if (T > now && T - now > iv)
        LOG(LVL_DEBUG, LOG_M_EVENT, "first_time = %d\n", static_cast<int>(first));
    else if (T < now)
        LOG(LVL_DEBUG, LOG_M_EVENT, "first_time = %u\n", static_cast<unsigned>(first));
    return first;
}

